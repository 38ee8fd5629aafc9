// Stream protection: CRC-8, AES-128 ECB bytes checked against openssl and the
// FIPS-197 vector, the packet layout for the lengths around a block edge, key
// texts, key hand-over and the closed failure with an invalid key, and
// redundancy rebuilding a lost packet after the receiver removes protection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include "codec/codec_test_support.h"
#include "codec/protection_receiver.h"
#include "codec/nimbrel_context.h"
#include "codec/redundancy_decoder.h"
#include "codec/redundancy_encoder.h"
#include "codec/stream_encryptor.h"

using namespace nimbrel;
using codec_test::hex_bytes;
using codec_test::LoggedContext;
using codec_test::unprotect;

namespace {

constexpr char kKeyText[] = "2b7e151628aed2a6abf7158809cf4f3c";

std::string hex_text(const uint8_t* p, size_t n) {
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        s += two;
    }
    return s;
}

void set_key(NimbrelContext& context, const std::string& text) {
    context.active_stream_key = text;
    context.protection_on = 1;
}

std::vector<uint8_t> random_packet(std::mt19937& random, size_t length) {
    std::vector<uint8_t> p(length);
    for (uint8_t& v : p) v = uint8_t(random());
    return p;
}

// Protects a copy of packet; the result has the returned length.
std::vector<uint8_t> protect(StreamEncryptor& encryptor, std::vector<uint8_t> packet) {
    const size_t length = packet.size();
    packet.push_back(0xEE);
    packet.resize(encryptor.Protect(packet.data(), length));
    return packet;
}

std::string openssl_ecb(const std::string& key_hex, const uint8_t* bytes, size_t n) {
    char path[] = "/tmp/kv_protect_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    FILE* f = fdopen(fd, "wb");
    std::fwrite(bytes, 1, n, f);
    std::fclose(f);
    const std::string command = "openssl enc -aes-128-ecb -nopad -K " + key_hex + " -in " + path + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (pipe) {
        uint8_t buffer[256];
        size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out += hex_text(buffer, got);
        pclose(pipe);
    }
    std::remove(path);
    return out;
}

int posted_messages(NimbrelContext& context, const char* text) {
    int count = 0;
    for (const StatusMessage& m : context.messages)
        if (m.severity.load() != kMessageFree && std::strcmp(m.text, text) == 0) ++count;
    return count;
}

}  // namespace

TEST(StreamProtection, Crc8OfTheCheckStringIsF4) {
    const char* check = "123456789";
    EXPECT_EQ(Crc8().Compute(reinterpret_cast<const uint8_t*>(check), 9), 0xF4);
}

// Lengths around the block edge and the longest packet: byte 0 clear, the
// whole blocks from byte 1 encrypted exactly as openssl encrypts them, the
// tail clear, and the receiver gets the packet back with a matching CRC.
TEST(StreamProtection, LayoutMatchesOpensslForEveryLength) {
    NimbrelContext context;
    set_key(context, kKeyText);
    StreamEncryptor encryptor(&context);
    ASSERT_TRUE(encryptor.valid());
    const std::vector<uint8_t> key = hex_bytes(kKeyText);
    std::mt19937 random(7);
    for (size_t length : {size_t(1), size_t(2), size_t(15), size_t(16), size_t(17), size_t(33), size_t(kPacketLimit)}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> packet = random_packet(random, length);
        const std::vector<uint8_t> out = protect(encryptor, packet);
        ASSERT_EQ(out.size(), length + 1);
        EXPECT_EQ(out[0], packet[0]);
        const size_t encrypted = length & ~size_t(15);
        // The plain form of bytes 1..L: CRC, then the packet's bytes 1..L-1.
        std::vector<uint8_t> plain = {Crc8().Compute(packet.data() + 1, length - 1)};
        plain.insert(plain.end(), packet.begin() + 1, packet.end());
        EXPECT_EQ(hex_text(out.data() + 1 + encrypted, length - encrypted),
                  hex_text(plain.data() + encrypted, length - encrypted));
        if (encrypted > 0) {
            EXPECT_EQ(hex_text(out.data() + 1, encrypted), openssl_ecb(kKeyText, plain.data(), encrypted));
        }
        const auto back = unprotect(key.data(), out);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, packet);
    }
    // L = 1 gives the byte and a zero CRC.
    const std::vector<uint8_t> one = protect(encryptor, {0x03});
    EXPECT_EQ(one, (std::vector<uint8_t>{0x03, 0x00}));
}

// FIPS-197 appendix C.1: the second block of a 32-byte packet is encrypted on
// its own (no chaining), so it must give the published cipher text.
TEST(StreamProtection, SecondBlockGivesTheFips197CipherText) {
    NimbrelContext context;
    set_key(context, "000102030405060708090A0B0c0d0e0f");
    StreamEncryptor encryptor(&context);
    std::vector<uint8_t> packet(32, 0x55);
    const std::vector<uint8_t> plain = hex_bytes("00112233445566778899aabbccddeeff");
    std::copy(plain.begin(), plain.end(), packet.begin() + 16);
    const std::vector<uint8_t> out = protect(encryptor, packet);
    ASSERT_EQ(out.size(), 33u);
    EXPECT_EQ(hex_text(out.data() + 17, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(StreamProtection, KeyTexts) {
    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", true},
        {"000102030405060708090A0B0C0D0E0F", true},
        {"aBcDeF0123456789AbCdEf0123456789", true},
        {"000102030405060708090a0b0c0d0e0", false},     // 31 digits
        {"000102030405060708090a0b0c0d0e0f0", false},   // 33 digits
        {"000102030405060708090a0b0c0d0e 0", false},    // space
        {"000102030405060708090a0b0c0d0e0g", false},    // letter beyond F
        {"0x0102030405060708090a0b0c0d0e0f", false},    // prefix
        {"000102030405060708090a0b0c0d0e0f\n", false},  // line end
        {"00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:0f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LoggedContext logged;
        StreamProtector protector(&logged.context);
        uint8_t out[16] = {};
        EXPECT_EQ(protector.DecodeKey(out, c.text.data(), c.text.size()), c.accepted);
        EXPECT_EQ(posted_messages(logged.context, kStreamKeyError), c.accepted ? 0 : 1);
        if (c.accepted) {
            EXPECT_EQ(hex_text(out, 16), hex_text(hex_bytes(c.text).data(), 16));
        }
        const auto lines = logged.lines();
        EXPECT_EQ(lines.size(), c.accepted ? 0u : 1u);
        for (const auto& line : lines) EXPECT_EQ(line.text.find(c.text), std::string::npos);
    }
}

TEST(StreamProtection, OffLeavesThePacketAndAPendingKeyIsTakenOverOnce) {
    NimbrelContext context;
    set_key(context, kKeyText);
    context.protection_on = 0;
    StreamEncryptor encryptor(&context);
    std::mt19937 random(3);
    const std::vector<uint8_t> packet = random_packet(random, 40);
    EXPECT_EQ(protect(encryptor, packet), packet);

    context.protection_on = 1;
    const std::string next = "ffeeddccbbaa99887766554433221100";
    {
        std::lock_guard<std::mutex> lock(context.stream_key_lock);
        context.pending_stream_key = next;
    }
    const std::vector<uint8_t> out = protect(encryptor, packet);
    EXPECT_TRUE(context.pending_stream_key.empty());
    EXPECT_EQ(context.active_stream_key, next);
    EXPECT_FALSE(unprotect(hex_bytes(kKeyText).data(), out).has_value());
    ASSERT_TRUE(unprotect(hex_bytes(next).data(), out).has_value());
    EXPECT_EQ(*unprotect(hex_bytes(next).data(), out), packet);
}

// With protection on and a refused key nothing is sent (length 0, the packet
// untouched) and the error is posted and logged once, not per packet; a
// corrected key protects the next packet.
TEST(StreamProtection, InvalidKeyFailsClosedAndIsReportedOnce) {
    LoggedContext logged;
    NimbrelContext& context = logged.context;
    set_key(context, "not a key");
    StreamEncryptor encryptor(&context);
    std::mt19937 random(5);
    const std::vector<uint8_t> packet = random_packet(random, 64);
    for (int i = 0; i < 5; ++i) {
        std::vector<uint8_t> buffer = packet;
        buffer.push_back(0);
        EXPECT_EQ(encryptor.Protect(buffer.data(), packet.size()), 0u);
        EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin()));
    }
    // The bad text at construction is one report, a bad pending text another.
    {
        std::lock_guard<std::mutex> lock(context.stream_key_lock);
        context.pending_stream_key = "0123";
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(protect(encryptor, packet).empty());
    EXPECT_EQ(posted_messages(context, kStreamKeyError), 2);

    {
        std::lock_guard<std::mutex> lock(context.stream_key_lock);
        context.pending_stream_key = kKeyText;
    }
    const std::vector<uint8_t> out = protect(encryptor, packet);
    ASSERT_EQ(out.size(), packet.size() + 1);
    EXPECT_EQ(*unprotect(hex_bytes(kKeyText).data(), out), packet);

    int logged_errors = 0;
    for (const auto& line : logged.lines()) logged_errors += line.text.find(kStreamKeyError) != std::string::npos;
    EXPECT_EQ(logged_errors, 2);
}

// Every packet, data and redundancy alike, is protected on its way out; the
// receiver removes protection and then rebuilds a lost data packet.
TEST(StreamProtection, RedundancyRebuildsALostPacketAfterDecryption) {
    NimbrelContext context;
    set_key(context, kKeyText);
    const int k = 4, m = 2;
    context.redundancy_interval = k;
    context.redundancy_count = m;
    StreamEncryptor encryptor(&context);
    std::vector<std::vector<uint8_t>> data, wire;
    RedundancyEncoder redundancy(&context, [&](const uint8_t* p, size_t n, int64_t, int32_t) {
        wire.push_back(protect(encryptor, std::vector<uint8_t>(p, p + n)));
    });
    std::mt19937 random(11);
    for (size_t length : {size_t(300), size_t(77), size_t(512), size_t(129)}) {
        std::vector<uint8_t> p = random_packet(random, length);
        p[0] = 3;
        p[1] &= 0x73;
        data.push_back(p);
        wire.push_back(protect(encryptor, p));
        redundancy.AddPacket(p.data(), p.size(), 1000u + 2040u * uint32_t(data.size()), 2040);
    }
    // Order on the wire: d0 d1 d2 d3 r0 r1 (the group is emitted with the last packet).
    ASSERT_EQ(wire.size(), size_t(k + m));
    const std::vector<uint8_t> key = hex_bytes(kKeyText);
    size_t b = 0;
    for (const auto& p : data) b = std::max(b, p.size());
    b = (b + 7) / 8 * 8;
    const int lost = 2;
    std::vector<std::optional<std::vector<uint8_t>>> blocks(k + m);
    for (int i = 0; i < k + m; ++i) {
        if (i == lost) continue;
        const auto plain = unprotect(key.data(), wire[i]);
        ASSERT_TRUE(plain.has_value()) << i;
        if (i < k)
            blocks[i] = codec_test::extend_packet(*plain, b);
        else
            blocks[i] = std::vector<uint8_t>(plain->begin() + kRedundancyHeaderBytes, plain->end());
    }
    std::vector<std::vector<uint8_t>> rebuilt;
    ASSERT_TRUE(codec_test::rebuild_data_blocks(k, m, b, blocks, &rebuilt));
    EXPECT_EQ(codec_test::strip_extension(rebuilt[lost]), data[lost]);
}

// The settings side hands over keys while the sending thread protects: every
// packet comes out protected under one of the two keys, never torn.
TEST(StreamProtection, KeyHandOverFromAnotherThread) {
    NimbrelContext context;
    const std::string keys[2] = {kKeyText, "ffeeddccbbaa99887766554433221100"};
    set_key(context, keys[0]);
    StreamEncryptor encryptor(&context);
    std::atomic<bool> done{false};
    std::thread settings([&] {
        for (int i = 0; !done.load(); ++i) {
            std::lock_guard<std::mutex> lock(context.stream_key_lock);
            context.pending_stream_key = keys[i & 1];
        }
    });
    std::mt19937 random(23);
    const std::vector<uint8_t> packet = random_packet(random, 48);
    const std::vector<uint8_t> key0 = hex_bytes(keys[0]), key1 = hex_bytes(keys[1]);
    for (int i = 0; i < 2000; ++i) {
        const std::vector<uint8_t> out = protect(encryptor, packet);
        ASSERT_EQ(out.size(), packet.size() + 1);
        const auto back0 = unprotect(key0.data(), out), back1 = unprotect(key1.data(), out);
        ASSERT_TRUE((back0 && *back0 == packet) || (back1 && *back1 == packet)) << i;
    }
    done.store(true);
    settings.join();
}
