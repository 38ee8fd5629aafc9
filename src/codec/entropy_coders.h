// The two entropy coders of the channel symbols. Both write a small histogram
// at the start of their block, from which a receiver builds the same code.
//
// HuffmanEncoder (stream versions 1 to 3): a count per group of magnitudes,
// the Huffman code of huffman_tree.h, zero runs of 5, 8, 13, ... values coded
// with one symbol and a unary suffix, and escapes for magnitudes above 254.
//
// HistogramEncoder (stream version 0): the counts of magnitudes 0 to 15
// directly, a Huffman code built by a sorted list, and escapes beyond its
// turnover magnitude.
//
// A block that does not fit the room given is abandoned (result 0) with
// "Failed to encode symbol" and a status message; nothing allocates.
#pragma once

#include <cstdint>

#include "codec/bit_writer.h"
#include "codec/huffman_tree.h"

namespace nimbrel {

struct NimbrelContext;

// A BitWriter that refuses a write when the bits written so far plus the
// write, in bytes, would reach the room.
class BoundedBitWriter {
public:
    void Reset(uint8_t* out, uint64_t room) {
        writer_.Reset(out);
        room_ = room;
    }
    bool Fits(uint64_t bits) const { return (writer_.bits_written() + bits) / 8 < room_; }
    void Put(uint64_t value, uint32_t n) { writer_.Put(value, n); }
    uint64_t bytes_touched() const { return writer_.bytes_touched(); }

private:
    BitWriter writer_;
    uint64_t room_ = 0;
};

// Logs "Failed to encode symbol" and posts the bitstream status message.
void report_symbol_failure(NimbrelContext* context);

class HuffmanEncoder {
public:
    explicit HuffmanEncoder(NimbrelContext* context) : context_(context) {}

    // Codes count symbols into out (room bytes) with magnitude parameter b (a
    // negative b counts as 0) for a stream version. Returns the bytes written,
    // 0 on failure.
    uint64_t EncodeBlock(const int32_t* symbols, uint64_t count, uint8_t* out, uint64_t room, int32_t b,
                         int32_t version);

    // Width of the raw magnitude after an escape code.
    uint64_t escape_bits = 0;

    const HuffmanTree& tree() const { return tree_; }

private:
    bool PutSymbol(int32_t x);

    NimbrelContext* context_;
    BoundedBitWriter writer_;
    HuffmanTree tree_;
    uint32_t magnitude_histogram_[kHuffmanMaxMagnitude + 1] = {};
    int32_t group_counts_[kHuffmanMaxGroups + 1] = {};
    int32_t escape_count_ = 0;
};

class HistogramEncoder {
public:
    explicit HistogramEncoder(NimbrelContext* context) : context_(context) {}

    // Sets the turnover magnitude for a bit rate in kbit/s: 2^n with n the
    // integer part of (rate - 64) / 64 + 0.5 (n = 0 below 64 kbit/s), and the
    // escapes and table offset that go with it.
    void Configure(int32_t bit_rate);

    // Histogram and codes of count symbols into out (room bytes); the bytes
    // written, 0 when the code cannot be built ("Failed to write histogram,
    // discarding data blok") or the block does not fit.
    uint64_t EncodeBlock(const int32_t* symbols, uint64_t count, uint8_t* out, uint64_t room);

    // The histogram alone, leaving the writer after it for PutSymbols; false
    // when the code cannot be built.
    bool WriteHistogram(const int32_t* symbols, uint64_t count, uint8_t* out, uint64_t room);
    // The codes of count symbols behind the histogram; the bytes of the whole
    // block, 0 when they do not fit.
    uint64_t PutSymbols(const int32_t* symbols, uint64_t count);

    uint64_t escape_bits = 0;
    int32_t turnover() const { return turnover_; }

    // The largest turnover whose code fits the sorted list.
    static constexpr int32_t kMaxTurnover = 254;

private:
    bool BuildCode(int32_t n);
    void Insert(uint32_t weight, int32_t node);

    static constexpr int kListCapacity = 512;
    static constexpr int kTableSize = 2 * kMaxTurnover + 3;

    struct Entry {
        uint32_t weight;
        int32_t node;
    };

    NimbrelContext* context_;
    BoundedBitWriter writer_;
    int32_t turnover_ = 16;
    int32_t high_escape_ = 17;
    int32_t low_escape_ = -17;
    int32_t table_offset_ = 17;
    uint64_t histogram_counts_[16] = {};
    HuffmanCode table_[kTableSize] = {};
    CodeTreeNode nodes_[2 * kListCapacity] = {};
    Entry list_[kListCapacity] = {};
    int32_t list_size_ = 0;
    int32_t node_count_ = 0;
};

}  // namespace nimbrel
