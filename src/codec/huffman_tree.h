// The Huffman code of one entropy-coded block, built from the coarse
// histogram the block carries: a count per group of magnitudes (groups of
// growing width), the escape count and the magnitude parameter. A receiver
// that reads the same histogram builds the same tree, so every rule here -
// the leaf weights down to their integer divisions and the order in which
// equal weights leave the queue - is part of the stream format.
//
// Symbols: magnitudes 0..254 (0 as one symbol, every other magnitude n as +n
// and -n), the escapes -255 and +255 for larger magnitudes and the zero-run
// symbol 256. The code table is indexed by symbol + 255.
#pragma once

#include <cstdint>

namespace nimbrel {

struct NimbrelContext;

struct HuffmanCode {
    uint64_t code = 0;    // most significant bit first
    uint64_t length = 0;  // 0 = no code
};

// A node of a code tree: children -1 for a leaf.
struct CodeTreeNode {
    int32_t child[2];
    int32_t symbol;
};

// Gives every leaf below `node` its path as code word (child 0 = bit 0,
// most significant bit first) after the given prefix, at table[symbol +
// offset].
void assign_codes(const CodeTreeNode* nodes, int32_t node, uint64_t prefix, uint64_t length, HuffmanCode* table,
                  int32_t offset);

constexpr int kHuffmanSymbolOffset = 255;
constexpr int kHuffmanTableSize = 513;  // symbols -255..257
constexpr int kHuffmanZeroRun = 256;
constexpr int kHuffmanEscape = 255;
constexpr int kHuffmanMaxMagnitude = 254;
constexpr int kHuffmanMaxGroups = 255;

// The number of width-1 groups minus one for a magnitude parameter: 2 up to
// 191, else max(2, b / 64 - 2).
int32_t huffman_single_groups(int32_t b);

// The group layout for that parameter: groups 0..g have width 1, then 2, 3,
// 5, 8, ... (each the sum of the two before). first[k] is the first magnitude
// of group k, width[k] its nominal width (the last group ends at magnitude
// 254 whatever its width). Returns the number of groups that hold a
// magnitude up to 254.
int32_t huffman_group_layout(int32_t g, int32_t* first, int32_t* width);

class HuffmanTree {
public:
    // Builds the tree and the code table. q: counts of groups 0..groups-1 (an
    // array of at least kHuffmanMaxGroups + 1 entries, zero beyond groups), c:
    // the escape count, b: the magnitude parameter. False, with "SortedList
    // exceeded capacity" logged and the table cleared, when the layout has a
    // width-1 group at magnitude 254 (b >= 16,384).
    bool Build(const int32_t* q, int32_t groups, int32_t c, int32_t b, const NimbrelContext* context);

    const HuffmanCode& code(int32_t symbol) const { return table_[symbol + kHuffmanSymbolOffset]; }
    // The weight a symbol's leaf entered the queue with (0 = no leaf).
    uint32_t leaf_weight(int32_t symbol) const { return weights_[symbol + kHuffmanSymbolOffset]; }

    // The tree as built, for readers that walk it.
    using Node = CodeTreeNode;
    int32_t root() const { return root_; }
    const Node& node(int32_t index) const { return nodes_[index]; }

private:
    struct Entry {
        uint32_t weight;
        uint32_t sequence;
        int32_t node;
    };
    static bool Before(const Entry& a, const Entry& b) {
        return a.weight < b.weight || (a.weight == b.weight && a.sequence < b.sequence);
    }
    void Push(uint32_t weight, int32_t node);
    Entry Pop();
    int32_t AddLeaf(int32_t symbol, uint32_t weight);

    static constexpr int kQueueCapacity = 1024;
    static constexpr int kNodeCapacity = 2 * kHuffmanTableSize;

    HuffmanCode table_[kHuffmanTableSize] = {};
    uint32_t weights_[kHuffmanTableSize] = {};
    Node nodes_[kNodeCapacity] = {};
    Entry heap_[kQueueCapacity] = {};
    int32_t heap_size_ = 0;
    int32_t node_count_ = 0;
    uint32_t sequence_ = 0;
    int32_t root_ = -1;
};

}  // namespace nimbrel
