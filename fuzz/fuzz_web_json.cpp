// Fuzz target: the remote-control channel's text: URL decoding, the bracket
// and quote parser and the choice of each object's value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/channels.h"

namespace {
struct Sink : web::JsonChannelSink {
    void Error(const char* key) override { n += std::strlen(key); }
    bool Object(const char* id, const web::JsonPair* pairs, int32_t count) override {
        if (count < 0 || count > web::kMaxJsonPairs) __builtin_trap();
        const char* unknown = nullptr;
        const char* value = web::choose_json_value(pairs, count, id[0] == '1', &unknown);
        n += value ? std::strlen(value) : 0;
        return unknown == nullptr;
    }
    size_t n = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    web::url_decode_in_place(text.data());
    Sink sink;
    web::parse_json_channel(text.data(), sink);
    return 0;
}
