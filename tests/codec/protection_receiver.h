// A receiver's side of stream protection, for the tests: decrypts the whole
// 16-byte blocks from byte 1 (AES-128 ECB), checks the CRC-8 and moves the
// bytes back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

namespace codec_test {

inline std::vector<uint8_t> hex_bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The packet as it was before protection; empty when the CRC does not match.
inline std::optional<std::vector<uint8_t>> unprotect(const uint8_t key[16], std::vector<uint8_t> p) {
    if (p.size() < 2) return std::nullopt;
    const size_t length = p.size() - 1;
    const size_t encrypted = length & ~size_t(15);
    if (encrypted > 0) {
        CryptoPP::ECB_Mode<CryptoPP::AES>::Decryption aes(key, 16);
        aes.ProcessData(p.data() + 1, p.data() + 1, encrypted);
    }
    uint8_t crc = 0;
    for (size_t i = 2; i < p.size(); ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80) ? uint8_t((crc << 1) ^ 0x07) : uint8_t(crc << 1);
    }
    if (crc != p[1]) return std::nullopt;
    p.erase(p.begin() + 1);
    return p;
}

}  // namespace codec_test
