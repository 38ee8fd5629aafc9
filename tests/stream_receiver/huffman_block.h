// One entropy-coded block of the stream's channel data (format versions 1 to
// 3): the coarse magnitude histogram at its start, the code tree every
// receiver builds from it, then the symbols with their zero runs and
// escapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace stream_rx {

struct HuffmanLeafWeights {
    std::vector<int32_t> symbols;   // in creation order
    std::vector<uint32_t> weights;
};

// The code tree of a block: leaves are symbols -255..256 (255 and -255 the
// escapes, 256 the zero run). Child 0 is the bit 0.
class HuffmanTree {
public:
    // q: the group counts 0..groups-1 as sent, escape: the escape count, b:
    // the magnitude parameter. False when the build cannot be done.
    bool Build(const std::vector<uint32_t>& q, uint32_t escape, int32_t b);
    // The leaves and weights the build made (for the tests).
    const HuffmanLeafWeights& leaves() const { return leaves_; }
    // Walks the tree from the bits; false on a read past the end.
    template <typename Reader>
    int32_t Read(Reader& in) const {
        int node = root_;
        if (nodes_[size_t(node)].leaf) {
            in.Bit();
            return nodes_[size_t(node)].symbol;
        }
        while (!nodes_[size_t(node)].leaf) node = nodes_[size_t(node)].child[in.Bit()];
        return nodes_[size_t(node)].symbol;
    }
    // The code of a symbol as text of 0 and 1 (empty when it has none).
    std::string CodeOf(int32_t symbol) const;

private:
    struct Node {
        bool leaf = false;
        int32_t symbol = 0;
        int child[2] = {-1, -1};
    };
    std::vector<Node> nodes_;
    int root_ = -1;
    HuffmanLeafWeights leaves_;
};

// Decodes one block of `count` symbols starting at byte `offset` of data.
// version selects the count width (4 bits from version 3, else 3), b is the
// magnitude parameter and escape_bits the width of an escaped magnitude.
// Returns the byte after the block, or 0 on an error (error names it).
size_t decode_huffman_block(const uint8_t* data, size_t bytes, size_t offset, size_t count, int version, int32_t b,
                            int escape_bits, int32_t* out, std::string* error);

}  // namespace stream_rx
