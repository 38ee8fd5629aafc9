// The codec stream over the network: packets built by the encoder thread go
// through the sender to a UDP receiver of our own and arrive unchanged, in
// order, with continuous sample clocks and their redundancy packets; the
// destination requests, interface binding and the rate limiter's drop rule.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/channel_encoder_api.h"
#include "codec/codec_test_support.h"
#include "codec/encoder_thread.h"
#include "codec/nimbrel_output.h"
#include "codec/packet_decoder.h"
#include "codec/packet_encoder.h"
#include "codec/protection_receiver.h"
#include "codec/redundancy_decoder.h"
#include "codec/redundancy_encoder.h"
#include "codec/stream_encryptor.h"
#include "codec/stream_sender.h"
#include "support/sanitizer_pace.h"

#include <librist/librist.h>

using namespace nimbrel;

namespace {

using Clock = std::chrono::steady_clock;

// A UDP receiver on an ephemeral port of a loopback address.
class Receiver {
public:
    explicit Receiver(bool ipv6 = false) {
        fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        const int size = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_storage a{};
        socklen_t n;
        if (ipv6) {
            auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
            a6->sin6_family = AF_INET6;
            a6->sin6_addr = in6addr_loopback;
            n = sizeof *a6;
        } else {
            auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
            a4->sin_family = AF_INET;
            a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            n = sizeof *a4;
        }
        ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
              getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0;
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~Receiver() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    std::string port() const { return std::to_string(port_); }

    // Datagrams until `count` arrived or nothing came for `quiet_ms`.
    std::vector<std::vector<uint8_t>> Take(size_t count, int quiet_ms = 1500) {
        std::vector<std::vector<uint8_t>> got;
        uint8_t buffer[4096];
        while (got.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, quiet_ms) <= 0) break;
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n >= 0) got.emplace_back(buffer, buffer + n);
        }
        return got;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
    uint16_t port_ = 0;
};

// A free UDP port of the loopback address (taken and let go).
int free_udp_port() {
    Receiver probe;
    return std::stoi(probe.port());
}

bool wait_for(const std::function<bool()>& done, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Writes a block into the encoder's input ring and returns how much it took.
// The ordinary build writes once: its coder keeps the pace with room to
// spare, so a full ring is a fault. An instrumented coder on a loaded machine
// may fall behind even the slower pace; there the rest of the block waits
// (at most 10 s) for room, and every packet is still checked.
size_t write_block(AudioSource& source, const InputRecord* block, size_t n) {
    size_t taken = size_t(source.input().Write(block, n));
    if (kvtest::kSanitizerSlowdown == 1) return taken;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (taken < n && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        taken += size_t(source.input().Write(block + taken, n - taken));
    }
    return taken;
}

bool posted(const NimbrelContext& context, const std::string& text) {
    for (const StatusMessage& m : context.messages)
        if (m.severity.load() != kMessageFree && text == m.text) return true;
    return false;
}

DestinationRequest udp_to(const std::string& host, const std::string& port, const std::string& interface = "") {
    DestinationRequest r;
    r.host = host;
    r.port = port;
    r.interface_name = interface;
    return r;
}

uint32_t read_clock(const std::vector<uint8_t>& p, uint32_t* count) {
    codec_test::DecodedPacket d;
    codec_test::PacketReceiver header(38400, 192000, [](int32_t) { return 8; });
    header.Read(p, &d);
    *count = d.sample_count;
    return d.sample_clock;
}

// `packets` packets' worth of a sine at 48 kHz (510 records a packet) into
// the running output's source.
void feed_packets(NimbrelOutput& output, uint32_t packets) {
    std::vector<InputRecord> records(510 * packets);
    for (size_t k = 0; k < records.size(); ++k) {
        records[k] = InputRecord{};
        records[k].value[0] = float(0.3 * std::sin(0.05 * double(k)));
        records[k].value[4] = 1.0f;
    }
    ASSERT_EQ(output.source()->input().Write(records.data(), records.size()), records.size());
    output.encoder_thread()->AddSamples(uint32_t(records.size()));
}

}  // namespace

// The whole road: records into the ring, the encoder thread, redundancy, the
// sender and a UDP receiver, with the input fed in blocks at the feed's pace.
TEST(CodecStream, UdpReceiverGetsEveryPacketInOrderWithItsRedundancy) {
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    NimbrelContext context;
    context.stream_version = 3;
    context.bit_rate = 320;
    context.redundancy_interval = 64;
    context.redundancy_count = 4;
    StreamSender sender(&context);
    sender.add_pause_ns = 0;
    ASSERT_EQ(sender.QueueAddDestination(udp_to("127.0.0.1", receiver.port())), 0);
    ASSERT_TRUE(wait_for([&] { return sender.requests_done() == 1; }));

    std::mutex sent_mutex;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<int32_t> priorities;
    auto send = [&](const uint8_t* p, size_t n, int64_t stamp, int32_t priority) {
        {
            std::lock_guard<std::mutex> hold(sent_mutex);
            sent.emplace_back(p, p + n);
            priorities.push_back(priority);
        }
        sender.Send(p, n, stamp, priority);
    };
    RedundancyEncoder redundancy(&context, send);
    auto source = AudioSource::Create(&context, make_channel_encoder, send, &redundancy, nullptr);
    ASSERT_TRUE(source);

    constexpr uint32_t kRate = 192000, kPacket = 2040, kBlock = 1920;
    constexpr uint32_t kSamples = kRate * 3 / 2;  // 1.5 s of input
    {
        EncoderThread thread(source.get(), kPacket, kRate, kRate);
        thread.pace_bursts = false;  // fed at ten times the real pace
        std::vector<InputRecord> block(kBlock);
        for (uint64_t t = 0; t < kSamples;) {
            for (InputRecord& r : block) {
                const double s = double(t++) / kRate;
                r = InputRecord{};
                r.value[0] = float(0.4 * std::sin(2 * M_PI * 440.0 * s));
                r.value[1] = float(0.3 * std::sin(2 * M_PI * 1000.0 * s));
                r.value[2] = float(0.1 * std::sin(2 * M_PI * 3000.0 * s));
                r.value[3] = float(std::fmod(19000.0 * s, 4.0));
                r.value[4] = 1.0f;
            }
            ASSERT_EQ(write_block(*source, block.data(), kBlock), kBlock);
            thread.AddSamples(kBlock);
            // Ten times the real pace: 1.5 s of programme in 150 ms (slower
            // in the instrumented builds, whose coder cannot keep it).
            std::this_thread::sleep_for(std::chrono::microseconds(1000 * kvtest::kSanitizerSlowdown));
        }
        ASSERT_TRUE(wait_for([&] { return thread.packets() == kSamples / kPacket; }));
    }
    std::vector<std::vector<uint8_t>> got = receiver.Take(sent.size() + 1);
    std::lock_guard<std::mutex> hold(sent_mutex);
    ASSERT_EQ(got, sent) << "every packet arrives unchanged and in order";
    EXPECT_EQ(sender.packets_dropped(), 0u);

    size_t data = 0, extra = 0;
    uint32_t expected_clock = 0;
    codec_test::PacketReceiver decoder(context.channel_rate, context.stream_rate,
                                       [&](int32_t) { return source->encoder()->EscapeBits(); });
    for (size_t k = 0; k < got.size(); ++k) {
        if (priorities[k] == kPriorityLow) {
            EXPECT_TRUE(got[k][1] & 0x80) << "redundancy packets carry their flag";
            ++extra;
            continue;
        }
        uint32_t count = 0;
        const uint32_t clock = read_clock(got[k], &count);
        if (data > 0) {
            EXPECT_EQ(clock, expected_clock) << "packet " << k;
        }
        expected_clock = clock + count;
        codec_test::DecodedPacket d;
        EXPECT_TRUE(decoder.Read(got[k], &d)) << "packet " << k << " decodes";
        ++data;
    }
    EXPECT_EQ(data, kSamples / kPacket);
    EXPECT_EQ(extra, data / 64 * 4);
    // Every datagram counted once, with 8 bytes of UDP header each.
    uint64_t bytes = 0;
    for (const auto& p : got) bytes += p.size() + 8;
    EXPECT_EQ(sender.bytes_sent(), bytes);
    // The bit rate over the programme time against the total the stream
    // pages show for 320 kbit/s with 4 redundancy packets per 64 (340).
    const double seconds = double(data * kPacket) / kRate;
    const double payload = double(bytes - 8 * got.size());
    std::printf("%zu data and %zu redundancy packets: %.1f kbit/s of packets (%.1f with UDP headers) against a "
                "page total of 340\n",
                data, extra, payload * 8.0 / seconds / 1000.0, double(bytes) * 8.0 / seconds / 1000.0);
    EXPECT_NEAR(payload * 8.0 / seconds / 1000.0, 340.0, 340.0 * 0.02);
}

// Binding a destination to a local interface, by name.
TEST(CodecStream, DestinationsBindToTheNamedInterface) {
    const NetworkInterface lo = get_network_interface("lo");
    ASSERT_GE(lo.index, 0) << "the loopback interface is found by name";
    EXPECT_EQ(lo.ipv4, "127.0.0.1");
    EXPECT_LT(get_network_interface("no-such-if0").index, 0);
    EXPECT_LT(get_network_interface("").index, 0);

    struct Case {
        const char* host;
        const char* interface;
        bool ipv6;
        bool bound;
        const char* message;
    };
    const Case cases[] = {
        {"127.0.0.1", "lo", false, true, nullptr},
        {"127.0.0.1", "no-such-if0", false, false, "Failed to bind to interface no-such-if0, interface not found"},
        {"::1", "lo", true, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " on " + c.interface);
        if (c.ipv6 && lo.ipv6.empty()) {
            std::printf("no IPv6 address on lo: IPv6 case left out\n");
            continue;
        }
        Receiver receiver(c.ipv6);
        ASSERT_TRUE(receiver.ok());
        NimbrelContext context;
        StreamSender sender(&context);
        sender.add_pause_ns = 0;
        const int32_t id = sender.QueueAddDestination(udp_to(c.host, receiver.port(), c.interface));
        ASSERT_TRUE(wait_for([&] { return sender.requests_done() == 1; }));
        EXPECT_EQ(sender.destination_bound(id), c.bound);
        if (c.message) {
            EXPECT_TRUE(posted(context, c.message));
        }
        // Bound or not, the destination still sends.
        const uint8_t packet[] = {3, 0, 1, 2, 3, 4, 5, 6};
        sender.Send(packet, sizeof packet, 0, kPriorityData);
        const auto got = receiver.Take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::vector<uint8_t>(packet, packet + sizeof packet));
    }
}

// The request ring: cancellation, unknown removals, a full ring, a host that
// does not resolve.
TEST(CodecStream, DestinationRequests) {
    NimbrelContext context;
    StreamSender sender(&context);
    sender.add_pause_ns = 300000000;
    Receiver receiver;
    const int32_t first = sender.QueueAddDestination(udp_to("127.0.0.1", receiver.port()));
    // Linked: the thread is in its pause after the add.
    ASSERT_TRUE(wait_for([&] { return !sender.destination_ids().empty(); }, 5000));
    // The thread now pauses after the add: these queue up behind it.
    const int32_t cancelled = sender.QueueAddDestination(udp_to("127.0.0.1", receiver.port()));
    sender.QueueRemoveDestination(cancelled);
    for (int k = 0; k < kRequestSlots - 2; ++k) sender.QueueRemoveDestination(1000 + k);
    EXPECT_EQ(sender.QueueAddDestination(udp_to("127.0.0.1", receiver.port())), -1) << "ring full";
    ASSERT_TRUE(wait_for([&] { return sender.requests_done() == 1 + kRequestSlots; }, 8000));
    EXPECT_EQ(sender.destination_ids(), std::vector<int32_t>{first}) << "the cancelled add never ran";

    sender.add_pause_ns = 0;
    const uint64_t done = sender.requests_done();
    sender.QueueAddDestination(udp_to("no-such-host.invalid", "9100"));
    // The name goes to the system's resolver, whose answer may take one of its
    // timeouts; the case checks the failure, not how soon it comes.
    ASSERT_TRUE(wait_for([&] { return sender.requests_done() == done + 1; }, 30000));
    EXPECT_EQ(sender.destination_ids(), std::vector<int32_t>{first});
    bool resolve_message = false;
    for (const StatusMessage& m : context.messages)
        resolve_message = resolve_message || std::string(m.text).rfind("Failed getting address info: ", 0) == 0;
    EXPECT_TRUE(resolve_message);
}

// Over the byte limit, redundancy packets at the head are dropped while data
// packets all go out, paced.
TEST(CodecStream, RateLimiterDropsRedundancyFirst) {
    Receiver receiver;
    NimbrelContext context;
    context.bit_rate = 320;
    context.redundancy_count = 4;
    StreamSender sender(&context);
    sender.add_pause_ns = 0;
    sender.QueueAddDestination(udp_to("127.0.0.1", receiver.port()));
    ASSERT_TRUE(wait_for([&] { return sender.requests_done() == 1; }));
    sender.rate_limit = 200000;  // bytes per second
    std::vector<uint8_t> packet(1000);
    constexpr int kData = 100;
    for (int k = 0; k < kData; ++k) {
        packet[0] = uint8_t(k);
        packet[1] = 0;
        sender.Send(packet.data(), packet.size(), 0, kPriorityData);
        packet[1] = 0x80;
        sender.Send(packet.data(), packet.size(), 0, kPriorityLow);
    }
    const auto start = Clock::now();
    const auto got = receiver.Take(2 * kData, 1000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    int data = 0, low = 0;
    for (const auto& p : got) {
        if (p[1] & 0x80) {
            ++low;
            continue;
        }
        EXPECT_EQ(p[0], uint8_t(data)) << "data packets in order";
        ++data;
    }
    EXPECT_EQ(data, kData);
    EXPECT_GT(sender.packets_dropped(), 0u);
    EXPECT_EQ(size_t(low) + sender.packets_dropped(), size_t(kData));
    // 100 kB or more at 200 kB/s take at least half a second.
    EXPECT_GT(seconds, 0.4);
}

namespace {

// Records of `seconds` of a three-tone programme at the stream rate, fed to
// the encoder thread in blocks at ten times the real pace.
void feed_programme(AudioSource& source, EncoderThread& thread, uint64_t* t, double seconds) {
    constexpr uint32_t kRate = 192000, kBlock = 1920;
    std::vector<InputRecord> block(kBlock);
    const uint64_t end = *t + uint64_t(seconds * kRate);
    while (*t < end) {
        for (InputRecord& r : block) {
            const double s = double((*t)++) / kRate;
            r = InputRecord{};
            r.value[0] = float(0.4 * std::sin(2 * M_PI * 440.0 * s));
            r.value[1] = float(0.3 * std::sin(2 * M_PI * 1000.0 * s));
            r.value[2] = float(0.1 * std::sin(2 * M_PI * 3000.0 * s));
            r.value[3] = float(std::fmod(19000.0 * s, 4.0));
            r.value[4] = 1.0f;
        }
        ASSERT_EQ(source.input().Write(block.data(), kBlock), kBlock);
        thread.AddSamples(kBlock);
        std::this_thread::sleep_for(std::chrono::microseconds(1000));
    }
}

}  // namespace

// Stream protection in the sender: with protection on and a refused key no
// packet leaves (none in the clear) and the key error is reported once; with
// a valid key every datagram, data and redundancy alike, is protected, comes
// back to the packet built once the receiver removes protection, and a lost
// data packet is rebuilt from its group after decryption.
TEST(CodecStream, ProtectedStreamFailsClosedAndIsRebuiltAfterDecryption) {
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    codec_test::LoggedContext logged;
    NimbrelContext& context = logged.context;
    context.stream_version = 3;
    context.bit_rate = 320;
    context.redundancy_interval = 8;
    context.redundancy_count = 2;
    StreamSender sender(&context);
    sender.add_pause_ns = 0;
    ASSERT_EQ(sender.QueueAddDestination(udp_to("127.0.0.1", receiver.port())), 0);
    ASSERT_TRUE(wait_for([&] { return sender.requests_done() == 1; }));
    sender.SetProtection(true);
    sender.SetStreamKey("000102030405060708090a0b0c0d0e0g");  // 'g' is no hex digit
    EXPECT_EQ(context.protection_on.load(), 1) << "on: the setting is on and a key text was given";

    std::mutex sent_mutex;
    std::vector<std::vector<uint8_t>> sent;
    auto send = [&](const uint8_t* p, size_t n, int64_t stamp, int32_t priority) {
        {
            std::lock_guard<std::mutex> hold(sent_mutex);
            sent.emplace_back(p, p + n);
        }
        sender.Send(p, n, stamp, priority);
    };
    auto sent_count = [&] {
        std::lock_guard<std::mutex> hold(sent_mutex);
        return sent.size();
    };
    RedundancyEncoder redundancy(&context, send);
    auto source = AudioSource::Create(&context, make_channel_encoder, send, &redundancy, nullptr);
    ASSERT_TRUE(source);
    EncoderThread thread(source.get(), 2040, 192000, 192000);
    uint64_t t = 0;
    feed_programme(*source, thread, &t, 0.5);
    ASSERT_TRUE(wait_for([&] { return thread.packets() == t / 2040 && sender.packets_sent() + sender.packets_withheld() == sent_count(); }));
    EXPECT_TRUE(receiver.Take(1, 300).empty()) << "nothing goes out in the clear";
    EXPECT_GT(sender.packets_withheld(), 40u);
    int posted_errors = 0;
    for (const StatusMessage& m : context.messages)
        posted_errors += m.severity.load() != kMessageFree && std::string(m.text) == kStreamKeyError;
    EXPECT_EQ(posted_errors, 1) << "the key error is reported once, not per packet";

    // A valid key: the next packet taken is protected under it.
    const std::string key_text = "000102030405060708090a0b0c0d0e0f";
    const std::vector<uint8_t> key = codec_test::hex_bytes(key_text);
    const size_t first = sent_count();
    sender.SetStreamKey(key_text);
    feed_programme(*source, thread, &t, 1.0);
    ASSERT_TRUE(wait_for([&] { return thread.packets() == t / 2040 && sender.packets_sent() + sender.packets_withheld() == sent_count(); }));
    std::vector<std::vector<uint8_t>> got = receiver.Take(sent_count() - first + 1, 500);
    std::lock_guard<std::mutex> hold(sent_mutex);
    ASSERT_EQ(got.size(), sent.size() - first);
    std::vector<std::vector<uint8_t>> plain;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), sent[first + i].size() + 1) << i;
        EXPECT_EQ(got[i][0], sent[first + i][0]) << "byte 0 stays clear";
        const auto back = codec_test::unprotect(key.data(), got[i]);
        ASSERT_TRUE(back.has_value()) << "datagram " << i << " carries a matching CRC";
        EXPECT_EQ(*back, sent[first + i]) << i;
        if (got[i].size() > 20) {
            EXPECT_NE(std::vector<uint8_t>(got[i].begin() + 1, got[i].begin() + 17),
                      std::vector<uint8_t>(sent[first + i].begin() + 1, sent[first + i].begin() + 17))
                << "the first block is encrypted";
        }
        plain.push_back(*back);
    }

    // The first whole group after the key change: k data packets and the m
    // redundancy packets that follow them. One data packet is lost.
    const int k = 8, m = 2;
    size_t g = 0;
    while (g + k + m <= plain.size()) {
        bool data = true;
        for (int i = 0; i < k; ++i) data = data && !(plain[g + i][1] & 0x80);
        if (data && (plain[g + k][1] & 0x80) && (plain[g + k + 1][1] & 0x80) && (g == 0 || (plain[g - 1][1] & 0x80)))
            break;
        ++g;
    }
    ASSERT_LE(g + k + m, plain.size()) << "a whole group arrived";
    const size_t b = plain[g + k].size() - kRedundancyHeaderBytes;
    const int lost = 3;
    std::vector<std::optional<std::vector<uint8_t>>> blocks(k + m);
    for (int i = 0; i < k + m; ++i) {
        if (i == lost) continue;
        const std::vector<uint8_t>& p = plain[g + size_t(i)];
        if (i < k)
            blocks[size_t(i)] = codec_test::extend_packet(p, b);
        else
            blocks[size_t(i)] = std::vector<uint8_t>(p.begin() + kRedundancyHeaderBytes, p.end());
    }
    std::vector<std::vector<uint8_t>> rebuilt;
    ASSERT_TRUE(codec_test::rebuild_data_blocks(k, m, b, blocks, &rebuilt));
    EXPECT_EQ(codec_test::strip_extension(rebuilt[lost]), plain[g + lost]);

    // The key text itself never appears in a log line.
    for (const auto& line : logged.lines()) EXPECT_EQ(line.text.find("0a0b0c0d0e"), std::string::npos) << line.text;
}

// The stream's total bit rate and the byte limit the output derives from the
// coding values.
TEST(CodecStreamOutput, TotalBitRateAndRateLimit) {
    struct Case {
        int32_t interval, count;
        uint8_t limiter;
        int32_t total_kbit, limit_bytes, context_interval;
    };
    const Case cases[] = {
        {64, 4, 1, 340, 55000, 64},  // 320 x 68 / 64, plus 100 kbit/s of allowance
        {0, 4, 1, 320, 52500, 0},    // either value 0: no redundancy at all
        {64, 0, 1, 320, 52500, 0},
        {64, 4, 0, 340, 0, 64},      // limiter off
        {3, 1, 1, 427, 65875, 3},    // 426.67 kbit/s rounds up
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interval << "/" << c.count << " limiter " << int(c.limiter));
        NimbrelStreamSettings settings;
        settings.SetDefaults();
        settings.encoder_enabled = 1;
        settings.enabled[0] = 0;
        NimbrelOutput output(&settings);
        NimbrelCoding coding;
        coding.redundancy_interval = c.interval;
        coding.redundancy_count = c.count;
        coding.rate_limit_on = c.limiter;
        EXPECT_TRUE(output.ApplyOutputSettings(coding));
        EXPECT_EQ(coding.total_kbit, c.total_kbit);
        EXPECT_EQ(output.sender()->rate_limit.load(), c.limit_bytes);
        EXPECT_EQ(output.context()->redundancy_interval, c.context_interval);
    }
}

// Settings to network: an enabled output gets a destination one apply after
// the stream starts, a changed port moves it, switching the stream off
// removes it; the records the feed writes arrive as packets.
TEST(CodecStreamOutput, OutputsFollowTheSettings) {
    Receiver first, second;
    ASSERT_TRUE(first.ok() && second.ok());
    NimbrelStreamSettings settings;
    settings.SetDefaults();
    settings.encoder_enabled = 1;
    settings.codec_sample_rate = 48000;
    std::snprintf(settings.ip[0], sizeof settings.ip[0], "127.0.0.1");
    settings.port[0] = std::stoi(first.port());
    NimbrelOutput output(&settings);
    NimbrelCoding coding;
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    EXPECT_EQ(output.destination_id(0), -1) << "the first running apply only records the state";
    StreamSender& sender = *output.sender();
    sender.add_pause_ns = 0;
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    EXPECT_EQ(output.destination_id(0), 0);
    ASSERT_TRUE(wait_for([&] { return sender.destination_ids() == std::vector<int32_t>{0}; }));
    EXPECT_TRUE(output.ApplyOutputSettings(coding));  // nothing changed: nothing queued
    EXPECT_EQ(sender.requests_done(), 1u);

    // 48 kHz input: 510 records a packet.
    auto feed = [&](uint32_t packets) { feed_packets(output, packets); };
    feed(10);
    EXPECT_EQ(first.Take(10).size(), 10u);

    settings.port[0] = std::stoi(second.port());
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    EXPECT_EQ(output.destination_id(0), 1);
    ASSERT_TRUE(wait_for([&] { return sender.destination_ids() == std::vector<int32_t>{1}; }));
    feed(5);
    EXPECT_EQ(second.Take(5).size(), 5u);
    EXPECT_EQ(first.Take(1, 200).size(), 0u) << "the old destination is gone";

    // The RIST mode and URL count only while the output uses RIST.
    settings.rist_mode[0] = 23;
    std::snprintf(settings.rist_url[0], sizeof settings.rist_url[0], "rist://127.0.0.1:%d", free_udp_port());
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    EXPECT_EQ(output.destination_id(0), 1);
    settings.rist[0] = 1;
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    EXPECT_EQ(output.destination_id(0), 2);
    settings.rist_url[0][std::strlen(settings.rist_url[0]) - 1] ^= 1;
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    EXPECT_EQ(output.destination_id(0), 3);

    settings.encoder_enabled = 0;
    EXPECT_FALSE(output.ApplyOutputSettings(coding));
    EXPECT_FALSE(output.ApplyOutputSettings(coding));
    ASSERT_TRUE(wait_for([&] { return sender.destination_ids().empty(); }));
}

// The stream clock starts at a random value drawn when the codec is made;
// a new draw leaves a running stream's clock alone and starts the stream's
// next fresh start there, as a reset packet that a receiver can pick the
// stream up from.
TEST(CodecStreamOutput, StreamClockStartsAtEachRandomDraw) {
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    NimbrelStreamSettings settings;
    settings.SetDefaults();
    settings.encoder_enabled = 1;
    settings.codec_sample_rate = 48000;
    std::snprintf(settings.ip[0], sizeof settings.ip[0], "127.0.0.1");
    settings.port[0] = std::stoi(receiver.port());
    NimbrelOutput output(&settings);
    EXPECT_EQ(output.DrawRandomValue(), 0u) << "no codec yet: nothing to draw for";
    NimbrelCoding coding;
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    output.sender()->add_pause_ns = 0;
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    ASSERT_TRUE(wait_for([&] { return output.sender()->destination_ids() == std::vector<int32_t>{0}; }));
    auto feed = [&](uint32_t packets) { feed_packets(output, packets); };
    auto first_of = [&](uint32_t packets, bool* reset) {
        feed(packets);
        const std::vector<std::vector<uint8_t>> got = receiver.Take(packets);
        EXPECT_EQ(got.size(), packets);
        if (got.empty()) return uint32_t(0);
        // The header of a version 3 data packet: version, flags, the GPS
        // stamp when flag bit 0 is set, the peak (1 or 12 bits), the clock.
        auto header = [](const std::vector<uint8_t>& p, uint8_t* flags) {
            size_t bit = 0;
            auto get = [&](int n) {
                uint64_t v = 0;
                for (int i = 0; i < n; ++i, ++bit) v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1);
                return v;
            };
            EXPECT_EQ(get(8), 3u);
            *flags = uint8_t(get(8));
            if (*flags & 0x01) get(37);
            if (get(1)) get(11);
            return uint32_t(get(32));
        };
        uint8_t flags = 0;
        const uint32_t clock = header(got[0], &flags);
        *reset = (flags & 0x40) != 0;
        for (size_t k = 1; k < got.size(); ++k)
            EXPECT_EQ(header(got[k], &flags), clock + uint32_t(k) * 2040u) << "packet " << k;
        return clock;
    };
    const uint32_t made = output.random_value();
    bool reset = false;
    EXPECT_EQ(first_of(4, &reset), made);
    EXPECT_TRUE(reset);
    const uint32_t drawn = output.DrawRandomValue();
    EXPECT_NE(drawn, made) << "two draws gave the same start";
    EXPECT_EQ(output.random_value(), drawn);
    EXPECT_EQ(first_of(4, &reset), made + 4 * 2040u) << "the running stream keeps its clock";
    // A full input ring dropped under a feed that runs on: a reset packet,
    // and the clock runs on (a draw left waiting must not break it there).
    output.encoder_thread()->ResetInput(false);
    EXPECT_EQ(first_of(4, &reset), made + 8 * 2040u) << "a ring reset keeps the clock";
    EXPECT_TRUE(reset) << "the receiver picks up again at a reset packet";
    // The feed breaks (the stream switched off and on): the next packet
    // starts at the draw.
    output.encoder_thread()->ResetInput(true);
    EXPECT_EQ(first_of(4, &reset), drawn);
    EXPECT_TRUE(reset) << "the packet at the new start is a reset packet";
}

// A hundred outputs switched on at once: more than the request ring holds.
// Those that found it full ask again at later applies, until every output
// has its destination.
TEST(CodecStreamOutput, EveryOutputOfAHundredGetsItsDestination) {
    Receiver receiver;
    NimbrelStreamSettings settings;
    settings.SetDefaults();
    settings.encoder_enabled = 1;
    for (int32_t n = 0; n < kStreamOutputs; ++n) {
        settings.enabled[n] = 1;
        std::snprintf(settings.ip[n], sizeof settings.ip[n], "127.0.0.1");
        settings.port[n] = std::stoi(receiver.port());
    }
    settings.port[7] = 70000;  // refused: never requested
    NimbrelOutput output(&settings);
    NimbrelCoding coding;
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    // The apply that switches the outputs on fills the request ring while
    // the destination thread pauses after its first add (the service pause
    // of 1 s), so it cannot drain the ring as fast as the apply fills it,
    // however the threads are scheduled.
    ASSERT_TRUE(output.ApplyOutputSettings(coding));
    int32_t without = 0;
    for (int32_t n = 0; n < kStreamOutputs; ++n) without += output.destination_id(n) == -1;
    EXPECT_GT(without, 0) << "the first apply fills the request ring";
    // The later applies ask again for the rest; without the pause the thread
    // takes them as fast as it can.
    output.sender()->add_pause_ns = 0;
    ASSERT_TRUE(wait_for([&] {
        output.ApplyOutputSettings(coding);
        return output.sender()->destination_ids().size() == size_t(kStreamOutputs - 1);
    }, 20000));
    for (int32_t n = 0; n < kStreamOutputs; ++n) {
        if (n == 7) {
            EXPECT_LT(output.destination_id(n), -1) << "refused";
        } else {
            EXPECT_GE(output.destination_id(n), 0) << n;
        }
    }
}

TEST(CodecStreamOutput, InterfaceList) {
    NimbrelOutput output(nullptr);
    const int32_t count = output.InterfaceCount();
    bool lo = false;
    for (int32_t n = 0; n < count; ++n) lo = lo || output.InterfaceAt(n).name == "lo";
    EXPECT_TRUE(lo);
    const NetworkInterface invalid = output.InterfaceAt(-3);
    EXPECT_EQ(invalid.name, "Invalid index");
    EXPECT_EQ(invalid.index, -3);
}

namespace {

// A program run in the background with its output in a file; ended with
// SIGTERM (by its own process id) when the test ends.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& log) : log_(log) {
        pid_ = fork();
        if (pid_ == 0) {
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            if (out) dup2(fileno(stdout), 2);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Log() const {
        std::string text;
        if (FILE* f = std::fopen(log_.c_str(), "r")) {
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    }

private:
    pid_t pid_ = -1;
    std::string log_;
};

bool have_program(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string temporary_log() {
    char name[] = "/tmp/kv_rist_receiver_XXXXXX";
    close(mkstemp(name));
    return name;
}

// The system's RIST receiver listening on a free loopback port and relaying
// what it receives to `out`, with its log in a temporary file.
struct RistReceiverRun {
    explicit RistReceiverRun(const char* buffer_ms)
        : rist_port(free_udp_port()),
          log_name(temporary_log()),
          receiver({"ristreceiver", "-i", "rist://@127.0.0.1:" + std::to_string(rist_port), "-o",
                    "udp://127.0.0.1:" + out.port(), "-b", buffer_ms, "-S", "250", "-v", "6"},
                   log_name) {}
    ~RistReceiverRun() { std::remove(log_name.c_str()); }

    Receiver out;
    int rist_port;
    std::string log_name;
    Background receiver;
};

}  // namespace

// Through the RIST library to the system's RIST receiver, which relays to a
// local UDP port: every data packet arrives unchanged, no redundancy packet
// is sent over RIST.
TEST(CodecStreamRist, ReceiverRelaysEveryDataPacket) {
    if (!have_program("ristreceiver")) GTEST_SKIP() << "ristreceiver (rist-tools) is not installed";
    RistReceiverRun run("300");
    Receiver& out = run.out;
    const int rist_port = run.rist_port;
    NimbrelContext context;
    StreamSender sender(&context);
    sender.add_pause_ns = 0;
    DestinationRequest rist = udp_to("127.0.0.1", std::to_string(rist_port));
    rist.rist_mode = 21;
    sender.QueueAddDestination(rist);
    ASSERT_TRUE(wait_for([&] { return sender.requests_done() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<std::vector<uint8_t>> data;
    for (int k = 0; k < 60; ++k) {
        std::vector<uint8_t> packet(200 + k);
        for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(k * 7 + i);
        packet[1] = 0;
        sender.Send(packet.data(), packet.size(), 0, kPriorityData);
        data.push_back(packet);
        if (k % 10 == 9) {
            packet[1] = 0x80;
            sender.Send(packet.data(), packet.size(), 0, kPriorityLow);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto got = out.Take(data.size() + 1, 1500);
    EXPECT_EQ(got, data) << "receiver log:\n" << run.receiver.Log();
}

// Ten "Socket error!" lines in a row rebuild a RIST destination under its own
// id; any other line restarts the count; a rebuild waits out its pause, and
// an output the settings removed is never rebuilt.
TEST(CodecStreamRist, SocketErrorsRebuildTheDestinationOnce) {
    NimbrelContext context;
    StreamSender sender(&context);
    sender.add_pause_ns = 0;
    DestinationRequest request = udp_to("127.0.0.1", std::to_string(free_udp_port()));
    request.rist_mode = 21;
    request.id = 5;
    UdpDestination kept(&context, request, &sender);
    auto errors = [](UdpDestination& d, int n) {
        for (int k = 0; k < n; ++k) d.HandleRistLog(3, "[ERROR] Socket error!\n");
    };
    errors(kept, 9);
    kept.HandleRistLog(6, "[INFO] something else");
    errors(kept, 1);
    EXPECT_EQ(sender.reconnects(), 0u);
    errors(kept, 9);
    EXPECT_EQ(sender.reconnects(), 1u);
    ASSERT_TRUE(wait_for([&] { return sender.destination_ids() == std::vector<int32_t>{5}; }))
        << "rebuilt under the same id, so the settings side can still remove it";
    errors(kept, 10);
    EXPECT_EQ(sender.reconnects(), 1u) << "no second rebuild within the pause";

    request.id = 6;
    UdpDestination removed(&context, request, &sender);
    sender.QueueRemoveDestination(6);
    errors(removed, 10);
    EXPECT_EQ(sender.reconnects(), 1u);
}

namespace {

// A UDP relay between a RIST sender and its receiver that drops a share of
// the datagrams in both directions (fixed seed).
class LossyRelay {
public:
    LossyRelay(int target_port, double loss) : loss_(loss) {
        outer_ = socket(AF_INET, SOCK_DGRAM, 0);
        inner_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(outer_, reinterpret_cast<sockaddr*>(&a), n);
        getsockname(outer_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        a.sin_port = htons(uint16_t(target_port));
        connect(inner_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        thread_ = std::thread([this] { Run(); });
    }
    ~LossyRelay() {
        stop_ = true;
        thread_.join();
        close(outer_);
        close(inner_);
    }
    int port() const { return port_; }
    int dropped() const { return dropped_; }

private:
    void Run() {
        std::mt19937 random(12345);
        std::bernoulli_distribution drop(loss_);
        sockaddr_in peer{};
        socklen_t peer_length = 0;
        uint8_t buffer[4096];
        while (!stop_) {
            pollfd p[2] = {{outer_, POLLIN, 0}, {inner_, POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                peer_length = sizeof peer;
                const ssize_t n = recvfrom(outer_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer),
                                           &peer_length);
                if (n > 0 && drop(random)) ++dropped_;
                else if (n > 0) send(inner_, buffer, size_t(n), 0);
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = recv(inner_, buffer, sizeof buffer, 0);
                if (n > 0 && drop(random)) ++dropped_;
                else if (n > 0 && peer_length > 0)
                    sendto(outer_, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&peer), peer_length);
            }
        }
    }

    double loss_;
    int outer_ = -1, inner_ = -1, port_ = 0;
    std::atomic<int> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// With 5 % of the datagrams lost each way, RIST's retransmissions still bring
// every data packet through.
TEST(CodecStreamRist, RetransmissionsRepairALossyLink) {
    if (!have_program("ristreceiver")) GTEST_SKIP() << "ristreceiver (rist-tools) is not installed";
    RistReceiverRun run("400");
    Receiver& out = run.out;
    LossyRelay relay(run.rist_port, 0.05);
    NimbrelContext context;
    StreamSender sender(&context);
    sender.add_pause_ns = 0;
    DestinationRequest rist;
    rist.rist_mode = 23;
    rist.rist_url = "rist://127.0.0.1:" + std::to_string(relay.port()) + "?buffer=1234";
    sender.QueueAddDestination(rist);
    ASSERT_TRUE(wait_for([&] { return sender.requests_done() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::vector<std::vector<uint8_t>> data;
    for (int k = 0; k < 300; ++k) {
        std::vector<uint8_t> packet(300);
        for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(k * 13 + i);
        packet[0] = uint8_t(k);
        packet[1] = uint8_t(k >> 8);
        sender.Send(packet.data(), packet.size(), 0, kPriorityData);
        data.push_back(packet);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    // A loss at the very end shows only once later packets arrive: a tail of
    // further packets follows the ones checked.
    for (int k = 0; k < 30; ++k) {
        std::vector<uint8_t> tail(40, 0xee);
        sender.Send(tail.data(), tail.size(), 0, kPriorityData);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    auto got = out.Take(data.size(), 2500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // one more statistics line
    const std::string log = run.receiver.Log();
    EXPECT_GT(relay.dropped(), 0);
    EXPECT_NE(log.find("\"recovered\":"), std::string::npos);
    EXPECT_EQ(log.find("\"recovered\":0,\"lost\":0}}\n", log.rfind("flow_cumulative_stats")), std::string::npos)
        << "the last statistics line counts recovered packets";
    EXPECT_EQ(got, data) << "receiver log:\n" << log;
    std::printf("relay dropped %d datagrams\n", relay.dropped());
}

// The URLs the RIST modes build, read back by the RIST library itself: the
// buffer option after "?" is taken (after "&" directly behind the address
// the library would ignore it).
TEST(CodecStreamRist, ModeUrlsCarryTheirBuffer) {
    struct Case {
        int32_t mode;
        const char* url;
        uint32_t buffer;
    };
    const Case cases[] = {
        {21, "rist://192.0.2.7:9200?buffer=15000", 15000},
        {22, "rist://@0.0.0.0:9200?buffer=15000", 15000},
        {23, "rist://192.0.2.7:9200?buffer=1234", 1234},
        {7, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        DestinationRequest r = udp_to("192.0.2.7", "9200");
        r.rist_mode = c.mode;
        r.rist_url = "rist://192.0.2.7:9200?buffer=1234";
        const std::string url = rist_url_for(r);
        EXPECT_EQ(url, c.url);
        if (url.empty()) continue;
        rist_peer_config* config = nullptr;
        ASSERT_EQ(rist_parse_address2(url.c_str(), &config), 0);
        EXPECT_EQ(config->recovery_length_max, c.buffer);
        rist_peer_config_free2(&config);
    }
}

namespace {

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

// One and a hundred outputs, all to a receiver that never reads (a stalled
// link): every packet is still offered to every destination, none is held
// back in the ring, and the CPU cost is printed for both.
TEST(CodecStream, HundredOutputsToAStalledReceiver) {
    Receiver stalled;  // never read
    for (int outputs : {1, 100}) {
        SCOPED_TRACE(outputs);
        NimbrelContext context;
        context.redundancy_interval = 64;
        context.redundancy_count = 4;
        StreamSender sender(&context);
        sender.add_pause_ns = 0;
        // More adds than request slots: queue as slots come free.
        for (int k = 0; k < outputs; ++k)
            ASSERT_TRUE(wait_for([&] { return sender.QueueAddDestination(udp_to("127.0.0.1", stalled.port())) >= 0; }));
        ASSERT_TRUE(wait_for([&] { return sender.destination_ids().size() == size_t(outputs); }, 20000));
        auto send = [&](const uint8_t* p, size_t n, int64_t stamp, int32_t priority) {
            sender.Send(p, n, stamp, priority);
        };
        RedundancyEncoder redundancy(&context, send);
        auto source = AudioSource::Create(&context, make_channel_encoder, send, &redundancy, nullptr);
        ASSERT_TRUE(source);
        constexpr uint32_t kRate = 192000, kBlock = 1920, kSeconds = 4;
        const double cpu_before = process_cpu_seconds();
        const auto wall_before = Clock::now();
        uint64_t packets = 0;
        {
            EncoderThread thread(source.get(), 2040, kRate, kRate);
            thread.pace_bursts = false;  // fed at twice the real pace
            std::vector<InputRecord> block(kBlock);
            for (uint64_t t = 0; t < uint64_t(kRate) * kSeconds;) {
                for (InputRecord& r : block) {
                    r = InputRecord{};
                    r.value[0] = float(0.4 * std::sin(2 * M_PI * 440.0 * double(t++) / kRate));
                    r.value[4] = 1.0f;
                }
                ASSERT_EQ(write_block(*source, block.data(), kBlock), kBlock);
                thread.AddSamples(kBlock);
                // Twice the real pace: at four times a loaded machine's coder
                // sometimes fell a ring behind (slower in the instrumented
                // builds).
                std::this_thread::sleep_for(std::chrono::microseconds(5000 * kvtest::kSanitizerSlowdown));
            }
            ASSERT_TRUE(wait_for([&] { return thread.packets() == uint64_t(kRate) * kSeconds / 2040; }));
            packets = thread.packets();
        }
        ASSERT_TRUE(wait_for([&] { return sender.packets_sent() >= packets; }));
        const double cpu = process_cpu_seconds() - cpu_before;
        const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
        EXPECT_EQ(sender.packets_dropped(), 0u);
        // The recovery packets that follow the last data packet may still be
        // on their way to the destinations (the two counters are read one
        // after the other): the sender is given the time to finish them.
        EXPECT_TRUE(wait_for([&] { return sender.bytes_sent() == sender.bytes_offered() * uint64_t(outputs); }, 20000))
            << "every destination got every packet: " << sender.bytes_sent() << " bytes sent, "
            << sender.bytes_offered() << " offered to each of " << outputs;
        std::printf("%3d outputs: %.3f s CPU for %u s of programme in %.2f s (%.1f %% of one core per programme "
                    "second), peak RSS %ld kB, %u cores\n",
                    outputs, cpu, kSeconds, wall, 100.0 * cpu / kSeconds, peak_rss_kb(),
                    std::thread::hardware_concurrency());
    }
}
