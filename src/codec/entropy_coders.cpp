/*
 * Turns blocks of quantised symbols into bits with a prefix code made afresh for each block. Both
 * coders count magnitudes, scale the counts to a few bits, build the code from the scaled counts
 * and send those ahead of the symbols, so a reader has the same weights to build from.
 * HuffmanEncoder counts in groups and shortens zero runs; HistogramEncoder counts magnitudes below
 * 16 one by one, with a table sized by Configure. Other values go as an escape code, which carries
 * the sign, and a raw magnitude. A return of 0 bytes means failure.
 */
#include "codec/entropy_coders.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "codec/codec_log.h"
#include "codec/nimbrel_context.h"

namespace nimbrel {

namespace {

// Zero runs coded with one symbol: 5, 8, 13, 21, ... values (each the sum of
// the two before), up to the longest block.
struct ZeroRuns {
    int32_t length[24];
    int32_t count;
};
constexpr ZeroRuns make_zero_runs() {
    ZeroRuns runs{};
    int32_t a = 5, b = 8;
    runs.length[0] = a;
    runs.count = 1;
    // The last length kept is 10946, as the next sum, 17711, is above 16384; 17 of the 24 places
    // are filled.
    while (runs.count < 24 && b <= 2 * 8192) {
        runs.length[runs.count++] = b;
        const int32_t next = a + b;
        a = b;
        b = next;
    }
    return runs;
}
constexpr ZeroRuns kZeroRuns = make_zero_runs();

// True when a magnitude fits the raw field behind an escape code.
bool fits_escape(int32_t magnitude, uint64_t escape_bits) {
    // Testing for 32 first keeps the shift below the width of the 64-bit value. With 8 escape bits
    // 255 fits and 256 does not.
    return escape_bits >= 32 || (uint64_t(magnitude) >> escape_bits) == 0;
}

void report_too_many(NimbrelContext* context, uint64_t bytes, uint64_t room) {
    if (bytes > room)
        codec_logf(context, NimbrelLogger::kLevelError, "Huff resulted in too many bytes, %u / %u", unsigned(bytes),
                   unsigned(room));
}

}  // namespace

void report_symbol_failure(NimbrelContext* context) {
    codec_log(context, NimbrelLogger::kLevelError, "Failed to encode symbol");
    if (context != nullptr) context->PostMessage(2, "Bitstream error - decoding failed. Check the log for details");
}

// ----------------------------------------------------------------------------
// HuffmanEncoder

bool HuffmanEncoder::PutSymbol(int32_t x) {
    const int32_t magnitude = std::abs(x);
    if (magnitude <= kHuffmanMaxMagnitude) {
        const HuffmanCode& c = tree_.code(x);
        // Length 0 means the tree gave this value no code, so it falls through to the escape.
        if (c.length != 0) {
            if (!writer_.Fits(c.length)) return false;
            writer_.Put(c.code, uint32_t(c.length));
            return true;
        }
    }
    const HuffmanCode& escape = tree_.code(x < 1 ? -kHuffmanEscape : kHuffmanEscape);
    // Room is tested for the code and the raw field together, so a refused escape leaves nothing
    // half written.
    if (escape.length == 0 || !fits_escape(magnitude, escape_bits) || !writer_.Fits(escape.length + escape_bits))
        return false;
    writer_.Put(escape.code, uint32_t(escape.length));
    writer_.Put(uint64_t(magnitude), uint32_t(escape_bits));
    return true;
}

uint64_t HuffmanEncoder::EncodeBlock(const int32_t* symbols, uint64_t count, uint8_t* out, uint64_t room,
                                     int32_t b, int32_t version) {
    b = std::max(b, 0);
    const uint32_t w = version >= 3 ? 4 : 3;
    // 15359 is 15 * 1024 - 1, so the largest count scales to at most 14 + 1 = 15, which fits 4
    // bits; 7167 likewise gives at most 6 + 1 = 7 for 3 bits.
    const int64_t s = version >= 3 ? 15359 : 7167;
    writer_.Reset(out, room);

    std::memset(magnitude_histogram_, 0, sizeof magnitude_histogram_);
    std::memset(group_counts_, 0, sizeof group_counts_);
    escape_count_ = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t magnitude = std::abs(symbols[i]);
        if (magnitude <= kHuffmanMaxMagnitude)
            ++magnitude_histogram_[magnitude];
        else
            ++escape_count_;
    }

    int32_t first[kHuffmanMaxGroups], width[kHuffmanMaxGroups];
    // The layout and the tree build below must get the same b, already raised to 0 if it was
    // negative.
    const int32_t groups = huffman_group_layout(huffman_single_groups(b), first, width);
    int32_t largest = escape_count_;
    int32_t last = 0;
    for (int32_t k = 0; k < groups; ++k) {
        const int32_t end = std::min(first[k] + width[k] - 1, kHuffmanMaxMagnitude);
        int32_t sum = 0;
        for (int32_t n = first[k]; n <= end; ++n) sum += int32_t(magnitude_histogram_[n]);
        group_counts_[k] = sum;
        largest = std::max(largest, sum);
        // Empty groups after the last used one are left out of the header; group 0 is sent even
        // when empty.
        if (k >= 1 && sum != 0) last = k;
    }

    const int64_t scale = largest > 0 ? s / largest : 0;
    // The added 1 keeps a rare but present group from scaling to 0. In version 3 with a largest
    // count of 1000, scale is 15: 1000 becomes 15 and 3 becomes 1.
    auto scaled = [&](int32_t c) { return c == 0 ? 0 : int32_t(1 + ((int64_t(c) * scale) >> 10)); };
    for (int32_t k = 0; k <= last; ++k) group_counts_[k] = scaled(group_counts_[k]);
    escape_count_ = scaled(escape_count_);

    // The header is 8 bits for the last group, last + 1 group counts and the escape count, hence
    // last + 2 fields.
    if (!writer_.Fits(8 + uint64_t(last + 2) * w)) {
        report_symbol_failure(context_);
        return 0;
    }
    writer_.Put(uint32_t(last), 8);
    for (int32_t k = 0; k <= last; ++k) writer_.Put(uint32_t(group_counts_[k]), w);
    writer_.Put(uint32_t(escape_count_), w);

    if (!tree_.Build(group_counts_, last + 1, escape_count_, b, context_)) return 0;

    const HuffmanCode& zero = tree_.code(0);
    const HuffmanCode& run = tree_.code(kHuffmanZeroRun);
    uint64_t i = 0;
    while (i < count) {
        uint64_t r = 0;
        while (i + r < count && symbols[i + r] == 0) ++r;
        // Five is the shortest run with a symbol; shorter ones go zero by zero through PutSymbol.
        if (r > 4) {
            int32_t k = 0;
            while (k + 1 < kZeroRuns.count && uint64_t(kZeroRuns.length[k + 1]) <= r) ++k;
            // Only the longest listed length within the run is taken, and the rest is looked at
            // again on the next pass: 12 zeros go as 8 and then 4 single ones.
            const uint64_t f = uint64_t(kZeroRuns.length[k]);
            // The run code is followed by its index in unary, k ones and a closing 0. If the run
            // code has 6 bits and a zero has 1, 5 zeros cost 7 bits against 5 and go singly, while
            // 8 cost 8 against 8 and go as a run.
            const uint64_t run_bits = run.length + uint64_t(k) + 1;
            const uint64_t single_bits = f * zero.length;
            if (zero.length == 0 || run_bits <= single_bits) {
                if (!writer_.Fits(run_bits)) {
                    report_symbol_failure(context_);
                    return 0;
                }
                writer_.Put(run.code, uint32_t(run.length));
                for (int32_t one = 0; one < k; ++one) writer_.Put(1, 1);
                writer_.Put(0, 1);
            } else {
                if (!writer_.Fits(single_bits)) {
                    report_symbol_failure(context_);
                    return 0;
                }
                for (uint64_t z = 0; z < f; ++z) writer_.Put(zero.code, uint32_t(zero.length));
            }
            i += f;
            continue;
        }
        if (!PutSymbol(symbols[i])) {
            report_symbol_failure(context_);
            return 0;
        }
        ++i;
    }
    const uint64_t bytes = writer_.bytes_touched();
    report_too_many(context_, bytes, room);
    return bytes;
}

// ----------------------------------------------------------------------------
// HistogramEncoder

void HistogramEncoder::Configure(int32_t bit_rate) {
    int32_t n = 0;
    // Rounds to the nearest step of 64: a rate of 256 gives n = 3 and a turnover of 8, and a rate
    // below 64 gives a turnover of 1. The cap of 30 keeps the shift within int32_t.
    if (bit_rate >= 64) n = std::min(int32_t(double(bit_rate - 64) / 64.0 + 0.5), 30);
    turnover_ = int32_t(1) << n;
    high_escape_ = turnover_ + 1;
    low_escape_ = -(turnover_ + 1);
    // Shifts the lowest symbol, the negative escape, to index 0; with a turnover of 8 the symbols
    // -9 to 9 take indices 0 to 18.
    table_offset_ = turnover_ + 1;
}

// Ties stay in order of arrival, so the shape of the tree depends on the order in which BuildCode
// adds its leaves. The list must have room, which BuildCode checks beforehand.
void HistogramEncoder::Insert(uint32_t weight, int32_t node) {
    // Ascending weights; a new entry goes behind every entry of equal or
    // smaller weight.
    int32_t at = list_size_;
    while (at > 0 && list_[at - 1].weight > weight) {
        list_[at] = list_[at - 1];
        --at;
    }
    list_[at] = Entry{weight, node};
    ++list_size_;
}

// Builds the table from the scaled counts of magnitudes 0 to n - 1; the other magnitudes up to the
// turnover still get a code, at weight 1. n must be at least 1, or zero would be added as a leaf
// more than once.
bool HistogramEncoder::BuildCode(int32_t n) {
    list_size_ = 0;
    node_count_ = 0;
    // Every leaf has a place in the list: 2 * turnover + 3 of them.
    if (turnover_ > kMaxTurnover) {
        codec_log(context_, NimbrelLogger::kLevelError, "SortedList exceeded capacity");
        return false;
    }
    auto leaf = [&](int32_t symbol, uint32_t weight) {
        nodes_[node_count_] = CodeTreeNode{{-1, -1}, symbol};
        Insert(weight == 0 ? 1 : weight, node_count_++);
    };
    for (int32_t k = n; k <= turnover_; ++k) {
        leaf(k, 1);
        leaf(-k, 1);
    }
    leaf(high_escape_, 1);
    leaf(low_escape_, 1);
    // A nonzero magnitude's count covers both signs, each weighted by 1000, so zero takes 2000 to
    // keep the proportions.
    leaf(0, uint32_t(2000 * histogram_counts_[0]));
    for (int32_t k = 1; k < n; ++k) {
        if (k > turnover_) {
            codec_log(context_, NimbrelLogger::kLevelError, "Histogram size exceeded turnover point");
            if (context_ != nullptr)
                context_->PostMessage(2, "Bitstream error - decoding failed. Check the log for details");
            return false;
        }
        leaf(k, uint32_t(1000 * histogram_counts_[k]));
        leaf(-k, uint32_t(1000 * histogram_counts_[k]));
    }
    // Joins the two lightest entries until one is left, the root. The joined node goes back
    // through Insert, so the list stays sorted for the next pass.
    while (list_size_ > 1) {
        const Entry a = list_[0];
        const Entry b = list_[1];
        list_size_ -= 2;
        std::memmove(list_, list_ + 2, sizeof(Entry) * size_t(list_size_));
        nodes_[node_count_] = CodeTreeNode{{a.node, b.node}, 0};
        const uint32_t sum = a.weight + b.weight;
        Insert(sum == 0 ? 1 : sum, node_count_++);
    }
    std::fill(std::begin(table_), std::end(table_), HuffmanCode{});
    assign_codes(nodes_, list_[0].node, 0, 0, table_, table_offset_);
    return true;
}

// Besides writing the header, this builds the table and points the writer at out, so it must
// succeed before PutSymbols runs.
bool HistogramEncoder::WriteHistogram(const int32_t* symbols, uint64_t count, uint8_t* out, uint64_t room) {
    std::memset(histogram_counts_, 0, sizeof histogram_counts_);
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t magnitude = std::abs(symbols[i]);
        if (magnitude < 16) ++histogram_counts_[magnitude];
    }
    const uint64_t a = *std::max_element(histogram_counts_, histogram_counts_ + 16);
    if (a >= 16) {
        const uint64_t d = 15360 / a;
        // Takes the larger factor if the peak still scales to 15 or less. A peak of 100 gives d =
        // 153 and e = 154, and 15400 >> 10 is 15; a count of 6 drops to 0, but BuildCode still
        // gives it a code.
        const uint64_t e = (d + 1) * a <= 16383 ? d + 1 : d;
        for (uint64_t& c : histogram_counts_) c = (c * e) >> 10;
    }
    int32_t n = 1;
    // Finds the highest magnitude with a count left. Those above the turnover are passed over,
    // since they are escaped; n stays within 1 to 16, so n - 1 fits 4 bits.
    for (int32_t k = std::min(turnover_, 15); k >= 0; --k) {
        if (histogram_counts_[k] != 0) {
            n = k + 1;
            break;
        }
    }
    if (!BuildCode(n)) return false;
    writer_.Reset(out, room);
    if (!writer_.Fits(4 + 4 * uint64_t(n))) return false;
    writer_.Put(uint32_t(n - 1), 4);
    for (int32_t k = 0; k < n; ++k) writer_.Put(histogram_counts_[k], 4);
    return true;
}

uint64_t HistogramEncoder::PutSymbols(const int32_t* symbols, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t x = symbols[i];
        // Both bounds are exclusive because the escapes sit one past the turnover; a value equal
        // to an escape symbol is itself escaped.
        if (x > low_escape_ && x < high_escape_) {
            const HuffmanCode& c = table_[x + table_offset_];
            if (!writer_.Fits(c.length)) {
                report_symbol_failure(context_);
                return 0;
            }
            writer_.Put(c.code, uint32_t(c.length));
            continue;
        }
        const HuffmanCode& c = table_[(x < 1 ? low_escape_ : high_escape_) + table_offset_];
        if (!fits_escape(std::abs(x), escape_bits) || !writer_.Fits(c.length + escape_bits)) {
            report_symbol_failure(context_);
            return 0;
        }
        writer_.Put(c.code, uint32_t(c.length));
        writer_.Put(uint64_t(std::abs(x)), uint32_t(escape_bits));
    }
    return writer_.bytes_touched();
}

// After a return of 0 the buffer may already hold a header and some codes, so its contents must
// not be used.
uint64_t HistogramEncoder::EncodeBlock(const int32_t* symbols, uint64_t count, uint8_t* out, uint64_t room) {
    if (!WriteHistogram(symbols, count, out, room)) {
        codec_log(context_, NimbrelLogger::kLevelError, "Failed to write histogram, discarding data blok");
        return 0;
    }
    return PutSymbols(symbols, count);
}

}  // namespace nimbrel
