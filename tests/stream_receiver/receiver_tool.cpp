// Decodes a capture of the codec stream and reports what it holds.
//   stream_receiver_tool [--drop N] [--channels OUT] [--timeline OUT] CAPTURE [PROGRAMME]
// CAPTURE: the datagrams, each as a 4-byte little-endian length and its bytes.
// --drop N: before decoding, drop N data packets of every group that has
// recovery packets, at random (a fixed seed), to show them rebuilt.
// --channels OUT: write the decoded coder channels to OUT in the PROGRAMME
// layout (three interleaved 32-bit float channels, gaps as zeros).
// --timeline OUT: write what arrived when, by stream clock (samples from the
// first datagram), one line each: "D index clock" for every data datagram as
// it arrived (its index in the capture), "P clock count" for every decoded packet,
// "G clock ok|error" for every RDS group read, "R clock segment hex" for
// every RadioText group (its four characters), "AB clock flag" when the
// RadioText's A/B flag changes, "RT clock text" when the RadioText shown up to
// its end mark (or its 64 characters) changes with every character of it
// received, and "PS clock text" for each complete PS. RDS is decoded anew in
// each run of a continuous stream clock.
// PROGRAMME: the coder channels that went in, 32-bit floats, three
// interleaved channels at the coder-channel rate; with it the delay and SNR
// of each channel are reported.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stream_receiver/compare.h"
#include "stream_receiver/stream_receiver.h"
#include "support/rds_group_decoder.h"

namespace {

bool read_file(const char* path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buffer[65536];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    int drop = 0;
    const char* channels_path = nullptr;
    const char* timeline_path = nullptr;
    int arg = 1;
    while (arg + 1 < argc && argv[arg][0] == '-' && argv[arg][1] == '-') {
        if (std::strcmp(argv[arg], "--drop") == 0) {
            char* end = nullptr;
            const long n = std::strtol(argv[arg + 1], &end, 10);
            if (*argv[arg + 1] == '\0' || *end != '\0' || n < 0 || n > 255) {
                std::fprintf(stderr, "%s: --drop takes a count of 0 to 255, not \"%s\"\n", argv[0], argv[arg + 1]);
                return 1;
            }
            drop = int(n);
        } else if (std::strcmp(argv[arg], "--channels") == 0) {
            channels_path = argv[arg + 1];
        } else if (std::strcmp(argv[arg], "--timeline") == 0) {
            timeline_path = argv[arg + 1];
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[arg]);
            return 1;
        }
        arg += 2;
    }
    if (argc - arg < 1 || argc - arg > 2) {
        std::fprintf(stderr, "usage: %s [--drop N] [--channels OUT] [--timeline OUT] CAPTURE [PROGRAMME]\n", argv[0]);
        return 1;
    }
    const char* capture_path = argv[arg];
    const char* programme_path = argc - arg == 2 ? argv[arg + 1] : nullptr;
    std::vector<uint8_t> capture;
    if (!read_file(capture_path, &capture)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], capture_path, std::strerror(errno));
        return 1;
    }
    std::vector<std::vector<uint8_t>> datagrams;
    size_t at = 0;
    while (at + 4 <= capture.size()) {
        const size_t n = size_t(capture[at]) | size_t(capture[at + 1]) << 8 | size_t(capture[at + 2]) << 16 |
                         size_t(capture[at + 3]) << 24;
        at += 4;
        if (n > capture.size() - at) {
            std::fprintf(stderr, "%s: %s: datagram %zu is cut\n", argv[0], capture_path, datagrams.size());
            return 1;
        }
        datagrams.emplace_back(capture.begin() + long(at), capture.begin() + long(at + n));
        at += n;
    }
    if (at != capture.size()) {
        std::fprintf(stderr, "%s: %s: trailing bytes after datagram %zu\n", argv[0], capture_path, datagrams.size());
        return 1;
    }
    // Data packets are followed by their group's recovery packets.
    std::set<size_t> dropped;
    if (drop > 0) {
        std::mt19937 pick(1);
        std::vector<size_t> group;
        for (size_t k = 0; k < datagrams.size(); ++k) {
            const bool recovery = datagrams[k].size() > 1 && (datagrams[k][1] & 0x80);
            if (!recovery) {
                group.push_back(k);
                continue;
            }
            if (!group.empty()) {
                std::shuffle(group.begin(), group.end(), pick);
                for (size_t d = 0; d < size_t(drop) && d < group.size(); ++d) dropped.insert(group[d]);
            }
            group.clear();
        }
    }
    stream_rx::StreamReceiver receiver;
    std::string timeline;
    char line[160];
    for (size_t k = 0; k < datagrams.size(); ++k) {
        if (dropped.count(k)) continue;
        receiver.Take(datagrams[k].data(), datagrams[k].size());
        const bool data = datagrams[k].size() >= 8 && !(datagrams[k][1] & 0x80);
        if (timeline_path && data) {
            std::snprintf(line, sizeof line, "D %zu %llu\n", k, (unsigned long long)receiver.last_clock());
            timeline += line;
        }
    }
    const size_t count = datagrams.size();
    receiver.Finish();
    const stream_rx::RecoveryReport& rec = receiver.recovery();
    std::printf("datagrams %zu (%zu dropped), decoded packets %zu, skipped %d, failed %d%s%s\n", count,
                dropped.size(),
                receiver.packets().size(), receiver.skipped(), receiver.failures(),
                receiver.failures() ? ": " : "", receiver.first_failure().c_str());
    std::printf("recovery groups %d, with loss %d, rebuilt %d, unrecoverable %d\n", rec.groups, rec.groups_with_loss,
                rec.rebuilt, rec.unrecoverable);
    // RDS is read run by run of the stream clock: a receiver finds the block
    // sync again after the stream starts anew.
    if (timeline_path) {
        for (const auto& p : receiver.packets()) {
            std::snprintf(line, sizeof line, "P %llu %u\n", (unsigned long long)p.clock, p.count);
            timeline += line;
        }
    }
    const auto& all = receiver.packets();
    size_t symbol_total = 0, runs = 0;
    int64_t blocks = 0, block_errors = 0, slips = 0;
    rds_test::BitDecoder rds;
    for (size_t first = 0; first < all.size();) {
        size_t end = first + 1;
        while (end < all.size() && all[end].clock == all[end - 1].clock + all[end - 1].count) ++end;
        std::vector<uint8_t> symbols, bits;
        std::vector<uint64_t> symbol_clock;  // the clock of the packet that carried each symbol
        for (size_t k = first; k < end; ++k) {
            symbols.insert(symbols.end(), all[k].rds_symbols.begin(), all[k].rds_symbols.end());
            symbol_clock.insert(symbol_clock.end(), all[k].rds_symbols.size(), all[k].clock);
        }
        for (size_t k = 1; k < symbols.size(); ++k) bits.push_back(uint8_t(symbols[k] ^ symbols[k - 1]));
        rds_test::BitDecoder run;
        int ab = -1;
        std::string shown_rt;
        size_t ps_count = 0;
        run.Decode(bits, [&](size_t at, bool ok) {
            if (!timeline_path) return;
            // The group ends 104 bits on; bit k came from symbol k + 1.
            const uint64_t clock = symbol_clock[std::min(at + 104, symbol_clock.size() - 1)];
            std::snprintf(line, sizeof line, "G %llu %s\n", (unsigned long long)clock, ok ? "ok" : "error");
            timeline += line;
            const rds_test::Receiver& rx = run.rx;
            if (ok && !rx.groups.empty() && rx.groups.back().type() == 2 && !rx.groups.back().version_b) {
                const uint16_t* g = rx.groups.back().block;
                std::snprintf(line, sizeof line, "R %llu %d %04X%04X\n", (unsigned long long)clock, g[1] & 15,
                              unsigned(g[2]), unsigned(g[3]));
                timeline += line;
            }
            if (rx.rt_ab != ab) {
                ab = rx.rt_ab;
                std::snprintf(line, sizeof line, "AB %llu %d\n", (unsigned long long)clock, ab);
                timeline += line;
            }
            // The RadioText up to its end mark (or all 64 characters), once
            // every character of it has come.
            std::string rt = rx.rt.substr(0, rx.rt.find('\r'));
            if (rt.find('\0') == std::string::npos && rt != shown_rt) {
                shown_rt = rt;
                while (!rt.empty() && rt.back() == ' ') rt.pop_back();
                timeline += "RT " + std::to_string(clock) + " " + rt + "\n";
            }
            for (; ps_count < rx.ps_seen.size(); ++ps_count)
                timeline += "PS " + std::to_string(clock) + " " + rx.ps_seen[ps_count] + "\n";
        });
        symbol_total += symbols.size();
        blocks += run.blocks;
        block_errors += run.block_errors;
        slips += run.slips;
        if (run.synced) rds = run;
        ++runs;
        first = end;
    }
    rds.blocks = blocks;
    rds.block_errors = block_errors;
    rds.slips = slips;
    std::string ps = rds.rx.ps, rt = rds.rx.rt;
    for (char& ch : ps) ch = ch ? ch : '.';
    // RadioText up to its end mark, without the padding and the segments
    // not received yet.
    rt = rt.substr(0, rt.find('\r'));
    while (!rt.empty() && (rt.back() == ' ' || rt.back() == '\0')) rt.pop_back();
    for (char& ch : rt) ch = ch ? ch : '.';
    std::printf("RDS %zu symbols, %lld blocks, %lld block errors, PI %04X, PS \"%s\", RT \"%s\"", symbol_total,
                (long long)rds.blocks, (long long)rds.block_errors, unsigned(rds.rx.pi & 0xFFFF), ps.c_str(),
                rt.c_str());
    if (rds.slips > 0) std::printf(", %lld slips (sync found again)", (long long)rds.slips);
    if (runs > 1) std::printf(", %zu runs of the stream clock", runs);
    std::printf("\n");
    // The data packets' rate over the stream time they cover.
    {
        double bytes = 0.0, samples = 0.0;
        for (const auto& p : receiver.packets()) {
            bytes += double(p.bytes);
            samples += double(p.count);
        }
        if (samples > 0.0) {
            std::printf("data packets: %.1f kbit/s over %.2f s of stream, %.1f bytes a packet\n",
                        bytes * 8.0 / (samples / 192000.0) / 1000.0, samples / 192000.0,
                        bytes / double(receiver.packets().size()));
        }
    }
    // The pilot's phase advances by the same fraction of a cycle per packet.
    double worst = 0.0;
    const auto& packets = receiver.packets();
    for (size_t k = 2; k < packets.size(); ++k) {
        if (packets[k].clock - packets[k - 1].clock != packets[k - 1].clock - packets[k - 2].clock) continue;
        double d = (packets[k].pilot_phase - packets[k - 1].pilot_phase) -
                   (packets[k - 1].pilot_phase - packets[k - 2].pilot_phase);
        d -= std::round(d);
        worst = std::max(worst, std::fabs(d));
    }
    std::printf("pilot phase: largest change of its step between packets %.6f cycles\n", worst);
    if (channels_path) {
        // Complete or not at all: written beside the target, then renamed.
        const std::string part = std::string(channels_path) + ".part";
        FILE* f = std::fopen(part.c_str(), "wb");
        bool ok = f != nullptr;
        std::vector<float> ch[3];
        for (int c = 0; c < 3; ++c) ch[c] = receiver.Channel(c);
        for (size_t i = 0; ok && i < ch[0].size(); ++i) {
            const float frame[3] = {ch[0][i], ch[1][i], ch[2][i]};
            ok = std::fwrite(frame, sizeof frame, 1, f) == 1;
        }
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok || std::rename(part.c_str(), channels_path) != 0) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], channels_path, std::strerror(errno));
            std::remove(part.c_str());
            return 1;
        }
    }
    if (timeline_path) {
        // Complete or not at all, as the channels.
        const std::string part = std::string(timeline_path) + ".part";
        FILE* f = std::fopen(part.c_str(), "wb");
        bool ok = f != nullptr && std::fwrite(timeline.data(), 1, timeline.size(), f) == timeline.size();
        if (f && std::fclose(f) != 0) ok = false;
        if (!ok || std::rename(part.c_str(), timeline_path) != 0) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], timeline_path, std::strerror(errno));
            std::remove(part.c_str());
            return 1;
        }
    }
    if (programme_path) {
        std::vector<uint8_t> raw;
        if (!read_file(programme_path, &raw) || raw.size() % 12 != 0) {
            std::fprintf(stderr, "%s: cannot read %s as three float channels\n", argv[0], programme_path);
            return 1;
        }
        const size_t frames = raw.size() / 12;
        for (int c = 0; c < 3; ++c) {
            std::vector<float> programme(frames);
            for (size_t i = 0; i < frames; ++i) std::memcpy(&programme[i], raw.data() + 12 * i + 4 * size_t(c), 4);
            const stream_rx::Match m = stream_rx::match(programme, receiver.Channel(c), 48000);
            std::printf("channel %d: delay %lld samples, SNR %.2f dB over %zu samples\n", c, (long long)m.delay,
                        m.snr_db, m.samples);
        }
    }
    return receiver.failures() == 0 ? 0 : 2;
}
