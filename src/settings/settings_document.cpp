// The settings document, its reader and writer, and the escaping of values
// (see settings_document.h).
#include "settings/settings_document.h"

#include <atomic>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/text_record.h"
#include "runtime/aligned_alloc.h"  // open_file
#include "runtime/shown_text.h"
#include "settings/builtin_presets.h"
#include "settings/preset_store.h"

const std::string* SettingsSection::Find(std::string_view key) const {
    const auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second;
}

const SettingsSection* SettingsDoc::FindSection(std::string_view name) const {
    const auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

SettingsSection* SettingsDoc::FindSection(std::string_view name) {
    const auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

const std::string* SettingsDoc::FindValue(std::string_view section, std::string_view key) const {
    const SettingsSection* s = FindSection(section);
    return s ? s->Find(key) : nullptr;
}

std::string SettingsDoc::GetValue(const std::string& section, const std::string& key,
                                  const std::string& default_text) const {
    const std::string* v = FindValue(section, key);
    return v ? *v : default_text;
}

std::string SettingsDoc::GetValue(const TextRecord& section, const TextRecord& key,
                                  const std::string& default_text) const {
    return GetValue(section.SettingsFileName(), key.SettingsFileName(), default_text);
}

bool SettingsDoc::HasSection(const TextRecord& section) const {
    return FindSection(section.SettingsFileName()) != nullptr;
}

void SettingsDoc::SetValue(const std::string& section, const std::string& key, const std::string& value,
                           bool create) {
    SettingsSection* s = FindSection(section);
    if (!s) return;
    const auto it = s->entries.find(key);
    if (it != s->entries.end()) {
        it->second = value;
    } else if (create) {
        s->entries.emplace(key, value);
    }
}

void SettingsDoc::SetValue(const TextRecord& section, const TextRecord& key, const std::string& value, bool create) {
    SetValue(section.SettingsFileName(), key.SettingsFileName(), value, create);
}

void SettingsDoc::ToText(std::string& out) const {
    out.clear();
    for (const auto& [name, section] : sections) {
        out += '[';
        out += name;
        out += "]\n";
        for (const auto& [key, value] : section.entries) {
            out += key;
            out += '=';
            out += value;
            out += '\n';
        }
    }
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// Splits bytes into lines (runs of CR and LF end a line, empty lines vanish,
// over-long lines are cut into further lines) and applies each line to the
// document.
class LineReader {
public:
    LineReader(SettingsDoc& doc, SettingsReadStats* stats, const std::set<std::string>* only = nullptr)
        : doc_(doc), stats_(stats ? *stats : own_), only_(only) {
        line_.reserve(256);
    }

    void Feed(const char* data, size_t size) {
        size_t i = 0;
        // A UTF-8 byte-order mark (as some editors write it) is not part of
        // the first line.
        if (at_start_ && size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) i = 3;
        at_start_ = false;
        while (i < size) {
            if (data[i] == '\n' || data[i] == '\r') {
                if (!line_.empty()) EndLine();
                ++i;
                continue;
            }
            // The bytes up to the line end at once, at most up to the limit.
            const char* from = data + i;
            size_t run = size - i;
            if (const void* lf = std::memchr(from, '\n', run)) run = static_cast<size_t>(static_cast<const char*>(lf) - from);
            if (const void* cr = std::memchr(from, '\r', run)) run = static_cast<size_t>(static_cast<const char*>(cr) - from);
            const size_t take = std::min(run, kSettingsLineLimit - line_.size());
            line_.append(data + i, take);
            i += take;
            if (line_.size() == kSettingsLineLimit) {
                ++stats_.split_lines;
                EndLine();
            }
        }
    }
    void Finish() {
        if (!line_.empty()) EndLine();
    }

private:
    void EndLine() {
        ++stats_.lines;
        if (line_[0] == '[') {
            const size_t close = line_.find(']');
            if (close == std::string::npos) {
                current_ = nullptr;
                ++stats_.skipped;
            } else {
                const std::string name = line_.substr(1, close - 1);
                if (only_ && only_->count(name) == 0) {
                    current_ = nullptr;  // a section not asked for: its lines are read past
                } else {
                    SettingsSection& section = doc_.GetSection(name);
                    // A section without a name takes no settings.
                    current_ = name.empty() ? nullptr : &section;
                }
            }
        } else {
            const size_t equals = line_.find('=');
            if (current_ && equals != std::string::npos) {
                // Files list keys in byte order: the end is the place to look first.
                auto& entries = current_->entries;
                const auto at = entries.try_emplace(entries.end(), line_.substr(0, equals));
                at->second.assign(line_, equals + 1);
                ++stats_.settings;
            } else {
                ++stats_.skipped;
            }
        }
        line_.clear();
    }

    SettingsDoc& doc_;
    SettingsReadStats own_;
    SettingsReadStats& stats_;
    const std::set<std::string>* only_;
    SettingsSection* current_ = nullptr;
    std::string line_;
    bool at_start_ = true;
};

// The window of the one "[Preset info]" section of a text, or the whole text
// when it holds none or more than one.
void preset_info_window(const char*& data, size_t& size) {
    static const char kHeader[] = "[Preset info]";
    constexpr size_t kHeaderLength = sizeof kHeader - 1;
    auto header_start = [&](size_t i) { return data[i] == '[' && (i == 0 || data[i - 1] == '\n' || data[i - 1] == '\r'); };
    // The next '[' at or after i (size when none): the texts are long (every
    // built-in preset is scanned at start-up) and headers are few.
    auto next_bracket = [&](size_t i) {
        const void* p = i < size ? std::memchr(data + i, '[', size - i) : nullptr;
        return p ? static_cast<size_t>(static_cast<const char*>(p) - data) : size;
    };
    size_t match = 0;
    int matches = 0;
    for (size_t i = next_bracket(0); i < size; i = next_bracket(i + 1)) {
        if (!header_start(i)) continue;
        const size_t n = size - i < kHeaderLength ? size - i : kHeaderLength;
        if (n == kHeaderLength && std::memcmp(data + i, kHeader, n) == 0) {
            if (++matches == 1) match = i;
        }
    }
    if (matches != 1) return;
    size_t end = size;
    for (size_t i = next_bracket(match + 1); i < size; i = next_bracket(i + 1)) {
        if (header_start(i)) {
            end = i;
            break;
        }
    }
    data += match;
    size = end - match;
}

}  // namespace

void read_settings_text(const char* data, size_t size, SettingsDoc& doc, bool info_only, SettingsReadStats* stats) {
    if (!data || size == 0) return;
    if (info_only) preset_info_window(data, size);
    LineReader reader(doc, stats);
    reader.Feed(data, size);
    reader.Finish();
}

void read_settings_text_of(const char* data, size_t size, SettingsDoc& doc, const std::set<std::string>& only) {
    if (!data || size == 0) return;
    LineReader reader(doc, nullptr, &only);
    reader.Feed(data, size);
    reader.Finish();
}

bool settings_text_holds_stream_key(const char* data, size_t size) {
    SettingsDoc doc;
    read_settings_text_of(data, size, doc, {"Zorvik Nimbrel"});
    const std::string* key = doc.FindValue("Zorvik Nimbrel", "Stream hash key");
    return key && !key->empty();
}

bool builtin_preset_text(const char* name, const char** data, size_t* size) {
    return builtin_preset_text_of(builtin_preset_number(name), data, size);
}

bool read_settings(bool builtin, const char* name, SettingsDoc& doc, bool info_only, const PresetStore* store,
                   SettingsReadStats* stats) {
    if (!name || !*name) return false;
    if (builtin) {
        if (!store) return false;
        bool listed = false;
        for (const std::string& n : store->builtInNames) {
            if (n == name) {
                listed = true;
                break;
            }
        }
        const char* data = nullptr;
        size_t size = 0;
        // A name the store does not list is refused: reading it as an empty
        // document would report a mistyped preset as loaded.
        if (!listed || !builtin_preset_text(name, &data, &size)) return false;
        read_settings_text(data, size, doc, info_only, stats);
        return true;
    }

    std::FILE* f = open_file(name, "rb");
    if (!f) {
        const std::string backup = std::string(name) + ".bak";
        f = open_file(backup.c_str(), "rb");
    }
    if (!f) {
        if (unopened_settings_warnings())
            std::fprintf(stderr, "Warning: Could not open KVS file '%s'\n\n", shown_text(name).c_str());
        return false;
    }
    // Read into a document of its own, so that a file refused for its size
    // leaves nothing behind.
    SettingsDoc read;
    LineReader reader(read, stats);
    char chunk[65536];
    size_t got;
    size_t total = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        total += got;
        if (total > kSettingsFileLimit) {
            std::fclose(f);
            // Quiet like a file that cannot be opened: a preset of the folder
            // is read at every start, and a quiet run says nothing of it.
            if (unopened_settings_warnings()) {
                std::fprintf(stderr, "Warning: KVS file '%s' is larger than %zu MiB; it is not read.\n\n",
                             shown_text(name).c_str(), kSettingsFileLimit >> 20);
            }
            return false;
        }
        reader.Feed(chunk, got);
    }
    reader.Finish();
    std::fclose(f);
    if (doc.sections.empty()) {
        doc.sections.swap(read.sections);
        return true;
    }
    for (auto& [section_name, section] : read.sections) {
        SettingsSection& into = doc.GetSection(section_name);
        for (auto& [key, value] : section.entries) into.entries[key] = std::move(value);
    }
    return true;
}

namespace {
constinit std::atomic<bool> g_unopened_warnings{true};
}  // namespace

void set_unopened_settings_warnings(bool on) { g_unopened_warnings.store(on, std::memory_order_relaxed); }
bool unopened_settings_warnings() { return g_unopened_warnings.load(std::memory_order_relaxed); }

bool load_settings_file(const char* path, SettingsDoc& doc, SettingsReadStats* stats) {
    return read_settings(false, path, doc, false, nullptr, stats);
}

std::string settings_file_key(const char* name) {
    std::string key = name ? name : "";
    for (size_t at = key.find("%%"); at != std::string::npos; at = key.find("%%", at + 1)) key.erase(at, 1);
    return key;
}

// ---------------------------------------------------------------------------
// Escaping

void escape_setting_text(std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    text.swap(out);
}

void unescape_setting_text(std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == 'n' || next == 'r' || next == '\\') {
                out += next == 'n' ? '\n' : (next == 'r' ? '\r' : '\\');
                ++i;
                continue;
            }
        }
        out += c;
    }
    text.swap(out);
}
