// Stream protection: every packet that leaves can carry a CRC-8 check value of
// its bytes after the first, and its whole 16-byte blocks from byte 1 on are
// encrypted with AES-128 in ECB mode under the 16-byte stream key.
//
// Protected packet made from L bytes (E = L rounded down to a multiple of 16):
//   byte 0        byte 0 of the packet (the format version), clear
//   byte 1        CRC-8/SMBUS of packet bytes 1..L-1 \  encrypted, E bytes,
//   bytes 2..E    packet bytes 1..E-1                /  when E >= 16
//   bytes E+1..L  packet bytes E..L-1                   clear
// The result is L + 1 bytes long.
//
// This is obfuscation against casual listening, not security: ECB shows
// equal blocks as equal, the tail after the last whole block stays clear, and
// there is no authentication (the CRC is no defence against forgery).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nimbrel {

struct NimbrelContext;

constexpr int kStreamKeyBytes = 16;
inline constexpr char kStreamKeyError[] = "Failed to decode stream protection key, incorrect length";

// CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.
class Crc8 {
public:
    Crc8();
    uint8_t Compute(const uint8_t* bytes, size_t length) const;

private:
    uint8_t table_[256];
};

// Decodes a key text: exactly 32 hexadecimal digits (either case), nothing
// else. No message; used by the fuzz target and by StreamProtector.
bool decode_stream_key_text(uint8_t out[kStreamKeyBytes], const char* text, size_t length);

// Holds the stream key and decodes key texts. The settings side makes a
// short-lived one to check an entered key text.
class StreamProtector {
public:
    explicit StreamProtector(NimbrelContext* context);
    virtual ~StreamProtector();
    StreamProtector(const StreamProtector&) = delete;
    StreamProtector& operator=(const StreamProtector&) = delete;

    // True when text is a valid key; the 16 bytes are then in out. A refused
    // text is posted and logged as kStreamKeyError (the text is never shown).
    bool DecodeKey(uint8_t out[kStreamKeyBytes], const char* text, size_t length);

    // Decodes the context's active key text again (an empty text is refused
    // and reported like any other), then calls OnKeyChanged. Returns the new
    // validity.
    bool ReloadKey();

    bool valid() const { return valid_; }

protected:
    virtual void OnKeyChanged() {}

    NimbrelContext* context_;
    bool valid_ = false;
    bool refused_at_start_ = false;  // a key text was there and refused (and reported)
    uint8_t key_[kStreamKeyBytes];
    Crc8 crc_;
};

// Owned by the sender; Protect runs on one sending thread at a time.
class StreamEncryptor : public StreamProtector {
public:
    explicit StreamEncryptor(NimbrelContext* context);
    ~StreamEncryptor() override;

    // Protects packet[0..length) in place; the buffer must have room for
    // length + 1 bytes and length must be at least 1. Returns the number of
    // bytes to send: length while protection is off (the packet untouched),
    // length + 1 when protected, and 0 while protection is on but no valid
    // key is loaded: nothing is sent in the clear then. A refused key text
    // is reported once, not for every packet.
    size_t Protect(uint8_t* packet, size_t length);

protected:
    void OnKeyChanged() override;

private:
    // The AES-128 ECB encryption under key_. It is defined in the source,
    // which alone reads the Crypto++ headers: they take most of a second to
    // compile, and this header reaches the sources that hold a codec output
    // (through the sender's header).
    struct Aes;
    std::unique_ptr<Aes> aes_;
    bool key_failure_reported_ = false;
};

}  // namespace nimbrel
