// The reset menu and the category reset (see reset_menu.h).
#include "settings/reset_menu.h"

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/user_rights.h"
#include "model/widget_types.h"
#include "model/widgets/enum_widget.h"
#include "runtime/timed_locks.h"
#include "settings/preset_store.h"
#include "settings/save_categories.h"
#include "settings/settings_apply.h"  // identifier_by_name
#include "settings/station_settings.h"

namespace {

// Fills the Model's list of reset choices and puts the widgets of a category back to their
// defaults. Pages and categories are held as identifier names and looked up when used; a name
// without a number becomes -1, which the code has to keep from matching anything. For a reset,
// actions_for first turns the category into a set of Action bits, then get_category_range gives
// the positions to walk, and the bits decide which displays are cleared before the walk and which
// hooks run after it. From the first load to the last hook this happens under the Model's mutex.
const char* const kMenuPages[] = {
    "ID_SUBLEVEL_GLOBAL", "ID_SUBLEVEL_IO", "ID_SUBLEVEL_BIMP", "ID_SUBLEVEL_TOP1", "ID_SUBLEVEL_TOP2",
    "ID_SUBLEVEL_PNR", "ID_SUBLEVEL_DECLIPPER", "ID_SUBLEVEL_DELOSSIFIER", "ID_SUBLEVEL_PHONEBOOSTER",
    "ID_SUBLEVEL_NOISE", "ID_OPEN_FMNOISE", "ID_SUBLEVEL_VOICEDETECTION", "ID_SUBLEVEL_NATURALYDYNAMICS3",
    "ID_SUBLEVEL_AGC", "ID_SUBLEVEL_STEREO_AZIMUTH", "ID_SUBLEVEL_STEREO_BOOST", "ID_SUBLEVEL_STEREO_IMAGE",
    "ID_SUBLEVEL_STEREO_DELAY", "ID_SUBLEVEL_STEREO_REVERB", "ID_SUBLEVEL_STEREO", "ID_SUBLEVEL_EQ",
    "ID_SUBLEVEL_MULTIBAND3", "ID_SUBLEVEL_MULTIBAND5", "ID_SUBLEVEL_BASSBRASKO", "ID_SUBLEVEL_NCME",
    "ID_SUBLEVEL_NCME_BASS", "ID_SUBLEVEL_LLB", "ID_SUBLEVEL_MULTIBAND", "ID_SUBLEVEL_BANDPASS", "ID_SUBLEVEL_HIYF",
    "ID_SUBLEVEL_PHASEROTATION", "ID_SUBLEVEL_SINGLEBAND2", "ID_SUBLEVEL_SINGLEBAND", "ID_SUBLEVEL_BIYF",
    "ID_SUBLEVEL_BASSBOOST", "ID_SUBLEVEL_BASSCLIPPER", "ID_SUBLEVEL_BASSEFFECTS", "ID_SUBLEVEL_LIMITINGCLIPPING",
    "ID_SUBLEVEL_FINALLIMITER", "ID_SUBLEVEL_LOUDNESS", "ID_SUBLEVEL_FM", "ID_SUBLEVEL_FM_SIGNAL",
    "ID_SUBLEVEL_FM_RDS", "ID_SAVE_AUDIO", "ID_SAVE_AUDIOFM",
};

// Pages whose entry reads "Reset all <label in lower case> settings".
const char* const kAllPages[] = {"ID_SUBLEVEL_TOP1", "ID_SUBLEVEL_GLOBAL", "ID_SUBLEVEL_STEREO",
                                 "ID_SUBLEVEL_LIMITINGCLIPPING", "ID_SUBLEVEL_TOP2", "ID_SUBLEVEL_BASSEFFECTS"};

// Insert's outcome is read from the list itself: the text is cut to MenuList::kTextChars
// characters and added at the end, and a count that has not grown means the entry was refused.
void append(Model& model, int32_t id, const std::string& text) {
    char cut[MenuList::kTextChars + 1];
    std::snprintf(cut, sizeof cut, "%s", text.c_str());
    const int32_t before = model.reset_menu.Count();
    model.reset_menu.Insert(before, id, cut, cut, 0, true);
    // A full list refuses silently; the entries at its end are the global
    // resets (factory reset last), so losing one must not go unnoticed.
    if (model.reset_menu.Count() == before) {
        std::fprintf(stderr, "Reset menu is full: entry %d \"%s\" left out\n", id, cut);
        // The negated literal is always false, so a build with assertions stops here; with NDEBUG
        // only the message above remains and the menu goes on without the entry.
        assert(!"reset menu full");
    }
}

// What a category clears and refreshes, in the order the reset runs them.
enum Action : uint32_t {
    // One bit per action, so that a category's whole set fits one number: kBands02 | kBands3 is 32
    // + 64 = 96.
    kShowAll = 1u << 0,
    kShowRepair = 1u << 1,
    kShowProcessing = 1u << 2,
    kShowBroadcasting = 1u << 3,
    kLevelCoupling = 1u << 4,
    // One bit for two layouts: the reset answers it with update_band_count(0) and
    // update_band_count(2).
    kBands02 = 1u << 5,
    kBands3 = 1u << 6,
    kBands4 = 1u << 7,
    kBands5 = 1u << 8,
    kCpuLists = 1u << 9,
};

struct CategoryActions {
    const char* category;
    uint32_t actions;
};

constexpr uint32_t kAllBands = kBands02 | kBands3 | kBands4 | kBands5;
// The first row whose name has the category's number wins. A category without a row still gets its
// widgets reset; it only runs no display or refresh action.
const CategoryActions kActions[] = {
    {"ID_SAVE_ALLSETTINGS",
     kShowAll | kShowRepair | kShowProcessing | kShowBroadcasting | kLevelCoupling | kAllBands | kCpuLists},
    {"ID_SAVE_AUDIOFM", kShowRepair | kShowProcessing | kShowBroadcasting | kLevelCoupling | kAllBands},
    {"ID_SAVE_AUDIO", kShowRepair | kShowProcessing | kLevelCoupling | kAllBands},
    {"ID_SAVE_TOTALINI", kShowRepair | kShowProcessing | kLevelCoupling | kAllBands},
    {"ID_SAVE_PROCESSING", kShowProcessing | kLevelCoupling | kAllBands},
    {"ID_SUBLEVEL_TOP2", kShowProcessing | kLevelCoupling | kAllBands},
    {"ID_SAVE_REPAIR", kShowRepair},
    {"ID_SAVE_REPAIR_NOPNR", kShowRepair},
    {"ID_SUBLEVEL_TOP1", kShowRepair},
    {"ID_SUBLEVEL_AGC", kLevelCoupling},
    {"ID_SUBLEVEL_MULTIBAND", kBands02},
    {"ID_SUBLEVEL_NATURALYDYNAMICS3", kBands3},
    {"ID_SUBLEVEL_NCME", kBands4},
    {"ID_SUBLEVEL_NCME_BASS", kBands5},
};

// For selected sub-levels: each action applies when the user holds its page.
const struct {
    uint32_t action;
    const char* page;
} kGrantedActions[] = {
    {kShowAll, "ID_SUBLEVEL_GLOBAL"},       {kShowRepair, "ID_SUBLEVEL_TOP1"},
    {kShowProcessing, "ID_SUBLEVEL_TOP2"},  {kShowBroadcasting, "ID_SUBLEVEL_SIGNAL"},
    {kLevelCoupling, "ID_SUBLEVEL_AGC"},    {kBands02, "ID_SUBLEVEL_MULTIBAND"},
    {kBands3, "ID_SUBLEVEL_NATURALYDYNAMICS3"}, {kBands4, "ID_SUBLEVEL_NCME"},
    {kBands5, "ID_SUBLEVEL_NCME_BASS"},     {kCpuLists, "ID_SUBLEVEL_GLOBAL_CPU"},
};

// Without rights, or with a page name that has no number (-1), the answer is no, so an action is
// never added on a doubtful page.
bool granted(const UserRights* rights, int32_t user, int32_t page) {
    return rights && page >= 0 && !rights->IsBlocked(user, page, kLoadSelection);
}

// For selected sub-levels the bits are gathered from the user's pages: one who holds only
// ID_SUBLEVEL_AGC and ID_SUBLEVEL_NCME gets kLevelCoupling | kBands4, 16 + 128 = 144. Other
// categories take their fixed row of kActions.
uint32_t actions_for(const ResetTarget& t, int32_t category, int32_t user) {
    // Must come first: a name in kActions without a number also looks up as -1 and would otherwise
    // match a negative category.
    if (category < 0) return 0;
    const int32_t selected = identifier_by_name("ID_SAVE_SELECTED_SUBLEVELS");
    if (selected >= 0 && category == selected) {
        if (user < 0) return 0;
        uint32_t a = 0;
        for (const auto& g : kGrantedActions) {
            if (granted(t.rights, user, identifier_by_name(g.page))) a |= g.action;
        }
        return a;
    }
    for (const CategoryActions& c : kActions) {
        if (identifier_by_name(c.category) == category) return c.actions;
    }
    return 0;
}

}  // namespace

void build_reset_menu(Model& model) {
    // Emptied first, so that building the menu again replaces the entries instead of doubling
    // them.
    model.reset_menu.Clear();
    for (const char* page : kMenuPages) {
        const int32_t id = identifier_by_name(page);
        const Widget* w = model.GetWidget(id);
        if (!w) continue;
        bool all = false;
        // Pages are compared by number, not by name; an unknown name cannot match here because
        // `id` already has a widget.
        for (const char* a : kAllPages) all = all || identifier_by_name(a) == id;
        const char* label = w->GetLabel();
        std::string text;
        if (all) {
            std::string lower = label ? label : "";
            // std::tolower is undefined for negative values, which a plain char above 127 can be,
            // hence the step through unsigned char. A label "Stereo" ends up as "Reset all stereo
            // settings".
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            text = "Reset all " + lower + " settings";
        } else {
            char buffer[MenuList::kTextChars + 1];  // at most 205 characters
            std::snprintf(buffer, sizeof buffer, "Reset %s settings", label ? label : "");
            text = buffer;
        }
        append(model, id, text);
    }
    append(model, ID_SAVE_AUDIO, "Reset all audio settings");
    append(model, ID_SAVE_AUDIOFM, "Reset all audio and FM settings");
    append(model, ID_SAVE_ALLSETTINGS, "Reset all settings (factory reset)");
    // The cast yields null for an absent widget as well as for one of another class, and the step
    // is then skipped.
    if (auto* choice = dynamic_cast<EnumWidget*>(model.GetWidget(ID_ENUMACTION_RESET))) choice->ReapplyValue();
}

// Returns false only for a null model or a mutex not taken in time; a category with an empty range
// still returns true. The order matters: load, displays, widgets, then the hooks that work from
// the new values.
bool reset_category(ResetTarget& t, int32_t category, int32_t kind, bool load_first, bool sync_after, int32_t user) {
    if (!t.model) return false;
    Model& model = *t.model;
    // Web workers, the main thread and AutoSave all reach the widgets: the
    // reset takes the Model's mutex like loads and saves do.
    if (!mutex_lock_ms(&model.model_mutex, 10000)) return false;
    // Loading comes before the walk, so that whatever it puts into a widget of the range gives way
    // to the default.
    if (load_first && t.load_from_parset) t.load_from_parset();
    const uint32_t actions = actions_for(t, category, user);
    if (t.store) {
        if (actions & kShowAll) t.store->ShowActive(nullptr, 0);
        if (actions & kShowRepair) t.store->ShowActive(nullptr, 2);
        if (actions & kShowProcessing) t.store->ShowActive(nullptr, 3);
        if (actions & kShowBroadcasting) t.store->ShowActive(nullptr, 4);
    }
    uint32_t start = 0;
    uint32_t end = 0;
    get_category_range(model, category, &start, &end);
    const int32_t selected = identifier_by_name("ID_SAVE_SELECTED_SUBLEVELS");
    const bool by_grant = selected >= 0 && category == selected && user >= 0;
    // Carries the decision of one sub-level widget over to the widgets after it, until the next
    // sub-level, of whatever depth, decides anew. Widgets ahead of the first sub-level are not
    // skipped.
    bool skip = false;
    const std::vector<uint8_t> station = t.keep_station ? station_setting_mask(model) : std::vector<uint8_t>();
    for (uint32_t p = start; p < end && p < model.widgets.size(); ++p) {
        Widget* w = model.widgets[p];
        if (!w) continue;
        // The mask is empty unless keep_station is set, so the size test lets every position
        // through in an ordinary reset.
        if (p < station.size() && station[p]) continue;
        // Null rights count as not granted: each sub-level met then switches skipping on.
        if (by_grant && w->type == TYPE_SUBLEVEL) skip = !t.rights || t.rights->FindState(user, w->id, kLoadSelection, true);
        if (skip || !w->IsResetByCategory()) continue;
        // Three cases: a widget loadable in this user's view takes the kind as asked; one that is
        // not loadable at all takes it with 3 and 4 turned into 1 (4 becomes 1, 0 stays 0); one
        // that is loadable but not in this view is left as it is.
        if (w->IsLoadableInView(true, user)) {
            w->SelectValue(-1, kind, false);
        } else if (!w->IsLoadable(true)) {
            w->SelectValue(-1, kind == 3 || kind == 4 ? 1 : kind, false);
        }
    }
    // The hooks wait until the walk is over, so that they see the reset values and not a mixture.
    if ((actions & kLevelCoupling) && t.set_level_coupling) t.set_level_coupling();
    if (t.update_band_count) {
        if (actions & kBands02) {
            t.update_band_count(0);
            t.update_band_count(2);
        }
        if (actions & kBands3) t.update_band_count(3);
        if (actions & kBands4) t.update_band_count(4);
        if (actions & kBands5) t.update_band_count(5);
    }
    if ((actions & kCpuLists) && t.update_cpu_lists) t.update_cpu_lists();
    if (sync_after) {
        // Enable states are brought up to date before the values are stored.
        if (t.update_enable_states) t.update_enable_states();
        if (t.store_to_parset) t.store_to_parset();
    }
    // Released only after the hooks, so a thread that waits for the mutex finds the reset
    // complete.
    pthread_mutex_unlock(&model.model_mutex);
    return true;
}
