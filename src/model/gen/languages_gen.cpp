// languages_gen: turns data/languages/ into the built-in language table.
//
//   languages_gen <data/languages folder> <output .inc>
//
// languages.tsv lists the languages (index, code, file name) in table order;
// <code>.kvl holds the texts of one language, one "key = translation" line per
// text in the form of the translators' export. Lines that are empty or start
// with "#" are notes for translators and are left out. Every other line must
// hold an "=" that no backslash escapes; the key (trailing white space removed)
// must not be empty and not repeat an earlier key; the translation has its
// leading and trailing white space removed. Each line is written to the block as
// "key = translation" ended by carriage return and line feed. A missing
// <code>.kvl gives an empty text. Any fault stops the build with the file and
// line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", where.c_str(), what.c_str());
    std::exit(1);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim_end(std::string s) {
    while (!s.empty() && is_space(s.back())) s.pop_back();
    return s;
}

std::string trim(std::string s) {
    size_t b = 0;
    while (b < s.size() && is_space(s[b])) ++b;
    return trim_end(s.substr(b));
}

bool read_file(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    content = all.str();
    return true;
}

std::vector<std::string> split_lines(const std::string& content) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(content);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The normalised text of one language file.
std::string language_text(const std::string& path) {
    std::string content;
    if (!read_file(path, content)) return std::string();
    std::string text;
    std::set<std::string> keys;
    int line_no = 0;
    for (const std::string& line : split_lines(content)) {
        ++line_no;
        const std::string where = path + ":" + std::to_string(line_no);
        if (trim(line).empty() || line[0] == '#') continue;
        size_t eq = std::string::npos;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\') ++i;
            else if (line[i] == '=') {
                eq = i;
                break;
            }
        }
        if (eq == std::string::npos) fail(where, "no \"=\" between the English text and the translation");
        const std::string key = trim_end(line.substr(0, eq));
        if (key.empty()) fail(where, "no English text before the \"=\"");
        if (!keys.insert(key).second) fail(where, "the English text \"" + key + "\" is translated twice");
        text += key + " = " + trim(line.substr(eq + 1)) + "\r\n";
    }
    return text;
}

// A C++ string literal of the bytes, one source line per text line.
void write_literal(std::FILE* out, const std::string& bytes) {
    std::fputs("    \"", out);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\' || c == '"') std::fprintf(out, "\\%c", c);
        else if (c == '\r') std::fputs("\\r", out);
        else if (c == '\n') std::fputs(i + 1 < bytes.size() ? "\\n\"\n    \"" : "\\n", out);
        else if (c == '?') std::fputs("\\?", out);  // no trigraphs
        else if (c < 0x20 || c >= 0x7F) std::fprintf(out, "\\%03o", c);
        else std::fputc(c, out);
    }
    std::fputs("\"", out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("languages_gen", "usage: languages_gen <data/languages> <output .inc>");
    const std::string folder = argv[1];
    const std::string list_path = folder + "/languages.tsv";
    std::string list;
    if (!read_file(list_path, list)) fail(list_path, "cannot be read");

    std::vector<std::string> names;
    std::vector<std::string> texts;
    std::set<std::string> codes;
    int line_no = 0;
    for (const std::string& line : split_lines(list)) {
        ++line_no;
        const std::string where = list_path + ":" + std::to_string(line_no);
        if (line.empty() || line[0] == '#') continue;
        const size_t t1 = line.find('\t');
        const size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos || line.find('\t', t2 + 1) != std::string::npos)
            fail(where, "not 'index<TAB>code<TAB>file name'");
        if (line.substr(0, t1) != std::to_string(names.size()))
            fail(where, "index " + line.substr(0, t1) + " out of order");
        const std::string code = line.substr(t1 + 1, t2 - t1 - 1);
        const std::string name = line.substr(t2 + 1);
        if (code.empty() || code.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                                std::string::npos)
            fail(where, "the code must be letters, digits and \"_\"");
        if (!codes.insert(code).second) fail(where, "code " + code + " used twice");
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".kvl") != 0 || name.size() > 254)
            fail(where, "the file name must end in \".kvl\" and be at most 254 bytes");
        names.push_back(name);
        texts.push_back(language_text(folder + "/" + code + ".kvl"));
    }
    if (names.empty()) fail(list_path, "no languages");

    const std::string out_path = argv[2];
    const std::string temp = out_path + ".tmp";
    std::FILE* out = std::fopen(temp.c_str(), "wb");
    if (!out) fail(temp, "cannot be written");
    std::fputs("// Generated by languages_gen from data/languages/; do not edit.\n\nnamespace {\n\n", out);
    std::fprintf(out, "constexpr int32_t kBuiltinCount = %zu;\n\n", names.size());
    std::fputs("constexpr const char* kBuiltinNames[kBuiltinCount] = {\n", out);
    for (const std::string& n : names) {
        write_literal(out, n);
        std::fputs(",\n", out);
    }
    std::fputs("};\n\n", out);
    uint64_t offset = 0;
    std::string offsets, lengths;
    for (const std::string& t : texts) {
        offsets += "    " + std::to_string(offset) + "u,\n";
        lengths += "    " + std::to_string(t.size()) + "u,\n";
        offset += t.size();
    }
    if (offset > UINT32_MAX) fail(out_path, "the texts do not fit 32-bit offsets");
    std::fprintf(out, "constexpr uint32_t kBuiltinOffsets[kBuiltinCount] = {\n%s};\n\n", offsets.c_str());
    std::fprintf(out, "constexpr uint32_t kBuiltinLengths[kBuiltinCount] = {\n%s};\n\n", lengths.c_str());
    std::fprintf(out, "// %llu bytes.\nconstexpr char kBuiltinBlock[] =\n",
                 static_cast<unsigned long long>(offset));
    std::string block;
    for (const std::string& t : texts) block += t;
    write_literal(out, block);
    std::fputs(";\n\n}  // namespace\n", out);
    const bool ok = std::ferror(out) == 0;
    if (std::fclose(out) != 0 || !ok) fail(temp, "cannot be written");

    // Written only when it changed, so an unchanged table compiles nothing.
    std::string before, after;
    if (read_file(out_path, before) && read_file(temp, after) && before == after) {
        std::remove(temp.c_str());
        return 0;
    }
    if (std::rename(temp.c_str(), out_path.c_str()) != 0) fail(out_path, "cannot be written");
    return 0;
}
