// Fuzz target: WebSocket client frames read from a stream of bytes, as the
// worker reads them into its request buffer: declared lengths up to 2^64 must
// never let a payload pass the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "web/web_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::vector<uint8_t> buffer(web::kRequestSize + 1);
    size_t at = 0;
    while (at < size) {
        web::FrameHeader header;
        size_t needed = 0;
        const size_t count = size - at < 14 ? size - at : 14;
        const web::FrameStatus status =
            web::read_frame_header(data + at, count, web::kRequestSize, header, needed);
        if (status != web::FrameStatus::Complete) break;
        const size_t total = static_cast<size_t>(header.header_size) + static_cast<size_t>(header.payload_size);
        if (total > static_cast<size_t>(web::kRequestSize)) __builtin_trap();
        const size_t have = size - at < total ? size - at : total;
        std::memcpy(buffer.data(), data + at, have);
        if (have == total) {
            web::unmask_payload(buffer.data() + header.header_size, header.payload_size, header.mask);
            buffer[total] = 0;
        }
        uint8_t head[10];
        web::write_frame_header(head, header.payload_size, header.opcode, header.fin);
        at += have;
    }
    return 0;
}
