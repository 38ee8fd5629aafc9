#include "model/translation.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "model/widget.h"

namespace {

// Appends one byte of English text to a key, escaped for the language files
// (one entry per line, " = " between English and translation).
void append_key_byte(std::string& key, char c) {
    switch (c) {
    case '\\': key += "\\\\"; break;
    case '\n': key += "\\n"; break;
    case '=': key += "\\="; break;
    default: key += c; break;
    }
}

void append_placeholder(std::string& key, std::vector<std::string>& placeholders,
                        std::string_view piece) {
    key += '{';
    key += std::to_string(placeholders.size());
    key += '}';
    placeholders.emplace_back(piece);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space that a key does not end in (a line feed is escaped in keys).
constexpr const char* kKeyEndBlanks = " \t\v\f\r";

// Length of the printf field that starts with the "%" at text[pos], or 0 when
// that "%" does not start one.
size_t format_field_length(std::string_view text, size_t pos) {
    size_t i = pos + 1;
    const size_t n = text.size();
    while (i < n && std::strchr(" #+-0", text[i]) && text[i] != '\0') ++i;
    while (i < n && is_digit(text[i])) ++i;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && is_digit(text[i])) ++i;
    }
    if (i < n && text[i] != '\0' && std::strchr("Lhjltz", text[i])) {
        ++i;
        if (i < n && text[i] == 'l') ++i;
    }
    if (i >= n || text[i] == '\0' || !std::strchr("AEFGXacdefginopsux%", text[i])) return 0;
    ++i;
    if (i < n && text[i] == '$') ++i;
    return i - pos;
}

// The argument-consuming fields of a format text, and the number of "%" that
// start no field.
struct FormatFields {
    std::vector<std::string_view> conversions;
    int stray = 0;
};

FormatFields scan_format_fields(std::string_view text) {
    FormatFields f;
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '%') {
            ++i;
            continue;
        }
        const size_t len = format_field_length(text, i);
        if (len == 0) {
            ++f.stray;
            ++i;
            continue;
        }
        std::string_view field = text.substr(i, len);
        const char conv = field.back() == '$' ? field[len - 2] : field.back();
        if (conv != '%') f.conversions.push_back(field);
        i += len;
    }
    return f;
}

// A text handed over as a pointer may be null; a widget's label buffer holds
// at most capacity bytes.
std::string_view view_of(const char* text, size_t capacity = SIZE_MAX) {
    return text ? std::string_view(text, strnlen(text, capacity)) : std::string_view();
}

}  // namespace

void split_number_placeholders(std::string& key, std::string_view text,
                               std::vector<std::string>& placeholders) {
    const size_t end = std::min(text.find('\0'), text.size());
    for (size_t i = 0; i < end;) {
        if (is_digit(text[i])) {
            size_t j = i;
            while (j < end && is_digit(text[j])) ++j;
            append_placeholder(key, placeholders, text.substr(i, j - i));
            i = j;
        } else {
            append_key_byte(key, text[i]);
            ++i;
        }
    }
}

void split_format_placeholders(std::string& key, std::string_view text,
                               std::vector<std::string>& placeholders) {
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '%') {
            const size_t len = format_field_length(text, i);
            if (len > 0) {
                append_placeholder(key, placeholders, text.substr(i, len));
                i += len;
                continue;
            }
        }
        append_key_byte(key, text[i]);
        ++i;
    }
}

std::string translation_key(std::string_view text, int kind, std::vector<std::string>* placeholders) {
    std::string key;
    std::vector<std::string> local;
    std::vector<std::string>& pieces = placeholders ? *placeholders : local;
    if (kind == kKeyNumbers) split_number_placeholders(key, text, pieces);
    else if (kind == kKeyFormat) split_format_placeholders(key, text, pieces);
    // A language line loses the white space at the end of its key, so a key
    // keeps none: "Medium " is translated by the line of "Medium".
    key.resize(key.find_last_not_of(kKeyEndBlanks) + 1);
    return key;
}

std::string fill_placeholders(std::string_view translation, const std::vector<std::string>& placeholders) {
    std::string result(translation);
    for (size_t k = 0; k < placeholders.size(); ++k) {
        const std::string mark = "{" + std::to_string(k) + "}";
        const size_t at = result.find(mark);
        if (at != std::string::npos) result.replace(at, mark.size(), placeholders[k]);
    }
    return result;
}

bool format_conversions_match(std::string_view english, std::string_view translated) {
    const FormatFields e = scan_format_fields(english);
    const FormatFields t = scan_format_fields(translated);
    return t.stray == 0 && e.conversions == t.conversions;
}

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

void take_language_line(std::string_view line, TranslationTable& table, int32_t& stored) {
    // The key ends at the first "=" that no backslash escapes.
    size_t eq = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\') {
            ++i;
        } else if (line[i] == '=') {
            eq = i;
            break;
        }
    }
    if (eq == std::string_view::npos) return;
    size_t key_end = eq;
    while (key_end > 0 && is_white(line[key_end - 1])) --key_end;
    size_t begin = eq + 1;
    size_t end = line.size();
    while (begin < end && is_white(line[begin])) ++begin;
    while (end > begin && is_white(line[end - 1])) --end;
    std::string translation;
    translation.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
        if (line[i] == '\\' && i + 1 < end && line[i + 1] == 'n') {
            translation += '\n';
            ++i;
        } else {
            translation += line[i];
        }
    }
    table.Store(std::string(line.substr(0, key_end)), std::move(translation));
    ++stored;
}

}  // namespace

int32_t read_language_text(std::string_view text, TranslationTable& table) {
    int32_t stored = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        take_language_line(text.substr(start, end - start), table, stored);
        start = end + 1;
    }
    return stored;
}

bool translation_fits_key(std::string_view key, std::string_view translation, int kind,
                          std::string* why) {
    for (size_t i = 0;; ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        if (key.find(mark) == std::string_view::npos) break;
        if (translation.find(mark) == std::string_view::npos) {
            if (why) *why = "placeholder " + mark + " is missing";
            return false;
        }
    }
    if (kind != kKeyFormat) return true;
    const FormatFields k = scan_format_fields(key);
    const FormatFields t = scan_format_fields(translation);
    if (k.conversions != t.conversions || k.stray != t.stray) {
        if (why) *why = "its printf fields differ from those of the English text";
        return false;
    }
    return true;
}

void copy_cut(char* dest, int32_t capacity, std::string_view text) {
    if (!dest || capacity <= 0) return;
    const size_t cap = static_cast<size_t>(capacity);
    const size_t n = std::min(text.size(), cap);
    std::memcpy(dest, text.data(), n);
    if (n < cap) std::memset(dest + n, 0, cap - n);
    dest[cap - 1] = '\0';
}

// ---------------------------------------------------------------------------

void TranslationTable::Clear() { entries_.clear(); }

void TranslationTable::Store(std::string key, std::string translation) {
    entries_.insert_or_assign(std::move(key), std::move(translation));
}

const TranslationTable::Entry* TranslationTable::Find(std::string_view key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &*it;
}

bool TranslationTable::Lookup(std::string_view text, int kind, std::string& result) const {
    if (kind != kKeyNumbers && kind != kKeyFormat) return false;
    // No table loaded (the English texts): nothing can match, and building the
    // key for every label of the model would be wasted.
    if (entries_.empty()) return false;
    std::vector<std::string> pieces;
    const std::string key = translation_key(text, kind, &pieces);
    if (key.empty()) return false;
    const Entry* entry = Find(key);
    if (!entry || entry->second.empty()) return false;
    result = fill_placeholders(entry->second, pieces);
    // The white space the key left out follows the translation as it
    // follows the English text (a label set off from the value beside it).
    const std::string_view scanned = kind == kKeyNumbers ? text.substr(0, text.find('\0')) : text;
    result += scanned.substr(scanned.find_last_not_of(kKeyEndBlanks) + 1);
    return true;
}

int TranslationTable::Translate(char* dest, int32_t capacity, std::string_view text, int kind,
                                uint8_t enabled) const {
    if (!dest || capacity <= 0) return 0;
    // Without a table (the English texts) nothing is looked up: every text of
    // the model comes through here on each retranslation.
    if ((enabled & 1) && !entries_.empty()) {
        std::string translated;
        // A translated format is handed to printf later: one whose conversions
        // differ from the English ones could read arguments that are not there,
        // so the English format is kept instead. What printf reads is judged: the
        // translation cut to the buffer, and cut again at a zero byte a language
        // file may hold inside a line.
        auto as_read = [capacity](std::string_view t) {
            return t.substr(0, std::min(t.find('\0'), static_cast<size_t>(capacity) - 1));
        };
        if (Lookup(text, kind, translated) &&
            (kind != kKeyFormat || format_conversions_match(text, as_read(translated)))) {
            if (translated.size() >= static_cast<size_t>(capacity)) {
                std::fprintf(stderr, "Translated text is too long (%d bytes, max %d): %s\n",
                             static_cast<int>(translated.size()), static_cast<int>(capacity),
                             translated.c_str());
            }
            copy_cut(dest, capacity, translated);
            return 1;
        }
    }
    // The English text, compared as zero-terminated texts within capacity
    // bytes: its bytes before its first zero byte (or its end), then the
    // buffer's zero after them unless they fill the buffer.
    const size_t cap = static_cast<size_t>(capacity);
    const size_t length = std::min(text.find('\0'), text.size());
    const bool equal = length < cap ? std::memcmp(dest, text.data(), length) == 0 && dest[length] == '\0'
                                    : std::memcmp(dest, text.data(), cap) == 0;
    if (equal) return 0;
    copy_cut(dest, capacity, text.substr(0, length));
    return 1;
}

bool TranslationTable::TranslateToString(std::string& result, std::string_view english,
                                         bool translate) const {
    std::string translated;
    if (translate && Lookup(english, kKeyNumbers, translated)) {
        result = std::move(translated);
        return true;
    }
    if (result == english) return false;
    result.assign(english);
    return true;
}

bool TranslationTable::TranslateMessage(char* dest, int32_t size, std::string_view english,
                                        int kind) const {
    return Translate(dest, size, english, kind, 1) != 0;
}

void TranslationTable::ExportLine(FILE* file, ExportedKeys& exported, std::string_view text,
                                  int kind) const {
    if (!file || (kind != kKeyNumbers && kind != kKeyFormat)) return;
    const std::string key = translation_key(text, kind);

    // Worth translating: some byte outside brace groups that is neither
    // punctuation nor blank.
    bool worth = false;
    bool in_braces = false;
    for (const char ch : key) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '{') {
            in_braces = true;
        } else if (c == '}') {
            in_braces = false;
        } else if (!in_braces && (c >= 0x80 || (!std::ispunct(c) && !std::isblank(c)))) {
            worth = true;
            break;
        }
    }
    if (!worth) return;
    if (!exported.insert(key).second) return;

    const Entry* entry = Find(key);
    const std::string& translated = entry ? entry->second : std::string();
    int width = 194;
    for (const char ch : translated)
        if (static_cast<unsigned char>(ch) >= 0x80) ++width;
    std::fprintf(file, "%-*s= %s\n", width, key.c_str(), translated.c_str());
}

// ---------------------------------------------------------------------------

bool translate_value_format(Widget& widget, const TranslationTable& table,
                            const char* english_format, char* displayed_format) {
    const int r = table.Translate(displayed_format, kFormatCapacity, view_of(english_format, kFormatCapacity),
                                  kKeyFormat, widget.translate ? 1 : 0);
    if (r == 0) return false;
    widget.Finish();
    widget.MarkChanged(-1, true);
    return true;
}
