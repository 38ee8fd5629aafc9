// A receiver's reading of the entropy-coded blocks, for the tests: a bit
// reader, the Huffman block (its tree rebuilt from the histogram the block
// carries) and the histogram block (its code rebuilt here from the counts).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/huffman_tree.h"

namespace codec_test {

// Reads coded blocks back bit by bit, so that a test can compare the result with the symbols it
// sent. Each decode function takes the header from the shared reader, rebuilds the code from the
// counts found there and walks that tree, one bit per branch, until the requested number of
// symbols is out. Escape width, magnitude parameter, version and turnover are not in the stream,
// so the caller must pass the values the encoder used. Bits come highest first; reading past the
// end yields zeros and sets a flag that makes the decoders return false.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint64_t Get(uint32_t n) {
        uint64_t v = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const size_t byte = size_t(pos_ >> 3);
            uint32_t bit = 0;
            if (byte < size_)
                bit = (data_[byte] >> (7 - (pos_ & 7))) & 1u;
            else
                overrun_ = true;
            v = (v << 1) | bit;
            ++pos_;
        }
        return v;
    }
    // Skips to the next byte boundary.
    void Align() { pos_ = (pos_ + 7) / 8 * 8; }
    uint64_t bit_position() const { return pos_; }
    // Rounds a partly read byte up: 9 bits read count as 2 bytes, which makes the result
    // comparable with an encoder's byte count.
    size_t byte_position() const { return size_t((pos_ + 7) / 8); }
    bool overrun() const { return overrun_; }

private:
    const uint8_t* data_;
    size_t size_;
    uint64_t pos_ = 0;
    bool overrun_ = false;
};

// Fibonacci steps from 5 and 8: k = 0, 1, 2, 3 gives runs of 5, 8, 13, 21.
inline int32_t zero_run_length(int32_t k) {
    int32_t a = 5, b = 8;
    for (int32_t i = 0; i < k; ++i) {
        const int32_t next = a + b;
        a = b;
        b = next;
    }
    return a;
}

// Reads one Huffman block of count symbols. runs, when given, receives the
// length of every zero run read.
inline bool decode_huffman_block(BitReader& in, uint64_t count, int32_t b, int32_t version, uint32_t escape_bits,
                                 std::vector<int32_t>* out, std::vector<int32_t>* runs = nullptr) {
    const uint32_t w = version >= 3 ? 4 : 3;
    int32_t q[nimbrel::kHuffmanMaxGroups + 1] = {};
    // The header holds the index of the last group, so 0 still means one count. The escape count
    // follows the group counts.
    const int32_t last = int32_t(in.Get(8));
    for (int32_t k = 0; k <= last; ++k) q[k] = int32_t(in.Get(w));
    const int32_t c = int32_t(in.Get(w));
    static nimbrel::HuffmanTree tree;
    if (!tree.Build(q, last + 1, c, std::max(b, 0), nullptr)) return false;
    // out may already hold symbols, so the target is measured from its present size.
    const uint64_t end = out->size() + count;
    while (out->size() < end) {
        int32_t node = tree.root();
        // A tree of one leaf has no branch to follow, yet its symbol still takes a bit, which must
        // be consumed here.
        if (tree.node(node).child[0] < 0) {
            in.Get(1);
        } else {
            while (tree.node(node).child[0] >= 0) node = tree.node(node).child[in.Get(1)];
        }
        const int32_t symbol = tree.node(node).symbol;
        if (symbol == nimbrel::kHuffmanZeroRun) {
            // The ones before the first 0 select the run: 110 gives k = 2, so 13 zeros. Past the
            // end the reader returns 0, which ends this loop on a cut-off block too.
            int32_t k = 0;
            while (in.Get(1) == 1) ++k;
            const int32_t f = zero_run_length(k);
            if (runs != nullptr) runs->push_back(f);
            out->insert(out->end(), size_t(f), 0);
        } else if (std::abs(symbol) == nimbrel::kHuffmanEscape) {
            const int32_t magnitude = int32_t(in.Get(escape_bits));
            out->push_back(symbol < 0 ? -magnitude : magnitude);
        } else {
            out->push_back(symbol);
        }
        if (in.overrun()) return false;
    }
    // A run can step over the end: a run of 5 with 3 symbols left gives two too many, and the
    // block is rejected.
    return out->size() == end;
}

// The histogram coder's code, rebuilt from the counts: a leaf list sorted by
// weight (a new entry behind equal ones), merged lightest first.
struct HistogramCode {
    struct Node {
        int32_t child[2];
        int32_t symbol;
    };
    std::vector<Node> nodes;
    int32_t root = -1;

    // The order of the leaves matters, because entries of equal weight keep their order of
    // insertion and so decide the codes. With counts {1} and turnover 1, the leaves +1, -1, +2, -2
    // weigh 1 and 0 weighs 2000; 0 then gets code 1, +1 gets 000 and the escape +2 gets 010.
    HistogramCode(const std::vector<uint32_t>& counts, int32_t turnover) {
        struct Entry {
            uint32_t weight;
            int32_t node;
        };
        std::vector<Entry> list;
        auto insert = [&](uint32_t weight, int32_t node) {
            auto at = list.end();
            while (at != list.begin() && (at - 1)->weight > weight) --at;
            list.insert(at, Entry{weight, node});
        };
        auto leaf = [&](int32_t symbol, uint32_t weight) {
            nodes.push_back(Node{{-1, -1}, symbol});
            insert(weight == 0 ? 1 : weight, int32_t(nodes.size()) - 1);
        };
        const int32_t n = int32_t(counts.size());
        for (int32_t k = n; k <= turnover; ++k) {
            leaf(k, 1);
            leaf(-k, 1);
        }
        leaf(turnover + 1, 1);
        leaf(-(turnover + 1), 1);
        // 0 has a single leaf while other magnitudes have one per sign, hence twice the factor.
        leaf(0, 2000 * counts[0]);
        for (int32_t k = 1; k < n; ++k) {
            leaf(k, 1000 * counts[k]);
            leaf(-k, 1000 * counts[k]);
        }
        while (list.size() > 1) {
            // Copies, because the erase below invalidates references into the list.
            const Entry a = list[0], b = list[1];
            list.erase(list.begin(), list.begin() + 2);
            nodes.push_back(Node{{a.node, b.node}, 0});
            insert(a.weight + b.weight == 0 ? 1 : a.weight + b.weight, int32_t(nodes.size()) - 1);
        }
        root = list[0].node;
    }
};

inline bool decode_histogram_block(BitReader& in, uint64_t count, int32_t turnover, uint32_t escape_bits,
                                   std::vector<int32_t>* out, std::vector<uint32_t>* counts_out = nullptr) {
    const int32_t n = int32_t(in.Get(4)) + 1;
    std::vector<uint32_t> counts(n);
    for (uint32_t& c : counts) c = uint32_t(in.Get(4));
    if (counts_out != nullptr) *counts_out = counts;
    const HistogramCode code(counts, turnover);
    for (uint64_t i = 0; i < count; ++i) {
        int32_t node = code.root;
        while (code.nodes[node].child[0] >= 0) node = code.nodes[node].child[in.Get(1)];
        const int32_t symbol = code.nodes[node].symbol;
        if (std::abs(symbol) == turnover + 1) {
            const int32_t magnitude = int32_t(in.Get(escape_bits));
            out->push_back(symbol < 0 ? -magnitude : magnitude);
        } else {
            out->push_back(symbol);
        }
        if (in.overrun()) return false;
    }
    return true;
}

}  // namespace codec_test
