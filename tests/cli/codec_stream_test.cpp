// The codec stream through the real program: the example settings files send
// the processed FM programme over UDP (and RIST) while the audio goes through
// the pipe. A receiver of the test takes the datagrams; the codec's test
// receiver reads them back to the three coder channels.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/coder_channel.h"
#include "codec/packet_decoder.h"
#include "codec/protection_receiver.h"
#include "codec/test_decoder.h"
#include "support/rds_group_decoder.h"
#include "support/sanitizer_pace.h"
#include "support/test_support.h"
#include "support/udp_receiver.h"
#include "stream_receiver/stream_receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr uint32_t kStreamRate = 192000;
constexpr uint32_t kPacket = 2040;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A UDP receiver on an ephemeral loopback port that collects on its own
// thread until stopped.
class Receiver {
public:
    Receiver()
        : socket_(
              [this](const uint8_t* p, size_t n) {
                  packets.emplace_back(p, p + n);
                  arrivals.push_back(socket_.arrival_ns());
              },
              16 << 20) {}
    void Stop() { socket_.Stop(); }
    bool ok() const { return socket_.ok(); }
    int port() const { return socket_.port(); }
    std::vector<std::vector<uint8_t>> packets;  // read after Stop
    std::vector<int64_t> arrivals;              // of each packet, the kernel's time in ns

private:
    kvtest::UdpReceiver socket_;
};

// 16-bit stereo WAV of `seconds` of two tones (440 Hz left, 1 kHz right)
// over noise of its own on each side, so that the coder needs its whole bit
// rate (pure tones alone code in fewer bits than the rate allows).
std::string wav_programme(double seconds) {
    uint32_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (double(seed >> 8) / double(1u << 24) - 0.5) * 8000.0;
    };
    const uint32_t frames = uint32_t(seconds * kRate);
    std::string w(44 + size_t(frames) * 4, '\0');
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&w[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&w[at], &v, 2); };
    std::memcpy(&w[0], "RIFF", 4);
    put32(4, uint32_t(w.size() - 8));
    std::memcpy(&w[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 2);
    put32(24, kRate);
    put32(28, kRate * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(&w[36], "data", 4);
    put32(40, frames * 4);
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const int16_t l = int16_t(std::lround(6000.0 * std::sin(2 * M_PI * 440.0 * t) + noise()));
        const int16_t r = int16_t(std::lround(6000.0 * std::sin(2 * M_PI * 1000.0 * t) + noise()));
        std::memcpy(&w[44 + size_t(i) * 4], &l, 2);
        std::memcpy(&w[46 + size_t(i) * 4], &r, 2);
    }
    return w;
}

struct ProgramRun {
    int status = -1;
    std::string out, err;
    double wall_seconds = 0.0;
    // Per asked-for sample time: the program's CPU seconds so far and its
    // resident memory (kB) then.
    std::vector<double> cpu_seconds;
    std::vector<long> rss_kb;
    double writer_late_seconds = 0.0;  // how far the paced writer fell behind at most
};

// CPU seconds (user and system) and resident kB of a running process.
void sample_process(pid_t pid, double* cpu, long* rss) {
    *cpu = 0.0;
    *rss = 0;
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren != std::string::npos) {
        std::istringstream in(stat.substr(close_paren + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int k = 3; k <= 15 && in >> field; ++k) {
            if (k == 14) utime = std::stoull(field);
            if (k == 15) stime = std::stoull(field);
        }
        *cpu = double(utime + stime) / double(sysconf(_SC_CLK_TCK));
    }
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) *rss = std::stol(line.substr(6));
}

// kelvora - - -q -s settings with `input` on standard input, written in 10 ms
// pieces at the programme's pace when `paced`, else at once.
ProgramRun run_piped(const std::string& settings, const std::string& input, bool paced,
                      const std::vector<double>& sample_at = {}, const std::vector<std::string>& extra_args = {}) {
    kvtest::TempDir dir;
    const std::string out_path = dir.file("out"), err_path = dir.file("err");
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[1]);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(pipe_fds[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<const char*> argv{"kelvora", "-", "-", "-q", "-s", settings.c_str()};
        for (const std::string& a : extra_args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execv(KELVORA_BINARY, const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    close(pipe_fds[0]);
    signal(SIGPIPE, SIG_IGN);
    const size_t piece = paced ? size_t(kRate / 100) * 4 : input.size();
    const auto start = Clock::now();
    ProgramRun r;
    size_t at = 0, next_sample = 0;
    for (int k = 0; at < input.size(); ++k) {
        const size_t n = std::min(at == 0 ? piece + 44 : piece, input.size() - at);
        if (write(pipe_fds[1], input.data() + at, n) != ssize_t(n)) break;
        at += n;
        if (!paced) continue;
        // 10 ms of programme every 10 ms; slower in the instrumented builds,
        // whose processing and coder cannot keep the real pace (a coder that
        // falls behind a real-time feed drops what its ring cannot hold).
        const auto due = start + std::chrono::milliseconds(10 * kvtest::kSanitizerSlowdown * (k + 1));
        r.writer_late_seconds = std::max(r.writer_late_seconds, std::chrono::duration<double>(Clock::now() - due).count());
        std::this_thread::sleep_until(due);
        if (next_sample < sample_at.size() && 0.01 * (k + 1) >= sample_at[next_sample]) {
            double cpu = 0;
            long rss = 0;
            sample_process(pid, &cpu, &rss);
            r.cpu_seconds.push_back(cpu);
            r.rss_kb.push_back(rss);
            ++next_sample;
        }
    }
    close(pipe_fds[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

// `text` with the number after each "Port 0=" replaced by `port` (the
// destination port of the first output).
std::string with_port(std::string text, int port) {
    const std::string key = "Port 0=";
    const std::string digits = std::to_string(port);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        at += key.size();
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > at) {
            text.replace(at, end - at, digits);
            end = at + digits.size();
        }
        at = end;
    }
    return text;
}

// `text` with each `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The example file with its destination moved to `port` and further lines.
std::string settings_file(kvtest::TempDir& dir, const char* example, int port, const std::string& extra = "") {
    std::string text = read_file(std::string(EXAMPLES_DIR) + "/" + example);
    text = with_port(text, port);
    const std::string path = dir.file("stream.kvs");
    std::ofstream(path) << text << extra;
    return path;
}

std::string stream_off(const std::string& path) {
    std::string text = read_file(path);
    text = replaced(text, "Zorvik Nimbrel Enabled=1", "Zorvik Nimbrel Enabled=0");
    const std::string off = path + ".off";
    std::ofstream(off) << text;
    return off;
}

}  // namespace

// A file processed as fast as the machine goes: the stream is fed and sends,
// the rate limiter and the input ring drop what the link cannot carry, and
// the piped audio is byte for byte the audio without the stream. Standard
// output carries the audio alone.
TEST(CodecStreamProgram, PipedAudioIsTheSameWithTheStreamOnAndOff) {
    kvtest::TempDir dir;
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string on = settings_file(dir, "stream_udp.kvs", receiver.port());
    const std::string input = wav_programme(4.0);
    const ProgramRun with = run_piped(on, input, false);
    const ProgramRun without = run_piped(stream_off(on), input, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.Stop();
    ASSERT_EQ(with.status, 0) << with.err;
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_EQ(with.out.size(), input.size());
    EXPECT_TRUE(with.out == without.out) << "the stream changes the piped audio";
    // How many packets get through depends on how long the fast run lasts
    // against the rate limiter's allowance; that some do shows the feed.
    EXPECT_GT(receiver.packets.size(), 0u) << "the stream sent nothing";
    // What the codec reports goes to standard error, in a bounded number of
    // lines however far the file runs ahead of the stream.
    size_t lines = 0;
    for (char c : with.err) lines += c == '\n';
    EXPECT_LT(lines, 200u) << with.err.substr(0, 2000);
}

namespace {

// What a receiver learns from the data packets of a run.
struct StreamReading {
    size_t data = 0, redundancy = 0;
    size_t data_bytes = 0, redundancy_bytes = 0;
    size_t clock_breaks = 0, decode_failures = 0;
    size_t before_reset = 0;  // data packets before the first reset packet (a receiver cannot read them)
    uint64_t samples = 0;  // stream-rate samples of the data packets
    std::vector<float> channel[3];  // the rebuilt coder channels at 38.4 kHz
    // Redundancy packets after each run of data packets.
    std::vector<std::pair<size_t, size_t>> groups;
    // Per packet in arrival order: its bytes and the stream samples it
    // carries (0 for a recovery packet).
    std::vector<std::pair<size_t, uint32_t>> sizes;
};

// The receiver's copy of the coder's rate state (version 3), followed from
// the reset blocks and the packet sizes, as the coder's own tests do.
struct RateFollower {
    int64_t rate = 0;
    int64_t reservoir = 0;
    void Next(uint64_t n, int64_t bytes, int64_t* effective, int64_t* budget) {
        const int64_t duration = int64_t(n * 1000000u / 38400u);
        const int64_t used = 8 * bytes;
        *budget = rate * duration / 1000;
        reservoir = std::min(reservoir + *budget - used, 10 * rate);
        int64_t rest = reservoir;
        int64_t t = 0;
        for (int64_t divisor : {32, 16, 8, 4, 2}) {
            const int64_t part = std::max(rest, -*budget);
            t += part / divisor;
            rest -= part;
        }
        *effective = reservoir < 0 ? used - t : (*budget >= used ? used : std::max(used - t, *budget));
    }
};

StreamReading read_stream(const std::vector<std::vector<uint8_t>>& packets) {
    using namespace nimbrel;
    StreamReading r;
    auto width = [](int32_t bit_rate) {
        const int64_t rate = std::min(std::max(bit_rate, 320), 1000);
        return static_cast<int32_t>(QuantizerD::RowForRate(static_cast<int32_t>(rate))) + 5;
    };
    codec_test::PacketReceiver receiver(38400, int32_t(kStreamRate), width, codec_test::kRdsSections);
    auto decoder = std::make_unique<nimbrel::testing::CoderDecoder<float, 4>>();
    RateFollower follow;
    bool started = false, have_clock = false;
    uint32_t next_clock = 0;
    size_t run = 0;
    std::vector<int32_t> symbols(3 * kChannelPlaneSize);
    std::vector<float> rebuilt(3 * kChannelPlaneSize);
    for (const std::vector<uint8_t>& p : packets) {
        if (p.size() > 1 && (p[1] & 0x80)) {
            ++r.redundancy;
            r.redundancy_bytes += p.size();
            r.sizes.emplace_back(p.size(), 0);
            if (run > 0) r.groups.emplace_back(run, 0);
            if (!r.groups.empty()) ++r.groups.back().second;
            run = 0;
            continue;
        }
        ++r.data;
        ++run;
        r.data_bytes += p.size();
        codec_test::DecodedPacket d;
        if (!receiver.Read(p, &d)) {
            // Before the first reset packet a receiver cannot read a packet.
            if (started) ++r.decode_failures;
            else ++r.before_reset;
            continue;
        }
        if (have_clock && d.sample_clock != next_clock) ++r.clock_breaks;
        next_clock = d.sample_clock + d.sample_count;
        have_clock = true;
        r.samples += d.sample_count;
        r.sizes.emplace_back(p.size(), d.sample_count);
        if (d.flags & 0x40) {
            const bool plus = (d.mode & 0x40) != 0;
            const size_t at = (d.mode & 0x04) ? 8 : 5;
            const int history = plus ? 12 : 16;
            uint8_t bytes[nimbrel::testing::kResetBytes] = {};
            for (int ch = 0; ch < 2; ++ch) {
                const uint8_t* part = d.reset_block.data() + at + ch * (history + 2);
                std::memcpy(bytes + 18 * ch, part, size_t(history));
                std::memcpy(bytes + 18 * ch + 16, part + history, 2);
            }
            EncoderRestart settings;
            settings.version = d.version;
            settings.bit_rate = d.bit_rate;
            settings.plus = plus;
            settings.mono = (d.mode & 0x08) != 0;
            decoder->Reset(bytes, settings, false);
            follow = RateFollower{std::min<int64_t>(std::max<int64_t>(d.bit_rate, 320), 1000), 0};
            started = true;
        }
        if (!started) continue;
        const uint64_t n = d.channel[0].size();
        for (int ch = 0; ch < 3; ++ch) {
            const std::vector<int32_t>& s = d.channel[ch].empty() ? d.channel[0] : d.channel[ch];
            std::copy(s.begin(), s.end(), symbols.begin() + long(ch * kChannelPlaneSize));
        }
        const float power = decoder->Decode(symbols.data(), n, rebuilt.data());
        for (int ch = 0; ch < 3; ++ch) {
            const float* c = rebuilt.data() + ch * kChannelPlaneSize;
            r.channel[ch].insert(r.channel[ch].end(), c, c + n);
        }
        int64_t effective = 0, budget = 0;
        follow.Next(n, int64_t(p.size()) - int64_t(d.reset_block.size()), &effective, &budget);
        decoder->RateControl(effective, budget, 2 * n, std::sqrt(power / float(2 * n)));
    }
    return r;
}

// Amplitude of `hz` in the last `seconds` of a 38.4 kHz channel.
double tone_level(const std::vector<float>& x, double hz, double seconds) {
    const size_t n = std::min(x.size(), size_t(seconds * 38400));
    std::complex<double> sum = 0;
    for (size_t i = x.size() - n; i < x.size(); ++i)
        sum += double(x[i]) * std::polar(1.0, -2 * M_PI * hz * double(i) / 38400.0);
    return 2.0 * std::abs(sum) / double(n);
}

}  // namespace

// 32 s of 48 kHz programme fed at its own pace: every data packet arrives
// with its sample clock continuing the one before, the data packets cover
// the programme (2,040 stream-rate samples each), four recovery packets
// follow every 64 data packets, the bit rate is the page's total (340 kbit/s
// for 320 kbit/s with 4 per 64), and the coder channels rebuilt from the
// packets carry the programme: 440 Hz on the left, 1 kHz on the right, a
// quiet quadrature channel.
TEST(SlowCodecStreamProgram, RealTimeUdpStreamCarriesTheProgramme) {
    kvtest::TempDir dir;
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string on = settings_file(dir, "stream_udp.kvs", receiver.port());
    constexpr double kSeconds = 32.0;
    const ProgramRun run = run_piped(on, wav_programme(kSeconds), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    receiver.Stop();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "nothing to report at the stream's own pace";

    const StreamReading r = read_stream(receiver.packets);
    std::printf("%zu data packets (%zu before the first reset packet; %llu stream samples in the others, %.1f "
                "packets' worth), %zu recovery packets, %zu clock breaks, %zu unreadable\n",
                r.data, r.before_reset, static_cast<unsigned long long>(r.samples), double(r.samples) / kPacket,
                r.redundancy, r.clock_breaks, r.decode_failures);
    EXPECT_EQ(r.clock_breaks, 0u);
    EXPECT_EQ(r.decode_failures, 0u);
    // The packets sent before the output's destination was open are lost,
    // so the receiver may start a reset interval (1 s) late.
    EXPECT_LE(r.before_reset, size_t(kStreamRate / kPacket) + 1);
    // The programme and the processing delay (the delay's silence and the
    // program's delay measurement are sent too): 32 s of programme at
    // 192 kHz, plus what the chain holds back, less what came before the
    // first reset packet.
    const double programme_packets = kSeconds * kStreamRate / kPacket;
    const size_t readable = r.data - r.before_reset;
    EXPECT_NEAR(double(readable), double(r.samples) / kPacket, 1.0);
    EXPECT_GE(double(r.data), programme_packets - 1.0);
    EXPECT_LE(double(r.data), programme_packets + 1.5 * kStreamRate / kPacket);
    // Four recovery packets after every 64 data packets. The first run of
    // data packets may be longer: it lacks what was sent before the
    // destination was open, and the start of the processing (its delay
    // measurement and the chain's delay) comes at once, faster than the
    // stream's pace, so the rate limiter may drop the recovery packets of
    // the first groups.
    ASSERT_FALSE(r.groups.empty());
    EXPECT_LE(r.groups[0].first, 4 * 64u);
    for (size_t g = 0; g < r.groups.size(); ++g) {
        if (g > 0) {
            EXPECT_EQ(r.groups[g].first, 64u) << "group " << g;
        }
        EXPECT_EQ(r.groups[g].second, 4u) << "group " << g;
    }
    EXPECT_EQ(r.redundancy, 4 * r.groups.size());
    std::printf("first run of %zu data packets, then %zu groups of 64 with 4 recovery packets each\n",
                r.groups[0].first, r.groups.size() - 1);
    // The stream's bit rate against the page total, over the programme once
    // the chain and the coder have settled (from 8 s on): the page total is
    // the coded rate with its recovery packets, so the payload of the
    // datagrams of that window (without the transport's UDP headers) over
    // the stream time their data packets cover.
    // The window ends with the programme: after it the chain's delay comes
    // as silence, which codes in a few bytes a packet.
    size_t programme_end = r.sizes.size();
    while (programme_end > 0 && r.sizes[programme_end - 1].first < 120) --programme_end;
    size_t window_bytes = 0, window_packets = 0;
    uint64_t window_samples = 0, seen = 0;
    for (size_t k = 0; k < programme_end; ++k) {
        const auto [bytes, samples] = r.sizes[k];
        seen += samples;
        if (seen <= 8 * kStreamRate) continue;
        window_bytes += bytes;
        ++window_packets;
        window_samples += samples;
    }
    const double window_seconds = double(window_samples) / kStreamRate;
    const double kbit = double(window_bytes + 8 * window_packets) * 8.0 / window_seconds / 1000.0;
    const double payload_kbit = double(window_bytes) * 8.0 / window_seconds / 1000.0;
    std::printf("bit rate from 8 s on %.2f kbit/s with UDP headers (%.2f without) against the page total of 340 "
                "kbit/s\n",
                kbit, payload_kbit);
    EXPECT_NEAR(payload_kbit, 340.0, 3.4);
    // The rebuilt channels, over the last 20 s.
    ASSERT_GT(r.channel[0].size(), size_t(25 * 38400));
    const double l440 = tone_level(r.channel[0], 440.0, 20.0), l1k = tone_level(r.channel[0], 1000.0, 20.0);
    const double r440 = tone_level(r.channel[1], 440.0, 20.0), r1k = tone_level(r.channel[1], 1000.0, 20.0);
    std::printf("left 440 Hz %.4f, 1 kHz %.5f; right 440 Hz %.5f, 1 kHz %.4f; quadrature %.5f\n", l440, l1k, r440,
                r1k, tone_level(r.channel[2], 440.0, 20.0));
    EXPECT_GT(l440, 0.05);
    EXPECT_GT(r1k, 0.05);
    EXPECT_LT(l1k, 0.01 * l440) << "the right tone leaks into the left channel";
    EXPECT_LT(r440, 0.01 * r1k) << "the left tone leaks into the right channel";
    EXPECT_LT(tone_level(r.channel[2], 440.0, 20.0), 0.01 * l440);
    EXPECT_LT(tone_level(r.channel[2], 1000.0, 20.0), 0.01 * r1k);
}

namespace {

// The system's RIST receiver (rist-tools) on a free loopback port, relaying
// what it receives to `relay_port`, ended by its own process id.
class RistReceiver {
public:
    RistReceiver(int rist_port, int relay_port) : log_(dir_.file("ristreceiver.log")) {
        pid_ = fork();
        if (pid_ == 0) {
            const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            const std::string in = "rist://@127.0.0.1:" + std::to_string(rist_port);
            const std::string to = "udp://127.0.0.1:" + std::to_string(relay_port);
            execlp("ristreceiver", "ristreceiver", "-i", in.c_str(), "-o", to.c_str(), "-b", "1000", "-S", "1000",
                   "-v", "6", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~RistReceiver() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string Log() const { return read_file(log_); }

private:
    kvtest::TempDir dir_;
    std::string log_;
    pid_t pid_ = -1;
};

int free_port() {
    Receiver probe;
    probe.Stop();
    return probe.port();
}

}  // namespace


namespace {

// A free TCP port of the loopback address (taken and let go).
int free_tcp_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// The program's reply on its remote-control JSON channel (curl, at most 2 s).
std::string json_request(int port, const std::string& request) {
    const std::string command = "curl -s -g --max-time 2 'http://127.0.0.1:" + std::to_string(port) + "/json-1/" +
                                request + "' 2>/dev/null";
    std::string reply;
    if (FILE* f = popen(command.c_str(), "r")) {
        char chunk[4096];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) reply.append(chunk, got);
        pclose(f);
    }
    return reply;
}

// The figure of the "N kbit/s" text that follows `id` in a JSON reply, or -1.
double kbit_figure(const std::string& reply, const std::string& id) {
    const size_t at = reply.find("\"" + id + "\"");
    if (at == std::string::npos) return -1.0;
    const size_t unit = reply.find(" kbit/s", at);
    const size_t quote = reply.rfind('"', unit);
    if (unit == std::string::npos || quote == std::string::npos || quote < at) return -1.0;
    return std::atof(reply.c_str() + quote + 1);
}

// The sample clock and count of a data packet of stream version 3, read
// from its header alone (a packet before the first reset packet has no
// other part a receiver can read).
bool data_clock(const std::vector<uint8_t>& p, uint32_t* clock, uint32_t* count) {
    if (p.size() < 12 || p[0] != 3 || (p[1] & 0x80)) return false;
    size_t bit = 16;
    auto get = [&](int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i, ++bit) v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        return v;
    };
    if (p[1] & 0x01) bit += 37;
    if (get(1)) bit += 11;
    *clock = uint32_t(get(32));
    *count = uint32_t(get(16));
    return true;
}

// The longest time between two arrivals from `from` to `to` seconds after
// the first.
double longest_gap(const std::vector<int64_t>& arrivals, double from, double to) {
    double gap = 0.0;
    for (size_t k = 1; k < arrivals.size(); ++k) {
        const double at = 1e-9 * double(arrivals[k] - arrivals[0]);
        if (at > from && at <= to) gap = std::max(gap, 1e-9 * double(arrivals[k] - arrivals[k - 1]));
    }
    return gap;
}

// Data packets missing between the first and the last that arrived, by
// their sample clocks.
size_t missing_data_packets(const std::vector<std::vector<uint8_t>>& packets) {
    size_t seen = 0;
    uint32_t first = 0, last = 0, count = 0, c = 0, n = 0;
    for (const auto& p : packets) {
        if (!data_clock(p, &c, &n)) continue;
        if (seen++ == 0) first = c;
        last = c;
        count = n;
    }
    if (seen == 0 || count == 0) return 0;
    const uint64_t span = uint64_t(uint32_t(last - first)) / count + 1;
    return span > seen ? size_t(span - seen) : 0;
}

}  // namespace

// The UDP example fed at its own pace for 8 s, its remote-control channel
// open: no data packet is lost and the clock runs on unbroken, four recovery
// packets follow every 64 data packets, the datagrams carry the page total
// (340 kbit/s for 320 kbit/s with 4 per 64) over the whole programme, the
// packets leave at the stream's pace, and the statistics on the JSON channel follow
// the measurement without any setting being changed.
TEST(CodecStreamProgram, ShortRealTimeUdpStreamKeepsItsRateAndClock) {
    kvtest::TempDir dir;
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string on = settings_file(dir, "stream_udp.kvs", receiver.port());
    constexpr double kSeconds = 8.0;
    const int web = free_tcp_port();
    ASSERT_GT(web, 0);
    const std::string ask = "{\"13257\":{},\"14859\":{}}";
    std::string early, late;
    std::thread statistics([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(4500));
        early = json_request(web, ask);
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        late = json_request(web, ask);
    });
    const ProgramRun run = run_piped(on, wav_programme(kSeconds), true, {}, {"-w", std::to_string(web)});
    statistics.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.Stop();
    ASSERT_EQ(run.status, 0) << run.err;

    const StreamReading r = read_stream(receiver.packets);
    const size_t lost = missing_data_packets(receiver.packets);
    std::printf("%zu data packets, %zu recovery packets, %zu lost, %zu clock breaks, %zu unreadable\n", r.data,
                r.redundancy, lost, r.clock_breaks, r.decode_failures);
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(r.clock_breaks, 0u);
    EXPECT_EQ(r.decode_failures, 0u);
    ASSERT_FALSE(r.groups.empty());
    for (size_t g = 1; g < r.groups.size(); ++g) EXPECT_EQ(r.groups[g], (std::pair<size_t, size_t>{64, 4})) << g;
    // Rate: every datagram's payload over the stream time of the data
    // packets, in whole reset cycles of the programme: from the first reset
    // packet that carries programme to the last reset packet. Each reset
    // packet starts the coder's rate state afresh, so a cycle's bytes depend
    // on what it holds alone. The chain's delay comes first, as silence that
    // codes in a few bytes a packet, and the start-up's own silence ahead of
    // it reaches the stream for as long as the sender is already up, which
    // depends on how fast the machine starts (a tenth of a second more on
    // two processors): counted from the first programme packet, the rate
    // would depend on where the programme starts in its first cycle.
    const auto is_reset = [](const std::vector<uint8_t>& p) { return (p[1] & 0x40) != 0; };
    size_t programme = receiver.packets.size(), cycles_end = 0;
    for (size_t k = 0; k < receiver.packets.size(); ++k) {
        uint32_t clock = 0, count = 0;
        if (!data_clock(receiver.packets[k], &clock, &count)) continue;
        if (programme == receiver.packets.size() && receiver.packets[k].size() >= 120) programme = k;
        if (is_reset(receiver.packets[k])) cycles_end = k;
    }
    size_t bytes = 0;
    uint64_t samples = 0;
    bool counting = false;
    for (size_t k = programme; k < cycles_end; ++k) {
        uint32_t clock = 0, count = 0;
        const bool data = data_clock(receiver.packets[k], &clock, &count);
        if (data && is_reset(receiver.packets[k])) counting = true;
        if (!counting) continue;
        bytes += receiver.packets[k].size();
        if (data) samples += uint64_t(count);
    }
    const double kbit = double(bytes) * 8.0 * kStreamRate / double(std::max<uint64_t>(samples, 1)) / 1000.0;
    // Pace: the stream time the data packets carry against the time they
    // took to arrive (the last packet's own time counted), over the run
    // while the programme is fed (once the feed ends, the processing hands
    // over the chain's delay at once, and the codec sends it out faster),
    // from the first programme packet: what the start-up handed over before
    // it goes out at once where it was more than the input ring's lead.
    size_t paced = 0, last = programme;
    for (size_t k = programme; k < receiver.packets.size(); ++k) {
        if (1e-9 * double(receiver.arrivals[k] - receiver.arrivals[0]) > kSeconds - 0.2) break;
        uint32_t clock = 0, count = 0;
        if (data_clock(receiver.packets[k], &clock, &count)) ++paced;
        last = k;
    }
    ASSERT_LT(programme, receiver.packets.size()) << "no packet carries the programme";
    const double stream_seconds = double(paced) * kPacket / kStreamRate;
    const double wall = 1e-9 * double(receiver.arrivals[last] - receiver.arrivals[programme]) +
                        double(kPacket) / kStreamRate;
    // Gaps between arrivals while the programme is fed, after the first
    // second (the end of a file run stops the processing).
    const double gap = longest_gap(receiver.arrivals, 1.0, kSeconds - 1.0);
    std::printf("%.2f kbit/s over %.3f s of the programme's reset cycles against the page total of 340; %.3f s of "
                "stream in %.3f s; longest gap after the first second %.1f ms; JSON statistics %.0f then %.0f kbit/s\n",
                kbit, double(samples) / kStreamRate, stream_seconds, wall, 1000.0 * gap, kbit_figure(early, "13257"),
                kbit_figure(late, "13257"));
    // The remote-control client sees the statistics move on.
    EXPECT_GT(kbit_figure(early, "13257"), 0.0) << early;
    EXPECT_GT(kbit_figure(late, "13257"), 0.0) << late;
    // A machine that held the test's own feeder up (0.1 s is more than the
    // pipe and the processing's blocks absorb) fed the programme late and
    // then at once: the stream then lacks what the codec's input ring could
    // not hold, and its rate and pace say nothing of the program.
    if (run.writer_late_seconds > 0.1) {
        std::printf("the feeder was %.3f s late: rate and pace not judged\n", run.writer_late_seconds);
        return;
    }
    EXPECT_NEAR(kbit, 340.0, 6.8);
    EXPECT_NEAR(stream_seconds / wall, 1.0, 0.02);
    // The packets leave at the stream's pace, not in the processing's
    // blocks (which left gaps of 100 ms and more). A busy machine delays a
    // datagram's way through the loopback now and then (gaps of 30 to 60 ms
    // at a load of 35 on 15 processors), so the bound here is six packet
    // intervals; the slow case holds two over a minute.
    EXPECT_LT(gap, 6.0 * kPacket / kStreamRate);
    EXPECT_NEAR(kbit_figure(late, "13257"), kbit, 0.1 * kbit) << late;
    EXPECT_NEAR(kbit_figure(late, "14859"), kbit, 0.1 * kbit) << late;
}

// The UDP example for a minute beside a load of two busy processes: no gap
// between packets above twice the packet interval while the programme is
// fed, no packet lost, the clock unbroken.
TEST(SlowCodecStreamProgram, PacketsKeepTheirPaceBesideALoad) {
    kvtest::TempDir dir;
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string on = settings_file(dir, "stream_udp.kvs", receiver.port());
    constexpr double kSeconds = 62.0;
    std::vector<pid_t> load;
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
            _exit(127);
        }
        load.push_back(pid);
    }
    const ProgramRun run = run_piped(on, wav_programme(kSeconds), true);
    for (pid_t pid : load) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.Stop();
    ASSERT_EQ(run.status, 0) << run.err;
    const StreamReading r = read_stream(receiver.packets);
    const double gap = longest_gap(receiver.arrivals, 1.0, kSeconds - 1.0);
    std::printf("%zu data packets, %zu lost, %zu clock breaks; longest gap from 1 s to %.0f s %.1f ms (packet "
                "interval %.2f ms)\n",
                r.data, missing_data_packets(receiver.packets), r.clock_breaks, kSeconds - 1.0, 1000.0 * gap,
                1000.0 * kPacket / kStreamRate);
    EXPECT_EQ(missing_data_packets(receiver.packets), 0u);
    EXPECT_EQ(r.clock_breaks, 0u);
    // The lead in the codec's ring bridges a late input of a tenth of a
    // second with room to spare; a machine that held the test's own feeder
    // up for longer starved the stream of its programme, which no sender can
    // bridge.
    if (run.writer_late_seconds > 0.1)
        GTEST_SKIP() << "the machine held the test's feeder up for " << run.writer_late_seconds << " s";
    EXPECT_LE(gap, 2.0 * kPacket / kStreamRate);
}

namespace {

// The RIST example for `seconds` through the system's RIST receiver, beside
// a plain UDP output as the reference: the receiver relays every data packet
// unchanged and in order, reports no packet lost (and none is missing from
// what it relayed), and no recovery packet goes over RIST.
void check_rist_run(double seconds) {
    ASSERT_EQ(std::system("command -v ristreceiver >/dev/null 2>&1"), 0)
        << "ristreceiver (Debian package rist-tools, installed by scripts/install-deps) is needed";
    kvtest::TempDir dir;
    Receiver relay, reference;
    ASSERT_TRUE(relay.ok() && reference.ok());
    const int rist_port = free_port();
    RistReceiver receiver(rist_port, relay.port());
    const std::string extra = "[Zorvik Nimbrel]\nNumber of active outputs=2\nZorvik Nimbrel Enabled 1=1\n"
                              "Zorvik Nimbrel IP 1=127.0.0.1\nZorvik Nimbrel Port 1=" +
                              std::to_string(reference.port()) + "\nZorvik Nimbrel use RIST 1=0\n";
    const std::string settings = settings_file(dir, "stream_rist.kvs", rist_port, extra);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const ProgramRun run = run_piped(settings, wav_programme(seconds), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const std::string log = receiver.Log();
    relay.Stop();
    reference.Stop();
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::vector<uint8_t>> data;
    for (const auto& p : reference.packets)
        if (p.size() > 1 && !(p[1] & 0x80)) data.push_back(p);
    // The receiver's own count of lost packets, in its last statistics line.
    const size_t at = log.rfind("\"lost\":");
    ASSERT_NE(at, std::string::npos) << log.substr(0, 4000);
    const long reported_lost = std::atol(log.c_str() + at + 7);
    const size_t missing = missing_data_packets(relay.packets);
    std::printf("%zu data packets over UDP, %zu through the RIST receiver; it reports %ld lost, %zu missing\n",
                data.size(), relay.packets.size(), reported_lost, missing);
    EXPECT_EQ(reported_lost, 0) << log.substr(0, 4000);
    EXPECT_EQ(missing, 0u);
    ASSERT_GT(data.size(), 300u);
    const auto first = std::find(relay.packets.begin(), relay.packets.end(), data.front());
    ASSERT_NE(first, relay.packets.end()) << "receiver log:\n" << log.substr(0, 4000);
    EXPECT_EQ(relay.packets.size(), size_t(first - relay.packets.begin()) + data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), first, relay.packets.end()));
    for (const auto& p : relay.packets) EXPECT_FALSE(p.size() > 1 && (p[1] & 0x80)) << "a recovery packet over RIST";
}

}  // namespace

TEST(CodecStreamProgram, ShortRistStreamReachesTheSystemReceiverWhole) { check_rist_run(8.0); }

TEST(SlowCodecStreamProgram, RistStreamReachesTheSystemReceiver) { check_rist_run(12.0); }

// A hundred outputs, 99 of them to a receiver that never reads and the last
// (added last, the sender pausing a second after each add) to one that does:
// once all are there the program's CPU and memory against one output, the
// paced input never held up, the reading receiver's stream unbroken; and a
// file processed at full speed is no slower with the stalled outputs than
// without the stream.
TEST(SlowCodecStreamProgram, HundredOutputsWithStalledReceivers) {
    kvtest::TempDir dir;
    const int stalled_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ASSERT_EQ(bind(stalled_fd, reinterpret_cast<sockaddr*>(&a), length), 0);
    ASSERT_EQ(getsockname(stalled_fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
    const int stalled_port = ntohs(a.sin_port);
    Receiver reading;
    ASSERT_TRUE(reading.ok());
    std::string outputs = "[Zorvik Nimbrel]\nNumber of active outputs=100\n";
    for (int n = 1; n < 100; ++n) {
        const int port = n < 99 ? stalled_port : reading.port();
        outputs += "Zorvik Nimbrel Enabled " + std::to_string(n) + "=1\nZorvik Nimbrel IP " + std::to_string(n) +
                   "=127.0.0.1\nZorvik Nimbrel Port " + std::to_string(n) + "=" + std::to_string(port) + "\n";
    }
    const std::string hundred = settings_file(dir, "stream_udp.kvs", stalled_port, outputs);
    kvtest::TempDir one_dir;
    const std::string one = settings_file(one_dir, "stream_udp.kvs", stalled_port);

    // CPU per programme second over a 4 s window once every output is there
    // (from 102 s on), and over the same window length with one output.
    const ProgramRun run100 = run_piped(hundred, wav_programme(108.0), true, {102.0, 106.0});
    const ProgramRun run1 = run_piped(one, wav_programme(16.0), true, {10.0, 14.0});
    reading.Stop();
    ASSERT_EQ(run100.status, 0) << run100.err.substr(0, 2000);
    ASSERT_EQ(run1.status, 0) << run1.err.substr(0, 2000);
    ASSERT_EQ(run100.cpu_seconds.size(), 2u);
    ASSERT_EQ(run1.cpu_seconds.size(), 2u);
    const double cpu100 = (run100.cpu_seconds[1] - run100.cpu_seconds[0]) / 4.0;
    const double cpu1 = (run1.cpu_seconds[1] - run1.cpu_seconds[0]) / 4.0;
    std::printf("CPU per programme second: %.1f %% of one core with 100 outputs, %.1f %% with one; resident memory "
                "%ld kB and %ld kB; %u cores; the paced writer was at most %.3f s late\n",
                100.0 * cpu100, 100.0 * cpu1, run100.rss_kb[1], run1.rss_kb[1], std::thread::hardware_concurrency(),
                std::max(run100.writer_late_seconds, run1.writer_late_seconds));
    EXPECT_LT(run100.writer_late_seconds, 0.5) << "the program held up its input";
    // The last output's stream, from its first packet on, without a break.
    const StreamReading r = read_stream(reading.packets);
    std::printf("the reading output got %zu data and %zu recovery packets, %zu clock breaks\n", r.data, r.redundancy,
                r.clock_breaks);
    EXPECT_GT(r.data, size_t(4 * kStreamRate / kPacket)) << "the hundredth output sent for a few seconds";
    EXPECT_EQ(r.clock_breaks, 0u);
    EXPECT_EQ(r.decode_failures, 0u);

    // Full speed: the stalled outputs never slow the file down.
    const std::string input = wav_programme(30.0);
    const ProgramRun fast_on = run_piped(hundred, input, false);
    const ProgramRun fast_off = run_piped(stream_off(hundred), input, false);
    close(stalled_fd);
    std::printf("30 s of programme at full speed: %.2f s with the stream, %.2f s without\n", fast_on.wall_seconds,
                fast_off.wall_seconds);
    ASSERT_EQ(fast_on.status, 0);
    EXPECT_TRUE(fast_on.out == fast_off.out);
    // The stream's own coding takes its share of the machine, but nothing
    // waits for the network: held to the stream's pace the run would last
    // the programme's 30 s.
    EXPECT_LT(fast_on.wall_seconds, 3.0 * fast_off.wall_seconds + 2.0);
    EXPECT_LT(fast_on.wall_seconds, 15.0);
}

// ---------------------------------------------------------------------------
// The stream's services through the program: protection, RDS data and GPS
// time stamps, each switched on from a settings file.

namespace {

constexpr char kKey[] = "00112233445566778899aabbccddeeff";

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// kelvora with the given arguments alone (no audio): standard error.
std::string run_export(const std::vector<std::string>& args, int* status) {
    kvtest::TempDir dir;
    const std::string err_path = dir.file("err");
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>("kelvora")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KELVORA_BINARY, argv.data());
        _exit(127);
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return read_file(err_path);
}

// The stream example's own section (the outputs and the coding) for another
// example file, with its destination on `port`.
std::string stream_section(int port) {
    std::string text = read_file(std::string(EXAMPLES_DIR) + "/stream_udp.kvs");
    text = text.substr(text.find("[Zorvik Nimbrel]"));
    text = text.substr(0, text.find("[Preset info]"));
    return with_port(text, port);
}

}  // namespace

// Protection on with a valid key: every datagram comes with a matching CRC
// once the receiver removes protection under the key, none reads as a plain
// packet, and the packets rebuild the three coder channels. The key text is
// nowhere on standard error. Both exports keep the key ("Stream hash key"),
// readable by the owner alone, and the stream loaded again from an export
// goes on under the same key.
TEST(CodecStreamProgram, ProtectedStreamDecryptsToTheProgramme) {
    kvtest::TempDir dir;
    const std::vector<uint8_t> key = codec_test::hex_bytes(kKey);
    const std::string halves[] = {std::string(kKey, 16), std::string(kKey + 16, 16)};
    // A protected run from `text` (its destination moved to a receiver of
    // its own): every datagram decrypts and the channels carry the tones.
    auto protected_run = [&](const std::string& text, const char* name) {
        SCOPED_TRACE(name);
        Receiver receiver;
        ASSERT_TRUE(receiver.ok());
        const std::string path = dir.file(std::string(name) + ".kvs");
        std::ofstream(path) << with_port(text, receiver.port());
        const ProgramRun run = run_piped(path, wav_programme(5.0), true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receiver.Stop();
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_GT(receiver.packets.size(), 200u);
        std::vector<std::vector<uint8_t>> plain;
        size_t refused = 0, clear = 0;
        for (const auto& p : receiver.packets) {
            const auto back = codec_test::unprotect(key.data(), p);
            if (!back) {
                ++refused;
                continue;
            }
            // The first whole block after byte 0 goes encrypted.
            if (p.size() > 17 && std::equal(p.begin() + 1, p.begin() + 17, back->begin() + 1)) ++clear;
            plain.push_back(*back);
        }
        EXPECT_EQ(refused, 0u) << "datagrams whose CRC does not match after decryption";
        EXPECT_EQ(clear, 0u) << "datagrams whose first block went in the clear";
        const StreamReading r = read_stream(plain);
        std::printf("%s: %zu datagrams, all decrypted; %zu data packets (%zu before the first reset), %zu "
                    "recovery, %zu unreadable, %zu clock breaks\n",
                    name, receiver.packets.size(), r.data, r.before_reset, r.redundancy, r.decode_failures,
                    r.clock_breaks);
        EXPECT_EQ(r.decode_failures, 0u);
        EXPECT_EQ(r.clock_breaks, 0u);
        EXPECT_GT(r.redundancy, 0u);
        ASSERT_GT(r.channel[0].size(), size_t(3 * 38400));
        const double l440 = tone_level(r.channel[0], 440.0, 1.0), r1k = tone_level(r.channel[1], 1000.0, 1.0);
        EXPECT_GT(l440, 0.05);
        EXPECT_GT(r1k, 0.05);
        EXPECT_LT(tone_level(r.channel[0], 1000.0, 1.0), 0.01 * l440);
        EXPECT_LT(tone_level(r.channel[1], 440.0, 1.0), 0.01 * r1k);
        for (const std::string& half : halves) EXPECT_EQ(run.err.find(half), std::string::npos) << run.err;
    };
    const std::string settings = settings_file(
        dir, "stream_udp.kvs", 9, std::string("[Zorvik Nimbrel]\nPassword protect stream=1\nStream hash key=") + kKey +
                                      "\n");
    protected_run(read_file(settings), "given");

    for (const char* option : {"-x", "-X"}) {
        SCOPED_TRACE(option);
        const std::string exported = dir.file(std::string("exported") + option + ".kvs");
        int status = -1;
        const std::string err = run_export({"-s", settings, option, exported}, &status);
        ASSERT_EQ(status, 0) << err;
        const std::string text = read_file(exported);
        EXPECT_NE(text.find("Password protect stream=1"), std::string::npos);
        EXPECT_NE(text.find(std::string("Stream hash key=") + kKey), std::string::npos) << "the key left out";
        for (const std::string& half : halves) EXPECT_EQ(err.find(half), std::string::npos) << err;
        EXPECT_EQ(err.find("Stream hash key"), std::string::npos) << "the key setting is taken: " << err;
        struct stat info {};
        ASSERT_EQ(stat(exported.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        if (std::string(option) == "-x") protected_run(text, "exported");
    }
}

// Protection on without a valid key (a malformed key text, a short one, none
// at all): nothing reaches the receiver, in the clear or otherwise, and the
// key error is reported once for the whole run, not per packet.
TEST(CodecStreamProgram, ProtectionWithoutAValidKeySendsNothing) {
    const struct {
        const char* name;
        std::string lines;
    } cases[] = {
        {"malformed", "Stream hash key=00112233445566778899aabbccddeefg\n"},
        {"short", "Stream hash key=0011\n"},
        {"none", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::TempDir dir;
        Receiver receiver;
        ASSERT_TRUE(receiver.ok());
        const std::string settings = settings_file(dir, "stream_udp.kvs", receiver.port(),
                                                   "[Zorvik Nimbrel]\nPassword protect stream=1\n" + c.lines);
        const ProgramRun run = run_piped(settings, wav_programme(3.0), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        receiver.Stop();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(receiver.packets.size(), 0u) << "datagrams sent without a valid key";
        EXPECT_EQ(count_of(run.err, "Failed to decode stream protection key"), 1u) << run.err;
        EXPECT_EQ(run.err.find("0011"), std::string::npos) << run.err;
    }
}

namespace {

// What the RDS sections and GPS stamps of a run's data packets carry.
struct ServiceReading {
    size_t readable = 0;
    // The RDS symbols of stream 0, in packet order, in runs of packets that
    // follow one another on the sample clock: a new run starts where the
    // clock jumps (the coder restarted from a reset packet after its input
    // ring overflowed, or packets are missing).
    std::vector<std::vector<uint8_t>> rds_runs;
    size_t holes = 0;  // runs that start at a clock jump without a reset packet
    // Per stamped packet: the stamp, the position in the packet (stream-rate
    // samples) and the arrival index of the packet.
    struct Stamp {
        uint32_t stamp;
        uint64_t at;  // the stamped sample, in 1/16 stream-rate samples
    };
    std::vector<Stamp> stamps;
};

ServiceReading read_services(const std::vector<std::vector<uint8_t>>& packets) {
    ServiceReading s;
    auto width = [](int32_t bit_rate) {
        const int64_t rate = std::min(std::max(bit_rate, 320), 1000);
        return static_cast<int32_t>(nimbrel::QuantizerD::RowForRate(static_cast<int32_t>(rate))) + 5;
    };
    codec_test::PacketReceiver receiver(38400, int32_t(kStreamRate), width, codec_test::kRdsSections);
    bool first = true;
    uint32_t next_clock = 0;
    for (const std::vector<uint8_t>& p : packets) {
        if (p.size() > 1 && (p[1] & 0x80)) continue;
        codec_test::DecodedPacket d;
        if (!receiver.Read(p, &d)) continue;
        ++s.readable;
        if (first || d.sample_clock != next_clock) {
            if (!first && d.reset_block.empty()) ++s.holes;
            s.rds_runs.emplace_back();
        }
        first = false;
        next_clock = d.sample_clock + d.sample_count;
        s.rds_runs.back().insert(s.rds_runs.back().end(), d.rds_bits.begin(), d.rds_bits.end());
        if (d.flags & 0x01) s.stamps.push_back({d.gps_stamp, uint64_t(d.sample_clock) * 16 + d.gps_position});
    }
    return s;
}

}  // namespace

// The FM example with RDS, streamed: the RDS sections of the received
// packets, differentially decoded and block-synchronised as a receiver does,
// give the station the file sets (PI, PTY, PS and the RadioText).
//
// When the machine is busy the program may start late; the paced writer then
// catches up at full speed, the processing hands the coder more than its
// input ring holds, and the coder drops the ring and restarts from a reset
// packet (a second or more of stream missing). As a receiver does, the bits
// are then taken in runs between such jumps of the sample clock, each run
// synchronised on its own; within a run no bit may be lost or wrong.
TEST(CodecStreamProgram, RdsExampleDecodesFromThePacketSections) {
    kvtest::TempDir dir;
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string path = dir.file("rds_stream.kvs");
    std::ofstream(path) << read_file(std::string(EXAMPLES_DIR) + "/fm_rds.kvs") << stream_section(receiver.port());
    const ProgramRun run = run_piped(path, wav_programme(9.0), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.Stop();
    ASSERT_EQ(run.status, 0) << run.err;
    const ServiceReading s = read_services(receiver.packets);
    rds_test::BitDecoder d;
    size_t all_bits = 0;
    for (const std::vector<uint8_t>& symbols : s.rds_runs) {
        std::vector<uint8_t> bits;
        for (size_t k = 1; k < symbols.size(); ++k) bits.push_back(uint8_t(symbols[k] ^ symbols[k - 1]));
        all_bits += bits.size();
        const int64_t before = d.blocks;
        d.Decode(bits);
        // A run's groups follow one another to its end: at most the search
        // for the first group and a last part group are not read.
        if (bits.size() >= 208) {
            EXPECT_GE(size_t(d.blocks - before) * 26 + 207, bits.size()) << "a run lost sync";
        }
    }
    // Runs may also start at packets the sender's rate limiter dropped when
    // the coder caught up after a restart (no reset packet there).
    std::printf("%zu readable packets in %zu runs (%zu without a reset packet), %zu RDS bits, %lld blocks (%lld with "
                "errors)\n",
                s.readable, s.rds_runs.size(), s.holes, all_bits, static_cast<long long>(d.blocks),
                static_cast<long long>(d.block_errors));
    // Without a restart: 9 s of stream, about 860 packets and 410 blocks.
    EXPECT_GT(s.readable, s.rds_runs.size() > 1 ? 250u : 500u);
    ASSERT_TRUE(d.synced);
    EXPECT_GT(d.blocks, s.rds_runs.size() > 1 ? 120 : 300);
    EXPECT_EQ(d.block_errors, 0);
    EXPECT_EQ(d.rx.pi, 23073);
    EXPECT_EQ(d.rx.pty, 10);
    EXPECT_EQ(d.rx.ps, "KELVORA ");
    const std::string rt = "Kelvora FM - the morning show with news at the top of the hour";
    EXPECT_EQ(d.rx.rt.substr(0, rt.size()), rt);
}

// GPS time stamping switched on from the settings file with the system clock
// as the time source, over 56 s of programme at its own pace: once the
// stamper has locked (33 matched seconds), about one packet a second carries
// a stamp, the stamped seconds follow one another a second of stream apart
// (192,000 samples, the stamp's place in its packet included), the last
// stamp is the time of day of
// the end of the run, and no message is repeated.
TEST(SlowCodecStreamProgram, GpsStampsFromTheSystemClockAfterLock) {
    kvtest::TempDir dir;
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    const std::string settings = settings_file(dir, "stream_udp.kvs", receiver.port(),
                                               "[Zorvik Nimbrel]\nZorvik Nimbrel GPS time stamping enabled=1\n"
                                               "Zorvik Nimbrel GPS NMEA device=System clock\n");
    const ProgramRun run = run_piped(settings, wav_programme(56.0), true);
    const time_t end = std::time(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.Stop();
    ASSERT_EQ(run.status, 0) << run.err;
    const ServiceReading s = read_services(receiver.packets);
    std::printf("%zu readable packets, %zu stamped:", s.readable, s.stamps.size());
    for (size_t k = 0; k < s.stamps.size(); ++k)
        std::printf(" %u%s", s.stamps[k].stamp,
                    k == 0 ? "" : (" (+" + std::to_string(double(s.stamps[k].at - s.stamps[k - 1].at) / 16.0) + ")").c_str());
    std::printf("\n");
    ASSERT_GE(s.stamps.size(), 8u);
    EXPECT_LE(s.stamps.size(), 20u) << "stamps before the lock";
    for (size_t k = 1; k < s.stamps.size(); ++k) {
        EXPECT_EQ(s.stamps[k].stamp, (s.stamps[k - 1].stamp + 1) % 86400) << k;
        // A second of the programme apart, within 1 ms (the stamp follows the
        // measured input rate, not the 10 ms pieces of the paced input; 2 of
        // 192,000 samples in the runs seen).
        const double apart = double(s.stamps[k].at - s.stamps[k - 1].at) / 16.0;
        EXPECT_NEAR(apart, double(kStreamRate), 0.001 * kStreamRate) << k;
    }
    tm utc{};
    gmtime_r(&end, &utc);
    const int64_t now_of_day = utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
    int64_t off = (int64_t(s.stamps.back().stamp) - now_of_day + 86400 + 43200) % 86400 - 43200;
    EXPECT_LE(std::abs(off), 3) << "last stamp " << s.stamps.back().stamp << ", time of day " << now_of_day;
    std::istringstream lines(run.err);
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        const std::string text = line.size() > 24 ? line.substr(24) : line;  // without the time
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << "repeated: " << text;
        seen.push_back(text);
    }
}

namespace {

// The 16-bit stereo samples of a WAV file's data chunk, as floats of full
// scale 1, one vector per channel, resampled to `rate` by sox.
bool wav_channels_at(const std::string& wav, const kvtest::TempDir& dir, int rate, std::vector<float> out[2]) {
    const std::string in = dir.file("program.wav"), raw = dir.file("program.f32");
    std::ofstream(in, std::ios::binary) << wav;
    const std::string command = "sox -q " + in + " -t raw -e floating-point -b 32 -c 2 -r " + std::to_string(rate) +
                                " " + raw + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    const std::string f = read_file(raw);
    const size_t frames = f.size() / 8;
    for (int c = 0; c < 2; ++c) out[c].resize(frames);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c) std::memcpy(&out[c][i], f.data() + 8 * i + 4 * c, 4);
    return true;
}

// `decoded` against `reference` at the lag that lines them up best (found
// on a decimated copy, then sample by sample): the signal-to-noise ratio of
// a least-squares fit of nine taps (a level and the fraction of a sample the
// two paths' resamplers differ by), over `seconds` from `from` seconds of
// the decoded channel, and the fit's level (the sum of its taps).
struct Fit {
    long lag = 0;  // decoded[i] stands for reference[i + lag]
    double snr_db = -100.0;
    double level = 0.0;
};
// `known_lag`, where given, is the lag of the stream's other channel: both
// channels cross the coder on one clock, so the search starts from it (a
// programme whose channel repeats itself can otherwise match a whole period
// away).
Fit fit_against(const std::vector<float>& reference, const std::vector<float>& decoded, int rate, double from,
                double seconds, double most_lag_seconds, const long* known_lag = nullptr) {
    Fit best;
    const long n0 = long(from * rate), n = long(seconds * rate), most = long(most_lag_seconds * rate);
    if (n0 + n + 8 > long(decoded.size())) return best;
    constexpr int kDecimate = 8;
    auto decimated = [](const std::vector<float>& x) {
        std::vector<float> y(x.size() / kDecimate);
        for (size_t i = 0; i < y.size(); ++i) {
            float s = 0.0f;
            for (int k = 0; k < kDecimate; ++k) s += x[i * kDecimate + size_t(k)];
            y[i] = s;
        }
        return y;
    };
    const std::vector<float> rd = decimated(reference), dd = decimated(decoded);
    auto correlation = [](const std::vector<float>& a, long a0, const std::vector<float>& b, long b0, long count) {
        double s = 0.0, pa = 0.0, pb = 0.0;
        for (long i = 0; i < count; ++i) {
            s += double(a[size_t(a0 + i)]) * b[size_t(b0 + i)];
            pa += double(a[size_t(a0 + i)]) * a[size_t(a0 + i)];
            pb += double(b[size_t(b0 + i)]) * b[size_t(b0 + i)];
        }
        return pa > 0.0 && pb > 0.0 ? s / std::sqrt(pa * pb) : 0.0;
    };
    const long m0 = n0 / kDecimate, m = std::min<long>(n / kDecimate, rate / kDecimate);
    long coarse = 0;
    double top = -2.0;
    if (known_lag) coarse = *known_lag;
    for (long lag = -most / kDecimate; !known_lag && lag <= most / kDecimate; ++lag) {
        if (m0 + lag < 0 || m0 + lag + m > long(rd.size())) continue;
        const double c = correlation(dd, m0, rd, m0 + lag, m);
        if (c > top) top = c, coarse = lag * kDecimate;
    }
    top = -2.0;
    for (long lag = coarse - 2 * kDecimate; lag <= coarse + 2 * kDecimate; ++lag) {
        if (n0 + lag - 4 < 0 || n0 + lag + n + 4 > long(reference.size())) continue;
        const double c = correlation(decoded, n0, reference, n0 + lag, n);
        if (c > top) top = c, best.lag = lag;
    }
    // reference[i + lag] ~ sum_k h[k] decoded[i + k - 4]
    constexpr int kTaps = 9;
    double a[kTaps][kTaps + 1] = {};
    for (long i = n0; i < n0 + n; ++i) {
        const double y = reference[size_t(i + best.lag)];
        for (int j = 0; j < kTaps; ++j) {
            const double xj = decoded[size_t(i + j - 4)];
            for (int k = 0; k < kTaps; ++k) a[j][k] += xj * decoded[size_t(i + k - 4)];
            a[j][kTaps] += xj * y;
        }
    }
    for (int c = 0; c < kTaps; ++c) {
        for (int r = c + 1; r < kTaps; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k <= kTaps; ++k) a[r][k] -= f * a[c][k];
        }
    }
    double h[kTaps] = {};
    for (int r = kTaps - 1; r >= 0; --r) {
        double s = a[r][kTaps];
        for (int k = r + 1; k < kTaps; ++k) s -= a[r][k] * h[k];
        h[r] = s / a[r][r];
    }
    double signal = 0.0, noise = 0.0;
    for (long i = n0; i < n0 + n; ++i) {
        const double y = reference[size_t(i + best.lag)];
        double e = y;
        for (int k = 0; k < kTaps; ++k) e -= h[k] * decoded[size_t(i + k - 4)];
        signal += y * y;
        noise += e * e;
    }
    for (double t : h) best.level += t;
    best.snr_db = noise > 0.0 ? 10.0 * std::log10(signal / noise) : 200.0;
    return best;
}

}  // namespace

// The program's own network output read by the independent receiver
// (tests/stream_receiver, written from the wire format alone), across a
// preset load and a RadioText change on the remote-control channel: every
// datagram decodes, the stream clock runs on unbroken in one run, the
// coder channels carry the program's own output within the coder's noise,
// and the RDS of the packets has the station with no block error and the
// new RadioText.
TEST(CodecStreamProgram, IndependentReceiverReadsTheWireAcrossAPresetLoadAndARadioTextChange) {
    ASSERT_EQ(std::system("command -v sox >/dev/null 2>&1"), 0) << "sox (scripts/install-deps) is needed";
    kvtest::TempDir dir;
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    // The station: FM with the stereo encoder and RDS (no pre-emphasis, so
    // that the composite's left and right are the written programme) and
    // the UDP stream.
    std::string station = replaced(read_file(std::string(EXAMPLES_DIR) + "/fm_rds.kvs"), "Pre-emphasize=1",
                                   "Pre-emphasize=0");
    station = station.substr(0, station.find("[Preset info]"));
    std::string stream = with_port(read_file(std::string(EXAMPLES_DIR) + "/stream_udp.kvs"), receiver.port());
    stream = stream.substr(stream.find("[Zorvik Nimbrel]"));
    stream = stream.substr(0, stream.find("[Preset info]"));
    const std::string settings = dir.file("station.kvs");
    std::ofstream(settings) << station << stream;
    // A stored preset: a factory FM preset's processing with the station.
    const std::string home = dir.file("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((home + "/.kelvora.presets").c_str(), 0700), 0);
    {
        std::ifstream in(std::string(EXAMPLES_DIR) + "/../presets/00103_FM_Rock_Music_Europe.kvs");
        ASSERT_TRUE(in.good());
        std::ofstream out(home + "/.kelvora.presets/Wire_-_station.kvs");
        out << "[Preset info]\nName=Wire station\nAuthor=Wire\n";
        bool skip = false;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] == '[') skip = line.rfind("[FM Transmitter]", 0) == 0 || line.rfind("[Preset info]", 0) == 0;
            if (!skip) out << line << "\n";
        }
        out << station << stream;
    }
    constexpr double kSeconds = 12.0;
    const int web = free_tcp_port();
    ASSERT_GT(web, 0);
    const std::string new_text = "Wire case, the second RadioText";
    std::string load_reply, text_reply;
    std::thread remote([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        load_reply = json_request(web, "{\"11060\":{\"load\":\"Wire_-_station.kvs\"}}");
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        text_reply = json_request(web, "{\"9985\":{\"new_value\":\"" + replaced(new_text, " ", "%20") + "\"}}");
    });
    const char* old_home = std::getenv("HOME");
    const std::string kept_home = old_home ? old_home : "";
    setenv("HOME", home.c_str(), 1);
    const ProgramRun run = run_piped(settings, wav_programme(kSeconds), true, {}, {"-w", std::to_string(web)});
    if (old_home) setenv("HOME", kept_home.c_str(), 1);
    else unsetenv("HOME");
    remote.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.Stop();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(load_reply.find("error"), std::string::npos) << load_reply;
    EXPECT_NE(text_reply.find(new_text), std::string::npos) << text_reply;

    stream_rx::StreamReceiver rx;
    for (const auto& p : receiver.packets) rx.Take(p.data(), p.size());
    rx.Finish();
    const auto& packets = rx.packets();
    std::printf("%zu datagrams, %zu packets decoded, %d skipped, %d failed (%s), recovery: %d groups, %d rebuilt, "
                "%d unrecoverable\n",
                receiver.packets.size(), packets.size(), rx.skipped(), rx.failures(), rx.first_failure().c_str(),
                rx.recovery().groups, rx.recovery().rebuilt, rx.recovery().unrecoverable);
    EXPECT_EQ(rx.failures(), 0) << rx.first_failure();
    EXPECT_EQ(rx.recovery().unrecoverable, 0);
    // The destination opens a moment after the first packets: the receiver
    // may wait up to a reset interval for its first reset packet.
    EXPECT_LE(rx.skipped(), int(kStreamRate / kPacket) + 1);
    ASSERT_GT(packets.size(), size_t(8 * kStreamRate / kPacket));
    size_t breaks = 0;
    for (size_t k = 1; k < packets.size(); ++k)
        if (packets[k].clock != packets[k - 1].clock + packets[k - 1].count) ++breaks;
    EXPECT_EQ(breaks, 0u) << "the stream clock runs on across the preset load";
    const double covered = double(packets.back().clock + packets.back().count - packets.front().clock) / kStreamRate;
    EXPECT_GE(covered, kSeconds - 2.0) << "the stream went on after the load";

    // RDS: the station, no block error, the new RadioText on air.
    std::vector<uint8_t> symbols, bits;
    for (const auto& p : packets) symbols.insert(symbols.end(), p.rds_symbols.begin(), p.rds_symbols.end());
    for (size_t k = 1; k < symbols.size(); ++k) bits.push_back(uint8_t(symbols[k] ^ symbols[k - 1]));
    rds_test::BitDecoder rds;
    rds.Decode(bits);
    std::printf("RDS: %lld blocks, %lld block errors, %lld slips, PI %04X, PS \"%s\", RT \"%s\"\n",
                static_cast<long long>(rds.blocks), static_cast<long long>(rds.block_errors),
                static_cast<long long>(rds.slips), unsigned(rds.rx.pi & 0xFFFF), rds.rx.ps.c_str(),
                rds.rx.rt.substr(0, rds.rx.rt.find('\r')).c_str());
    ASSERT_TRUE(rds.synced);
    EXPECT_GT(rds.blocks, 400);
    EXPECT_EQ(rds.block_errors, 0);
    EXPECT_EQ(rds.slips, 0);
    EXPECT_EQ(rds.rx.pi, 0x5A21);
    EXPECT_EQ(rds.rx.ps, "KELVORA ");
    EXPECT_EQ(rds.rx.rt.substr(0, new_text.size()), new_text);

    // The coder channels against the program's written output: the
    // composite's left and right carry the programme at the level the pilot
    // (9 %) and RDS (4 %) leave room for, within the coder's noise.
    // A machine that held the test's own feeder up fed the programme late
    // and then at once: the stream then lacks what the codec's input ring
    // could not hold, and its samples say nothing of the program.
    if (run.writer_late_seconds > 0.1) {
        std::printf("the feeder was %.3f s late: the samples not judged\n", run.writer_late_seconds);
        return;
    }
    std::vector<float> written[2];
    ASSERT_TRUE(wav_channels_at(run.out, dir, 38400, written));
    const std::vector<float> left = rx.Channel(0), right = rx.Channel(1);
    long lag0 = 0;
    for (int c = 0; c < 2; ++c) {
        const Fit f = fit_against(written[c], c == 0 ? left : right, 38400, 1.5, 4.0, 3.0, c == 0 ? nullptr : &lag0);
        lag0 = f.lag;
        std::printf("channel %d against the written output: lag %ld, %.1f dB, level %.4f\n", c, f.lag, f.snr_db,
                    f.level);
        EXPECT_GT(f.snr_db, 30.0) << "channel " << c;
        EXPECT_NEAR(f.level, 1.0 / (1.0 - 0.09 - 0.04), 0.02) << "channel " << c;
    }
}
