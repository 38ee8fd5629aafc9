// The request languages of the settings channels (see channels.h).
#include "web/channels.h"

#include <cstdint>
#include <cstring>

namespace web {

// One pass keeps a single command's state, and "/" stores the last number, hands the command over
// and resets that state. For "/1F,5,-3/" the sink gets numbers {31, 5, -3} with count 2. The next
// command overwrites the same array, so a sink must copy what it wants to keep.
void parse_update_commands(const char* text, int32_t* numbers, UpdateCommandSink& sink) {
    const char* p = std::strchr(text, '/');
    if (!p) return;
    ++p;
    int32_t count = 0;           // numbers after the first
    uint32_t value = 0;          // the number being read (two's complement)
    bool negative = false;
    // The first number, also read exactly: it must come out as a number of
    // 0 .. 2^32 - 1 without wrapping to be an identifier.
    int64_t first = 0;
    bool first_fits = true;
    const char* command = p;
    for (; *p; ++p) {
        const char c = *p;
        const uint32_t base = count == 0 ? 16u : 10u;
        uint32_t digit = 99;
        if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
        else if (c >= 'A' && c <= 'F' && count == 0) digit = static_cast<uint32_t>(c - 'A' + 10);
        if (digit != 99) {
            // Unsigned arithmetic wraps by definition where signed overflow would be undefined.
            // "-12" runs 0 - 1, then -1 * 10 - 2, and casts to -12.
            value = value * base + (negative ? 0u - digit : digit);
            if (count == 0 && first_fits) {
                first = first * 16 + (negative ? -static_cast<int64_t>(digit) : static_cast<int64_t>(digit));
                // This bound is looser than 32 bits: it only stops growth before the 64-bit sum
                // could overflow. The exact range test waits for the "/".
                if (first > INT64_C(0xFFFFFFFF) * 16 || first < -INT64_C(0xFFFFFFFF) * 16) first_fits = false;
            }
        } else if (c == '-') {
            negative = true;
        } else if (c == ',' && count + 1 < kMaxCommandNumbers) {
            // At count 2047 a comma is passed to BadCharacter instead, so the highest index
            // written is 2047.
            numbers[count] = static_cast<int32_t>(value);
            ++count;
            value = 0;
            negative = false;
        } else if (c == '/') {
            numbers[count] = static_cast<int32_t>(value);
            if (first_fits && first >= 0 && first <= INT64_C(0xFFFFFFFF)) {
                sink.Command(numbers, count);
            } else {
                sink.UnknownIdentifier(std::string_view(command, static_cast<size_t>(p - command)));
            }
            count = 0;
            value = 0;
            negative = false;
            first = 0;
            first_fits = true;
            command = p + 1;
        } else {
            sink.BadCharacter(p);
        }
    }
}

bool parse_json_identifier(const char* text, int32_t limit, int32_t* id) {
    if (!text || !*text) return false;
    int64_t n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        // Testing after each digit keeps n below an int32_t limit, so the next n * 10 + 9 cannot
        // overflow however long the text is. `id` stays untouched on failure.
        if (n >= limit) return false;
    }
    *id = static_cast<int32_t>(n);
    return true;
}

namespace {
// The terminating zero gives -1 like any other non-digit; the decoder relies on this to stop at a
// cut-off "%".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

void url_decode_in_place(char* text) {
    char* out = text;
    for (const char* in = text; *in; ++in) {
        // The checks run left to right, so for a "%" at the very end in[2], past the zero, is not
        // read.
        if (*in == '%' && hex_value(in[1]) >= 0 && hex_value(in[2]) >= 0) {
            *out++ = static_cast<char>(hex_value(in[1]) * 16 + hex_value(in[2]));
            in += 2;
        } else if (*in == '+') {
            *out++ = ' ';
        } else {
            *out++ = *in;
        }
    }
    *out = '\0';
}

// Depth 1 holds identifiers and depth 2 the pairs: {"12":{"new_value":"5"}} calls Object with id
// "12" and one pair. The pointers handed over point into `text`, so they last only as long as that
// buffer is unchanged.
void parse_json_channel(char* text, JsonChannelSink& sink) {
    int32_t depth = 0;
    bool key_seen[kMaxJsonDepth + 1] = {};
    JsonPair pairs[kMaxJsonPairs];
    int32_t pair = 0;
    const char* id = nullptr;
    // Ends the parse with an error; inside brackets the brackets error follows.
    auto fail = [&](const char* key) {
        sink.Error(key);
        if (depth > 0) sink.Error("ERROR_NOT_ALL_BRACKETS_MATCHED");
    };
    for (char* p = text; *p; ++p) {
        const char c = *p;
        if (c == '{') {
            if (depth + 1 > kMaxJsonDepth) return fail("ERROR_TOO_MANY_OPENING_BRACKETS");
            ++depth;
            key_seen[depth] = false;
            if (depth == 2) {
                for (JsonPair& jp : pairs) jp = JsonPair{};
                pair = 0;
            }
        } else if (c == '}') {
            if (depth == 0) {
                sink.Error("ERROR_TOO_MANY_CLOSING_BRACKETS");
                return;
            }
            --depth;
            if (depth == 1) {
                if (!id) return fail("ERROR_NO_ID_SENT");
                // The current slot counts only if it has a key or value, so "{}" or a trailing
                // comma adds no empty pair.
                const int32_t used = pairs[pair].key || pairs[pair].value ? pair + 1 : pair;
                if (!sink.Object(id, pairs, used)) {
                    sink.Error("ERROR_NOT_ALL_BRACKETS_MATCHED");
                    return;
                }
                // Forces the next object to bring its own identifier instead of reusing this one.
                id = nullptr;
            }
        } else if (c == ',') {
            if (!key_seen[depth]) return fail("ERROR_COMMA_FOUND_BEFORE_VALUE_FOR_KEY");
            key_seen[depth] = false;
            // Once eight slots are in use, a further pair clears and reuses the last one, so the
            // index stays in range.
            if (depth == 2 && pair + 1 < kMaxJsonPairs) ++pair;
            else if (depth == 2) pairs[pair] = JsonPair{};
        } else if (c == ':') {
            if (key_seen[depth]) return fail("ERROR_SEMICOLON_FOUND_WITHOUT_KEY");
            key_seen[depth] = true;
        } else if (c == '"' || c == '\'') {
            char* close = std::strchr(p + 1, c);
            if (!close) return fail("ERROR_REACHED_END_WITHOUT_CLOSING_QUITE");
            *close = '\0';
            const char* s = p + 1;
            if (depth == 1) {
                id = s;
            } else if (depth == 2) {
                if (key_seen[2]) pairs[pair].value = s;
                else pairs[pair].key = s;
            }
            // The closing quote is now zero; moving onto it lets the loop step past instead of
            // ending there. Brackets and commas inside quotes are skipped too.
            p = close;
        } else if (depth == 2 && key_seen[2] && !pairs[pair].value && c != ' ' && c != '\t' && c != '\r' &&
                   c != '\n') {
            // A value that does not start with a quote: no text of a setting.
            pairs[pair].not_text = true;
        }
    }
    if (depth != 0) sink.Error("ERROR_NOT_ALL_BRACKETS_MATCHED");
}

const char* choose_json_value(const JsonPair* pairs, int32_t count, bool preset_list, const char** unknown_key) {
    const char* value = nullptr;
    *unknown_key = nullptr;
    for (int32_t i = 0; i < count; ++i) {
        const char* key = pairs[i].key ? pairs[i].key : "";
        if (preset_list) {
            if (std::strcmp(key, "forced") == 0) continue;
            if (std::strcmp(key, "new_value") == 0 || std::strcmp(key, "load") == 0) value = pairs[i].value;
            else if (std::strcmp(key, "enumerate") == 0) value = "enumerate";
            else if (!*unknown_key) *unknown_key = key;
        } else if (std::strcmp(key, "new_value") == 0) {
            value = pairs[i].value;
        } else {
            // Order matters here: "new_value" then "forced" yields null, while "forced" then
            // "new_value" yields the value.
            value = nullptr;
            if (std::strcmp(key, "forced") != 0 && !*unknown_key) *unknown_key = key;
        }
    }
    return value;
}

}  // namespace web
