// The FM composite that the program builds, judged by a stereo decoder.
//
// A ParSet with the full chain runs a programme at 48 kHz with FM on, the
// stereo encoder on and the further output ("Calculate FM signal even if no
// FM high samplerate output is generated"), so the output side writes the
// processed block at four times the rate. After every block the test codes
// that block into the composite with the thread's composite module, its
// pilot and subcarrier tables included (EncodeComposite, whole block), and
// joins the blocks: the audio parts overlap-add (the blocks carry their
// windows), the pilot of each block is laid in place (the blocks' tables
// continue one another). The decoder then measures the composite as a
// receiver would: the pilot's frequency and level, the stereo separation,
// the frequency response after de-emphasis, what lies above 53 kHz and the
// peak modulation.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "dsp/fft/fft_setups.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "engine/output_side.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "modules/mpx/nimbrel_feed.h"
#include "composite_capture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kRate = 48000.0f;
constexpr double kCompositeRate = 4.0 * kRate;
// 100 % modulation on the composite scale of the 4x coder: the 4x channels
// carry a quarter of the block-rate amplitude, so full-scale L = R gives
// (32,767 + 32,767) / 4.
constexpr double kFullModulation = 32767.0 / 2.0;

using Complex = std::complex<double>;

using Capture = CompositeCapture;

// Hann-windowed single-bin transform of x[from, from + count) at `hz`.
Complex bin_at(const std::vector<double>& x, int64_t from, int64_t count, double hz) {
    Complex sum = 0.0;
    double weights = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (i + 0.5) / count);
        const double phase = 2.0 * kPi * hz * static_cast<double>(from + i) / kCompositeRate;
        sum += w * x[from + i] * Complex(std::cos(phase), -std::sin(phase));
        weights += w;
    }
    return 2.0 * sum / weights;
}

struct CompositeRun {
    std::vector<double> composite;
    int64_t from = 0;    // the steady part: after the chain has settled
    int64_t count = 0;
    int32_t blocks_with_tables = 0;
};

struct Programme {
    std::vector<double> left_hz;   // tones on the left channel
    std::vector<double> right_hz;  // tones on the right channel
    double tone_dbfs = -20.0;      // each tone's peak level
    bool right_inverted = false;   // the right channel is the inverted left (a pure difference signal)
    bool fm_preemphasis = false;   // the FM stage's pre-emphasis (with a pre-emphasised output)
};

// The programme through the program with the composite switches on, joined
// into the composite.
CompositeRun run_composite(const Programme& prog, double seconds) {
    CompositeRun run;
    fft_setups_acquire();
    auto ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 11;
    ps->thread_count_setting = 0;
    ps->settings = DspSettings::Create();
    EXPECT_NE(ps->settings, nullptr);
    if (!ps->settings) return run;
    BroadcastPageFields& b = ps->settings->page_fields.bcast;
    b.fm_enabled = 1;
    b.stereo_encoder = 1;
    b.rds_encoder = 0;
    b.always_encode_high_rate = 1;
    b.fm_lowpass_enabled = 1;
    b.fm_lowpass_frequency = 16000.0f;
    b.fm_preemphasis_enabled = prog.fm_preemphasis ? 1 : 0;
    b.fm_preemphasis_time = 0;  // 50 us
    b.fm_preemphasize_output = 1;
    ps->settings->composite.pilot_level = 9.0f;

    Capture cap;
    start_composite_capture(*ps, cap);
    const double amp = 32767.0 * std::pow(10.0, prog.tone_dbfs / 20.0);
    const int64_t frames = static_cast<int64_t>(seconds * kRate);
    for (int64_t k = 0; k < frames; ++k) {
        double v[2] = {0.0, 0.0};
        for (int32_t c = 0; c < 2; ++c)
            for (double hz : c == 0 ? prog.left_hz : prog.right_hz)
                v[c] += amp * std::sin(2.0 * kPi * hz * static_cast<double>(k) / kRate + 0.1 * hz / 1000.0);
        if (prog.right_inverted) v[1] = -v[0];
        for (uint32_t c = 0; c < 2; ++c) {
            float sample = static_cast<float>(v[c]);
            if (k == 0) {
                ps->ProcessFrameEx(sample, true, c, kRate);
            } else {
                ps->ProcessFrame(sample, c, kRate);
            }
        }
    }
    ps->SetBlockHook(nullptr, nullptr);
    ps->framework->Stop();
    EXPECT_EQ(ps->mpx_oversampled, 1);
    EXPECT_EQ(ps->oversampling, 4);

    run.blocks_with_tables = cap.blocks_with_tables;
    // The joined signal up to the last block's start is complete.
    const int64_t complete = std::min<int64_t>(cap.position, static_cast<int64_t>(cap.audio.size()));
    run.composite.resize(complete);
    for (int64_t i = 0; i < complete; ++i) run.composite[i] = cap.audio[i] + cap.pilot[i];
    // Skip the first half second (chain start, latency) and keep a whole
    // number of 1 kHz periods.
    run.from = static_cast<int64_t>(0.5 * kCompositeRate);
    const int64_t period = static_cast<int64_t>(kCompositeRate / 1000.0);
    run.count = std::max<int64_t>(0, (complete - run.from) / period * period);
    DspSettings::Destroy(ps->settings);
    ps->settings = nullptr;
    ps.reset();
    fft_setups_release();
    return run;
}

// The stereo decoder: the pilot from the composite itself, then the sum and
// the difference signal at `hz` (the difference by synchronous demodulation
// with the doubled pilot phase). Returns left and right amplitudes.
struct Decoded {
    double pilot_hz = 0.0;
    double pilot_level = 0.0;   // fraction of 100 % modulation
    double left = 0.0;
    double right = 0.0;
};

Decoded decode(const CompositeRun& run, double hz) {
    Decoded d;
    const std::vector<double>& x = run.composite;
    // Pilot frequency from the phase advance between the two halves.
    const int64_t half = run.count / 2;
    const Complex p1 = bin_at(x, run.from, half, 19000.0);
    const Complex p2 = bin_at(x, run.from + half, half, 19000.0);
    double dphi = std::arg(p2) - std::arg(p1);
    while (dphi > kPi) dphi -= 2.0 * kPi;
    while (dphi < -kPi) dphi += 2.0 * kPi;
    d.pilot_hz = 19000.0 + dphi / (2.0 * kPi * static_cast<double>(half) / kCompositeRate);
    const Complex p = bin_at(x, run.from, run.count, 19000.0);
    d.pilot_level = std::abs(p) / kFullModulation;

    // p = A e^{j(phi - pi/2)} for a pilot A sin(w t + phi): the subcarrier is
    // sin(2 (w t + phi)).
    const double phi = std::arg(p) + kPi / 2.0;
    std::vector<double> diff(x.size(), 0.0);
    for (int64_t i = run.from; i < run.from + run.count; ++i) {
        const double theta = 2.0 * kPi * 19000.0 * static_cast<double>(i) / kCompositeRate + phi;
        diff[i] = 2.0 * x[i] * std::sin(2.0 * theta);
    }
    const Complex m = bin_at(x, run.from, run.count, hz);
    const Complex s = bin_at(diff, run.from, run.count, hz);
    d.left = std::abs(0.5 * (m + s));
    d.right = std::abs(0.5 * (m - s));
    return d;
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// The pilot lies at 19 kHz within 0.1 Hz at its set level (9 %), and a 1 kHz
// tone on the left only comes back at least 40 dB above what leaks into the
// right (and the other way round).
TEST(CompositeDecoder, PilotAndSeparation) {
    for (int32_t side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "left only" : "right only");
        Programme prog;
        (side == 0 ? prog.left_hz : prog.right_hz) = {1000.0};
        const CompositeRun run = run_composite(prog, 1.5);
        ASSERT_GT(run.blocks_with_tables, 10);
        ASSERT_GT(run.count, static_cast<int64_t>(0.5 * kCompositeRate));
        const Decoded d = decode(run, 1000.0);
        RecordProperty(side == 0 ? "pilot_hz" : "pilot_hz_2", std::to_string(d.pilot_hz));
        RecordProperty(side == 0 ? "pilot_level" : "pilot_level_2", std::to_string(d.pilot_level));
        EXPECT_NEAR(d.pilot_hz, 19000.0, 0.1);
        EXPECT_NEAR(d.pilot_level, 0.09, 0.0005);
        const double wanted = side == 0 ? d.left : d.right;
        const double leak = side == 0 ? d.right : d.left;
        const double separation = db(wanted / leak);
        RecordProperty(side == 0 ? "separation_left_db" : "separation_right_db", std::to_string(separation));
        EXPECT_GE(separation, 40.0) << "wanted " << wanted << " leak " << leak;
    }
}

// With the FM stage's 50 us pre-emphasis (output pre-emphasised) and its
// 16 kHz low-pass, tones at -20 dBFS come back flat within 0.5 dB from 30 Hz
// to 14 kHz on both channels once the receiver de-emphasises.
TEST(CompositeDecoder, FlatAfterDeemphasis) {
    const std::vector<double> tones = {30.0, 100.0, 400.0, 1000.0, 3000.0, 6000.0, 10000.0, 14000.0};
    for (int32_t side = 0; side < 2; ++side) {
        SCOPED_TRACE(side == 0 ? "left" : "right");
        // All tones at once, each 9 dB under -20 dBFS (about -20 dBFS together).
        Programme prog;
        prog.fm_preemphasis = true;
        prog.tone_dbfs = -29.0;
        (side == 0 ? prog.left_hz : prog.right_hz) = tones;
        const CompositeRun run = run_composite(prog, 1.2);
        ASSERT_GT(run.count, 0);
        std::vector<double> levels;
        for (double hz : tones) {
            const Decoded d = decode(run, hz);
            const double w = 2.0 * kPi * hz * 50e-6;
            levels.push_back((side == 0 ? d.left : d.right) / std::sqrt(1.0 + w * w));
        }
        const double ref = 32767.0 * std::pow(10.0, prog.tone_dbfs / 20.0) * 0.25 * (1.0 - 0.09);
        for (size_t k = 0; k < tones.size(); ++k) {
            RecordProperty((side == 0 ? "left_db_" : "right_db_") + std::to_string(static_cast<int>(tones[k])),
                           std::to_string(db(levels[k] / ref)));
            EXPECT_NEAR(db(levels[k] / ref), 0.0, 0.5) << tones[k] << " Hz";
        }
    }
}

// With RDS off nothing lies above 53 kHz, and a full-scale difference signal
// (L = -R at 0 dBFS) with the 9 % pilot stays at or under 100 % modulation:
// the audio share of the composite planes leaves the pilot its room.
TEST(CompositeDecoder, BandAndPeakModulation) {
    Programme prog;
    prog.left_hz = {1000.0};
    prog.right_inverted = true;
    prog.tone_dbfs = -0.1;
    const CompositeRun run = run_composite(prog, 1.2);
    ASSERT_GT(run.count, 0);
    const std::vector<double>& x = run.composite;

    // Spectrum of the steady part (Hann): the largest line above 53 kHz
    // against 100 % modulation.
    const int64_t n = run.count;
    std::vector<float> in(n);
    for (int64_t i = 0; i < n; ++i)
        in[i] = static_cast<float>(x[run.from + i] * (0.5 - 0.5 * std::cos(2.0 * kPi * (i + 0.5) / n)));
    std::vector<fftwf_complex> out(n / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    double above = 0.0;
    const int64_t first = static_cast<int64_t>(53000.0 * n / kCompositeRate) + 1;
    for (int64_t k = first; k <= n / 2; ++k) above = std::max(above, static_cast<double>(std::hypot(out[k][0], out[k][1])));
    const double above_db = db(4.0 * above / n / kFullModulation);
    RecordProperty("above_53k_db", std::to_string(above_db));
    EXPECT_LT(above_db, -60.0);

    double peak = 0.0;
    for (int64_t i = run.from; i < run.from + run.count; ++i) peak = std::max(peak, std::fabs(x[i]));
    RecordProperty("peak_modulation", std::to_string(peak / kFullModulation));
    EXPECT_LE(peak / kFullModulation, 1.0);
}

}  // namespace
