// The settings text builder and saving (see settings_text.h).
#include "settings/settings_text.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The settings text as a document (SettingsDoc) would give it, made without
// one: the entries are kept in the order they are made, each with its
// section, key and value in two shared buffers, and sorted once at the end.
// An entry made again under a key it already has takes the document's
// meaning: a value set replaces what the key holds, a value added to follows
// it.
class TextBuilder {
public:
    TextBuilder() {
        keys_.reserve(1 << 18);
        values_.reserve(1 << 17);
        entries_.reserve(8192);
    }

    // The number of the section of that name, named in the text from now on
    // (also when it gets no entry).
    uint32_t Section(std::string_view name) {
        const auto found = section_numbers_.find(name);
        if (found != section_numbers_.end()) return found->second;
        const uint32_t number = static_cast<uint32_t>(section_names_.size());
        section_names_.emplace_back(name);
        section_numbers_.emplace(section_names_.back(), number);
        return number;
    }

    // Starts an entry of the section under the key; with `sets`, the value
    // that follows replaces the key's value, else it is added to it.
    void Begin(uint32_t section, std::string_view key, bool sets) {
        Entry e;
        e.section = section;
        e.key_at = static_cast<uint32_t>(keys_.size());
        keys_.append(key);
        e.key_size = static_cast<uint32_t>(key.size());
        e.value_at = static_cast<uint32_t>(values_.size());
        e.sets = sets;
        entries_.push_back(e);
    }
    // Appends to the value of the entry begun last.
    void Add(std::string_view text) { values_.append(text); }
    void Add(char c) { values_ += c; }
    // Appends with line ends turned into blanks.
    void AddOneLine(const char* text) {
        if (!text) return;
        const size_t from = values_.size();
        values_.append(text);
        for (size_t i = from; i < values_.size(); ++i) {
            if (values_[i] == '\n' || values_[i] == '\r') values_[i] = ' ';
        }
    }
    void ToText(std::string& out) {
        // The value sizes: each entry's value runs up to the next one's.
        for (size_t i = 0; i < entries_.size(); ++i) {
            const size_t end = i + 1 < entries_.size() ? entries_[i + 1].value_at : values_.size();
            entries_[i].value_size = static_cast<uint32_t>(end - entries_[i].value_at);
        }
        std::vector<uint32_t> order(section_names_.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [this](uint32_t a, uint32_t b) { return section_names_[a] < section_names_[b]; });
        std::vector<uint32_t> rank(order.size());
        for (uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
        // The entries by section in that order, then by key; entries under one
        // key keep the order they were made in.
        std::stable_sort(entries_.begin(), entries_.end(), [&](const Entry& a, const Entry& b) {
            if (a.section != b.section) return rank[a.section] < rank[b.section];
            return Key(a) < Key(b);
        });
        out.clear();
        out.reserve(keys_.size() + values_.size() + 2 * entries_.size() + 64 * section_names_.size());
        size_t next = 0;
        std::string merged;
        for (const uint32_t section : order) {
            out += '[';
            out += section_names_[section];
            out += "]\n";
            while (next < entries_.size() && entries_[next].section == section) {
                // The entries under one key, in the order they were made.
                size_t last = next + 1;
                while (last < entries_.size() && entries_[last].section == section && Key(entries_[last]) == Key(entries_[next]))
                    ++last;
                out += Key(entries_[next]);
                out += '=';
                if (last == next + 1) {
                    out += Value(entries_[next]);
                } else {
                    merged.clear();
                    for (size_t k = next; k < last; ++k) {
                        if (entries_[k].sets) merged.clear();
                        merged += Value(entries_[k]);
                    }
                    out += merged;
                }
                out += '\n';
                next = last;
            }
        }
    }

private:
    struct Entry {
        uint32_t section = 0;
        uint32_t key_at = 0, key_size = 0;
        uint32_t value_at = 0, value_size = 0;
        bool sets = false;
    };
    std::string_view Key(const Entry& e) const { return std::string_view(keys_.data() + e.key_at, e.key_size); }
    std::string_view Value(const Entry& e) const {
        return std::string_view(values_.data() + e.value_at, e.value_size);
    }

    std::vector<std::string> section_names_;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> section_numbers_;
    std::vector<Entry> entries_;
    std::string keys_;
    std::string values_;
};

bool build_text(SettingsTarget& target, int32_t category, int32_t user, const std::set<std::string>* only,
                std::string& out, std::string* error) {
    out.clear();
    if (!target.model) return false;
    Model& model = *target.model;
    TextBuilder doc;

    // Preset information.
    const ContentFlags flags = flags_for(target, category, user);
    const uint32_t info = doc.Section("Preset info");
    const PresetEntry* current = target.store ? &target.store->current : nullptr;
    auto set = [&doc](uint32_t section, std::string_view key, std::string_view value) {
        doc.Begin(section, key, true);
        doc.Add(value);
    };
    set(info, "Author", "");
    doc.Begin(info, "Name", true);
    if (current) doc.AddOneLine(current->GetName());
    set(info, "Contains Cleanup", flags.cleanup ? "1" : "0");
    set(info, "Contains Processing", flags.processing ? "1" : "0");
    set(info, "Contains FM", flags.fm ? "1" : "0");
    set(info, "Contains Configuration", flags.configuration ? "1" : "0");
    set(info, "Software version", "10.75");
    set(info, "Software name", "Zorvik Kelvora");
    set(info, "Software class", "Zorvik");
    char number[32];
    std::snprintf(number, sizeof number, "%lld", current ? static_cast<long long>(current->date) : 0LL);
    set(info, "Date", number);
    set(info, "Format", "");
    std::string description = current ? current->GetDescription() : "";
    escape_setting_text(description);
    set(info, "Description", description);

    // Recent presets (the whole settings file only).
    const int32_t total = identifier_by_name("ID_SAVE_TOTALINI");
    if (total >= 0 && category == total) {
        const uint32_t recent = doc.Section("Recent presets");
        if (const std::vector<PresetEntry*>* list = target.store ? target.store->LockList() : nullptr) {
            char key[32];
            int32_t n = 0;
            for (const PresetEntry* listed : *list) {
                const PresetEntry& e = *listed;
                ++n;
                std::snprintf(key, sizeof key, "%05d_Name", n);
                doc.Begin(recent, key, true);
                doc.AddOneLine(display_name(e).c_str());
                std::snprintf(key, sizeof key, "%05d_Internal", n);
                set(recent, key, e.InternalText());
                std::snprintf(key, sizeof key, "%05d_Activated", n);
                set(recent, key, e.ActivatedText());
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
    bool skipping = false;
    std::string last_section_name;
    bool have_section = false;
    bool wanted = true;
    bool section_named = false;
    uint32_t section = 0;
    std::string previous;
    std::string name;
    for (uint32_t p = first; p < end && p < model.widgets.size(); ++p) {
        Widget* w = model.widgets[p];
        if (!w) continue;
        if (user_mode && w->type == TYPE_SUBLEVEL) {
            skipping = target.check_user_right && !target.check_user_right(w->id, user, 1);
        }
        if (skipping || !w->IsSavedInView(user)) continue;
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
        // up only when it changes.
        if (!have_section || last_section_name != section_name) {
            have_section = true;
            last_section_name = section_name;
            section_named = false;
            wanted = !only || only->count(last_section_name) != 0;
        }
        if (!wanted && may_leave_out(*w)) continue;
        if (!section_named) {
            section = doc.Section(last_section_name);
            section_named = true;
        }
        bool begun = false;
        for (int32_t e = 0; e < n; ++e) {
            const TextRecord* key = w->GetNameRecord(e);
            const char* file_name = key ? key->SettingsFileName() : "";
            if (std::strstr(file_name, "%%")) {
                name = settings_file_key(file_name);
            } else {
                name.assign(file_name);
            }
            // A further entry under the name before it adds nothing: its value
            // text is not needed.
            if (e > 0 && begun && name.compare(0, 127, previous, 0, 127) == 0) continue;
            const char* text = w->GetEntryValueText(e);
            if (e == 0) {
                previous = name;
                if (name.empty()) break;
                doc.Begin(section, name, text != nullptr);
                begun = true;
                if (!text) continue;
                if (w->type == TYPE_STRING) {
                    std::string value = text;
                    escape_setting_text(value);
                    doc.Add(value);
                } else {
                    doc.AddOneLine(text);
                }
                continue;
            }
            previous = name;
            if (!text || !begun) continue;
            doc.Add('\n');
            doc.AddOneLine(name.c_str());
            doc.Add('=');
            doc.AddOneLine(text);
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

bool build_settings_text_of(SettingsTarget& target, int32_t category, std::set<std::string> sections,
                            std::string& out, std::string* error) {
    // The two sections of the text's own (the preset information also holds
    // settings) are always whole.
    sections.insert("Preset info");
    sections.insert("Recent presets");
    return build_text(target, category, -1, &sections, out, error);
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
