// The settings document and its text (".kvs"): the in-memory form of every
// settings file, preset file and built-in preset, its reader and writer, and
// the escaping of texts that may hold line breaks.
//
// Text form, as read: any run of LF and CR bytes ends a line; a line holds at
// most kSettingsLineLimit bytes (the rest of a longer line is read as a
// further line); "[name]" opens (or continues) a section, the rest of the
// header line after "]" is ignored; "[" without "]" leaves no section current
// until the next valid header; "key=value" splits at the first "=", nothing is
// trimmed; everything else is skipped. As written: sections and keys in byte
// order, "[name]" and "key=value" lines ending in one LF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

struct TextRecord;
struct PresetStore;

// Longest line the reader takes whole (bytes, without the line end).
constexpr size_t kSettingsLineLimit = 32767;
// Largest settings file (or preset file) read, in bytes (16 MiB): a whole
// export is about 200 KB. A larger file, or a pipe that goes on past it, is
// refused rather than read into memory without end.
constexpr size_t kSettingsFileLimit = size_t(16) << 20;

// Keys to value texts, in byte order.
class SettingsSection {
public:
    // The value of `key`, created empty when missing.
    std::string& GetEntry(const std::string& key) { return entries[key]; }
    // The value of `key`, or null when missing (looked up without a copy of
    // the key).
    const std::string* Find(std::string_view key) const;

    std::map<std::string, std::string, std::less<>> entries;
};

// What a read skipped, for the caller's report.
struct SettingsReadStats {
    int64_t lines = 0;          // lines seen (after splitting over-long ones)
    int64_t settings = 0;       // setting lines stored
    int64_t skipped = 0;        // lines that were neither header nor stored setting
    int64_t split_lines = 0;    // lines longer than kSettingsLineLimit
};

// Section names to sections, in byte order.
class SettingsDoc {
public:
    // The section of that name, created empty when missing.
    SettingsSection& GetSection(const std::string& name) { return sections[name]; }
    // The section, or null when missing.
    const SettingsSection* FindSection(std::string_view name) const;
    SettingsSection* FindSection(std::string_view name);
    // The value of `key` in the section, or null when either is missing.
    const std::string* FindValue(std::string_view section, std::string_view key) const;

    // The value under the file names of the two records, or `default_text` when
    // the section or the key is missing (a key with an empty value gives "").
    std::string GetValue(const TextRecord& section, const TextRecord& key, const std::string& default_text) const;
    // The same by file names.
    std::string GetValue(const std::string& section, const std::string& key, const std::string& default_text) const;
    bool HasSection(const TextRecord& section) const;
    // Replaces the value of an existing key, or adds the key when `create` is
    // set; a missing section is never created here.
    void SetValue(const TextRecord& section, const TextRecord& key, const std::string& value, bool create);
    void SetValue(const std::string& section, const std::string& key, const std::string& value, bool create);

    // Replaces `out` with the document's text (empty document: empty text).
    void ToText(std::string& out) const;

    size_t SectionCount() const { return sections.size(); }

    std::map<std::string, SettingsSection, std::less<>> sections;
};

// Reads settings text from memory into `doc` (the grammar above). With
// `info_only`, only the "[Preset info]" section is read when the text holds
// exactly one such header.
void read_settings_text(const char* data, size_t size, SettingsDoc& doc, bool info_only,
                        SettingsReadStats* stats = nullptr);

// As read_settings_text, but only the sections named in `only` are taken into
// `doc` (the lines of the others are read past): each section taken holds
// what a read of the whole text gives it.
void read_settings_text_of(const char* data, size_t size, SettingsDoc& doc, const std::set<std::string>& only);

// Whether a settings text gives the codec stream key (a non-empty "Stream
// hash key" in "[Zorvik Nimbrel]"): a secret that only its owner may read.
bool settings_text_holds_stream_key(const char* data, size_t size);

// Adds what the source holds to `doc`. With `builtin` clear, `name` is a file
// path (its ".bak" is read when the file cannot be opened; when neither opens,
// "Warning: Could not open KVS file '%s'\n\n" goes to standard error and the
// result is false; a file longer than kSettingsFileLimit is refused with a
// warning, false, and nothing of it in `doc`; both warnings follow
// set_unopened_settings_warnings). With `builtin` set, `name` is the exact name of a built-in
// preset that `store` lists; a name it does not list is refused (false) rather
// than read as an empty document. An empty name is false.
bool read_settings(bool builtin, const char* name, SettingsDoc& doc, bool info_only, const PresetStore* store,
                   SettingsReadStats* stats = nullptr);

// Whether the "Could not open KVS file" warning is printed (on unless a quiet
// run turned it off: a preset file the user cannot read is no error of the
// run, which loads it only when asked, and then reports its failure).
void set_unopened_settings_warnings(bool on);
bool unopened_settings_warnings();
// read_settings for a file path.
bool load_settings_file(const char* path, SettingsDoc& doc, SettingsReadStats* stats = nullptr);

// The texts of the built-in presets: the text of `name`, or false when no
// text is embedded under that name. (None are embedded yet.)
bool builtin_preset_text(const char* name, const char** data, size_t* size);

// The key of a setting as files hold it: a doubled percent sign, as a label
// that doubles as a format text writes it ("86%%"), stands for one.
std::string settings_file_key(const char* name);

// Escaping of texts stored as one value: a backslash becomes two, LF becomes
// a backslash and "n", CR a backslash and "r", so that a value can never hold
// a line end. Unescaping decodes each pair once; a backslash before any other
// byte, or last, stays.
void escape_setting_text(std::string& text);
void unescape_setting_text(std::string& text);
