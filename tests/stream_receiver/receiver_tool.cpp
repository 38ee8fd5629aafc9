// Decodes a capture of the codec stream and reports what it holds.
//   stream_receiver_tool CAPTURE [PROGRAMME]
// CAPTURE: the datagrams, each as a 4-byte little-endian length and its bytes.
// PROGRAMME: the coder channels that went in, 32-bit floats, three
// interleaved channels at the coder-channel rate; with it the delay and SNR
// of each channel are reported.
#include <cstdio>
#include <cstring>
#include <vector>

#include "stream_receiver/compare.h"
#include "stream_receiver/stream_receiver.h"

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
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s CAPTURE [PROGRAMME]\n", argv[0]);
        return 1;
    }
    std::vector<uint8_t> capture;
    if (!read_file(argv[1], &capture)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], argv[1], std::strerror(errno));
        return 1;
    }
    stream_rx::StreamReceiver receiver;
    size_t at = 0, datagrams = 0;
    while (at + 4 <= capture.size()) {
        const size_t n = size_t(capture[at]) | size_t(capture[at + 1]) << 8 | size_t(capture[at + 2]) << 16 |
                         size_t(capture[at + 3]) << 24;
        at += 4;
        if (n > capture.size() - at) {
            std::fprintf(stderr, "%s: %s: datagram %zu is cut\n", argv[0], argv[1], datagrams);
            return 1;
        }
        receiver.Take(capture.data() + at, n);
        at += n;
        ++datagrams;
    }
    if (at != capture.size()) {
        std::fprintf(stderr, "%s: %s: trailing bytes after datagram %zu\n", argv[0], argv[1], datagrams);
        return 1;
    }
    receiver.Finish();
    const stream_rx::RecoveryReport& rec = receiver.recovery();
    std::printf("datagrams %zu, decoded packets %zu, skipped %d, failed %d%s%s\n", datagrams,
                receiver.packets().size(), receiver.skipped(), receiver.failures(),
                receiver.failures() ? ": " : "", receiver.first_failure().c_str());
    std::printf("recovery groups %d, with loss %d, rebuilt %d, unrecoverable %d\n", rec.groups, rec.groups_with_loss,
                rec.rebuilt, rec.unrecoverable);
    size_t rds = 0;
    for (const auto& p : receiver.packets()) rds += p.rds_symbols.size();
    std::printf("RDS symbols %zu\n", rds);
    if (argc == 3) {
        std::vector<uint8_t> raw;
        if (!read_file(argv[2], &raw) || raw.size() % 12 != 0) {
            std::fprintf(stderr, "%s: cannot read %s as three float channels\n", argv[0], argv[2]);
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
