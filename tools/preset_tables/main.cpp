// Builds the built-in preset tables from the preset sources in data/presets.
//
//   kelvora-preset-tables <out.cpp> <base.kvs> <preset.kvs>...
//
// Every preset is the base settings text (every processing setting at its
// default) with the preset's own file read over it: its "[Preset info]" and
// the settings it changes. The result goes through the settings writer
// (sections and keys in byte order, no empty lines) with CR LF line ends, and
// the texts are written back to back, in the order of their names, as the C++
// tables of settings/builtin_presets.h. A source that would make a wrong
// preset - a bad name, "Date" or "Format", a missing "[Preset info]" key, or a
// setting that the base text does not hold - stops the build with a message.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/builtin_presets.h"
#include "settings/settings_document.h"

// The settings reader looks built-in presets up through these; this program
// builds them and reads none.
bool builtin_preset_text_of(int32_t, const char**, size_t*) { return false; }
int32_t builtin_preset_number(const char*) { return -1; }

namespace {

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A catalogue number (five digits, or a capital letter and four or five
// digits), an underscore, the title with its words joined by underscores,
// ".kvs"; 25 to 90 bytes, no spaces or path separators.
bool good_name(const std::string& name, std::string& why) {
    if (name.size() < 25 || name.size() > 90) {
        why = "a name has 25 to 90 bytes";
        return false;
    }
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".kvs") != 0) {
        why = "a name ends in \".kvs\"";
        return false;
    }
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == ' ' || c == '/' || c == '\\' || u < 0x21 || u == 0x7f) {
            why = "a name holds no spaces, control bytes or path separators";
            return false;
        }
    }
    size_t i = 0;
    if (std::isupper(static_cast<unsigned char>(name[0]))) i = 1;
    size_t digits = 0;
    while (i + digits < name.size() && std::isdigit(static_cast<unsigned char>(name[i + digits]))) ++digits;
    const bool number_ok = i == 0 ? digits == 5 : (digits == 4 || digits == 5);
    if (!number_ok || name[i + digits] != '_' || name[i + digits + 1] == '_' || name[i + digits + 1] == '.') {
        why = "a name starts with a catalogue number and an underscore before the title";
        return false;
    }
    return true;
}

bool good_date(const std::string& date) {
    if (date == "0") return true;
    return date.size() == 10 && std::all_of(date.begin(), date.end(), [](char c) {
               return std::isdigit(static_cast<unsigned char>(c)) != 0;
           });
}

const char* const kInfoKeys[] = {"Name", "Author", "Description", "Date", "Format", "Software version",
                                 "Software name", "Software class", "Contains Configuration",
                                 "Contains Cleanup", "Contains Processing", "Contains FM"};

// The text as a C++ string literal, one source line per text line.
void put_literal(std::FILE* out, const std::string& text) {
    std::string line = "    \"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n\"\n";
            std::fputs(line.c_str(), out);
            line = "    \"";
        } else if (c == '"' || c == '\\' || c == '?') {
            line += '\\';
            line += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            line += octal;
        } else {
            line += static_cast<char>(c);
        }
    }
    if (line != "    \"") std::fprintf(out, "%s\"\n", line.c_str());
}

// One preset file merged over the base text, as the CRLF text the table
// holds; every fault is reported with the file's path and counted in `errors`.
// False when the file cannot be read or has no preset information.
bool merge_preset(const std::string& path, const std::string& name, const SettingsDoc& base,
                  std::set<std::string>& seen, std::string& crlf, int& errors) {
    std::string why;
    auto fail = [&](const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), message.c_str());
        ++errors;
    };
    if (!good_name(name, why)) fail(why);
    if (!seen.insert(name).second) fail("two presets have this name");
    std::string source;
    if (!read_file(path, source)) {
        fail("cannot read the file");
        return false;
    }
    SettingsDoc own;
    read_settings_text(source.data(), source.size(), own, false);
    const SettingsSection* info = own.FindSection("Preset info");
    if (!info) {
        fail("no [Preset info] section");
        return false;
    }
    for (const char* key : kInfoKeys) {
        if (!info->Find(key)) fail(std::string("[Preset info] has no \"") + key + "\"");
    }
    if (!good_date(own.GetValue("Preset info", "Date", ""))) fail("\"Date\" is ten digits or 0");
    const std::string format = own.GetValue("Preset info", "Format", "");
    if (!format.empty() && format != "Speech") fail("\"Format\" is empty or \"Speech\"");
    SettingsDoc doc = base;
    for (const auto& [section_name, section] : own.sections) {
        const SettingsSection* known = base.FindSection(section_name);
        for (const auto& [key, value] : section.entries) {
            if (section_name != "Preset info" && (!known || !known->Find(key)))
                fail("[" + section_name + "] " + key + " is not a setting of the base text");
            doc.GetSection(section_name).GetEntry(key) = value;
        }
    }
    std::string text;
    doc.ToText(text);
    crlf.clear();
    crlf.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    return true;
}

// The tables' source: names, offsets, lengths and texts of the presets.
void put_tables(std::FILE* out, const std::vector<std::string>& names, const std::vector<std::string>& texts) {
    std::fputs("// Made by kelvora-preset-tables from data/presets; edit the sources there.\n", out);
    std::fputs("#include \"settings/builtin_presets.h\"\n\n", out);
    std::fprintf(out, "const int32_t builtin_preset_count = %zu;\n\n", names.size());
    std::fputs("const char* const builtin_preset_names[] = {\n", out);
    for (const std::string& n : names) std::fprintf(out, "    \"%s\",\n", n.c_str());
    std::fputs("};\n\nconst int32_t builtin_preset_offsets[] = {\n", out);
    size_t offset = 0;
    for (const std::string& t : texts) {
        std::fprintf(out, "    %zu,\n", offset);
        offset += t.size();
    }
    std::fputs("};\n\nconst int32_t builtin_preset_lengths[] = {\n", out);
    for (const std::string& t : texts) std::fprintf(out, "    %zu,\n", t.size());
    std::fputs("};\n\nconst char builtin_preset_texts[] =\n", out);
    for (const std::string& t : texts) put_literal(out, t);
    std::fputs("    ;\n\n", out);
    std::fprintf(out, "const size_t builtin_preset_block_size = %zu;\n", offset);
}

bool read_all(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// The tables written beside `target` and moved over it only when they
// change, so an unchanged table is not compiled again. False (reported) when
// they cannot be written; `target` is then as it was.
bool write_tables_if_changed(const char* program, const char* target, const std::vector<std::string>& names,
                             const std::vector<std::string>& texts) {
    const std::string temporary = std::string(target) + ".new";
    std::FILE* out = std::fopen(temporary.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, target);
        return false;
    }
    put_tables(out, names, texts);
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, target);
        std::remove(temporary.c_str());
        return false;
    }
    std::string old_text, new_text;
    if (read_all(target, old_text) && read_all(temporary, new_text) && old_text == new_text) {
        std::remove(temporary.c_str());
        return true;
    }
    if (std::rename(temporary.c_str(), target) != 0) {
        std::fprintf(stderr, "%s: cannot write %s\n", program, target);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <out.cpp> <base.kvs> <preset.kvs>...\n", argv[0]);
        return 2;
    }
    std::string base_text;
    if (!read_file(argv[2], base_text)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
        return 1;
    }
    SettingsDoc base;
    read_settings_text(base_text.data(), base_text.size(), base, false);

    std::vector<std::string> sources(argv + 3, argv + argc);
    std::sort(sources.begin(), sources.end(),
              [](const std::string& a, const std::string& b) { return base_name(a) < base_name(b); });

    std::vector<std::string> names;
    std::vector<std::string> texts;
    std::set<std::string> seen;
    int errors = 0;
    for (const std::string& path : sources) {
        const std::string name = base_name(path);
        std::string crlf;
        if (!merge_preset(path, name, base, seen, crlf, errors)) continue;
        names.push_back(name);
        texts.push_back(std::move(crlf));
    }
    if (errors) return 1;
    return write_tables_if_changed(argv[0], argv[1], names, texts) ? 0 : 1;
}
