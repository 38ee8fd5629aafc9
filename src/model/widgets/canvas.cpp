// Drawing canvases of the graph widgets (see canvas.h).
#include "model/widgets/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/aligned_alloc.h"

void CanvasList::SetFromCommand(int32_t command_word, bool remote_view) {
    // Unsigned, so that the shift for the count brings in zeros and the count stays within
    // 0..16383. Example: 0x00090005 gives identifier 5, forced on (bit 16) and 2 canvases (bit
    // 19).
    const uint32_t w = static_cast<uint32_t>(command_word);
    id = static_cast<int32_t>(w & 0xFFFFu);
    forced = ((w >> 16) & 1u) != 0 || remote_view;
    // Bit 17 is the help request, not part of the count.
    count = static_cast<int32_t>(w >> 18);
    // Parse fills only the triples that arrived, so without this reset the entries of an earlier
    // command would stay behind.
    for (Canvas& c : canvases) c = Canvas{};
}

int32_t CanvasList::Parse(const int32_t* words, int32_t last, int32_t max_width, int32_t max_height) {
    const int32_t n = std::max(count, 0);
    // Without words no triple counts as received and the loop ends at once; the return value still
    // follows from count.
    if (words == nullptr) last = 0;
    for (int32_t i = 0; i < n; ++i) {
        // 64 bits, because count is a public field and three times a large value would not fit in
        // 32.
        const int64_t first_word = 1 + 3 * static_cast<int64_t>(i);
        // Only triples that arrived whole are read.
        if (first_word + 2 > last) break;
        const int32_t a = words[first_word];
        if (i >= kMaxCanvases) {
            std::printf("Ignored canvas IDX=%d\n", a >> 1);
            std::fflush(stdout);
            continue;
        }
        Canvas& c = canvases[i];
        c.index = a >> 1;
        c.full = (a & 1) != 0;
        c.height = std::max(std::min(words[first_word + 2], max_height), 0);
        // Uses the height as already clamped above, so the height has to be stored first.
        c.width = c.height > 0 ? std::max(std::min(words[first_word + 1], max_width), 0) : 0;
    }
    // Example: two canvases occupy words 1 to 6, so the result is 7.
    const int64_t next = 1 + 3 * static_cast<int64_t>(n);
    return next > INT32_MAX ? INT32_MAX : static_cast<int32_t>(next);
}

// Shares a point out over a 2 x 2 block by its distance to each cell, then scales so that the
// strongest cell gets 224 x m^0.25. A point exactly on a cell (i = j = 0) gives 224, level 3, and
// three dark cells. A point in the middle (i = j = 4) gives four weights of 0.25, about 158 each,
// level 2. The strongest cell therefore never falls below level 2.
void build_level_table(uint8_t (&levels)[64][4]) {
    for (int32_t i = 0; i < 8; ++i) {
        for (int32_t j = 0; j < 8; ++j) {
            const float h = static_cast<float>(i) / 8.0f;
            const float f = static_cast<float>(j) / 8.0f;
            const float l = 1.0f - h;
            const float w[4] = {l * (1.0f - f), l * f, h * (1.0f - f), h * f};
            const float m = std::max(std::max(w[0], w[1]), std::max(w[2], w[3]));
            const float scale = 224.0f / std::pow(m, 0.75f);
            for (int32_t k = 0; k < 4; ++k) {
                const float s = w[k] * scale;
                levels[i * 8 + j][k] =
                    s >= 208.0f ? 3 : static_cast<uint8_t>((static_cast<int32_t>(s) >> 6) & 3);
            }
        }
    }
}

DisplayScratch::DisplayScratch() {
    build_level_table(levels);
    spans = static_cast<ColumnSpans*>(
        aligned_malloc(static_cast<int32_t>(sizeof(ColumnSpans)) * kColumnSpanCount, 64, "DisplayScratch::spans"));
    // Zeroed memory would not do: an empty top is kNoTop, not 0.
    if (spans) ClearSpans(kColumnSpanCount);
    for (float*& e : extras) e = static_cast<float*>(aligned_calloc(512 * sizeof(float), "DisplayScratch::extras"));
}

DisplayScratch::~DisplayScratch() {
    // samples and marks are still null if Reserve was never called, so aligned_free has to accept
    // null, here as in Grow.
    aligned_free(samples);
    aligned_free(marks);
    aligned_free(spans);
    for (float* e : extras) aligned_free(e);
}

// Makes room for n floats without keeping the old contents. A buffer that is large enough is left
// as it is, old values included; a new one starts zeroed. Pointers taken before the call may be
// dangling after it.
bool DisplayScratch::Grow(float*& buffer, int32_t& capacity, int32_t n) {
    if (buffer != nullptr && capacity >= n) return true;
    // Freed before the new block is requested, so that both never take up memory together. Pointer
    // and capacity are reset at once, which leaves a consistent empty state if the allocation
    // fails.
    aligned_free(buffer);
    buffer = nullptr;
    capacity = 0;
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);
    float* block = bytes <= allocation_limit
                       ? static_cast<float*>(aligned_malloc(static_cast<int32_t>(bytes), 64, "DisplayScratch"))
                       : nullptr;
    if (block == nullptr) {
        if (bytes > allocation_limit) print_allocation_failure(static_cast<int32_t>(bytes));
        return false;
    }
    std::memset(block, 0, bytes);
    buffer = block;
    capacity = n;
    return true;
}

bool DisplayScratch::Reserve(int32_t count, bool withMarks) {
    ++users;
    if (count < 0) count = 0;
    // Spare room avoids a new allocation for each slightly larger window: 100000 becomes 132768,
    // 400000 becomes 450000. The sum is 64 bits wide because a count near the 32-bit limit would
    // overflow. After the cap below, the buffer can be smaller than count.
    int64_t n = count > 262151 ? static_cast<int64_t>(count) + (count >> 3) : static_cast<int64_t>(count) + 32768;
    n = std::min<int64_t>(n, kMaxDisplaySamples);
    const bool have_samples = Grow(samples, samplesCapacity, static_cast<int32_t>(n));
    if (!withMarks) return have_samples;
    const bool have_marks = Grow(marks, marksCapacity, static_cast<int32_t>(n));
    return have_samples && have_marks;
}

void DisplayScratch::ClearSpans(int32_t columns) {
    if (spans == nullptr) return;
    columns = std::min(std::max(columns, 0), kColumnSpanCount);
    for (int32_t c = 0; c < columns; ++c) {
        ColumnSpans& s = spans[c];
        for (int32_t k = 0; k < 4; ++k) {
            s.top[k] = kNoTop;
            s.bottom[k] = kNoBottom;
        }
        s.lowerMarkTop = kNoTop;
        s.upperMarkBottom = kNoBottom;
    }
}

void DisplayScratch::Plot(float x, float y, bool mark, int32_t height) {
    // Written as negated comparisons so that NaN is turned away too.
    if (spans == nullptr || !(x >= 0.0f) || !(y >= 0.0f)) return;
    const float fc = std::floor(x);
    const float fr = std::floor(y);
    // Tested before the casts: the column must index spans, and r + 1 must still fit in 32 bits.
    if (fc >= static_cast<float>(kColumnSpanCount) || fr > 1.0e9f) return;
    const int32_t c = static_cast<int32_t>(fc);
    const int32_t r = static_cast<int32_t>(fr);
    // Example: x = 10.3 and y = 5.6 give column 10, row 5, sx = 2 and sy = 4, so table entry 34.
    const int32_t sx = static_cast<int32_t>((x - fc) * 8.0f) & 7;
    const int32_t sy = static_cast<int32_t>((y - fr) * 8.0f) & 7;
    const uint8_t* b = levels[sy * 8 + sx];
    ColumnSpans& s = spans[c];
    for (int32_t k = 0; k < 4; ++k) {
        const int32_t row = k < 2 ? r : r + 1;
        // A dark cell lands in slot 0, which no writer reads, so the loop needs no test for it.
        s.top[b[k]] = std::min(s.top[b[k]], row);
        s.bottom[b[k]] = std::max(s.bottom[b[k]], row);
    }
    if (mark) {
        // Example: in a picture 101 rows high, rows 0 to 50 are the upper half. A mark in row 50
        // stores 52, the end of a two-row mark, while one in row 51 stores its own row.
        if (r < (height + 1) / 2) s.upperMarkBottom = std::max(s.upperMarkBottom, r + 2);
        else s.lowerMarkTop = std::min(s.lowerMarkTop, r);
    }
}

namespace {
// Keeps row numbers within what the casts to uint16_t carry unchanged; kNoTop passes through as
// 9999.
int32_t clamp_word(int32_t v) { return std::max(std::min(v, 32767), 0); }
}  // namespace

// Writes three starts (levels 1, 2, 3), then three ends (levels 3, 2, 1), each end one past the
// last row. Levels lit in rows 10..20, 12..18 and 14..16 give 10, 12, 14, 17, 19, 21.
void write_span_words(const ColumnSpans& c, UpdateWords& out) {
    const int32_t t1 = clamp_word(c.top[1]);
    const int32_t t2 = c.top[2] == kNoTop ? t1 : clamp_word(c.top[2]);
    int32_t t3 = c.top[3] == kNoTop ? t2 : clamp_word(c.top[3]);
    int32_t e1 = clamp_word(c.bottom[1]);
    int32_t e2 = clamp_word(c.bottom[2]);
    int32_t e3;
    if (c.bottom[3] > 0) {
        e3 = std::min(c.bottom[3], 32767);
        if (c.bottom[2] <= 0) e2 = e3;
        e1 = c.bottom[1] > 0 ? clamp_word(c.bottom[1]) : e2;
        if (t3 == 0) t3 = e3;
    } else if (c.bottom[2] > 0) {
        e1 = c.bottom[1] > 0 ? e1 : e2;
        if (t3 == 0) t3 = e2;
        e3 = t3;
    } else {
        // Nothing brighter than level 1: the inner spans shrink to the start row. Level 1 in rows
        // 5..8 gives 5, 5, 5, 6, 6, 9; an empty column gives 9999 three times, then 10000 three
        // times.
        e1 = c.bottom[1] > 0 ? e1 : t3;
        if (t3 == 0) t3 = e1;
        e2 = t3;
        e3 = t3;
    }
    const int32_t start3 = t2 != 0 ? t2 : t3;
    const int32_t start2 = c.top[1] > 0 ? t1 : start3;
    out.Put(static_cast<uint16_t>(start2));
    out.Put(static_cast<uint16_t>(start3));
    out.Put(static_cast<uint16_t>(t3));
    out.Put(static_cast<uint16_t>(e3 + 1));
    out.Put(static_cast<uint16_t>(e2 + 1));
    out.Put(static_cast<uint16_t>(e1 + 1));
}

void write_column_words(const DisplayScratch& scratch, int32_t width, UpdateWords& out) {
    width = std::min(std::max(width, 0), kCanvasMaxWidth);
    out.Put(static_cast<uint16_t>(scratch.scroll_x));
    out.Put(static_cast<uint16_t>(scratch.start_data_x));
    if (scratch.spans == nullptr) return;
    for (int32_t c = std::max(scratch.start_data_x, 0); c < width; ++c) {
        const ColumnSpans& s = scratch.spans[c];
        write_span_words(s, out);
        // Marks are merged with those of the column to the left, so a mark is two columns wide.
        // Column 0 uses itself. The record just before start_data_x is read as well and must hold
        // valid values.
        const ColumnSpans& p = scratch.spans[std::max(c, 1) - 1];
        out.Put(static_cast<uint16_t>(std::max(s.upperMarkBottom, p.upperMarkBottom)));
        out.Put(static_cast<uint16_t>(std::min(s.lowerMarkTop, p.lowerMarkTop)));
    }
}
