/*
 * Turns the histogram of a block into prefix codes: group counts become leaf weights, a binary
 * heap merges the two lightest nodes until one is left, and a walk from that root writes the code
 * table. Build drives all of this and clears the previous tree first, so one object can serve
 * block after block. Pushes are numbered and the number breaks ties between equal weights, which
 * makes the order of the AddLeaf calls part of the result.
 */
#include "codec/huffman_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "codec/codec_log.h"

namespace nimbrel {

int32_t huffman_single_groups(int32_t b) { return b <= 191 ? 2 : std::max(2, b / 64 - 2); }

// With g = 2 the widths run 1, 1, 1, 2, 3, 5, 8, ... and the first magnitudes 0, 1, 2, 3, 5, 8,
// 13, ...; group 12 starts at 233, its nominal width of 144 passes 254, and 13 is returned.
int32_t huffman_group_layout(int32_t g, int32_t* first, int32_t* width) {
    int32_t magnitude = 0;
    int32_t previous = 1, before = 1;
    int32_t k = 0;
    for (; k < kHuffmanMaxGroups && magnitude <= kHuffmanMaxMagnitude; ++k) {
        int32_t w = 1;
        if (k > g) {
            w = previous + before;
            before = previous;
            previous = w;
        }
        first[k] = magnitude;
        width[k] = w;
        magnitude += w;
    }
    return k;
}

void HuffmanTree::Push(uint32_t weight, int32_t node) {
    int32_t i = heap_size_++;
    const Entry entry{weight, sequence_++, node};
    while (i > 0) {
        const int32_t parent = (i - 1) / 2;
        if (!Before(entry, heap_[parent])) break;
        heap_[i] = heap_[parent];
        i = parent;
    }
    heap_[i] = entry;
}

// Needs a non-empty heap. The last entry refills the gap at the top once lighter children have
// moved up.
HuffmanTree::Entry HuffmanTree::Pop() {
    const Entry top = heap_[0];
    const Entry last = heap_[--heap_size_];
    int32_t i = 0;
    for (;;) {
        int32_t child = 2 * i + 1;
        if (child >= heap_size_) break;
        if (child + 1 < heap_size_ && Before(heap_[child + 1], heap_[child])) ++child;
        if (!Before(heap_[child], last)) break;
        heap_[i] = heap_[child];
        i = child;
    }
    heap_[i] = last;
    return top;
}

int32_t HuffmanTree::AddLeaf(int32_t symbol, uint32_t weight) {
    const int32_t index = node_count_++;
    nodes_[index] = Node{{-1, -1}, symbol};
    // A weight that integer division brought down to 0 counts as 1, since 0 in weights_ means no
    // leaf.
    weight = weight == 0 ? 1 : weight;
    weights_[symbol + kHuffmanSymbolOffset] = weight;
    Push(weight, index);
    return index;
}

void assign_codes(const CodeTreeNode* nodes, int32_t node, uint64_t prefix, uint64_t length, HuffmanCode* table,
                  int32_t offset) {
    const CodeTreeNode& n = nodes[node];
    if (n.child[0] < 0) {
        table[n.symbol + offset] = HuffmanCode{prefix, length};
        return;
    }
    assign_codes(nodes, n.child[0], prefix << 1, length + 1, table, offset);
    assign_codes(nodes, n.child[1], (prefix << 1) | 1u, length + 1, table, offset);
}

bool HuffmanTree::Build(const int32_t* q, int32_t groups, int32_t c, int32_t b, const NimbrelContext* context) {
    heap_size_ = 0;
    node_count_ = 0;
    sequence_ = 0;
    root_ = -1;
    std::memset(weights_, 0, sizeof weights_);
    const int32_t g = huffman_single_groups(b);
    if (g >= kHuffmanMaxMagnitude) {
        // Every group would be a single magnitude up to 254: beyond what the
        // layout can hold. The block cannot be coded.
        codec_log(context, NimbrelLogger::kLevelError, "SortedList exceeded capacity");
        std::fill(std::begin(table_), std::end(table_), HuffmanCode{});
        return false;
    }
    int32_t first[kHuffmanMaxGroups], width[kHuffmanMaxGroups];
    const int32_t layout_groups = huffman_group_layout(g, first, width);
    groups = std::min(groups, layout_groups);

    if (c > 0) {
        const uint32_t w = uint32_t(c) * 1024u - 512u;
        AddLeaf(kHuffmanEscape, w);
        AddLeaf(-kHuffmanEscape, w);
    }
    // Added whatever the histogram holds, so the heap is not empty when root_ is read.
    AddLeaf(kHuffmanZeroRun, 1);

    // A count of 1 gives 512, a count of 3 gives 2,560. A count of 0 would wrap, so q is tested
    // before each call.
    auto total = [&](int32_t k) -> uint32_t { return uint32_t(q[k]) * 1024u - 512u; };
    int32_t previous_e = 0;
    for (int32_t k = 0; k < groups; ++k) {
        const int32_t w = width[k];
        if (q[k] <= 0) {
            previous_e = 0;
            continue;
        }
        const uint32_t t = total(k);
        const int32_t e = int32_t(t / uint32_t(w));
        const int32_t last = std::min(first[k] + w - 1, kHuffmanMaxMagnitude);
        if (k == 0) {
            AddLeaf(0, 2u * t);
        } else if (w == 1) {
            AddLeaf(first[k], uint32_t(e));
            AddLeaf(-first[k], uint32_t(e));
        } else {
            // A wide group slopes towards its neighbours' mean weights p and d, by at most half
            // the smaller difference. With g = 2 and counts 2, 2, 1 in groups 2 to 4, group 3 has
            // p = 1536, e = 768, d = 170 and m = 299, so magnitude 3 weighs 1067 and magnitude 4
            // weighs 469.
            const int32_t p = previous_e;
            int32_t d = 0;
            if (k <= 252 && q[k + 1] > 0) d = int32_t(total(k + 1) / uint32_t(width[k + 1]));
            const int32_t m = std::min(std::abs(p - e), std::abs(e - d)) >> 1;
            const int32_t start = e < p ? std::min(e + m, p) : std::max(e - m, p);
            const int32_t end = e <= d ? std::min(e + m, d) : std::max(e - m, d);
            const int32_t h = w / 2;
            const int32_t sa = (start - e) / std::max(h, 1);
            const int32_t sb = (e - end) / std::max(w - h, 1);
            for (int32_t j = 0; first[k] + j <= last; ++j) {
                const int32_t weight = j < h ? start - std::min(j * sa, start) : e - std::min(j * sb, e);
                AddLeaf(first[k] + j, uint32_t(weight));
                AddLeaf(-(first[k] + j), uint32_t(weight));
            }
        }
        previous_e = e;
    }

    // The lighter node becomes child 0. At most 512 leaves give 1,023 nodes, within kNodeCapacity.
    while (heap_size_ >= 2) {
        const Entry a = Pop();
        const Entry bnode = Pop();
        const int32_t index = node_count_++;
        nodes_[index] = Node{{a.node, bnode.node}, 0};
        const uint32_t sum = a.weight + bnode.weight;
        Push(sum == 0 ? 1 : sum, index);
    }
    root_ = heap_[0].node;
    std::fill(std::begin(table_), std::end(table_), HuffmanCode{});
    // A lone leaf has an empty path, and length 0 would mean no code, so it gets one bit.
    if (nodes_[root_].child[0] < 0)
        table_[nodes_[root_].symbol + kHuffmanSymbolOffset] = HuffmanCode{0, 1};
    else
        assign_codes(nodes_, root_, 0, 0, table_, kHuffmanSymbolOffset);
    return true;
}

}  // namespace nimbrel
