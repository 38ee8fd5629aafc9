/*
 * Rebuilds a block's code tree from a few coarse counts and then decodes the symbols with it. The
 * counts become leaf weights, the weights a tree, and the tree is walked bit by bit until the
 * requested number of values is written. The tree itself is not in the data, so the order of
 * leaves, the integer rounding and the handling of ties all shape the codes: a change to any of
 * them can make existing blocks decode to other values.
 */
#include "stream_receiver/huffman_block.h"

#include <algorithm>
#include <cstdlib>
#include <queue>

#include "stream_receiver/bit_reader.h"

namespace stream_rx {

namespace {

// Widths of the magnitude groups for parameter b: groups 0..bb of one
// magnitude, then 2, 3, 5, 8, ... (each the sum of the two before), until a
// group reaches magnitude 254. The last group keeps its full width in the
// weight rules; its magnitudes above 254 have no leaves.
std::vector<int> group_widths(int32_t b) {
    // The division first matters at b = 320, where 320 / 64 - 2 = 3 gives groups 0 to 3 one
    // magnitude each.
    const int bb = b <= 191 ? 2 : std::max(2, b / 64 - 2);
    std::vector<int> w;
    int covered = 0;
    for (int k = 0; k <= bb && covered < 255; ++k, ++covered) w.push_back(1);
    int prev = 1, cur = 2;
    while (covered < 255) {
        w.push_back(cur);
        covered += cur;
        const int next = prev + cur;
        prev = cur;
        cur = next;
    }
    return w;
}

struct Entry {
    uint32_t weight;
    uint32_t sequence;
    int node;
};
// priority_queue puts the largest on top, so the comparison is reversed: the lightest entry comes
// out first, and among equal weights the one added first.
struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
        return a.weight != b.weight ? a.weight > b.weight : a.sequence > b.sequence;
    }
};

}  // namespace

bool HuffmanTree::Build(const std::vector<uint32_t>& q, uint32_t escape, int32_t b) {
    nodes_.clear();
    leaves_ = {};
    std::priority_queue<Entry, std::vector<Entry>, Later> list;
    uint32_t sequence = 0;
    auto add_leaf = [&](int32_t symbol, uint32_t weight) {
        if (weight == 0) weight = 1;
        Node n;
        n.leaf = true;
        n.symbol = symbol;
        nodes_.push_back(n);
        list.push({weight, sequence++, int(nodes_.size()) - 1});
        leaves_.symbols.push_back(symbol);
        leaves_.weights.push_back(weight);
    };
    // The escapes go in ahead of the zero run; this order sets their sequence numbers and so
    // decides ties.
    if (escape > 0) {
        add_leaf(255, escape * 1024 - 512);
        add_leaf(-255, escape * 1024 - 512);
    }
    add_leaf(256, 1);

    const std::vector<int> widths = group_widths(b);
    const size_t groups = std::min(q.size(), widths.size());
    auto weight_of = [&](size_t k) -> uint32_t {  // e of group k
        // An empty group must return here, as 0 * 1024 - 512 would wrap round in unsigned
        // arithmetic.
        if (k >= groups || q[k] == 0) return 0;
        return (q[k] * 1024 - 512) / uint32_t(widths[k]);
    };
    int magnitude = 0;
    for (size_t k = 0; k < groups && magnitude <= 254; ++k) {
        const int width = widths[k];
        const uint32_t e = weight_of(k);
        // An empty group makes no leaves, but its magnitudes still count, so later groups keep
        // their place.
        if (q[k] == 0) {
            magnitude += width;
            continue;
        }
        if (k == 0) {
            // Zero has no sign, so its one leaf takes the weight that other magnitudes put on each
            // of two.
            add_leaf(0, 2 * (q[0] * 1024 - 512));
        } else if (width == 1) {
            add_leaf(magnitude, e);
            add_leaf(-magnitude, e);
        } else {
            // Inside a wide group the weights slope according to its neighbours: p is the weight
            // before, d the one after, and an empty or absent neighbour counts as 0.
            const int32_t p = int32_t(weight_of(k - 1));
            const int32_t ei = int32_t(e);
            int32_t d = 0;
            if (k <= 252 && k + 1 < groups && q[k + 1] > 0) d = int32_t((q[k + 1] * 1024 - 512) / uint32_t(widths[k + 1]));
            // start and end move from the group's own weight towards p and d by half the distance
            // to the nearer one.
            const int32_t diff = std::min(std::abs(p - ei), std::abs(ei - d));
            const int32_t m = diff >= 0 ? diff / 2 : -((-diff + 1) / 2);
            const int32_t start = ei < p ? std::min(ei + m, p) : std::max(ei - m, p);
            const int32_t end = ei <= d ? std::min(ei + m, d) : std::max(ei - m, d);
            const int32_t h = width / 2;
            const int32_t sa = (start - ei) / std::max(h, 1);
            const int32_t sb = (ei - end) / std::max(width - h, 1);
            for (int32_t j = 0; j < width && magnitude + j <= 254; ++j) {
                // j is not restarted for the second half. With a count of 7, width 5 and empty
                // neighbours, ei = 1331, start = end = 666, sa = -332 and sb = 221, giving weights
                // 666, 998, 889, 668, 447. The min keeps a weight from going below 0.
                const int32_t w = j < h ? start - std::min(j * sa, start) : ei - std::min(j * sb, ei);
                add_leaf(magnitude + j, uint32_t(w));
                add_leaf(-(magnitude + j), uint32_t(w));
            }
        }
        magnitude += width;
    }
    // Joins the two lightest nodes until one is left. The first taken becomes child 0, and the
    // joined node gets a later sequence number, so it loses ties to nodes already waiting.
    while (list.size() >= 2) {
        const Entry a = list.top();
        list.pop();
        const Entry c = list.top();
        list.pop();
        Node n;
        n.child[0] = a.node;
        n.child[1] = c.node;
        nodes_.push_back(n);
        uint32_t w = a.weight + c.weight;
        if (w == 0) w = 1;
        list.push({w, sequence++, int(nodes_.size()) - 1});
    }
    if (list.empty()) return false;
    root_ = list.top().node;
    return true;
}

// Searches depth first, undoing each step that leads nowhere. A tree of a single leaf has the code
// "0", matching Read, which takes one bit for it.
std::string HuffmanTree::CodeOf(int32_t symbol) const {
    std::string path;
    auto find = [&](auto& self, int node) -> bool {
        const Node& n = nodes_[size_t(node)];
        if (n.leaf) return n.symbol == symbol;
        for (int side = 0; side < 2; ++side) {
            path.push_back(char('0' + side));
            if (self(self, n.child[side])) return true;
            path.pop_back();
        }
        return false;
    };
    if (root_ < 0) return "";
    if (nodes_[size_t(root_)].leaf) return nodes_[size_t(root_)].symbol == symbol ? "0" : "";
    return find(find, root_) ? path : "";
}

size_t decode_huffman_block(const uint8_t* data, size_t bytes, size_t offset, size_t count, int version, int32_t b,
                            int escape_bits, int32_t* out, std::string* error) {
    BitReader in(data, bytes, offset * 8);
    const int width = version >= 3 ? 4 : 3;
    const uint32_t last = in.Get(8);
    // The first byte is the index of the last count, not their number, so there are 1 to 256
    // counts.
    std::vector<uint32_t> q(last + 1);
    for (uint32_t k = 0; k <= last; ++k) q[k] = in.Get(width);
    const uint32_t escape = in.Get(width);
    HuffmanTree tree;
    if (!tree.Build(q, escape, std::max(b, 0))) {
        *error = "no code tree";
        return 0;
    }
    static const int kRuns[] = {5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181, 6765, 10946};
    size_t i = 0;
    while (i < count) {
        const int32_t s = tree.Read(in);
        if (s == 256) {
            // The run length is coded as k ones and a closing zero: the bits 110 give k = 2, a run
            // of 13 zeros.
            int k = 0;
            while (in.Bit() == 1 && !in.overrun()) ++k;
            if (k >= int(sizeof kRuns / sizeof kRuns[0]) || i + size_t(kRuns[k]) > count) {
                *error = "zero run past the block";
                return 0;
            }
            for (int z = 0; z < kRuns[k]; ++z) out[i++] = 0;
        } else if (s == 255 || s == -255) {
            // The symbol carries only the sign; the magnitude follows as plain bits.
            const int32_t magnitude = int32_t(in.Get(escape_bits));
            out[i++] = s < 0 ? -magnitude : magnitude;
        } else {
            out[i++] = s;
        }
        // Tested after each symbol, so out may be partly written when 0 is returned.
        if (in.overrun()) {
            *error = "block runs past the packet";
            return 0;
        }
    }
    return in.byte_end();
}

}  // namespace stream_rx
