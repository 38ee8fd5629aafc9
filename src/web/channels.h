// The two request languages of the settings channels, read without touching
// the settings model: the command list of the update channel and the
// JSON-like text of the remote-control channel. Both readers work in one pass
// over a zero-terminated text, hand each complete command or object to a sink
// and never read past the terminating zero.
#pragma once

#include <cstdint>
#include <string_view>

namespace web {

// ---------------------------------------------------------------------------
// Update channel

// Numbers of one update command at most (the first one included).
constexpr int32_t kMaxCommandNumbers = 2048;

class UpdateCommandSink {
public:
    virtual ~UpdateCommandSink() = default;
    // One command: numbers[0] is the hexadecimal first number (identifier in
    // bits 0-15, initial request bit 16, help bit 17, drawing views from bit
    // 18), numbers[1..count] the decimal numbers after it.
    virtual void Command(const int32_t* numbers, int32_t count) = 0;
    // A character that has no place in a command; `rest` is the text from it on.
    virtual void BadCharacter(const char* rest) = 0;
    // A command whose first number does not fit 32 bits or comes out below
    // zero: it names no widget, so it is not handed on as a command (a wrapped
    // number could name another widget). `command` is its text without "/".
    virtual void UnknownIdentifier(std::string_view command) { (void)command; }
};

// Reads the commands after the first "/" of the text: each is a hexadecimal
// number (digits and capital A-F), then ","-separated decimal numbers, ended
// by "/". A "-" makes the rest of a number subtract. Text after the last "/"
// is ignored. `numbers` has room for kMaxCommandNumbers values.
void parse_update_commands(const char* text, int32_t* numbers, UpdateCommandSink& sink);

// ---------------------------------------------------------------------------
// JSON channel

// Replaces "%XX" (hexadecimal, either case) by its byte and "+" by a space,
// in place; the text stays zero-terminated.
void url_decode_in_place(char* text);

// One key-value pair of a widget object (either may be null).
struct JsonPair {
    const char* key = nullptr;
    const char* value = nullptr;
    // The value is no quoted text: a bare number or word, or an array
    // (`"new_value":5`, `"new_value":["1"]`); the object sets nothing.
    bool not_text = false;
};
constexpr int32_t kMaxJsonPairs = 8;
constexpr int32_t kMaxJsonDepth = 7;

class JsonChannelSink {
public:
    virtual ~JsonChannelSink() = default;
    // An error item (one of the ERROR_... keys).
    virtual void Error(const char* key) = 0;
    // A widget object with its identifier text and its pairs. Returns false
    // to end the parse (after an unknown key).
    virtual bool Object(const char* id, const JsonPair* pairs, int32_t count) = 0;
};

// Reads a widget identifier of the JSON channel: decimal digits only (no
// sign, space or other character) for a number below `limit`. False for any
// other text: it names no widget, however its digits would wrap.
bool parse_json_identifier(const char* text, int32_t limit, int32_t* id);

// Parses the text in place (closing quotes become zeros). Errors that end
// the parse inside brackets are followed by ERROR_NOT_ALL_BRACKETS_MATCHED.
void parse_json_channel(char* text, JsonChannelSink& sink);

// The value a widget object sets, chosen from its pairs in order. For the
// preset action list "forced" is ignored, "new_value" and "load" set the
// value and "enumerate" sets "enumerate"; for other widgets "new_value" sets
// it and "forced" clears it. Any other key clears the value (the preset list
// keeps it) and is reported in `unknown_key` (the first one). Null: no value.
const char* choose_json_value(const JsonPair* pairs, int32_t count, bool preset_list, const char** unknown_key);

}  // namespace web
