// Save categories and their ranges (see save_categories.h).
#include "settings/save_categories.h"

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widget_types.h"
#include "model/widgets/page_widget.h"
#include "settings/settings_apply.h"  // identifier_by_name

namespace {

// Turns a category into a span of positions in the Model's widget list, trying three ways in turn:
// a count for ID_SAVE_TOTALINI, a pair of markers for the categories in kMarkerRanges, and a walk
// by depth for a sub-level. The result starts out empty and is filled only once the positions have
// been checked, so an unusable category leaves it empty. save_category_id supplies identifiers for
// menu numbers, which can then be passed to get_category_range.
bool position_of(const Model& model, int32_t id, uint32_t* pos) {
    if (id < 0 || id >= ID_IDCOUNT) return false;
    const int32_t index = model.index_by_id[id];
    if (index < 0 || static_cast<size_t>(index) >= model.widgets.size()) return false;
    *pos = static_cast<uint32_t>(index);
    return true;
}

struct MarkerRange {
    const char* category;
    const char* start;  // a marker, or a sub-level whose own position starts the range
    const char* end;
};

// ID_SAVE_SELECTED_SUBLEVELS has the same span as ID_SAVE_ALLSETTINGS; narrowing it to a user's
// grants is left to the code that walks the range.
const MarkerRange kMarkerRanges[] = {
    {"ID_SAVE_AUDIO", "ID_BEGIN_AUDIO_START", "ID_BEGIN_AUDIO_END"},
    {"ID_SAVE_AUDIOFM", "ID_BEGIN_AUDIOFM_START", "ID_BEGIN_AUDIOFM_END"},
    {"ID_SAVE_ALLSETTINGS", "ID_BEGIN_ALLSETTINGS_START", "ID_BEGIN_ALLSETTINGS_END"},
    {"ID_SAVE_SELECTED_SUBLEVELS", "ID_BEGIN_ALLSETTINGS_START", "ID_BEGIN_ALLSETTINGS_END"},
    {"ID_SAVE_REPAIR", "ID_BEGIN_REPAIR_START", "ID_BEGIN_REPAIR_END"},
    {"ID_SAVE_REPAIR_NOPNR", "ID_SUBLEVEL_DECLIPPER", "ID_BEGIN_REPAIR_END"},
    {"ID_SAVE_PROCESSING", "ID_BEGIN_PROCESSING_START", "ID_BEGIN_PROCESSING_END"},
};

// The position in this table is the menu index, so rows may be added at the end but not moved. The
// null keeps index 0 free.
const char* const kMenuCategories[] = {
    nullptr,
    "ID_SAVE_REPAIR",
    "ID_SAVE_PROCESSING",
    "ID_SAVE_AUDIO",
    "ID_SAVE_AUDIOFM",
    "ID_SAVE_ALLSETTINGS",
    "ID_SUBLEVEL_GLOBAL",
    "ID_SUBLEVEL_PNR",
    "ID_SUBLEVEL_DECLIPPER",
    "ID_SUBLEVEL_DELOSSIFIER",
    "ID_SUBLEVEL_NOISE",
    "ID_OPEN_FMNOISE",
    "ID_SUBLEVEL_NATURALYDYNAMICS3",
    "ID_SUBLEVEL_AGC",
    "ID_SUBLEVEL_STEREO_AZIMUTH",
    "ID_SUBLEVEL_STEREO",
    "ID_SUBLEVEL_EQ",
    "ID_SUBLEVEL_MULTIBAND3",
    "ID_SUBLEVEL_MULTIBAND5",
    "ID_SUBLEVEL_BANDPASS",
    "ID_SUBLEVEL_PHASEROTATION",
    "ID_SUBLEVEL_SINGLEBAND2",
    "ID_SUBLEVEL_LIMITINGCLIPPING",
    "ID_SAVE_REPAIR_NOPNR",
    "ID_SUBLEVEL_NCME",
};

}  // namespace

void get_category_range(const Model& model, int32_t category, uint32_t* start, uint32_t* end) {
    *start = 0;
    *end = 0;
    // Needed before the table: a category name without a number looks up as -1 and would match.
    if (category < 0) return;
    if (category == ID_SAVE_TOTALINI) {
        // A settings count of zero, or one larger than the list, is not used; the whole list is
        // taken instead.
        const size_t count = model.widgets.size();
        *end = model.settings_widget_count && model.settings_widget_count <= count
                   ? model.settings_widget_count
                   : static_cast<uint32_t>(count);
        return;
    }
    for (const MarkerRange& r : kMarkerRanges) {
        if (identifier_by_name(r.category) != category) continue;
        uint32_t a = 0;
        uint32_t b = 0;
        if (position_of(model, identifier_by_name(r.start), &a) && position_of(model, identifier_by_name(r.end), &b) &&
            a <= b) {
            *start = a;
            *end = b;
        }
        // A category of the table ends here even if its markers are missing or reversed; it is not
        // tried as a sub-level.
        return;
    }
    uint32_t pos = 0;
    if (!position_of(model, category, &pos)) return;
    const Widget* w = model.widgets[pos];
    const auto* sub = dynamic_cast<const SubLevelWidget*>(w);
    if (!sub || w->type != TYPE_SUBLEVEL) return;
    const size_t count = model.widgets.size();
    // A sub-level that is the last widget has nothing after it, so the range stays empty.
    if (pos + 1 >= count) return;
    *start = pos + 1;
    const int32_t depth = sub->GetDepth();
    for (size_t i = pos + 1; i < count; ++i) {
        const auto* next = dynamic_cast<const SubLevelWidget*>(model.widgets[i]);
        // Deeper sub-levels belong to the range. With the category at position 10 and depth 1, a
        // sub-level at 14 of depth 2 and one at 20 of depth 1, the range is 11 up to but not
        // including 20.
        if (next && next->type == TYPE_SUBLEVEL && next->GetDepth() <= depth) {
            *end = static_cast<uint32_t>(i);
            return;
        }
    }
    // The last widget of the list, a closing marker, stays outside.
    *end = static_cast<uint32_t>(count - 1);
}

int32_t save_category_id(int32_t index) {
    // Values this large are taken as identifiers already and passed through without a check.
    if (index > 10000) return index;
    constexpr int32_t n = static_cast<int32_t>(sizeof kMenuCategories / sizeof kMenuCategories[0]);
    if (index <= 0 || index >= n) return -1;
    return identifier_by_name(kMenuCategories[index]);
}
