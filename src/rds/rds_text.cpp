// Texts of the RDS encoder (see rds_text.h).
#include "rds/rds_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rds/rds_files.h"

namespace {

// The Windows-1252 character each RDS code 0x60 to 0xFF shows (0 = none);
// codes below 0x60 show themselves except 0x24 and 0x5E.
constexpr uint8_t kRdsUpper[160] = {
    0x7C, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0xAF, 0x7F,
    0xE1, 0xE0, 0xE9, 0xE8, 0xED, 0xEC, 0xF3, 0xF2, 0xFA, 0xF9, 0xD1, 0xC7, 0x00, 0xDF, 0x00, 0x00,
    0xE2, 0xE4, 0xEA, 0xEB, 0xEE, 0xEF, 0xF4, 0xF6, 0xFB, 0xFC, 0xF1, 0xE7, 0x00, 0x00, 0xA1, 0x00,
    0x00, 0x00, 0xA9, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x24, 0x00, 0x00, 0x00, 0x00,
    0xBA, 0xB9, 0xB2, 0xB3, 0xB1, 0x00, 0x00, 0x00, 0xB5, 0xBF, 0xF7, 0xBA, 0xBC, 0xBD, 0xBE, 0xA7,
    0xC1, 0xC0, 0xC9, 0xC8, 0xCD, 0xCC, 0xD3, 0xD2, 0xDA, 0xD9, 0x00, 0x00, 0x8A, 0x8E, 0xD0, 0x00,
    0xC2, 0xC4, 0xCA, 0xCB, 0xCE, 0xCF, 0xD4, 0xD6, 0xDB, 0xDC, 0x00, 0x00, 0x9A, 0x9E, 0xF0, 0x00,
    0xC3, 0xC5, 0xC6, 0x8C, 0x00, 0x00, 0xD5, 0xD8, 0xDE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xE3, 0xE5, 0xE6, 0x9C, 0x00, 0x00, 0xF5, 0xF8, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Takes codes 0 to 255, the range the table covers; a result of 0 means that the code shows
// nothing.
uint8_t rds_shows(int32_t code) {
    if (code == 0x24) return 0xA4;
    if (code == 0x5E) return 0x2D;
    if (code < 0x60) return static_cast<uint8_t>(code);
    return kRdsUpper[code - 0x60];
}

struct CodePoint {
    uint16_t unicode;
    uint8_t code;
};
// Two-byte UTF-8 characters and their RDS codes.
constexpr CodePoint kUtf8Codes[] = {
    {0x00A9, 0xA2}, {0x00B0, 0xBB}, {0x00BF, 0xB9}, {0x00C0, 0xC1}, {0x00C1, 0xC0}, {0x00C2, 0xD0}, {0x00C3, 0xE0},
    {0x00C4, 0xD1}, {0x00C5, 0xE1}, {0x00C6, 0xE2}, {0x00C7, 0x8B}, {0x00C8, 0xC3}, {0x00C9, 0xC2}, {0x00CA, 0xD2},
    {0x00CB, 0xD3}, {0x00CC, 0xC5}, {0x00CD, 0xC4}, {0x00CE, 0xD4}, {0x00CF, 0xD5}, {0x00D1, 0x8A}, {0x00D2, 0xC7},
    {0x00D3, 0xC6}, {0x00D4, 0xD6}, {0x00D5, 0xE6}, {0x00D6, 0xD7}, {0x00D8, 0xE7}, {0x00D9, 0xC9}, {0x00DA, 0xC8},
    {0x00DB, 0xD8}, {0x00DC, 0xD9}, {0x00DD, 0xE5}, {0x00DF, 0x8D}, {0x00E0, 0x81}, {0x00E1, 0x80}, {0x00E2, 0x90},
    {0x00E3, 0xF0}, {0x00E4, 0x91}, {0x00E5, 0xF1}, {0x00E6, 0xF2}, {0x00E7, 0x9B}, {0x00E8, 0x83}, {0x00E9, 0x82},
    {0x00EA, 0x92}, {0x00EB, 0x93}, {0x00EC, 0x85}, {0x00ED, 0x84}, {0x00EE, 0x94}, {0x00EF, 0x95}, {0x00F1, 0x9A},
    {0x00F2, 0x87}, {0x00F3, 0x86}, {0x00F4, 0x96}, {0x00F5, 0xF6}, {0x00F6, 0x97}, {0x00F8, 0xF7}, {0x00F9, 0x89},
    {0x00FA, 0x88}, {0x00FB, 0x98}, {0x00FC, 0x99}, {0x00FD, 0xF5}, {0x0106, 0xEB}, {0x0107, 0xFB}, {0x010C, 0xCB},
    {0x010D, 0xDB}, {0x0110, 0xCE}, {0x0111, 0xDE}, {0x011B, 0xA5}, {0x0130, 0xB5}, {0x0132, 0x8F}, {0x0133, 0x9F},
    {0x013F, 0xCF}, {0x0140, 0xDF}, {0x0141, 0xCF}, {0x0142, 0xDF}, {0x0144, 0xB6}, {0x0151, 0xA7}, {0x0152, 0xE3},
    {0x0153, 0xF3}, {0x0158, 0xCA}, {0x0159, 0xDA}, {0x0160, 0xCC}, {0x0161, 0xDC}, {0x0171, 0xB7}, {0x0175, 0xF4},
    {0x0177, 0xE4}, {0x017D, 0xCD}, {0x017E, 0xDD}, {0x01CA, 0xE9}, {0x01CC, 0xF9}, {0x01E6, 0xA4}, {0x01E7, 0x9D},
    {0x0218, 0x8C}, {0x0219, 0x9C}, {0x03B1, 0xA1}, {0x03B7, 0xF9}, {0x03BC, 0xB8}, {0x03C0, 0xA8},
};

// Checks the lead bytes and the number and range of the bytes after them. A sequence cut off by
// the end makes the whole text invalid, which lets rds_convert_text read s[i + 1] without a bounds
// check.
bool valid_utf8(const unsigned char* s, int32_t n) {
    for (int32_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0xC0 || c > 0xF7) return false;
        const int32_t more = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        if (i + more >= n) return false;
        for (int32_t k = 1; k <= more; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += more + 1;
    }
    return true;
}

}  // namespace

// ---- Text buffer ---------------------------------------------------------------------------

void RdsTextBuffer::Init(int32_t w, bool ps) {
    width = std::clamp(w, 1, kMaxWidth);
    is_ps = ps;
    count = 0;
    rt_plus = nullptr;
}

// Fills the next row to the full width: longer text is cut, shorter text is padded with blanks,
// and no terminator is written. Returns false once kMaxItems rows are in use; the cutting
// functions below ignore that, so further items are dropped.
bool RdsTextBuffer::Append(const char* text, int32_t length, int32_t marker) {
    if (count >= kMaxItems) return false;
    char* item = items[count];
    for (int32_t k = 0; k < width; ++k) item[k] = k < length ? text[k] : ' ';
    markers[count] = marker;
    seconds[count] = -1.0f;
    repeats[count] = -1;
    ++count;
    return true;
}

// ---- Character set -------------------------------------------------------------------------

int32_t rds_convert_text(const char* in, int32_t length, int32_t encoding, char* out, int32_t capacity) {
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    int32_t o = 0;
    auto put = [&](unsigned char c) {
        if (o + 1 < capacity) out[o++] = static_cast<char>(c);
    };
    if (encoding == kRdsWindows1252) {
        for (int32_t i = 0; i < length; ++i) {
            // A byte whose own code shows it passes unchanged. Otherwise the lowest code that
            // shows it is taken: 0xE9 becomes 0x82 and 0x24 becomes 0xAB. A byte that no code
            // shows stays as it is.
            const unsigned char b = s[i];
            unsigned char c = b;
            if (rds_shows(b) != b) {
                for (int32_t k = 0; k < 256; ++k)
                    if (rds_shows(k) == b) {
                        c = static_cast<unsigned char>(k);
                        break;
                    }
            }
            put(c);
        }
    } else if (encoding == kRdsUtf8 && valid_utf8(s, length)) {
        for (int32_t i = 0; i < length;) {
            const unsigned char c = s[i];
            if (c < 0x80) {
                put(c);
                ++i;
            } else if (c < 0xE0) {
                // C3 A9 gives (3 << 6) | 0x29 = 0xE9, which the table turns into 0x82; a two-byte
                // character not listed becomes a blank.
                const uint16_t u = static_cast<uint16_t>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F));
                unsigned char code = ' ';
                for (const CodePoint& p : kUtf8Codes)
                    if (p.unicode == u) code = p.code;
                put(code);
                i += 2;
            } else {
                put(c);
                i += c < 0xF0 ? 3 : 4;
            }
        }
    } else {
        // Malformed UTF-8 ends up here as well and is copied byte for byte.
        for (int32_t i = 0; i < length; ++i) put(s[i]);
    }
    if (capacity > 0) out[o] = '\0';
    return o;
}

// ---- Template expander ---------------------------------------------------------------------

void RdsTemplate::Set(const char* text) {
    // Null or empty text becomes a single blank, so Fetch has a segment to return after Set or
    // Restart. Text beyond kRdsTemplateChars is cut.
    const size_t n = text ? strnlen(text, kRdsTemplateChars) : 0;
    if (n == 0) {
        template_[0] = ' ';
        template_length_ = 1;
    } else {
        std::memcpy(template_, text, n);
        template_length_ = static_cast<int32_t>(n);
    }
    warned_track_ = false;
    template_[template_length_] = '\0';
    Restart();
}

void RdsTemplate::Restart() {
    // active_ is the copy that file splices rewrite; restoring it from template_ drops them, so
    // the next round looks the files up afresh.
    std::memcpy(active_, template_, static_cast<size_t>(template_length_) + 1);
    length_ = template_length_;
    position_ = 0;
}

namespace {

// Files spliced into one segment at the most.
constexpr int32_t kMaxSplices = 8;

// Appends to a fixed text (cut at its capacity).
struct Out {
    char* p;
    int32_t capacity;
    int32_t length = 0;
    void put(char c) {
        if (length + 1 < capacity) p[length++] = c;
        p[length] = '\0';
    }
    void put(const char* s) {
        while (*s) put(*s++);
    }
};

// A date or time field: [0][width]unit after \T or \D.
int32_t time_field(const char* s, int32_t i, int32_t n, bool date, const std::tm& now, Out& out) {
    // A first 0 asks for zero padding and the digits after it give the width. At seven o'clock \TH
    // writes 7, \T2H a blank and 7, and \T02H writes 07. The result is the position after the unit
    // letter; a missing or unknown unit writes a dash.
    bool zero = false;
    if (i < n && s[i] == '0') {
        zero = true;
        ++i;
    }
    int32_t width = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') {
        // Capped at 64, so that the padded number fits the 80 bytes of text below.
        width = std::min(width * 10 + (s[i] - '0'), 64);
        ++i;
    }
    if (i >= n) {
        out.put('-');
        return i;
    }
    const char unit = s[i++];
    long value = -1;
    if (!date) {
        switch (unit) {
            case 'H': case 'h': value = now.tm_hour; break;
            case 'M': case 'm': value = now.tm_min; break;
            case 'S': case 's': value = now.tm_sec; break;
            case 'U': case 'u': value = now.tm_hour % 12 == 0 ? 12 : now.tm_hour % 12; break;
            case 'A': out.put(now.tm_hour < 12 ? "A" : "P"); return i;
            case 'a': out.put(now.tm_hour < 12 ? "a" : "p"); return i;
            default: break;
        }
    } else {
        switch (unit) {
            case 'Y': case 'y': value = now.tm_year + 1900; break;
            case 'M': case 'm': value = now.tm_mon + 1; break;
            case 'D': case 'd': value = now.tm_mday; break;
            default: break;
        }
    }
    if (value < 0) {
        out.put('-');
        return i;
    }
    // Keeps the last width digits: 2005 with width 2 has the limit 100, leaves 5 and forces zero
    // padding, which gives 05. The limit stops at 1000000000, so it fits a 32-bit long.
    if (width > 0) {
        long limit = 1;
        for (int32_t k = 0; k < width && limit < 1000000000L; ++k) limit *= 10;
        if (value >= limit) zero = true;
        value %= limit;
    }
    char text[80];
    std::snprintf(text, sizeof text, zero ? "%0*ld" : "%*ld", width, value);
    out.put(text);
    return i;
}

// Skips an optional 'D' and a quoted name after a file or track escape;
// returns the position after it.
int32_t skip_quoted_name(const char* s, int32_t i, int32_t n) {
    if (i < n && s[i] == 'D') ++i;
    if (i >= n || s[i] != '"') return i;
    ++i;
    while (i < n && s[i] != '"') ++i;
    return i < n ? i + 1 : i;
}

int32_t rt_plus_type(char a, char b) {
    // Setting bit 0x20 folds letters to lower case, so TI, Ti and ti match alike. Otherwise two
    // digits from 00 to 63 give the type directly; other input returns -1, which opens no tag.
    const char x = static_cast<char>(a | 0x20), y = static_cast<char>(b | 0x20);
    if (x == 't' && y == 'i') return 1;
    if (x == 'a' && y == 'r') return 4;
    if ((x == 'u' && y == 'r') || (x == 'w' && y == 'w')) return 29;
    const int32_t v = (a - '0') * 10 + (b - '0');
    return v >= 0 && v <= 63 && a >= '0' && a <= '9' && b >= '0' && b <= '9' ? v : -1;
}

}  // namespace

// Returns the next segment, up to an unescaped slash or the end, and moves position_ past it;
// false means that the template is used up until Restart. Plain text gathers in raw_, while the
// control characters set timing, scroll and split. The caller provides 256 bytes for timing and
// kRdsTemplateChars for text; the outputs are reset even when the result is false.
bool RdsTemplate::Fetch(const std::tm& now, char* timing, char* text, int32_t* scroll, int32_t* split) {
    timing[0] = '\0';
    text[0] = '\0';
    *scroll = 0;
    *split = 0;
    if (position_ >= length_) return false;
    // Stays true only if this segment starts at 0, reaches the end and meets no file escape.
    static_text_ = position_ == 0;
    std::memcpy(work_, active_, static_cast<size_t>(length_) + 1);
    const char* s = work_;
    int32_t n = length_;
    char* raw = raw_;
    Out out{raw, kRdsTemplateChars};
    raw[0] = '\0';
    Out tim{timing, 256};
    bool have_timing = false;
    int32_t open_type = -1, open_start = 0;
    RtPlusTag working[64];
    bool closed_any = false;
    int32_t i = position_;
    bool ended_at_slash = false;
    int32_t splices = 0;   // a file that names itself would splice for ever
    while (i < n) {
        const char c = s[i];
        // Inside an open tag the control characters are plain text, so a web address keeps its
        // colon and slashes. A tag left open therefore runs to the end of the template.
        const bool literal = open_type >= 0;
        if (c == '/' && !literal) {
            ++i;
            ended_at_slash = true;
            break;
        }
        if (c == ':' && !literal) {
            ++i;
            // The first colon turns what has been gathered into the timing and starts the text
            // anew: 5s:Hello gives the timing 5s and the text Hello. Later colons vanish unless
            // written as \: in the template.
            if (!have_timing) {
                have_timing = true;
                tim.put(raw);
                out.length = 0;
                raw[0] = '\0';
            }
            continue;
        }
        // The scroll step is the count of left signs minus that of right signs, so three of the
        // first and one of the second give 2.
        if ((c == '<' || c == '>') && !literal) {
            *scroll += c == '<' ? 1 : -1;
            ++i;
            continue;
        }
        if (c == '|' && !literal) {
            ++*split;
            ++i;
            continue;
        }
        if (c != '\\') {
            out.put(c);
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            ++i;
            continue;
        }
        const char e = s[i + 1];
        i += 2;
        switch (e) {
            case 'T': case 't': i = time_field(s, i, n, false, now, out); break;
            case 'D': case 'd': i = time_field(s, i, n, true, now, out); break;
            case 'F': case 'f': case 'R': case 'r': {
                static_text_ = false;
                const int32_t start = i;
                i = skip_quoted_name(s, i, n);
                // The name between the quotes (none: the escape does nothing).
                int32_t from = start + (start < n && s[start] == 'D' ? 1 : 0);
                if (from >= n || s[from] != '"') break;
                ++from;
                int32_t to = from;
                while (to < n && s[to] != '"') ++to;
                int32_t got = 0;
                // Nothing is inserted without a name, without files, or for a file never read. The
                // splice limit concerns F and f only, as the text of R and r is not walked again.
                if (to == from || !files || (e != 'R' && e != 'r' && splices >= kMaxSplices) ||
                    !files->Lookup(s + from, to - from, file_, kRdsTemplateChars, &got))
                    break;
                if (e == 'F' || e == 'R')
                    for (int32_t k = 0; k < got; ++k)
                        if (file_[k] >= 'a' && file_[k] <= 'z') file_[k] = static_cast<char>(file_[k] - 32);
                // The text is copied as it is, so slashes, colons and escapes in it have no effect
                // here, unlike in a spliced file.
                if (e == 'R' || e == 'r') {
                    for (int32_t k = 0; k < got; ++k) out.put(file_[k]);
                    break;
                }
                // Splice: the file, then the rest of the template, walked from
                // the file's start.
                ++splices;
                // The text walked so far is already in raw_, so only the rest is kept. It has to
                // move before the file is copied in, which could overwrite it. If the file holds
                // C/D, the template A\f"x"B leaves C/DB in work_: this segment becomes AC and the
                // next one DB.
                const int32_t rest = std::min(n - i, kRdsTemplateChars - got);
                std::memmove(work_ + got, work_ + i, static_cast<size_t>(rest));
                std::memcpy(work_, file_, static_cast<size_t>(got));
                n = got + rest;
                work_[n] = '\0';
                // active_ takes the new text too, since position_ now counts in it and the next
                // Fetch has to go on from there.
                std::memcpy(active_, work_, static_cast<size_t>(n) + 1);
                length_ = n;
                i = 0;
                break;
            }
            case 'W': case 'w':
                // No media player feeds track information: nothing goes on air.
                if (!warned_track_) {
                    std::fprintf(stderr, "RDS text: track information (\\W) is not available; it sends nothing\n");
                    warned_track_ = true;
                    track_info_asked.store(true, std::memory_order_relaxed);
                }
                i = skip_quoted_name(s, i, n);
                break;
            case '+':
                if (rt_plus && open_type < 0) {
                    if (i + 1 < n) {
                        open_type = rt_plus_type(s[i], s[i + 1]);
                        open_start = out.length;
                        i += 2;
                    } else {
                        i = n;
                    }
                } else {
                    out.put('+');
                }
                break;
            case '-':
                if (open_type >= 0) {
                    RtPlusTag& t = working[open_type];
                    t.start = open_start;
                    t.length = std::clamp(out.length - open_start, 0, 64);
                    // A tag is unchanged when the stored one of its type has the same start,
                    // length and text. A type whose stored present mark is 0 counts as changed
                    // even if the text is the same.
                    const RtPlusTag& p = tags[open_type];
                    const bool same = p.present && p.start == t.start && p.length == t.length &&
                                      std::memcmp(tag_texts[open_type], raw + t.start, static_cast<size_t>(t.length)) == 0;
                    t.changed = !same;
                    t.present = 1;
                    if (!same) {
                        std::memcpy(tag_texts[open_type], raw + t.start, static_cast<size_t>(t.length));
                        tag_texts[open_type][t.length] = '\0';
                    }
                    closed_any = true;
                    open_type = -1;
                } else {
                    out.put('-');
                }
                break;
            default: out.put(e); break;
        }
    }
    if (!ended_at_slash) i = n;
    position_ = i;
    if (rt_plus) {
        // A type without a changed tag keeps its stored start and length; only its present mark
        // follows this segment.
        for (int32_t k = 0; k < 64; ++k) {
            if (working[k].changed) {
                tags[k] = working[k];
            } else {
                tags[k].present = working[k].present;
            }
        }
        tags_updated = closed_any;
    }
    rds_convert_text(raw, out.length, encoding, text, kRdsTemplateChars);
    static_text_ = static_text_ && position_ >= length_;
    return true;
}

// ---- Cutting a segment into items ----------------------------------------------------------

void rds_append_scroll_windows(RdsTextBuffer& b, const char* text, int32_t length, int32_t step) {
    // excess is how far the text exceeds the width, negative if it is shorter. Marker 0 stands for
    // a single still window; markers from 1 up number the windows of one scroll run, which
    // rds_cut_segment uses to find the run again.
    const int32_t excess = length - b.width;
    auto window = [&](int32_t offset, int32_t marker) {
        b.Append(text + offset, std::max(0, length - offset), marker);
    };
    if (step == 0 || (step > 0 && step + excess <= 1)) {
        window(0, 0);
        return;
    }
    if (step > 0) {
        // Width 8, length 11 and step 2 give excess 3 and windows at 0, 2 and 4, the last one
        // padded with one blank.
        int32_t marker = 1;
        for (int32_t offset = 0;; offset += step) {
            window(offset, marker++);
            if (offset >= excess) break;
        }
        return;
    }
    const int32_t s = -step;
    // The first start is excess rounded up to a multiple of s, so the run ends exactly at 0: in
    // the same case the windows are at 4, 2 and 0.
    const int32_t first = (excess + s - 1) / s * s;
    if (first < 0) {
        window(0, 0);
        return;
    }
    int32_t marker = 1;
    for (int32_t offset = first; offset >= 0; offset -= s) window(offset, marker++);
}

namespace {

// Centres a text of at most 6 characters in 8 by leading spaces.
int32_t pad_to_8(char* line, int32_t length) {
    if (length > 6) return length;
    const int32_t lead = (8 - length) / 2;
    std::memmove(line + lead, line, static_cast<size_t>(length));
    std::memset(line, ' ', static_cast<size_t>(lead));
    return length + lead;
}

// Packs words into lines, looking ahead at each blank to see whether the next word still fits in
// 8. Centred, Radio One News gives Radio behind one blank, since 5 + 1 + 3 exceeds 8, then One
// News, which is exactly 8. Empty text still gives one blank item.
void word_wrap(RdsTextBuffer& b, const char* text, int32_t n, int32_t scroll, bool centre) {
    char line[kRdsTemplateChars + 8];
    int32_t l = 0;
    bool cut_rest = false;  // the line holds the rest of a word cut at 8
    auto finish = [&](bool may_centre) {
        if (centre && may_centre && !cut_rest) l = pad_to_8(line, l);
        rds_append_scroll_windows(b, line, l, scroll);
        l = 0;
        cut_rest = false;
    };
    for (int32_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == ' ') {
            int32_t w = 0;
            while (i + 1 + w < n && text[i + 1 + w] != ' ') ++w;
            if (l + 1 + w <= 8) {
                line[l++] = ' ';
            } else {
                finish(true);
            }
            continue;
        }
        // Only centred text is cut at 8: Nachrichten gives Nachrich and then ten, which stays at
        // the left. Otherwise a long word remains whole for the scroll windows. cut_rest has to be
        // set after finish, which clears it.
        if (centre && l >= 8) {
            finish(false);
            cut_rest = true;
        }
        line[l++] = c;
    }
    finish(true);
}

}  // namespace

// Turns the results of one Fetch into items with their times. scroll and split choose the cut:
// whole text, packed words for split 1, single words for split 2. Default times follow from the
// markers, and the timing text overrides them last, because its positions refer to finished items.
void rds_cut_segment(RdsTextBuffer& b, bool is_ps, const char* text, const char* timing, int32_t scroll,
                     int32_t split, bool static_one, float default_seconds) {
    b.Clear();
    int32_t n = static_cast<int32_t>(std::strlen(text));
    // Trailing blanks beyond 8 characters would otherwise wrap into a blank item.
    if (scroll == 0 && split == 0 && is_ps) {
        while (n > 8 && text[n - 1] == ' ') --n;
        word_wrap(b, text, n, 0, true);
    } else if (scroll == 0 && split == 0) {
        rds_append_scroll_windows(b, text, n, 0);
    } else if (split == 1) {
        word_wrap(b, text, n, scroll, false);
    } else if (split == 2) {
        int32_t start = 0;
        for (int32_t i = 0; i <= n; ++i) {
            if (i == n || text[i] == ' ') {
                rds_append_scroll_windows(b, text + start, i - start, scroll);
                start = i + 1;
            }
        }
    } else {
        rds_append_scroll_windows(b, text, n, scroll);
    }
    const float d = static_one && b.count == 1 ? 0.0f : default_seconds;
    for (int32_t i = 0; i < b.count; ++i) {
        // -1 marks the value not in use: still items start with seconds, scroll windows with 2
        // repeats.
        b.seconds[i] = b.markers[i] == 0 ? d : -1.0f;
        b.repeats[i] = b.markers[i] == 0 ? -1 : 2;
    }
    if (!timing || !timing[0]) return;
    for (int32_t i = 0; i < b.count;) {
        // A scroll run, with markers 1, 2, 3 and so on, forms one group; a still item is a group
        // of its own. The whole timing text is applied to each group in turn, so its positions
        // count within the group.
        int32_t last = i;
        if (b.markers[i] == 1)
            while (last + 1 < b.count && b.markers[last + 1] > 1) ++last;
        rds_parse_timing(b, timing, i, last);
        i = last + 1;
    }
}

namespace {

void read_value(const char* v, int32_t n, float* seconds, int32_t* repeats) {
    *seconds = -1.0f;
    *repeats = -1;
    char number[40];
    int32_t k = 0;
    for (int32_t i = 0; i < n && i < 32; ++i) {
        const char c = v[i];
        if ((c >= '0' && c <= '9') || c == '.') {
            if (k < 38) number[k++] = c;
        } else if (c == 's' || c == 'S' || c == 't' || c == 'T') {
            number[k] = '\0';
            if (c == 's' || c == 'S') *seconds = static_cast<float>(std::atof(number));
            else *repeats = std::atoi(number);
            k = 0;
        }
    }
}

}  // namespace

void rds_parse_timing(RdsTextBuffer& b, const char* timing, int32_t first, int32_t last) {
    // Entries apply in order and a later one overrides: for a scroll run, 2s,1=5s gives every
    // window 2 seconds and then the first one 5.
    const int32_t n = static_cast<int32_t>(std::strlen(timing));
    int32_t start = 0;
    while (start <= n) {
        int32_t end = start;
        while (end < n && timing[end] != ',') ++end;
        // The entry without blanks.
        char entry[256];
        int32_t e = 0;
        for (int32_t i = start; i < end && e < 255; ++i)
            if (timing[i] != ' ' && timing[i] != '\t') entry[e++] = timing[i];
        entry[e] = '\0';
        start = end + 1;
        char* eq = std::strchr(entry, '=');
        const char* value = eq ? eq + 1 : entry;
        const int32_t vlen = static_cast<int32_t>(std::strlen(value));
        if (vlen == 0) continue;
        float sec;
        int32_t rep;
        read_value(value, vlen, &sec, &rep);
        // Both values are written, so an entry that gives only seconds sets repeats back to -1. A
        // range that is reversed or past the items does nothing.
        auto apply = [&](int32_t a, int32_t z) {
            if (a < 0 || z >= b.count || a > z) return;
            for (int32_t i = a; i <= z; ++i) {
                b.seconds[i] = sec;
                b.repeats[i] = rep;
            }
        };
        if (!eq) {
            if (first >= 0 && first <= last) apply(first, last);
            continue;
        }
        *eq = '\0';
        char* dots = std::strstr(entry, "..");
        if (!dots) {
            const int32_t a = std::atoi(entry);
            // Position 0 addresses a still item, a group of one; other positions address only
            // groups of several windows. A key that is no number reads as 0.
            if (a == 0) {
                if (first == last) apply(first, first);
            } else if (first != last) {
                // Positive positions count from the start and negative ones from the end: in the
                // group 4 to 8, position 2 is item 5 and -2 is item 7. Position 10 gives 13, so
                // the bounds below cross and apply does nothing.
                const int32_t at = a > 0 ? first + a - 1 : last + a + 1;
                apply(std::max(at, first), std::min(at, last));
            }
            continue;
        }
        if (first == last) continue;
        *dots = '\0';
        // A missing bound stands for the first or last window: in the group 4 to 8, 2..=5s covers
        // items 5 to 8.
        const int32_t a = entry[0] ? std::atoi(entry) : 1;
        const int32_t z = dots[2] ? std::atoi(dots + 2) : -1;
        if (a == 0 || z == 0) continue;
        const int32_t from = std::max(a > 0 ? first + a - 1 : last + a + 1, first);
        const int32_t to = std::min(z > 0 ? first + z - 1 : last + z + 1, last);
        apply(from, to);
    }
}
