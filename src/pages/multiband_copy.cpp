/*
 * Carries settings from one compressor section to the other by matching their long names, after
 * setting the target's type. The first walk over the model's widgets gathers the target settings
 * in a map, and the second looks up each source setting there and passes its entries over as text.
 * Both type selectors stay out of the matching, so the type set at the start is not overwritten.
 */
#include "pages/multiband_copy.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/text_record.h"
#include "model/widgets/enum_widget.h"

namespace {

constexpr char kSource[] = "Multiband Compressor 1";
constexpr char kTarget[] = "Multiband Compressor 2";

// The section's text (the page's own name, not its settings-file name) and the
// long name of a saved setting; false for anything that is not one.
bool setting_names(const Widget* w, std::string& section, std::string& name) {
    if (!w || w->GetEntryCount() <= 0) return false;
    const TextRecord* s = w->GetSectionRecord(0);
    const TextRecord* n = w->GetNameRecord(0);
    if (!s || !n || !n->text[0]) return false;
    section = s->text;
    name = n->SettingsFileName();
    return true;
}

}  // namespace

int32_t copy_multiband_settings(Model& model) {
    auto* source_type = dynamic_cast<EnumWidget*>(model.GetWidget(PARAM_Multiband34_Type12));
    auto* target_type = dynamic_cast<EnumWidget*>(model.GetWidget(PARAM_Multiband55_Type12));
    if (target_type) target_type->SetValue(source_type && source_type->value == 3 ? 7 : 2);

    std::unordered_map<std::string, Widget*> targets;
    std::string section, name;
    // emplace keeps the first widget when two targets share a name.
    for (Widget* w : model.widgets)
        if (w != target_type && setting_names(w, section, name) && section == kTarget) targets.emplace(name, w);

    int32_t copied = 0;
    for (Widget* w : model.widgets) {
        if (w == source_type || !setting_names(w, section, name) || section != kSource) continue;
        auto found = targets.find(name);
        if (found == targets.end()) continue;
        Widget* target = found->second;
        // Surplus entries on the longer side are left alone: 3 against 2 copies entries 0 and 1.
        const int32_t entries = std::min(w->GetEntryCount(), target->GetEntryCount());
        for (int32_t e = 0; e < entries; ++e) {
            const std::string text = w->GetEntryValueText(e);  // may live in a shared buffer
            target->SetEntryFromText(e, text.c_str());
        }
        ++copied;
    }
    return copied;
}
