// Preset entries: the record, the name hash, and filling an entry from a
// preset's "[Preset info]" section (see preset_metadata.h).
#include "settings/preset_metadata.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "model/identifiers.h"
#include "model/model.h"
#include "settings/preset_contents.h"
#include "settings/preset_store.h"
#include "settings/safe_save.h"
#include "settings/settings_document.h"

namespace {

// Copies at most `max` bytes of `text` into `field` (max + 1 bytes) and ends it.
template <size_t N>
void set_field(char (&field)[N], const char* text) {
    const size_t max = N - 1;
    // A null text counts as length 0, so the field becomes empty. strnlen never reads past max
    // bytes, so a longer text is cut.
    const size_t n = text ? strnlen(text, max) : 0;
    if (n) std::memcpy(field, text, n);
    field[n] = '\0';
}

// Leading decimal digits after white space and one sign; saturates.
int64_t leading_number(const std::string& text) {
    errno = 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    const long long v = std::strtoll(begin, &end, 10);
    // Text without leading digits gives 0, which SetDate takes as no date; "12abc" gives 12.
    if (end == begin) return 0;
    return static_cast<int64_t>(v);  // strtoll saturates at LLONG_MIN / LLONG_MAX
}

}  // namespace

// Polynomial hash with base 37, kept to its low 24 bits, so the result is never negative: "AB"
// gives 65 * 37 + 66 = 2471. Wrap-around of the 64-bit sum does not change those bits. Null and
// empty text both give 0.
int32_t preset_name_hash(const char* text) {
    if (!text) return 0;
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) h = h * 37u + *p;
    return static_cast<int32_t>(h & 0xFFFFFFu);
}

// The destination must hold kPresetPathMax + 1 bytes. It is zeroed first, which also supplies the
// terminator, so the source must not lie inside it.
void copy_preset_path(char* destination, const char* source) {
    std::memset(destination, 0, kPresetPathMax + 1);
    if (source) std::memcpy(destination, source, strnlen(source, kPresetPathMax));
}

// Index -1 marks a file preset, any other index a built-in one. Call this before SetPath and
// SetDate, since both results depend on builtIn.
void PresetEntry::Init(int32_t index) {
    builtIn = index != -1;
    builtInIndex = index;
    listPosition = -1;
    nameHash = 0;
    SetActivated(-1);
    path[0] = name[0] = author[0] = description[0] = format[0] = '\0';
    softwareVersion[0] = softwareName[0] = softwareClass[0] = '\0';
    present = true;
    missing = false;
    date = 0;
    dateTimeText[0] = dateText[0] = dateNumberText[0] = '\0';
    contents.clear();
}

void PresetEntry::SetPath(const char* text) {
    copy_preset_path(path, text);
    // Hashed after the copy because DisplayName reads path. For a file preset only the file name
    // counts, so equal file names in different folders share a hash.
    nameHash = preset_name_hash(DisplayName());
}

// Returns a pointer into path, so a later SetPath changes what it shows. Both separators count,
// and the extension stays: "a/b\x.ini" gives "x.ini".
const char* PresetEntry::DisplayName() const {
    if (builtIn) return path;
    const char* start = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\') start = p + 1;
    }
    return start;
}

// Only the first kPresetPathMax bytes are compared, so a longer text still matches the path
// SetPath cut from it.
bool PresetEntry::PathEquals(const char* text) const {
    return text && std::strncmp(text, path, kPresetPathMax) == 0;
}

bool PresetEntry::DisplayNameEquals(const char* text) const {
    return text && std::strncmp(text, DisplayName(), kPresetPathMax) == 0;
}

void PresetEntry::SetName(const char* text) { set_field(name, text); }
void PresetEntry::SetAuthor(const char* text) { set_field(author, text); }
void PresetEntry::SetDescription(const char* text) { set_field(description, text); }
void PresetEntry::SetFormat(const char* text) { set_field(format, text); }
void PresetEntry::SetSoftwareVersion(const char* text) { set_field(softwareVersion, text); }
void PresetEntry::SetSoftwareName(const char* text) { set_field(softwareName, text); }
void PresetEntry::SetSoftwareClass(const char* text) { set_field(softwareClass, text); }

void PresetEntry::SetActivated(int32_t number) {
    activated = number;
    std::snprintf(activatedText, sizeof activatedText, "%d", number);
}

void PresetEntry::SetDate(int64_t seconds) {
    date = seconds;
    // Cleared before the early returns, so a built-in preset, a zero date or a failed conversion
    // leaves both texts empty and not stale.
    dateTimeText[0] = dateText[0] = '\0';
    if (builtIn || seconds == 0) return;
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (!localtime_r(&t, &local)) return;
    // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2.
    std::snprintf(dateTimeText, sizeof dateTimeText, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::snprintf(dateText, sizeof dateText, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
}

// The text is made only on request, as SetDate does not fill it; the next call overwrites the
// returned buffer.
const char* PresetEntry::DateNumberText() {
    std::snprintf(dateNumberText, sizeof dateNumberText, "%lld", static_cast<long long>(date));
    return dateNumberText;
}

bool PresetEntry::UpdateFileInfo(PresetStore* store) {
    // A built-in preset has no file: its name must never become a relative
    // path in the working folder.
    if (builtIn || !path[0]) return false;
    SettingsDoc doc;
    if (!read_settings(false, path, doc, false, store)) return false;
    // The file holds the description escaped, so both the comparison and the write use the escaped
    // form.
    std::string escaped = description;
    escape_setting_text(escaped);
    const std::string had_name = doc.GetValue("Preset info", "Name", "");
    const std::string had_author = doc.GetValue("Preset info", "Author", "");
    const std::string had_description = doc.GetValue("Preset info", "Description", "");
    // Equal texts count as success without a write. A missing entry reads as "", so a default that
    // read_preset_info put in the record, such as "Unknown author", counts as a change and is
    // written.
    if (had_name == name && had_author == author && had_description == escaped) return true;
    SettingsSection& info = doc.GetSection("Preset info");
    info.GetEntry("Name") = name;
    info.GetEntry("Author") = author;
    info.GetEntry("Description") = escaped;
    std::string text;
    doc.ToText(text);
    if (safe_write_file(path, text)) {
        if (store && store->model) {
            if (Widget* w = store->model->GetWidget(ID_ENUMACTION_PRESETBREVAN)) w->MarkChanged(-1, true);
        }
        return true;
    }
    // Reached only when the write fails: the entry then holds texts the file lacks. A failed read
    // returns earlier without a rescan.
    if (store) store->Rescan(nullptr);
    return false;
}

// Fills the texts, date and contents but neither path nor nameHash. The entry must have been
// through Init with a matching builtIn, because SetDate looks at the entry's own flag.
void read_preset_info(const UserRights* rights, const char* path_text, const SettingsDoc& doc, PresetEntry& entry,
                      bool builtIn) {
    const std::string path = path_text ? path_text : "";
    // The name a preset without one gets: its file name up to the last ".".
    std::string default_name = "New preset";
    if (!path.empty()) {
        const size_t back = path.rfind('\\');
        const size_t fwd = path.rfind('/');
        // Stays -1 when there is no separator, so the name then starts at 0.
        long s = -1;
        if (back != std::string::npos) s = static_cast<long>(back);
        if (fwd != std::string::npos && static_cast<long>(fwd) > s) s = static_cast<long>(fwd);
        const size_t start = builtIn ? 0 : static_cast<size_t>(s + 1);
        const size_t dot = path.rfind('.');
        size_t end = path.size();
        // A dot before the file name belongs to a folder: in "/my.dir/song" the dot is at 3 and
        // the name starts at 8, so "song" stays whole. "a/b.c.ini" gives "b.c".
        if (dot != std::string::npos && dot >= start) end = dot;
        default_name = path.substr(start, end - start);
    }
    const int64_t date = leading_number(doc.GetValue("Preset info", "Date", "0"));
    std::string description = doc.GetValue("Preset info", "Description", "");
    const std::string author = doc.GetValue("Preset info", "Author", "Unknown author");
    std::string name = doc.GetValue("Preset info", "Name", default_name);
    // This stock name is treated like a missing one.
    if (name == "Imported from Kelvora") name = default_name;
    entry.SetName(name.c_str());
    entry.SetAuthor(author.c_str());
    entry.SetDate(date);
    // Unescaped before it is stored, so the field's length limit applies to the plain text.
    unescape_setting_text(description);
    entry.SetDescription(description.c_str());
    entry.SetFormat(doc.GetValue("Preset info", "Format", "").c_str());
    entry.SetSoftwareVersion(doc.GetValue("Preset info", "Software version", "0").c_str());
    entry.SetSoftwareName(doc.GetValue("Preset info", "Software name", "N/A").c_str());
    entry.SetSoftwareClass(doc.GetValue("Preset info", "Software class", "N/A").c_str());
    // Without rights the contents stay as they were. Otherwise each root's walk records its
    // answers in entry.contents, replacing those already there for the same identifiers.
    if (rights) {
        for (const SubLevelNode* root : rights->roots) {
            if (root) entry.ReadContents(doc, *root);
        }
    }
}

// entry.path must be set beforehand, as it names what is read. On failure the entry is left
// unchanged.
bool read_preset_entry(const UserRights* rights, bool builtIn, PresetEntry& entry, const PresetStore* store) {
    SettingsDoc doc;
    if (!read_settings(builtIn, entry.path, doc, true, store)) return false;
    read_preset_info(rights, entry.path, doc, entry, builtIn);
    return true;
}
