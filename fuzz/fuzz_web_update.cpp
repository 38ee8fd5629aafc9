// Fuzz target: the command list of the update channel (a URL text after the
// session number), read into the fixed list of 2,048 numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "web/channels.h"

namespace {
struct Sink : web::UpdateCommandSink {
    void Command(const int32_t* numbers, int32_t count) override {
        if (count < 0 || count >= web::kMaxCommandNumbers) __builtin_trap();
        sum += numbers[count];
    }
    void BadCharacter(const char* rest) override { sum += rest[0]; }
    int64_t sum = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static std::vector<int32_t> numbers(web::kMaxCommandNumbers);
    Sink sink;
    web::parse_update_commands(text.c_str(), numbers.data(), sink);
    return 0;
}
