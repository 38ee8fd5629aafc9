// Test signals and reference loudness shared by the loudness meter tests: 1 kHz
// tones made by sox, the EBU Tech 3341 style signal table, and libebur128's
// integrated loudness of the same buffers. Programs that include this header
// link libebur128.
#pragma once

#include <ebur128.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kvtest {

struct Segment {
    double dbfs;
    double seconds;
};

// Interleaved stereo (or mono) floats of 1 kHz tones made by sox, one sox run
// per segment, full scale 1.0. Empty when sox failed.
inline std::vector<float> sox_tones(const std::vector<Segment>& segments, int rate, int channels = 2) {
    TempDir dir;
    std::vector<float> out;
    for (const Segment& s : segments) {
        const std::string path = dir.file("tone.f32");
        char cmd[512];
        std::snprintf(cmd, sizeof cmd,
                      "sox -R -n -r %d -c %d -b 32 -e floating-point -t raw '%s' synth %.3f sine 1000 vol %.2fdB",
                      rate, channels, path.c_str(), s.seconds, s.dbfs);
        if (std::system(cmd) != 0) return {};
        const std::string bytes = read_file(path);
        const size_t n = bytes.size() / sizeof(float);
        const size_t base = out.size();
        out.resize(base + n);
        std::memcpy(out.data() + base, bytes.data(), n * sizeof(float));
    }
    return out;
}

// Integrated loudness by libebur128.
inline double reference_loudness(const std::vector<float>& interleaved, int rate, int channels = 2,
                                 bool dual_mono = false) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate), EBUR128_MODE_I);
    if (dual_mono) ebur128_set_channel(st, 0, EBUR128_DUAL_MONO);
    ebur128_add_frames_float(st, interleaved.data(), interleaved.size() / channels);
    double value = 0.0;
    ebur128_loudness_global(st, &value);
    ebur128_destroy(&st);
    return value;
}

// ---- test signals after EBU Tech 3341 (loud parts long enough that the blocks
// straddling a -23 / -36 edge move the result by less than 0.05 LU) ----

struct SignalCase {
    const char* name;
    std::vector<Segment> segments;
    double expected;
};

inline const std::vector<SignalCase>& signal_cases() {
    static const std::vector<SignalCase> cases = {
        {"Minus23", {{-23, 3}}, -23.0},
        {"Minus33", {{-33, 3}}, -33.0},
        {"Minus36_23_36", {{-36, 1}, {-23, 40}, {-36, 1}}, -23.0},
        {"Minus72_36_23_36_72", {{-72, 1}, {-36, 1}, {-23, 40}, {-36, 1}, {-72, 1}}, -23.0},
        {"Minus26_20_26", {{-26, 10}, {-20, 10}, {-26, 10}}, -23.0},
    };
    return cases;
}

// One signal of the table at one rate.
struct MeterCase {
    size_t signal;
    int rate;
};

// Every signal at 48 kHz and 44.1 kHz.
inline std::vector<MeterCase> all_meter_cases() {
    std::vector<MeterCase> v;
    for (size_t s = 0; s < signal_cases().size(); ++s)
        for (int rate : {48000, 44100}) v.push_back({s, rate});
    return v;
}

// Test name of a case: signal name and rate.
inline std::string meter_case_name(const MeterCase& c) {
    return std::string(signal_cases()[c.signal].name) + "_" + std::to_string(c.rate);
}

}  // namespace kvtest
