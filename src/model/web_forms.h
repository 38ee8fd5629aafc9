// The widgets' side of the two web channels.
//
// JSON channel: each widget appends its members to a NUL-terminated reply text
// of kJsonReplySize bytes with bounded_append, so a full reply is cut, never
// overrun. Update channel: replies are 16-bit words; 32-bit values go as two
// words, low word first; a text goes as a length word and two bytes per word,
// the earlier byte in the high 8 bits. Commands from the browser are 32-bit
// numbers; a text in a command is a length number and one character per number.
// Every reader of command numbers is bounded by the count that was received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Widget;
struct CanvasList;
struct DisplayScratch;

constexpr int kJsonReplySize = 24576;

// Length bounds of the text words.
constexpr int32_t kLabelWordsLimit = 192;
constexpr int32_t kValueTextWordsLimit = 8192;
constexpr int32_t kStoredTextWordsLimit = 12;

// ---------------------------------------------------------------------------
// Requests

// What the web server hands to a widget for one request. The widgets read the
// view; full_reply (the complete-reply flag) makes Widget::WriteUpdateIfChanged
// write the value words whether or not they changed; the status flags are
// false before Widget::ApplyUpdate and are set by the widgets that load, save
// or delete presets.
struct WebRequest {
    int32_t view = 0;  // the client's view, 0 to 11
    bool full_reply = false;
    bool load_ok = false;
    bool load_failed = false;
    bool save_ok = false;
    bool save_failed = false;
    bool delete_ok = false;
    bool delete_failed = false;
    // Set by a widget that refused the text typed in the request (no number,
    // or one its validity test rejects): the reply marks the widget's record.
    bool text_refused = false;
    // Graph widgets: the canvases the client declared with the command (null:
    // none) and the server's drawing scratch (null: nothing is drawn).
    CanvasList* canvases = nullptr;
    DisplayScratch* scratch = nullptr;
};

// The numbers of one update command: numbers[0] is the command word (the
// identifier in its low 16 bits, flag bits above), numbers[1] to
// numbers[count] are the widget's data. Reading goes through a cursor that
// never passes the last number received.
class CommandReader {
public:
    CommandReader(const int32_t* numbers, int32_t count, int32_t first = 1)
        : numbers_(numbers), count_(numbers ? (count > 0 ? count : 0) : 0), pos_(first) {}

    int32_t Count() const { return count_; }
    int32_t Position() const { return pos_; }
    int32_t Remaining() const { return pos_ >= 1 && pos_ <= count_ ? count_ - pos_ + 1 : 0; }
    bool Has(int32_t index) const { return index >= 1 && index <= count_; }
    // Data number at index (1..count) or fallback outside the received range.
    int32_t At(int32_t index, int32_t fallback = 0) const {
        return Has(index) ? numbers_[index] : fallback;
    }

    // Takes the next number; false (and out untouched) when none is left.
    bool Take(int32_t& out);
    // Takes two numbers, low 16 bits first, as one signed 32-bit value.
    bool TakePair(int32_t& out);
    // Takes a text: a length number L, then L numbers of one character each
    // (low byte). The text keeps at most max_chars characters; the cursor moves
    // past all L numbers. A negative L, or an L larger than the numbers left,
    // refuses the text: false, out emptied and the cursor left where it was.
    bool TakeText(std::string& out, int32_t max_chars);

private:
    const int32_t* numbers_;
    int32_t count_;
    int32_t pos_;
};

// value = low + 65536 x high, taken as a signed 32-bit integer.
int32_t value_from_word_pair(int32_t low, int32_t high);

// ---------------------------------------------------------------------------
// Update reply

// An update reply: an array of 16-bit words and the write position that every
// writer advances by the number of words it appends. A word that would land at
// or beyond capacity is dropped and overflow is set, so no writer runs past the
// array and the web server can tell a cut reply.
struct UpdateWords {
    uint16_t* words = nullptr;
    int32_t capacity = 0;
    int32_t position = 0;
    bool overflow = false;

    void Put(uint16_t word) {
        if (words && position >= 0 && position < capacity) words[position++] = word;
        else overflow = true;
    }
    // A 32-bit value as two words, low word first.
    void Put32(uint32_t value) {
        Put(static_cast<uint16_t>(value & 0xFFFFu));
        Put(static_cast<uint16_t>(value >> 16));
    }
    // A text: the length word n (the length of text, at most limit), then
    // (n + 1) / 2 words of two bytes each, the earlier byte in the high 8 bits;
    // the byte after the last one is taken as 0. An empty text is the word 0.
    void PutText(std::string_view text, int32_t limit);
    void PutText(const char* text, int32_t limit);
};

// ---------------------------------------------------------------------------
// JSON reply

// Appends source behind the NUL-terminated text in dest (a buffer of size
// bytes): at most size - n - 1 bytes, n being the length of dest counted up to
// size; nothing when that is not positive. The result stays terminated.
void bounded_append(char* dest, const char* source, int size);

// Appends text as the inside of a JSON string (no quotes): quote and backslash
// get a backslash, every control character 0x00-0x1F is escaped (\b \t \n \f
// \r or \u00XX). An escape that does not fit is left out whole.
void bounded_append_json_escaped(char* dest, std::string_view text, int size);
// The same into a string.
void append_json_escaped(std::string& out, std::string_view text);

// Appends ", \"name\": \"value\"" with value escaped.
void append_json_member(char* reply, const char* name, std::string_view value,
                        int size = kJsonReplySize);

// The member every value widget begins with: "value_text" with
// Widget::GetValueText (the request's view, 5).
void append_value_text_member(const Widget& widget, const WebRequest& request, char* reply,
                              int size = kJsonReplySize);

// Whether the JSON channel handles widgets of the type code: 19 codes, from
// TYPE_BOOL to TYPE_ZORVIKKOEKERROR, the goniometer among them (it sends
// nothing on the update channel, so its level is only seen here); display
// texts, headings, pages and the other displays are not handled.
bool json_channel_supports(int32_t type);

// The JSON member of one identifier, as the web server writes it for the
// JSON channel: "\"%d\": \"ERROR_UNKNOWN_ID\"" for a null widget,
// "\"%d\": \"ERROR_UNSUPPORTED_PARAMETER_TYPE: %s\"" for an unsupported type,
// "\"%d\": \"parameter not visible\"" when the widget is not shown in the
// request's view, else the object "{ \"enabled\", \"active\", the widget's own
// members, \"text\" (the label, escaped like every value, when not empty) }".
// new_value is the value text the client sent for the identifier, or null;
// it reaches Widget::SetFromJson for every existing widget of a supported type.
// The reply must be a buffer of kJsonReplySize bytes: the widgets' own
// writers append within that size. False when the widget refused new_value
// (Widget::SetFromJson): the channel then adds an error item.
bool append_json_for_identifier(char* reply, const WebRequest& request, int32_t id,
                                Widget* widget, const char* new_value);

// ---------------------------------------------------------------------------
// Value words of the text side of value widgets

// Appends for the view: the value text (text words bounded by 8,192), the
// editable text (the plain text, or an empty text when blank), one flags word
// (bit 0: Widget::IsEditable (view) and Widget::IsResetAllowed; bit 1: bit 0
// and not Widget::MatchesSource (2); bit 2: the error mark, always 0) and, only
// with bit 0, the stored value's text Widget::GetValueText (view, 2) bounded by
// 12. Both texts are packed before the stored text is made, so they may lie in
// the model's text buffer of the view; they must not share one buffer.
void write_value_words(const Widget& widget, int32_t view, std::string_view value_text,
                       std::string_view plain_text, bool blank, UpdateWords& out);
