// Fuzz target: stream key texts as the settings side hands them to the codec
// sender. An accepted text must be exactly 32 hexadecimal digits, and a packet
// protected under whatever text arrives is either withheld (length 0) or one
// byte longer, never sent in the clear.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "codec/nimbrel_context.h"
#include "codec/stream_encryptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    uint8_t key[nimbrel::kStreamKeyBytes];
    const bool accepted = nimbrel::decode_stream_key_text(key, text.data(), text.size());
    if (accepted) {
        if (text.size() != 32) std::abort();
        for (char c : text)
            if (!std::isxdigit(static_cast<unsigned char>(c))) std::abort();
    }

    static nimbrel::NimbrelContext context;
    static nimbrel::StreamEncryptor encryptor(&context);
    context.protection_on = 1;
    {
        std::lock_guard<std::mutex> lock(context.stream_key_lock);
        context.pending_stream_key = text.empty() ? std::string("-") : text;
    }
    uint8_t packet[41] = {3};
    for (int i = 1; i < 40; ++i) packet[i] = uint8_t(i);
    const size_t sent = encryptor.Protect(packet, 40);
    if (sent != (accepted ? 41u : 0u)) std::abort();
    // Free the message slots the refused texts take.
    for (auto& slot : context.messages) slot.severity.store(nimbrel::kMessageFree);
    return 0;
}
