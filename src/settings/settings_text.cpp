// The settings text builder and saving (see settings_text.h).
#include "settings/settings_text.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/text_record.h"
#include "model/widget.h"
#include "model/widget_cast.h"
#include "model/widget_types.h"
#include "model/widgets/peq_curve_widget.h"
#include "runtime/timed_locks.h"
#include "settings/preset_store.h"
#include "settings/safe_save.h"
#include "settings/settings_document.h"

namespace {

// Content flags of a category: configuration, processing, cleanup, FM.
struct ContentFlags {
    bool configuration = false, processing = false, cleanup = false, fm = false;
};

ContentFlags flags_for(const SettingsTarget& target, int32_t category, int32_t user) {
    auto is = [category](const char* name) {
        const int32_t id = identifier_by_name(name);
        return id >= 0 && id == category;
    };
    if (is("ID_SAVE_ALLSETTINGS") || is("ID_SAVE_TOTALINI")) return {true, true, true, true};
    if (is("ID_SAVE_AUDIOFM")) return {false, true, true, true};
    if (is("ID_SAVE_AUDIO")) return {false, true, true, false};
    if (is("ID_SAVE_REPAIR") || is("ID_SAVE_REPAIR_NOPNR") || is("ID_SUBLEVEL_TOP1")) return {false, false, true, false};
    if (is("ID_SAVE_PROCESSING") || is("ID_SUBLEVEL_TOP2")) return {false, true, false, false};
    if (is("ID_SAVE_SELECTED_SUBLEVELS") && user >= 0 && target.check_user_right) {
        auto right = [&](const char* page) {
            const int32_t id = identifier_by_name(page);
            return id >= 0 && target.check_user_right(id, user, 1);
        };
        return {right("ID_SUBLEVEL_GLOBAL"), right("ID_SUBLEVEL_TOP2"), right("ID_SUBLEVEL_TOP1"), right("ID_SUBLEVEL_FM")};
    }
    return {};
}

// Line ends in a value that is not escaped become blanks.
std::string one_line(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

std::string display_name(const PresetEntry& e) { return e.DisplayName(); }

// Whether the entries of a widget may be left out of a text of some sections
// only: the number widgets (their value texts are numbers of at most one
// value buffer, made without a message) and the curves (numbers). A choice
// may report an index it cannot show, a text may be as long as its buffer:
// they are written.
bool may_leave_out(const Widget& w) {
    switch (w.number_kind) {
    case NumberKind::Float:
    case NumberKind::Int:
    case NumberKind::Bool: return true;
    case NumberKind::Enum: return false;
    default: return dynamic_cast<const PeqWidget*>(&w) != nullptr;
    }
}

bool build_text(SettingsTarget& target, int32_t category, int32_t user, const std::set<std::string>* only,
                std::string& out, std::string* error) {
    out.clear();
    if (!target.model) return false;
    Model& model = *target.model;
    SettingsDoc doc;

    // Preset information.
    const ContentFlags flags = flags_for(target, category, user);
    SettingsSection& info = doc.GetSection("Preset info");
    const PresetEntry* current = target.store ? &target.store->current : nullptr;
    info.GetEntry("Author") = "";
    info.GetEntry("Name") = current ? one_line(current->GetName()) : "";
    info.GetEntry("Contains Cleanup") = flags.cleanup ? "1" : "0";
    info.GetEntry("Contains Processing") = flags.processing ? "1" : "0";
    info.GetEntry("Contains FM") = flags.fm ? "1" : "0";
    info.GetEntry("Contains Configuration") = flags.configuration ? "1" : "0";
    info.GetEntry("Software version") = "10.75";
    info.GetEntry("Software name") = "Zorvik Kelvora";
    info.GetEntry("Software class") = "Zorvik";
    char number[32];
    std::snprintf(number, sizeof number, "%lld", current ? static_cast<long long>(current->date) : 0LL);
    info.GetEntry("Date") = number;
    info.GetEntry("Format") = "";
    std::string description = current ? current->GetDescription() : "";
    escape_setting_text(description);
    info.GetEntry("Description") = description;

    // Recent presets (the whole settings file only).
    const int32_t total = identifier_by_name("ID_SAVE_TOTALINI");
    if (total >= 0 && category == total) {
        SettingsSection& recent = doc.GetSection("Recent presets");
        if (const std::vector<PresetEntry*>* list = target.store ? target.store->LockList() : nullptr) {
            char key[32];
            int32_t n = 0;
            for (const PresetEntry* listed : *list) {
                const PresetEntry& e = *listed;
                ++n;
                std::snprintf(key, sizeof key, "%05d_Name", n);
                recent.GetEntry(key) = one_line(display_name(e).c_str());
                std::snprintf(key, sizeof key, "%05d_Internal", n);
                recent.GetEntry(key) = e.InternalText();
                std::snprintf(key, sizeof key, "%05d_Activated", n);
                recent.GetEntry(key) = e.ActivatedText();
            }
            target.store->UnlockList();
        }
    }

    // The settings of the category's range.
    uint32_t first = 0;
    uint32_t end = 0;
    settings_category_range(model, category, &first, &end);
    const int32_t selected = identifier_by_name("ID_SAVE_SELECTED_SUBLEVELS");
    const bool user_mode = selected >= 0 && category == selected && user >= 0;
    const int32_t stream_key = identifier_by_name("PARAM_NBRX_Key");
    bool skipping = false;
    std::string last_section_name;
    bool have_section = false;
    bool wanted = true;
    SettingsSection* last_section = nullptr;
    for (uint32_t p = first; p < end && p < model.widgets.size(); ++p) {
        Widget* w = model.widgets[p];
        if (!w) continue;
        if (user_mode && w->type == TYPE_SUBLEVEL) {
            skipping = target.check_user_right && !target.check_user_right(w->id, user, 1);
        }
        if (skipping || !w->IsSavedInView(user)) continue;
        // The codec stream key is a secret: it never goes into a file.
        if (stream_key >= 0 && w->id == stream_key) continue;
        const int32_t n = w->GetEntryCount();
        const TextRecord* section_record = w->GetSectionRecord(0);
        const TextRecord* first_key = n > 0 ? w->GetNameRecord(0) : nullptr;
        // A setting without a section or a key could never be read back: the
        // reader takes no settings into an unnamed section.
        if (!section_record || !first_key) continue;
        const char* section_name = section_record->SettingsFileName();
        const char* key_name = first_key->SettingsFileName();
        if (!section_name || !*section_name || !key_name || !*key_name) continue;
        // Neighbouring widgets mostly share their section: its name is looked
        // up in the document only when it changes.
        if (!have_section || last_section_name != section_name) {
            have_section = true;
            last_section_name = section_name;
            last_section = nullptr;
            wanted = !only || only->count(last_section_name) != 0;
        }
        if (!wanted && may_leave_out(*w)) continue;
        if (!last_section) last_section = &doc.GetSection(last_section_name);
        SettingsSection& section = *last_section;
        std::string first_name;
        std::string previous;
        std::string* first_value = nullptr;
        for (int32_t e = 0; e < n; ++e) {
            const TextRecord* key = w->GetNameRecord(e);
            const std::string name = key ? settings_file_key(key->SettingsFileName()) : "";
            // A further entry under the name before it adds nothing: its value
            // text is not needed.
            if (e > 0 && first_value && name.compare(0, 127, previous, 0, 127) == 0) continue;
            const char* text = w->GetEntryValueText(e);
            if (e == 0) {
                first_name = name;
                previous = name;
                if (name.empty()) break;
                first_value = &section.GetEntry(name);
                if (!text) continue;
                if (w->type == TYPE_STRING) {
                    *first_value = text;
                    escape_setting_text(*first_value);
                } else {
                    *first_value = one_line(text);
                }
                continue;
            }
            if (!text || !first_value) {
                previous = name;
                continue;
            }
            previous = name;
            *first_value += '\n';
            *first_value += one_line(name.c_str());
            *first_value += '=';
            *first_value += one_line(text);
        }
    }

    doc.ToText(out);
    // Every line must read back whole.
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        if (nl == std::string::npos) nl = out.size();
        if (nl - start > kSettingsLineLimit) {
            if (error) *error = "setting too long to save: " + out.substr(start, std::min<size_t>(60, out.find('=', start) - start));
            out.clear();
            return false;
        }
        start = nl + 1;
    }
    return true;
}

}  // namespace

bool build_settings_text(SettingsTarget& target, int32_t category, int32_t user, std::string& out, std::string* error) {
    return build_text(target, category, user, nullptr, out, error);
}

bool build_settings_text_of(SettingsTarget& target, int32_t category, const std::set<std::string>& sections,
                            std::string& out, std::string* error) {
    // The two sections of the text's own (the preset information also holds
    // settings) are always whole.
    std::set<std::string> wanted = sections;
    wanted.insert("Preset info");
    wanted.insert("Recent presets");
    return build_text(target, category, -1, &wanted, out, error);
}

bool save_settings(SettingsTarget& target, const char* path, int32_t category, int32_t user, std::string* reason) {
    if (!target.model || !path) {
        if (reason) *reason = "nothing to save";
        return false;
    }
    Model& model = *target.model;
    if (!mutex_lock_ms(&model.model_mutex, 10000)) {
        if (reason) *reason = "the settings model is busy";
        return false;
    }
    std::string text;
    std::string error;
    bool ok = build_settings_text(target, category, user, text, &error);
    if (ok) ok = safe_write_file(path, text, &error);
    pthread_mutex_unlock(&model.model_mutex);
    if (!ok && reason) *reason = error;
    return ok;
}
