/*
 * Turns browser command numbers into values and builds the two kinds of reply, one of 16-bit words
 * and one of JSON text. A command is consumed through a cursor that moves only when a read
 * succeeds, so a failed read can be tried again as another kind. JSON goes by repeated appends to
 * one terminated buffer, whose current length is measured anew by each append; the buffer must
 * therefore hold a valid string before the first one. For an identifier, the new value is applied
 * first and the members are written afterwards, so the reply shows the resulting state.
 */
#include "model/web_forms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/widget.h"
#include "model/widget_types.h"

// ---------------------------------------------------------------------------
// Update commands

bool CommandReader::Take(int32_t& out) {
    if (!Has(pos_)) return false;
    out = numbers_[pos_++];
    return true;
}

bool CommandReader::TakePair(int32_t& out) {
    // Both halves are checked before either is read, so a lone last number stays unread.
    if (!Has(pos_) || !Has(pos_ + 1)) return false;
    out = value_from_word_pair(numbers_[pos_], numbers_[pos_ + 1]);
    pos_ += 2;
    return true;
}

bool CommandReader::TakeText(std::string& out, int32_t max_chars) {
    out.clear();
    if (!Has(pos_)) return false;
    const int32_t length = numbers_[pos_];
    // The length number itself sits at pos_, so with count_ 4 and pos_ 1 three characters can
    // follow. A length of 3 is accepted and leaves the cursor at 5, where Has is false.
    const int32_t after = count_ - pos_;  // numbers received behind the length
    if (length < 0 || length > after) return false;
    const int32_t keep = std::min(length, std::max(max_chars, 0));
    for (int32_t i = 0; i < keep; ++i) {
        const char c = static_cast<char>(numbers_[pos_ + 1 + i] & 0xFF);
        // Ends only the kept text; the cursor still passes all the announced numbers, which keeps
        // the next read aligned.
        if (c == '\0') break;  // the text ends at a zero character
        out += c;
    }
    pos_ += 1 + length;
    return true;
}

int32_t value_from_word_pair(int32_t low, int32_t high) {
    // Unsigned arithmetic lets the sum wrap without signed overflow: low 65535 and high 65535 give
    // 4294967295, which is returned as -1. The low number is not masked, so bits above its 16th
    // carry into the high half.
    const uint32_t v = static_cast<uint32_t>(low) + 65536u * static_cast<uint32_t>(high);
    return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------------------
// Update reply

void UpdateWords::PutText(std::string_view text, int32_t limit) {
    size_t n = std::min(text.size(), static_cast<size_t>(std::max(limit, 0)));
    // Without a zero byte find gives npos, and min keeps n. The length word must count only the
    // bytes sent, since the reader derives the number of following words from it.
    n = std::min(n, text.substr(0, n).find('\0'));
    Put(static_cast<uint16_t>(n));
    for (size_t i = 0; i < n; i += 2) {
        const unsigned hi = static_cast<unsigned char>(text[i]);
        // "abc" goes out as 3, 0x6162, 0x6300.
        const unsigned lo = i + 1 < n ? static_cast<unsigned char>(text[i + 1]) : 0u;
        Put(static_cast<uint16_t>((hi << 8) | lo));
    }
}

void UpdateWords::PutText(const char* text, int32_t limit) {
    if (!text || limit <= 0) {
        Put(0);
        return;
    }
    // strnlen stops at limit, so text needs no terminator within its first limit bytes.
    PutText(std::string_view(text, strnlen(text, static_cast<size_t>(limit))), limit);
}

// ---------------------------------------------------------------------------
// JSON reply

void bounded_append(char* dest, const char* source, int size) {
    if (!dest || !source || size <= 0) return;
    const size_t n = strnlen(dest, static_cast<size_t>(size));
    // Signed, because a dest with no zero in its size bytes gives n equal to size and r equal to
    // -1, which leaves it untouched. With size 10 and 7 characters present, r is 2 and the zero
    // lands at index 9 at the latest.
    const long r = static_cast<long>(size) - static_cast<long>(n) - 1;
    if (r <= 0) return;
    const size_t m = strnlen(source, static_cast<size_t>(r));
    std::memcpy(dest + n, source, m);
    dest[n + m] = '\0';
}

namespace {

// The JSON form of one byte: its escape, or the byte itself. Returns the length.
size_t json_escape_byte(unsigned char c, char (&out)[7]) {
    switch (c) {
    case '"': std::memcpy(out, "\\\"", 2); return 2;
    case '\\': std::memcpy(out, "\\\\", 2); return 2;
    case '\b': std::memcpy(out, "\\b", 2); return 2;
    case '\f': std::memcpy(out, "\\f", 2); return 2;
    case '\n': std::memcpy(out, "\\n", 2); return 2;
    case '\r': std::memcpy(out, "\\r", 2); return 2;
    case '\t': std::memcpy(out, "\\t", 2); return 2;
    default:
        if (c < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            std::memcpy(out, "\\u00", 4);
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 15];
            return 6;
        }
        out[0] = static_cast<char>(c);
        return 1;
    }
}

}  // namespace

void bounded_append_json_escaped(char* dest, std::string_view text, int size) {
    if (!dest || size <= 0) return;
    size_t n = strnlen(dest, static_cast<size_t>(size));
    if (n >= static_cast<size_t>(size)) return;
    const size_t room = static_cast<size_t>(size) - 1;  // last byte stays for the zero
    char piece[7];
    for (const char ch : text) {
        const size_t len = json_escape_byte(static_cast<unsigned char>(ch), piece);
        // Stops at the first piece that does not fit, even if a later, shorter one would, so the
        // result is a prefix of the text and never has a gap.
        if (n + len > room) break;
        std::memcpy(dest + n, piece, len);
        n += len;
    }
    dest[n] = '\0';
}

void append_json_escaped(std::string& out, std::string_view text) {
    char piece[7];
    for (const char ch : text) out.append(piece, json_escape_byte(static_cast<unsigned char>(ch), piece));
}

void append_json_member(char* reply, const char* name, std::string_view value, int size) {
    // The leading comma means that a member must already stand before this one in the object. Each
    // of the five appends is bounded separately, so in a nearly full buffer the member can end at
    // any of them.
    bounded_append(reply, ", \"", size);
    bounded_append_json_escaped(reply, name ? std::string_view(name) : std::string_view(), size);
    bounded_append(reply, "\": \"", size);
    bounded_append_json_escaped(reply, value, size);
    bounded_append(reply, "\"", size);
}

void append_value_text_member(const Widget& widget, const WebRequest& request, char* reply, int size) {
    // Index 5 selects the current value in value widgets; a null text becomes an empty JSON
    // string.
    const char* text = widget.GetValueText(request.view, 5);
    append_json_member(reply, "value_text", text ? std::string_view(text) : std::string_view(), size);
}

bool json_channel_supports(int32_t type) {
    switch (type) {
    case TYPE_BOOL:
    case TYPE_FLOAT:
    case TYPE_FLOATDB:
    case TYPE_FLOATINVDISP:
    case TYPE_FLOATREV:
    case TYPE_TILT:
    case TYPE_INT:
    case TYPE_LISTMANAGER:
    case TYPE_DEC:
    case TYPE_HEX:
    case TYPE_STRING:
    case TYPE_ENUM:
    case TYPE_BUTTON:
    case TYPE_PRESETS:
    case TYPE_NBRXRECEIVER:
    case TYPE_WAVE:
    case TYPE_GONIO:  // the goniometer writes no update words: its level is read here
    case TYPE_DISPLAYONE:
    case TYPE_ZORVIKKOEKERROR:
        return true;
    default:
        return false;
    }
}

bool append_json_for_identifier(char* reply, const WebRequest& request, int32_t id,
                                Widget* widget, const char* new_value) {
    const int size = kJsonReplySize;
    char head[160];
    if (!widget) {
        std::snprintf(head, sizeof head, "\"%d\": \"ERROR_UNKNOWN_ID\"", id);
        bounded_append(reply, head, size);
        // Returns true because false is kept for a value that the widget itself refused.
        return true;
    }
    // Tested before SetFromJson, so a value sent to an unsupported type is not applied.
    if (!json_channel_supports(widget->type)) {
        std::snprintf(head, sizeof head, "\"%d\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE: %s\"", id,
                      widget_type_name(widget->type));
        bounded_append(reply, head, size);
        return true;
    }
    const int32_t view = request.view;
    if (widget->IsShownInView(view)) widget->RefreshDisplay(view);
    // Runs before the visibility test, so a widget hidden in this view still receives the value
    // and its refusal is still returned.
    const bool taken = widget->SetFromJson(request, new_value);

    // Read after SetFromJson because a new value can change what is shown. The range test must
    // come first, as it guards the array index.
    const bool in_view = view >= 0 && view < kViewCount && widget->shown[view];
    if (!in_view) {
        std::snprintf(head, sizeof head, "\"%d\": \"parameter not visible\"", id);
        bounded_append(reply, head, size);
        return taken;
    }
    std::snprintf(head, sizeof head, "\"%d\": { \"enabled\": \"%d\", \"active\": \"%d\"", id,
                  widget->enabled ? 1 : 0, widget->IsShown() ? 1 : 0);
    bounded_append(reply, head, size);
    // Must follow the "enabled" and "active" members, since members added through
    // append_json_member begin with a comma.
    widget->AppendJson(request, reply);
    const char* label = widget->GetLabel();
    if (label && label[0] != '\0') {
        append_json_member(reply, "text", std::string_view(label, strnlen(label, kLabelSize)), size);
    }
    bounded_append(reply, "}", size);
    return taken;
}

// ---------------------------------------------------------------------------
// Value words

void write_value_words(const Widget& widget, int32_t view, std::string_view value_text,
                       std::string_view plain_text, bool blank, UpdateWords& out) {
    out.PutText(value_text, kValueTextWordsLimit);
    out.PutText(blank ? std::string_view() : plain_text, kValueTextWordsLimit);
    const bool resettable = widget.IsEditable(view) && widget.IsResetAllowed();
    // MatchesSource is asked only when a reset is possible, so the flags word is 0, 1 or 3, never
    // 2.
    const bool differs = resettable && !widget.MatchesSource(2);
    out.Put(static_cast<uint16_t>((resettable ? 1u : 0u) | (differs ? 2u : 0u)));
    // Fetched last because GetValueText may reuse the buffer that the two texts above lie in. The
    // reader must test bit 0 to know whether this text follows.
    if (resettable) out.PutText(widget.GetValueText(view, 2), kStoredTextWordsLimit);
}
