// Drawing canvases of the graph widgets.
//
// The server draws the pictures of the graph widgets itself: the browser
// declares up to four canvases per widget on the update channel, and for each
// canvas the server sends per column a few row numbers that say which rows are
// lit at which of three brightness levels (the column words).
//
//   CanvasList     the canvases one update command declared
//   DisplayScratch the server's drawing scratch: two sample work buffers that
//                  only grow, the subpixel level table and one ColumnSpans
//                  record per column
//
// Everything here runs inside an update request under the instance registry
// lock; one DisplayScratch serves all workers of a server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/web_forms.h"

constexpr int32_t kMaxCanvases = 4;
// Limits the waveform widgets pass to CanvasList::Parse.
constexpr int32_t kCanvasMaxWidth = 8192;
constexpr int32_t kCanvasMaxHeight = 4096;
// Largest window of samples a view draws.
constexpr int32_t kMaxDisplaySamples = 7680000;
// Column records: the widest canvas plus the five columns the rasterizer clears
// beyond the right edge.
constexpr int32_t kColumnSpanCount = kCanvasMaxWidth + 5;
// "No row" markers of the column records.
constexpr int32_t kNoTop = 9999;
constexpr int32_t kNoBottom = 0;

struct Canvas {
    int32_t index = -1;  // the client's canvas number
    bool full = false;   // the client asks for the whole picture
    int32_t width = 0;   // columns
    int32_t height = 0;  // rows
};

struct CanvasList {
    int32_t id = 0;        // widget identifier (low 16 bits of the command word)
    int32_t count = 0;     // canvases the command declares
    Canvas canvases[kMaxCanvases];
    bool forced = false;   // the request asks for all words of the widget

    // Fills id, count and forced from the command word: identifier in bits
    // 0..15, forced in bit 16 (or a remote-control view), canvas count from
    // bit 18 up (bit 17 is the help request). Resets the entries.
    void SetFromCommand(int32_t command_word, bool remote_view = false);

    // Reads the canvas triples that follow word 0: triple i lies at words
    // 1 + 3i .. 3 + 3i. `last` is the index of the last number received; a
    // triple that was not received whole is neither stored nor reported. The
    // first four triples are stored (index = first word >> 1, full = its bit
    // 0, height clamped to [0, max_height], width clamped to [0, max_width] and
    // 0 when the height is 0); later ones print "Ignored canvas IDX=<n>".
    // Returns 1 + 3 x count, the index of the first number after the canvases
    // (a caller that compares it with `last` refuses a short command).
    int32_t Parse(const int32_t* words, int32_t last, int32_t max_width, int32_t max_height);
};

// Lit rows of one column per brightness level (entry 0 unused: level 0 is dark).
struct ColumnSpans {
    int32_t top[4];
    int32_t bottom[4];
    int32_t lowerMarkTop;
    int32_t upperMarkBottom;
};

struct DisplayScratch {
    DisplayScratch();
    ~DisplayScratch();
    DisplayScratch(const DisplayScratch&) = delete;
    DisplayScratch& operator=(const DisplayScratch&) = delete;

    // Raises `users`; grows `samples` (and with marks `marks`) to
    // count + max(count / 8, 32768) floats, at most kMaxDisplaySamples. A failed
    // allocation prints "Memory allocation of size %d failed.\n" and leaves the
    // buffer null with capacity 0. True when the buffers asked for exist.
    bool Reserve(int32_t count, bool withMarks);

    // Resets the records of columns 0 .. columns-1 (at most kColumnSpanCount).
    void ClearSpans(int32_t columns);
    // Lights the subpixel point (x, y) of a picture `height` rows high.
    void Plot(float x, float y, bool mark, int32_t height);

    float* samples = nullptr;
    int32_t samplesCapacity = 0;
    float* marks = nullptr;
    int32_t marksCapacity = 0;
    int32_t users = 0;
    // Index vertical eighth x 8 + horizontal eighth; bytes: own row (2), row below (2).
    uint8_t levels[64][4];
    int32_t scroll_x = 0;
    int32_t start_data_x = 0;
    ColumnSpans* spans = nullptr;  // kColumnSpanCount records
    float* extras[2] = {nullptr, nullptr};  // two areas of 512 floats
    // Allocations above this many bytes fail as if memory were short (tests).
    size_t allocation_limit = static_cast<size_t>(-1);

private:
    bool Grow(float*& buffer, int32_t& capacity, int32_t n);
};

// Builds the subpixel level table.
void build_level_table(uint8_t (&levels)[64][4]);

// The six span words of one column.
void write_span_words(const ColumnSpans& c, UpdateWords& out);
// Column words of a drawn canvas: the two header words, then for columns
// start_data_x .. width-1 the six span words and the two mark words.
void write_column_words(const DisplayScratch& scratch, int32_t width, UpdateWords& out);
