// The settings file of a run (see settings_report.h).
#include "cli/settings_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "cli/audio_file.h"
#include "settings/settings_document.h"

namespace {

// The section a settings file holds for information only (name, author,
// version of the program that wrote it); no setting reads its keys.
constexpr const char* kInformationSection = "Preset info";

constexpr size_t kListedLines = 10;
constexpr size_t kShownValueBytes = 40;

// Opens `path` for reading; -1 with errno set when it cannot be read as a file.
int open_for_reading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    return fd;
}

std::string shown_value(const std::string& value) {
    if (value.size() <= kShownValueBytes) return value;
    // Built in place: for `substr + "..."` g++ 12 warns of an out-of-bounds
    // copy into the moved temporary that cannot occur.
    std::string shown(value, 0, kShownValueBytes);
    shown.append("...", 3);
    return shown;
}

}  // namespace

bool ReadSettingsFileText(const std::string& path, SettingsFileText* file, std::string* error) {
    *file = SettingsFileText();
    if (path.empty()) {
        *error = "no file name was given";
        return false;
    }
    int fd = open_for_reading(path);
    if (fd < 0) {
        const int reason = errno;
        const std::string backup = path + ".bak";
        fd = open_for_reading(backup);
        if (fd < 0) {
            *error = std::strerror(reason);
            return false;
        }
        file->from_backup = true;
        file->open_error = std::strerror(reason);
        file->read_path = backup;
    } else {
        file->read_path = path;
    }
    // Read in blocks; a NUL byte ends the reading at once (binary data, or a
    // device that would never end).
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) break;
        // A bounded read: a pipe that never ends (or a log given by mistake)
        // is refused once it passes the bound, not read into memory whole.
        if (file->text.size() + size_t(got) > kSettingsFileLimit) {
            *error = "it is larger than " + std::to_string(kSettingsFileLimit >> 20) +
                     " MiB, more than any settings file holds";
            ::close(fd);
            return false;
        }
        if (const void* nul = std::memchr(block, '\0', size_t(got))) {
            const size_t at = file->text.size() + size_t(static_cast<const char*>(nul) - block);
            *error = "it holds binary data (a NUL byte at byte " + std::to_string(at) + "), not settings text";
            ::close(fd);
            return false;
        }
        file->text.append(block, size_t(got));
    }
    ::close(fd);
    return true;
}

namespace {

// Whether the value read back is the value written: the same text, or the
// same number to the precision the read-back text shows (settings hold
// single-precision numbers: about seven digits). A number followed by other
// text ("12,5", "12abc") is not the number read from its start (spaces after
// it are ignored), and a value half a step from what is shown was rounded
// (a switch written as 0.5 reads as 0).
bool same_value(const std::string& given, const std::string& now) {
    if (given == now) return true;
    char* end_given = nullptr;
    char* end_now = nullptr;
    const double a = std::strtod(given.c_str(), &end_given);
    const double b = std::strtod(now.c_str(), &end_now);
    if (end_given == given.c_str() || end_now == now.c_str() || *end_now != '\0') return false;
    while (*end_given == ' ' || *end_given == '\t') ++end_given;
    if (*end_given != '\0') return false;
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    const size_t point = now.find('.');
    const int decimals = point == std::string::npos ? 0 : static_cast<int>(now.size() - point - 1);
    const double step = std::pow(10.0, -decimals);
    const double difference = std::fabs(a - b);
    return difference < 0.5 * step || difference <= 1e-6 * std::max(std::fabs(a), std::fabs(b));
}

struct Finding {
    std::string section;
    std::string key;      // empty: the whole section is unknown
    std::string text;
};

}  // namespace

std::vector<SettingsReportLine> CompareSettingsTexts(const std::string& file_text, const std::string& applied_text) {
    SettingsDoc file;
    read_settings_text(file_text.data(), file_text.size(), file, false);
    return CompareSettingsTexts(file_text, file, applied_text);
}

std::vector<SettingsReportLine> CompareSettingsTexts(const std::string& file_text, const SettingsDoc& file,
                                                     const std::string& applied_text, int64_t* known_settings) {
    if (known_settings) *known_settings = 0;
    SettingsDoc applied;
    // Of the applied settings (all of them) only the file's sections are
    // compared.
    std::set<std::string> sections;
    for (const auto& entry : file.sections) sections.insert(entry.first);
    read_settings_text_of(applied_text.data(), applied_text.size(), applied, sections);

    std::vector<Finding> findings;
    for (const auto& [section, entries] : file.sections) {
        if (section == kInformationSection || entries.entries.empty()) continue;
        const SettingsSection* known = applied.FindSection(section);
        if (!known) {
            const size_t count = entries.entries.size();
            findings.push_back({section, "", "unknown section [" + section + "]; its " + std::to_string(count) +
                                                 (count == 1 ? " setting is" : " settings are") + " not used"});
            continue;
        }
        for (const auto& [key, given] : entries.entries) {
            // The stream key is read but never written back, so the applied
            // text cannot show it: it is no unknown key.
            if (section == "Zorvik Nimbrel" && key == "Stream hash key") {
                if (known_settings) ++*known_settings;
                continue;
            }
            // A key in the label's own form ("86%%") is read as the one the
            // program writes ("86%").
            const std::string* now = known->Find(settings_file_key(key.c_str()));
            if (now && known_settings) ++*known_settings;
            if (!now) {
                findings.push_back({section, key, "unknown key \"" + key + "\" in section [" + section + "]"});
            } else if (!same_value(given, *now)) {
                findings.push_back({section, key,
                                    "[" + section + "] " + key + "=" + shown_value(given) +
                                        " was not taken as written; the setting is " + shown_value(*now)});
            }
        }
    }

    // One pass over the lines, read as the settings reader reads them: a
    // "[name]" line opens a section, "key=value" splits at the first "=".
    // Lines are numbered as an editor shows them (LF, CR LF or CR ends one).
    std::map<std::string, int64_t> section_lines;                     // first header
    std::map<std::pair<std::string, std::string>, int64_t> key_lines;  // last occurrence (the one applied)
    for (const Finding& f : findings) {
        if (f.key.empty()) {
            section_lines.emplace(f.section, 0);
        } else {
            key_lines.emplace(std::make_pair(f.section, f.key), 0);
        }
    }
    // Lines the reader skips without a word: keys before any section (or
    // after a broken header) and lines that are no setting at all. Blank
    // lines and comments (";" or "#" first) are left alone.
    std::vector<SettingsReportLine> skipped;
    auto note_skipped = [&](std::string_view line, bool in_section, int64_t number) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == ';' || line[first] == '#') return;
        const bool setting = line.find('=') != std::string_view::npos;
        if (setting && in_section) return;
        skipped.push_back({number, setting ? "key outside any section" : "line is no setting (neither [section] nor key=value)"});
    };
    std::string current;
    bool in_section = false;
    int64_t number = 1;
    size_t at = file_text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (at < file_text.size()) {
        size_t end = file_text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = file_text.size();
        const std::string_view line(file_text.data() + at, end - at);
        const size_t first = line.find_first_not_of(" \t");
        const bool comment = first != std::string_view::npos && (line[first] == ';' || line[first] == '#');
        if (line.size() > kSettingsLineLimit && !comment) {
            // The reader takes such a line in pieces: a section line loses its
            // "]" (the keys below it go to no section, and are listed as such),
            // a key line its value's end.
            skipped.push_back({number, "line of " + std::to_string(line.size()) + " characters is longer than the " +
                                           std::to_string(kSettingsLineLimit) +
                                           " a settings line may hold; it is not read as one line"});
            if (line[0] == '[') in_section = false;
        } else if (!line.empty() && line[0] == '[') {
            const size_t close = line.find(']');
            in_section = close != std::string_view::npos && close > 1;
            if (!in_section) note_skipped(line, false, number);
            if (in_section) {
                current.assign(line.substr(1, close - 1));
                const auto found = section_lines.find(current);
                if (found != section_lines.end() && found->second == 0) found->second = number;
            }
        } else if (!in_section || line.find('=') == std::string_view::npos) {
            note_skipped(line, in_section, number);
        } else {
            const size_t equals = line.find('=');
            if (equals != std::string_view::npos) {
                const auto found = key_lines.find({current, std::string(line.substr(0, equals))});
                if (found != key_lines.end()) found->second = number;
            }
        }
        // The line end: CR LF counts once.
        if (end + 1 < file_text.size() && file_text[end] == '\r' && file_text[end + 1] == '\n') ++end;
        at = end + 1;
        ++number;
    }

    std::vector<SettingsReportLine> lines = std::move(skipped);
    for (const Finding& f : findings) {
        SettingsReportLine l;
        l.line = f.key.empty() ? section_lines[f.section] : key_lines[{f.section, f.key}];
        l.text = f.text;
        lines.push_back(std::move(l));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const SettingsReportLine& a, const SettingsReportLine& b) { return a.line < b.line; });
    return lines;
}

void PrintSettingsReport(std::FILE* console, const std::string& path, const std::vector<SettingsReportLine>& lines,
                         bool quiet) {
    const std::string shown = ShownName(path);
    const char* shown_path = shown.c_str();
    const int64_t total = static_cast<int64_t>(lines.size());
    if (total == 0) return;
    if (!quiet) {
        for (size_t i = 0; i < lines.size() && i < kListedLines; ++i) {
            // Keys, section names and values come from the file: shown with
            // their control characters escaped, as file names are.
            const std::string text = ShownName(lines[i].text);
            if (lines[i].line > 0) {
                std::fprintf(console, "Warning: %s, line %lld: %s\n", shown_path,
                             static_cast<long long>(lines[i].line), text.c_str());
            } else {
                std::fprintf(console, "Warning: %s: %s\n", shown_path, text.c_str());
            }
        }
        const int64_t rest = total - static_cast<int64_t>(std::min(lines.size(), kListedLines));
        if (rest > 0) {
            std::fprintf(console, "Warning: %s: %lld more not applied as written.\n", shown_path,
                         static_cast<long long>(rest));
        }
        return;
    }
    std::fprintf(console, "Warning: %s: %lld %s not applied as written (run without -q for the list).\n",
                 shown_path, static_cast<long long>(total), total == 1 ? "entry was" : "entries were");
}
