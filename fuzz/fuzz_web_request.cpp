// Fuzz target: a request's header block as the listener assembles it and the
// worker reads it: the end of the block, the request line, header fields,
// the cross-site rule and the WebSocket key and accept value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/web_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > static_cast<size_t>(web::kRequestSize)) size = web::kRequestSize;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The block as it arrives in two receives, split where the first byte says.
    const int32_t split = size ? static_cast<int32_t>(data[0] % (size + 1)) : 0;
    int32_t end = web::find_header_end(text.data(), split, 0);
    if (end < 0) end = web::find_header_end(text.data(), static_cast<int32_t>(size), split - 4);
    const std::string_view block(text.data(), end < 0 ? size : static_cast<size_t>(end));
    const web::RequestLine line = web::parse_request_line(block);
    if (line.after_url > block.size()) __builtin_trap();
    std::string_view value;
    web::find_header(block, "Host", value);
    web::judge_request_site(block, "box1");
    std::string_view key;
    if (web::find_websocket_key(block.substr(line.after_url), key)) {
        if (web::websocket_accept(key).size() != 28) __builtin_trap();
    }
    return 0;
}
