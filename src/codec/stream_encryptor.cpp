/*
 * Packets are protected in place under a key that arrives as hexadecimal text through the context.
 * Protect is the entry: it takes over a pending key text under stream_key_lock, has ReloadKey
 * decode it, then puts a CRC in at byte 1 and encrypts the whole blocks from there. valid_ decides
 * whether packets leave, and key_ holds random bytes until a text decodes. A change of key_ must
 * reach the AES object through OnKeyChanged, or the previous key stays in use.
 */
#include "codec/stream_encryptor.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>
#include <sodium.h>

#include "codec/codec_log.h"
#include "codec/nimbrel_context.h"

namespace nimbrel {

namespace {
constexpr uint8_t kCrcPolynomial = 0x07;
constexpr int32_t kSeverityCritical = 3;
}  // namespace

Crc8::Crc8() {
    for (int i = 0; i < 256; ++i) {
        unsigned crc = unsigned(i);
        // The cast below keeps the low 8 bits, so bits shifted past 0x80 need no masking. For i =
        // 1, seven shifts give 0x80 and the eighth gives 0x100 ^ 0x07 = 0x107, so table_[1] is
        // 0x07.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? (crc << 1) ^ kCrcPolynomial : crc << 1;
        table_[i] = uint8_t(crc);
    }
}

uint8_t Crc8::Compute(const uint8_t* bytes, size_t length) const {
    uint8_t crc = 0;
    for (size_t i = 0; i < length; ++i) crc = table_[crc ^ bytes[i]];
    return crc;
}

bool decode_stream_key_text(uint8_t out[kStreamKeyBytes], const char* text, size_t length) {
    if (text == nullptr || length != 2 * kStreamKeyBytes) return false;
    size_t decoded = 0;
    // Decoding into a local buffer leaves out untouched when the text is refused.
    uint8_t bytes[kStreamKeyBytes];
    const bool ok = sodium_hex2bin(bytes, sizeof bytes, text, length, nullptr, &decoded, nullptr) == 0 &&
                    decoded == kStreamKeyBytes;
    if (ok) std::memcpy(out, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return ok;
}

StreamProtector::StreamProtector(NimbrelContext* context) : context_(context) {
    if (sodium_init() < 0) {
        codec_log(context_, NimbrelLogger::kLevelCritical, "Failed to initialize sodium - cannot proceed!");
        std::exit(1);
    }
    randombytes_buf(key_, sizeof key_);
    if (context_ == nullptr) return;
    std::lock_guard<std::mutex> lock(context_->stream_key_lock);
    const std::string& text = context_->active_stream_key;
    // DecodeKey may post its message while stream_key_lock is held, so PostMessage must not take
    // that lock.
    if (!text.empty() && DecodeKey(key_, text.data(), text.size())) valid_ = true;
    refused_at_start_ = !text.empty() && !valid_;
}

StreamProtector::~StreamProtector() { sodium_memzero(key_, sizeof key_); }

bool StreamProtector::DecodeKey(uint8_t out[kStreamKeyBytes], const char* text, size_t length) {
    if (decode_stream_key_text(out, text, length)) return true;
    if (context_ != nullptr) context_->PostMessage(kSeverityCritical, kStreamKeyError);
    codec_log(context_, NimbrelLogger::kLevelCritical, kStreamKeyError);
    return false;
}

bool StreamProtector::ReloadKey() {
    // A failed reload leaves the old bytes in key_, but valid_ stays false and Protect then
    // returns 0.
    valid_ = false;
    if (context_ != nullptr) {
        std::lock_guard<std::mutex> lock(context_->stream_key_lock);
        const std::string& text = context_->active_stream_key;
        uint8_t decoded[kStreamKeyBytes];
        // Called with protection on: no key text at all is refused (and
        // reported) like a malformed one.
        if (DecodeKey(decoded, text.data(), text.size())) {
            std::memcpy(key_, decoded, sizeof key_);
            valid_ = true;
        }
        sodium_memzero(decoded, sizeof decoded);
    }
    OnKeyChanged();
    return valid_;
}

struct StreamEncryptor::Aes {
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption ecb;
};

StreamEncryptor::StreamEncryptor(NimbrelContext* context) : StreamProtector(context), aes_(std::make_unique<Aes>()) {
    // The base constructor fills key_ without calling OnKeyChanged, so the cipher gets its key
    // here.
    aes_->ecb.SetKey(key_, sizeof key_);
    // A refused key text was reported by the construction already; a missing
    // one is reported once protection asks for it.
    key_failure_reported_ = refused_at_start_;
}

StreamEncryptor::~StreamEncryptor() = default;

void StreamEncryptor::OnKeyChanged() { aes_->ecb.SetKey(key_, sizeof key_); }

size_t StreamEncryptor::Protect(uint8_t* packet, size_t length) {
    if (context_ == nullptr || (context_->protection_on.load(std::memory_order_relaxed) & 1) == 0 || length == 0) return length;

    bool taken_over = false;
    {
        std::lock_guard<std::mutex> lock(context_->stream_key_lock);
        // Empty means that no new text is waiting, so the active key stays.
        if (!context_->pending_stream_key.empty()) {
            context_->active_stream_key.swap(context_->pending_stream_key);
            context_->pending_stream_key.clear();
            taken_over = true;
        }
    }
    if (taken_over) {
        key_failure_reported_ = false;
        if (!ReloadKey()) key_failure_reported_ = true;
    }
    // Without a valid key nothing goes out: a packet sent unprotected would
    // reach every listener. The same refused text is reported only once.
    if (!valid_ && !key_failure_reported_ && !ReloadKey()) key_failure_reported_ = true;
    if (!valid_) return 0;

    const uint8_t crc = crc_.Compute(packet + 1, length - 1);
    std::memmove(packet + 2, packet + 1, length - 1);
    packet[1] = crc;
    // The data to encrypt starts at byte 1 and, with the CRC, is length bytes long: for length 40,
    // bytes 1 to 32 are encrypted and 33 to 40 stay clear.
    const size_t encrypted = length & ~size_t(15);
    if (encrypted > 0) aes_->ecb.ProcessData(packet + 1, packet + 1, encrypted);
    return length + 1;
}

}  // namespace nimbrel
