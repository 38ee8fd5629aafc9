// Texts of the RDS encoder: the display items of one PS, RadioText or PTYN
// text (RdsTextBuffer), the template expander that turns a text template into
// one segment after another (RdsTemplate), the cut of a segment into display
// items with their timing, and the conversion to the RDS character set.
//
// Template language: segments separated by '/'; the first ':' of a segment
// ends its timing prefix ("2s" seconds, "3t" complete transmissions, or
// per-item entries "1=1.5s,2..-2=2t"); '<' and '>' scroll the segment by one
// character per window (left or right); '|' word-wraps it ("||" splits it at
// every space); "\T" and "\D" insert the local time or date ("\T02h" the hour
// with two digits); "\+ti" ... "\-" tag an RT+ item in RadioText; a
// backslash before any other character takes it literally. "\R\"name\""
// inserts the text of a file as it is, "\F\"name\"" splices it into the
// template (it may hold segments and escapes of its own; the template comes
// back when it starts again); the upper-case letters capitalise the file's
// text. The files are read by RdsFileTexts on a thread of its own.
//
// Nothing here allocates after construction: every buffer is fixed.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

class RdsFileTexts;

constexpr int32_t kRdsTemplateChars = 8192;

// One RT+ tag as the RadioText expansion found it.
struct RtPlusTag {
    int32_t start = -1;
    int32_t length = -1;
    uint8_t changed = 0;
    uint8_t present = 0;
};

// The display items of one text, each exactly `width` characters.
class RdsTextBuffer {
public:
    static constexpr int32_t kMaxItems = 1100;
    static constexpr int32_t kMaxWidth = 64;

    void Init(int32_t width, bool is_ps);
    void Clear() { count = 0; }
    // Appends one item: the text cut or padded with spaces to the width.
    // False (nothing appended) when the buffer is full.
    bool Append(const char* text, int32_t length, int32_t marker);
    const char* Item(int32_t i) const { return items[i]; }

    int32_t width = 8;
    bool is_ps = false;
    int32_t count = 0;
    char items[kMaxItems][kMaxWidth] = {};
    int32_t markers[kMaxItems] = {};
    float seconds[kMaxItems] = {};   // minimum display time, -1 = none
    int32_t repeats[kMaxItems] = {}; // minimum complete transmissions, -1 = none
    RtPlusTag* rt_plus = nullptr;  // the RadioText's RT+ tags by content type, or null
};

// Character set of template input.
enum RdsEncoding : int32_t { kRdsUtf8 = 0, kRdsWindows1252 = 1, kRdsNoConversion = 2 };

// Converts `in` to RDS codes in place of `out` (at most `capacity` - 1
// characters); returns the length.
int32_t rds_convert_text(const char* in, int32_t length, int32_t encoding, char* out, int32_t capacity);

// The template expander of one text.
class RdsTemplate {
public:
    // A new template (an empty one counts as a single space); the next fetch
    // starts at its first segment.
    void Set(const char* text);
    // Starts again at the first segment of the template as set (the template
    // was used up, or a file was spliced into it).
    void Restart();
    // The next segment, expanded with the local time `now`: false when the
    // template is used up (then Restart and fetch again). `timing` gets the
    // timing prefix (at most 255 characters), `text` the converted text.
    bool Fetch(const std::tm& now, char* timing, char* text, int32_t* scroll, int32_t* split);
    // The last fetch was the whole template in one segment.
    bool static_text() const { return static_text_; }
    const char* text() const { return template_; }

    bool rt_plus = false;           // RT+ tags are recognised (RadioText)
    int32_t encoding = kRdsUtf8;
    RdsFileTexts* files = nullptr;  // the file texts of "\F" and "\R" (null: they insert nothing)
    RtPlusTag tags[64];             // published tags by content type
    bool tags_updated = false;      // a tag was closed in the last fetch
    // Set (once per template) when the template asked for track information
    // ("\W"), which has no source here; the settings side takes it.
    std::atomic<bool> track_info_asked{false};
    char tag_texts[64][65] = {};

private:
    char template_[kRdsTemplateChars + 1] = " ";
    int32_t template_length_ = 1;
    char active_[kRdsTemplateChars + 1] = " ";   // the template being walked (with a spliced file)
    int32_t length_ = 1;
    int32_t position_ = 0;
    bool static_text_ = false;
    bool warned_track_ = false;
    char work_[kRdsTemplateChars + 1] = {};
    char raw_[kRdsTemplateChars + 1] = {};
    char file_[kRdsTemplateChars + 1] = {};
};

// Cuts one expanded segment into items of `buffer` and times them: PS word-
// wrapped and centred, the others one item; `split` 1 word-wraps, 2 splits at
// spaces; a scroll step cuts windows. `static_one` (the whole template was one
// segment) gives a single item no minimum time. `default_seconds`: 3 for PS
// and PTYN, 30 for RadioText.
void rds_cut_segment(RdsTextBuffer& buffer, bool is_ps, const char* text, const char* timing, int32_t scroll,
                     int32_t split, bool static_one, float default_seconds);

// Appends `text` as one item or as scroll windows of `step` characters.
void rds_append_scroll_windows(RdsTextBuffer& buffer, const char* text, int32_t length, int32_t step);

// Applies a timing text ("1=1.5s,2..-2=2t") to items first to last of `buffer`.
void rds_parse_timing(RdsTextBuffer& buffer, const char* timing, int32_t first, int32_t last);
