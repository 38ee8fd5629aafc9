// Translation of interface texts.
//
// Every translatable text exists twice: the English text, which never changes
// and is the lookup key, and a translated copy in a buffer of fixed capacity.
// Numbers (key kind 0) or printf fields (key kind 1) inside a text are not part
// of the lookup: they are replaced by the placeholders "{0}", "{1}", ... before
// the lookup and put back into the translation afterwards, so one entry serves
// "Band 1" to "Band 9" and every value shown through "%.1f dB".
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Placeholder kinds of a translation key. Any other kind is never translated
// and never exported.
constexpr int kKeyNumbers = 0;  // runs of ASCII digits: labels, options, captions, messages
constexpr int kKeyFormat = 1;   // printf fields: value formats and other format texts

// Capacities (terminating zero included) of the translated buffers.
constexpr int32_t kLabelCapacity = 192;
constexpr int32_t kFormatCapacity = 48;

// The keys already written during one translators' export.
using ExportedKeys = std::set<std::string>;

// Appends the kind-0 key of text to key and its digit runs to placeholders.
// Backslash, line feed and "=" are escaped as "\\", "\n" and "\="; scanning
// stops at the first zero byte of the text.
void split_number_placeholders(std::string& key, std::string_view text,
                               std::vector<std::string>& placeholders);

// Appends the kind-1 key of text to key and its printf fields to placeholders.
// A field is "%", flags " #+-0", width digits, "." and precision digits, one of
// the lengths L h j l t z optionally followed by one "l", a conversion out of
// "AEFGXacdefginopsux%", and a "$" right after it. A "%" that does not start a
// field is an ordinary byte.
void split_format_placeholders(std::string& key, std::string_view text,
                               std::vector<std::string>& placeholders);

// The key of text for the kind (0 or 1); the pieces go to placeholders when it
// is not null. Other kinds give the empty key. The key ends in no white space
// (space, tab, vertical tab, form feed, carriage return): a language line's
// key loses it when read, so "IN " and "IN" share the key "IN", and a
// translation found for "IN " is shown with the blank after it.
std::string translation_key(std::string_view text, int kind,
                            std::vector<std::string>* placeholders = nullptr);

// Puts the pieces back: for k = 0, 1, ... the first "{k}" of the translation is
// replaced by piece k. A piece whose "{k}" is missing is dropped; other brace
// forms stay as they are.
std::string fill_placeholders(std::string_view translation,
                              const std::vector<std::string>& placeholders);

// True when a translated printf format may be used in place of the English
// one: both consume the same arguments through byte-identical conversions in
// the same order, and the translation holds no "%" that does not start a field
// of the form split_format_placeholders recognises ("%%" consumes nothing).
bool format_conversions_match(std::string_view english, std::string_view translated);

// The model's table from translation keys to translated texts. Empty until a
// language is loaded; storing a key again replaces its translation; an entry
// with an empty translation counts as absent. The table has no lock: it is used
// only by the thread that holds the model.
class TranslationTable {
public:
    using Entry = std::pair<const std::string, std::string>;

    void Clear();
    void Store(std::string key, std::string translation);
    // The entry stored under the key (also one with an empty translation), or null.
    const Entry* Find(std::string_view key) const;
    size_t Size() const { return entries_.size(); }

    // Translates text into the buffer dest of capacity bytes (zero included).
    // With bit 0 of enabled set and a non-empty translation found under the key
    // of text (kind 0 or 1), the translation with its pieces put back is copied
    // (cut to capacity - 1 bytes with "Translated text is too long (%d bytes,
    // max %d): %s\n" on standard error when it does not fit) and 1 is returned,
    // also when the buffer already held it. Otherwise the English text is copied
    // the same way (without a message) unless the buffer already holds it within
    // capacity bytes; returns 1 when it copied, else 0.
    // A kind-1 translation is used only when format_conversions_match holds
    // for it as cut to the buffer; otherwise the English text is used.
    int Translate(char* dest, int32_t capacity, std::string_view text, int kind,
                  uint8_t enabled) const;

    // Kind 0 into a string of unlimited length: the translation when the flag
    // is set and one is found (returns true); otherwise the English text,
    // returning whether the result changed.
    bool TranslateToString(std::string& result, std::string_view english, bool translate) const;

    // The same lookup into a bounded buffer of size bytes, without a translate
    // flag (Translate with enabled = 1).
    bool TranslateMessage(char* dest, int32_t size, std::string_view english, int kind) const;

    // Writes the translators' line of text: "%-*s= %s\n" with the key padded to
    // 194 bytes plus one for every byte >= 0x80 of the translation, and the
    // current translation (empty when none). Nothing for a null file, another
    // kind, a text without letters, digits or bytes >= 0x80 outside its
    // placeholders, or a key already in exported (which then gains it).
    void ExportLine(FILE* file, ExportedKeys& exported, std::string_view text, int kind) const;

private:
    // The translation of text with its pieces put back; false when there is none.
    bool Lookup(std::string_view text, int kind, std::string& result) const;

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, Hash, std::equal_to<>> entries_;
};

// Stores the lines of a language text in the table (which is not emptied
// first). A line ends at a line feed; text after the last one is a last line.
// A line without an "=" that no backslash escapes is skipped; the key is the
// part before that "=" with trailing white space removed (leading white space
// stays), the translation the part after it with leading and trailing white
// space removed (space, tab, line feed, vertical tab, form feed, carriage
// return) and every backslash + "n" turned into a line feed. A later line with
// the same key replaces the earlier one. Returns the number of lines stored.
int32_t read_language_text(std::string_view text, TranslationTable& table);

// Whether the translation of a language line may stand for its key of the
// kind: every placeholder "{i}" of the key also appears in the translation;
// for the format kind, the translation also holds the same printf fields as
// the key, in the same order, and no more "%" that start none (so it passes
// format_conversions_match once its placeholders are put back). On false, why
// (when not null) says what is wrong.
bool translation_fits_key(std::string_view key, std::string_view translation, int kind,
                          std::string* why = nullptr);

// Copies text into dest the way TranslationTable::Translate does: at most
// capacity bytes, zero bytes after a shorter text, the last byte set to zero.
void copy_cut(char* dest, int32_t capacity, std::string_view text);

// ---------------------------------------------------------------------------
// The value formats of the value classes (their Widget::Translate calls it).

class Widget;

// Translates an English value format into the displayed format (48 bytes,
// kind 1, the widget's translate flag). After a copy the widget's
// Widget::Finish runs and all 12 changed flags are raised with value source 5.
// Returns whether it copied.
bool translate_value_format(Widget& widget, const TranslationTable& table,
                            const char* english_format, char* displayed_format);
