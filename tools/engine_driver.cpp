// kelvora-engine-driver: runs raw audio through the processing engine.
//
//   kelvora-engine-driver RATE [INPUT [OUTPUT]]
//
// Reads raw 32-bit float stereo frames (left, right; native byte order) from
// INPUT (standard input when absent or "-"), hands every sample to the audio
// entry (ParSet::ProcessFrame, channel 0 then 1) and writes what comes back to
// OUTPUT (standard output when absent or "-"). The processing delay is taken
// out: the first latency_total output samples (both channels counted) are
// dropped and, after the input ends, zeros are fed until the output is as long
// as the input, so output sample k belongs to input sample k.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "chain/chain_context.h"
#include "engine/framework.h"
#include "engine/parset.h"

namespace {

int usage(const char* program) {
    std::fprintf(stderr, "Usage: %s RATE [INPUT [OUTPUT]]\n", program);
    std::fprintf(stderr, "  raw float32 stereo in, processed raw float32 stereo out, delay removed\n");
    return 2;
}

FILE* open_or_std(const char* path, const char* mode, FILE* standard) {
    if (!path || std::strcmp(path, "-") == 0) return standard;
    return std::fopen(path, mode);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) return usage(argv[0]);
    char* end = nullptr;
    const double rate_value = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(rate_value > 0.0) || rate_value > 768000.0) {
        std::fprintf(stderr, "Error: invalid sample rate \"%s\"\n", argv[1]);
        return 2;
    }
    const float rate = static_cast<float>(rate_value);

    FILE* in = open_or_std(argc > 2 ? argv[2] : nullptr, "rb", stdin);
    if (!in) {
        std::fprintf(stderr, "Error: cannot open input \"%s\": %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    FILE* out = open_or_std(argc > 3 ? argv[3] : nullptr, "wb", stdout);
    if (!out) {
        std::fprintf(stderr, "Error: cannot open output \"%s\": %s\n", argv[3], std::strerror(errno));
        return 1;
    }

    {
        // The parameter set owns the frame work and the chain context and
        // shuts both down when it goes.
        ParSet ps;
        ps.framework = new FrameWork(nullptr);
        if (!ps.framework->ok()) {
            std::fprintf(stderr, "Error: the engine could not be built\n");
            return 1;
        }
        ps.chain_context = new ChainContext();
        ps.framework->chain_context.store(ps.chain_context, std::memory_order_release);

        // The delay of this rate; the first frame reconfigures the engine again.
        ps.ConfigureRates(rate);
        const int64_t delay_samples = ps.latency_total;
        bool first = true;
        int64_t produced = 0;  // output samples handed back so far
        int64_t consumed = 0;  // input samples read
        std::vector<float> in_buf(2 * 4096);
        std::vector<float> out_buf;
        out_buf.reserve(in_buf.size());

        auto process = [&](float* samples, size_t count, bool write) -> bool {
            out_buf.clear();
            for (size_t i = 0; i < count; ++i) {
                float s = samples[i];
                const uint32_t channel = static_cast<uint32_t>(i & 1u);
                if (first) {
                    ps.ProcessFrameEx(s, true, channel, rate);
                    first = false;
                } else {
                    ps.ProcessFrame(s, channel, rate);
                }
                if (produced >= delay_samples && write) out_buf.push_back(s);
                ++produced;
            }
            return out_buf.empty() || std::fwrite(out_buf.data(), sizeof(float), out_buf.size(), out) == out_buf.size();
        };

        size_t got = 0;
        while ((got = std::fread(in_buf.data(), sizeof(float), in_buf.size(), in)) > 0) {
            got &= ~static_cast<size_t>(1);  // whole frames only
            consumed += static_cast<int64_t>(got);
            if (!process(in_buf.data(), got, true)) {
                std::fprintf(stderr, "Error: cannot write the output\n");
                return 1;
            }
            if (got == 0) break;
        }

        // Flush: zeros until every input sample has come out.
        int64_t remaining = consumed + delay_samples - produced;
        std::fill(in_buf.begin(), in_buf.end(), 0.0f);
        while (remaining > 0) {
            const size_t n = static_cast<size_t>(std::min<int64_t>(remaining, static_cast<int64_t>(in_buf.size())));
            if (!process(in_buf.data(), n, true)) {
                std::fprintf(stderr, "Error: cannot write the output\n");
                return 1;
            }
            remaining -= static_cast<int64_t>(n);
        }
        std::fflush(out);
    }
    if (in != stdin) std::fclose(in);
    if (out != stdout && std::fclose(out) != 0) {
        std::fprintf(stderr, "Error: cannot write the output\n");
        return 1;
    }
    return 0;
}
