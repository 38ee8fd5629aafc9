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
#include <string>
#include <utility>
#include <vector>

#include "chain/chain_context.h"
#include "modules/composite/composite_settings.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "composite_capture.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/emphasis_filter.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "chain/composite_output.h"
#include "engine/parset.h"
#include "engine/processing_thread.h"
#include "modules/mpx/nimbrel_feed.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace composite_decoder_test {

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

// Hann-windowed single-bin transform of x[from, from + count) at `hz`, for a
// signal sampled at `rate`.
Complex bin_at(const std::vector<double>& x, int64_t from, int64_t count, double hz, double rate) {
    Complex sum = 0.0;
    double weights = 0.0;
    for (int64_t i = 0; i < count; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (i + 0.5) / count);
        const double phase = 2.0 * kPi * hz * static_cast<double>(from + i) / rate;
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
    bool polar = false;            // polar stereo: 31.25 kHz pilot that carries the difference itself
    bool advanced_clipper = false;    // the Advanced Clipper on the output path
    bool composite_clipping = false;  // its two-channel road, clipping the composite
};

// The programme through the program with the composite switches on, joined
// into the composite.
CompositeRun run_composite(const Programme& prog, double seconds) {
    CompositeRun run;
    fft_setups_acquire();
    auto ps = std::make_unique<ParSet>();
    ps->PARAM_QualityLatency_BlockSize = 11;
    ps->thread_count_setting = 0;
    ps->settings = record_parts::create();
    EXPECT_NE(ps->settings, nullptr);
    if (!ps->settings) return run;
    BroadcastPageFields& b = record_parts::page_fields(*ps->settings).bcast;
    b.fm_enabled = 1;
    b.stereo_encoder = 1;
    b.rds_encoder = 0;
    b.always_encode_high_rate = 1;
    b.fm_lowpass_enabled = 1;
    b.fm_lowpass_frequency = 16000.0f;
    b.fm_preemphasis_enabled = prog.fm_preemphasis ? 1 : 0;
    b.fm_preemphasis_time = 0;  // 50 us
    b.fm_preemphasize_output = 1;
    b.stereo_polar = prog.polar ? 1 : 0;
    b.composite_on = prog.composite_clipping ? 1 : 0;
    record_parts::page_fields(*ps->settings).bhl.advanced_clipper_on = prog.advanced_clipper ? 1 : 0;
    record_parts::composite(*ps->settings).pilot_level = 9.0f;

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
    record_parts::destroy(ps->settings);
    ps->settings = nullptr;
    ps.reset();
    fft_setups_release();
    return run;
}

// A receiver's stereo decoder. A phase-locked loop finds the pilot in the
// composite on its own: its oscillator starts 2 Hz off 19 kHz (a receiver's
// crystal is not the transmitter's), its phase detector compares the
// composite with the oscillator's sine and cosine through a 300 Hz low-pass,
// and a second-order loop (about 20 Hz, damping 0.7) pulls the frequency and
// phase in. The 38 kHz reference is the loop's doubled phase. The sum and the
// demodulated difference pass the same 17.5 kHz low-pass (Blackman, 511 taps)
// and leave at 48 kHz before the matrix. A subcarrier that is not phase-locked
// to twice the pilot, or a pilot off 19 kHz, shows up as lost separation.
struct Receiver {
    double pilot_hz = 0.0;       // the loop's mean frequency over the steady part
    double pilot_level = 0.0;    // fraction of 100 % modulation
    double phase_error_deg = 0.0;  // largest phase-detector reading over the steady part
    std::vector<double> left;    // decoded at 48 kHz
    std::vector<double> right;
    int64_t from = 0;            // steady part at 48 kHz
    int64_t count = 0;
};

// The receiver of a station's stereo system: the pilot's nominal frequency
// and the multiple of the pilot phase that the difference signal rides on (2
// for the 38 kHz subcarrier; 1 for polar stereo, where the pilot is the
// subcarrier).
struct System {
    double pilot_hz = 19000.0;
    double subcarrier_multiple = 2.0;
};

Receiver receive(const CompositeRun& run, const System& system = System()) {
    Receiver rx;
    const std::vector<double>& x = run.composite;
    const int64_t end = run.from + run.count;
    const double fs = kCompositeRate;
    const double wn = 2.0 * kPi * 20.0 / fs;
    const double kp = 2.0 * 0.7 * wn;
    const double ki = wn * wn;
    const double a = 1.0 - std::exp(-2.0 * kPi * 300.0 / fs);
    double w = 2.0 * kPi * (system.pilot_hz + 2.0) / fs;
    double theta = 0.0;
    double i1 = 0.0, i2 = 0.0, q1 = 0.0, q2 = 0.0;
    double w_sum = 0.0, level_sum = 0.0, worst = 0.0;
    std::vector<double> sum(end, 0.0), diff(end, 0.0);
    for (int64_t n = 0; n < end; ++n) {
        const double s = std::sin(theta), c = std::cos(theta);
        // A sin(phase) against the oscillator: in phase A/2 cos(e), quadrature A/2 sin(e).
        i1 += a * (x[n] * s - i1);
        i2 += a * (i1 - i2);
        q1 += a * (x[n] * c - q1);
        q2 += a * (q1 - q2);
        const double e = std::hypot(i2, q2) > 0.01 * kFullModulation ? std::atan2(q2, i2) : 0.0;
        sum[n] = x[n];
        diff[n] = 2.0 * x[n] * std::sin(system.subcarrier_multiple * theta);
        if (n >= run.from) {
            w_sum += w;
            level_sum += 2.0 * x[n] * s;
            worst = std::max(worst, std::fabs(e));
        }
        w += ki * e;
        theta += w + kp * e;
        if (theta > 2.0 * kPi) theta -= 2.0 * kPi;
    }
    rx.pilot_hz = w_sum / static_cast<double>(run.count) * fs / (2.0 * kPi);
    rx.pilot_level = level_sum / static_cast<double>(run.count) / kFullModulation;
    rx.phase_error_deg = worst * 180.0 / kPi;

    constexpr int32_t kTaps = 511;
    std::vector<double> taps(kTaps);
    const double fc = 17500.0 / fs;
    double gain = 0.0;
    for (int32_t k = 0; k < kTaps; ++k) {
        const double t = k - (kTaps - 1) / 2.0;
        const double sinc = t == 0.0 ? 2.0 * fc : std::sin(2.0 * kPi * fc * t) / (kPi * t);
        const double u = 2.0 * kPi * k / (kTaps - 1);
        taps[k] = sinc * (0.42 - 0.5 * std::cos(u) + 0.08 * std::cos(2.0 * u));
        gain += taps[k];
    }
    // Output sample j at composite sample 4j (the filter's delay is the same
    // for both paths and for every tone, so it drops out of the matrix).
    const int64_t first = (run.from + kTaps + 3) / 4;
    const int64_t last = end / 4;
    rx.left.assign(last, 0.0);
    rx.right.assign(last, 0.0);
    for (int64_t j = first; j < last; ++j) {
        double m = 0.0, d = 0.0;
        const int64_t n0 = 4 * j - (kTaps - 1);
        for (int32_t k = 0; k < kTaps; ++k) {
            m += taps[k] * sum[n0 + k];
            d += taps[k] * diff[n0 + k];
        }
        m /= gain;
        d /= gain;
        rx.left[j] = 0.5 * (m + d);
        rx.right[j] = 0.5 * (m - d);
    }
    rx.from = first;
    const int64_t period = static_cast<int64_t>(kRate / 1000.0);
    rx.count = (last - first) / period * period;
    return rx;
}

// Left and right amplitudes of the tone at `hz` after the receiver.
std::pair<double, double> tone_levels(const Receiver& rx, double hz) {
    return {std::abs(bin_at(rx.left, rx.from, rx.count, hz, kRate)),
            std::abs(bin_at(rx.right, rx.from, rx.count, hz, kRate))};
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

// The receiver's loop finds the pilot at its frequency within 0.1 Hz at its
// set level (9 %) and holds it, and a 1 kHz tone on the left only comes back
// at least 40 dB above what leaks into the right (and the other way round):
// with the 38 kHz subcarrier, and in polar stereo, where the 31.25 kHz pilot
// carries the difference signal itself.
TEST(CompositeDecoder, PilotAndSeparation) {
    struct Case {
        const char* name;
        bool polar;
        System system;
    };
    const Case cases[] = {{"pilot tone", false, {19000.0, 2.0}}, {"polar", true, {31250.0, 1.0}}};
    for (const Case& c : cases) {
        for (int32_t side = 0; side < 2; ++side) {
            SCOPED_TRACE(std::string(c.name) + (side == 0 ? ", left only" : ", right only"));
            const std::string tag = std::string(c.polar ? "_polar" : "") + (side == 0 ? "_left" : "_right");
            Programme prog;
            prog.polar = c.polar;
            (side == 0 ? prog.left_hz : prog.right_hz) = {1000.0};
            const CompositeRun run = run_composite(prog, 1.5);
            ASSERT_GT(run.blocks_with_tables, 10);
            ASSERT_GT(run.count, static_cast<int64_t>(0.5 * kCompositeRate));
            const Receiver rx = receive(run, c.system);
            RecordProperty("pilot_hz" + tag, std::to_string(rx.pilot_hz));
            RecordProperty("pilot_level" + tag, std::to_string(rx.pilot_level));
            RecordProperty("pilot_phase_error_deg" + tag, std::to_string(rx.phase_error_deg));
            EXPECT_NEAR(rx.pilot_hz, c.system.pilot_hz, 0.1);
            EXPECT_NEAR(rx.pilot_level, 0.09, 0.0005);
            EXPECT_LT(rx.phase_error_deg, 0.5) << "the loop did not hold the pilot";
            const auto [left, right] = tone_levels(rx, 1000.0);
            const double wanted = side == 0 ? left : right;
            const double leak = side == 0 ? right : left;
            const double separation = db(wanted / leak);
            RecordProperty("separation_db" + tag, std::to_string(separation));
            EXPECT_GE(separation, 40.0) << "wanted " << wanted << " leak " << leak;
        }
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
        const Receiver rx = receive(run);
        std::vector<double> levels;
        for (double hz : tones) {
            const auto [left, right] = tone_levels(rx, hz);
            const double w = 2.0 * kPi * hz * 50e-6;
            levels.push_back((side == 0 ? left : right) / std::sqrt(1.0 + w * w));
        }
        const double ref = 32767.0 * std::pow(10.0, prog.tone_dbfs / 20.0) * 0.25 * (1.0 - 0.09);
        for (size_t k = 0; k < tones.size(); ++k) {
            RecordProperty((side == 0 ? "left_db_" : "right_db_") + std::to_string(static_cast<int>(tones[k])),
                           std::to_string(db(levels[k] / ref)));
            EXPECT_NEAR(db(levels[k] / ref), 0.0, 0.5) << tones[k] << " Hz";
        }
    }
}

// With RDS off nothing lies above 53 kHz (the RDS band at 57 kHz +- 2.4 kHz
// included), and a full-scale difference signal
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
    // The largest line from `lo` Hz to `hi` Hz, in dB against 100 % modulation.
    auto largest_db = [&](double lo, double hi) {
        double top = 0.0;
        const int64_t k0 = static_cast<int64_t>(lo * n / kCompositeRate) + 1;
        const int64_t k1 = std::min<int64_t>(static_cast<int64_t>(hi * n / kCompositeRate), n / 2);
        for (int64_t k = k0; k <= k1; ++k) top = std::max(top, static_cast<double>(std::hypot(out[k][0], out[k][1])));
        return db(4.0 * top / n / kFullModulation);
    };
    const double above_db = largest_db(53000.0, kCompositeRate / 2.0);
    const double rds_band_db = largest_db(54600.0, 59400.0);
    RecordProperty("above_53k_db", std::to_string(above_db));
    RecordProperty("rds_band_db", std::to_string(rds_band_db));
    EXPECT_LT(above_db, -60.0);

    double peak = 0.0;
    for (int64_t i = run.from; i < run.from + run.count; ++i) peak = std::max(peak, std::fabs(x[i]));
    RecordProperty("peak_modulation", std::to_string(peak / kFullModulation));
    EXPECT_LE(peak / kFullModulation, 1.0);
}

// Composite clipping keeps the composite, pilot included, at or under 100 %
// modulation: a hot programme in phase on both channels (two tones at 0 dBFS
// together), which the clipper per channel holds at full scale so that the
// pilot rides on top, stays under full modulation once the composite is
// clipped.
TEST(CompositeDecoder, CompositeClippingHoldsFullModulation) {
    for (const bool clipping : {false, true}) {
        SCOPED_TRACE(clipping ? "composite clipping" : "per-channel clipping");
        Programme prog;
        prog.left_hz = {400.0, 3000.0};
        prog.right_hz = {400.0, 3000.0};
        prog.tone_dbfs = 0.0;
        prog.advanced_clipper = true;
        prog.composite_clipping = clipping;
        const CompositeRun run = run_composite(prog, 1.2);
        ASSERT_GT(run.count, 0);
        double peak = 0.0;
        for (int64_t i = run.from; i < run.from + run.count; ++i) peak = std::max(peak, std::fabs(run.composite[i]));
        RecordProperty(clipping ? "peak_modulation_composite_clipping" : "peak_modulation_per_channel",
                       std::to_string(peak / kFullModulation));
        if (clipping) {
            EXPECT_LE(peak / kFullModulation, 1.0);
        }
    }
}

// On the per-channel road (composite clipping off) FM with its stereo encoder
// runs the final clipper's stereo difference limiter: a hot difference
// programme (L = -R, two tones at 0 dBFS together), which the clipper per
// channel holds near full scale (about 97 % modulation with the pilot), comes
// out with its difference under the limiter's ceiling for a zero sum,
// (2 - 1.277 x 0.3441) x 0.85 / (2 x 0.9804) = 0.677 of full scale, and the 9 %
// pilot on top: under 80 %.
TEST(CompositeDecoder, DifferenceLimiterHoldsADifferenceProgramme) {
    Programme prog;
    prog.left_hz = {400.0, 3000.0};
    prog.right_inverted = true;
    prog.tone_dbfs = 0.0;
    prog.advanced_clipper = true;
    const CompositeRun run = run_composite(prog, 1.2);
    ASSERT_GT(run.count, 0);
    double peak = 0.0;
    for (int64_t i = run.from; i < run.from + run.count; ++i) peak = std::max(peak, std::fabs(run.composite[i]));
    RecordProperty("peak_modulation_difference_limiter", std::to_string(peak / kFullModulation));
    EXPECT_LE(peak / kFullModulation, 0.8);
    EXPECT_GT(peak / kFullModulation, 0.6);
}

}  // namespace

namespace {

// After every block: the projections of planes 1 and 2 of thread 0 on two
// tones, and the block flag.
struct AnalysisCapture {
    ParSet* ps = nullptr;
    int32_t blocks = 0;
    int32_t flagged = 0;
    double plane1[2] = {0.0, 0.0};  // 200 Hz, 10 kHz
    double plane2[2] = {0.0, 0.0};
};

void capture_analysis_block(void* user) {
    AnalysisCapture& cap = *static_cast<AnalysisCapture*>(user);
    ProcessingThread* t = cap.ps->framework->threads[0];
    if (!t) return;
    const BlockFormat& over = *t->formats[kDecimatedOverFormat];
    ++cap.blocks;
    if (t->block_flag) ++cap.flagged;
    if (cap.blocks < 10) return;  // the chain settles
    const double hz[2] = {200.0, 10000.0};
    for (int32_t k = 0; k < 2; ++k) {
        Complex a = 0.0, b = 0.0;
        for (int32_t i = 0; i < over.length; ++i) {
            const Complex e(std::cos(2.0 * kPi * hz[k] * i / over.rate), -std::sin(2.0 * kPi * hz[k] * i / over.rate));
            a += static_cast<double>(t->output_wide[kWideComposite][i]) * e;
            b += static_cast<double>(t->output_wide[kWideAnalysis][i]) * e;
        }
        cap.plane1[k] += std::abs(a);
        cap.plane2[k] += std::abs(b);
    }
}

}  // namespace

// Plane 2, the analysis version of the composite: with FM pre-emphasis on and
// a flat written output ("Output is pre-emphasized" off) it is the composite
// pre-emphasised as a transmitter sends it (10 kHz 10.4 dB over 200 Hz with
// 50 us, 13.4 dB with 75 us), and the blocks carry the analysis flag; with a
// pre-emphasised output there is no analysis version.
TEST(CompositeDecoder, AnalysisPlaneIsThePreEmphasisedComposite) {
    struct Case {
        const char* name;
        uint8_t output_preemphasized;
        int32_t time;  // 0: 50 us, 1: 75 us
        double tau;
    };
    const Case cases[] = {{"flat output, 50 us", 0, 0, 50e-6},
                          {"flat output, 75 us", 0, 1, 75e-6},
                          {"pre-emphasised output", 1, 0, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fft_setups_acquire();
        auto ps = std::make_unique<ParSet>();
        ps->PARAM_QualityLatency_BlockSize = 11;
        ps->thread_count_setting = 0;
        ps->settings = record_parts::create();
        ASSERT_NE(ps->settings, nullptr);
        BroadcastPageFields& b = record_parts::page_fields(*ps->settings).bcast;
        b.fm_enabled = 1;
        b.stereo_encoder = 1;
        b.always_encode_high_rate = 1;
        b.fm_preemphasis_enabled = 1;
        b.fm_preemphasis_time = c.time;
        b.fm_preemphasize_output = c.output_preemphasized;
        // The analysis modules as the instance build makes them.
        ps->preemphasis_curve = new EmphasisSettings();
        ps->preemphasis_curve->SetDefaults();
        ps->fresh_emphasis = new EmphasisSettings();
        ps->fresh_emphasis->SetDefaults();
        ps->emphasis_analysis[0] = new EmphasisFilterAnalysis(1, ps->preemphasis_curve);
        ps->emphasis_analysis[1] = new EmphasisFilterAnalysis(1, ps->fresh_emphasis);
        AnalysisCapture cap;
        ps->framework = new FrameWork(nullptr);
        ps->chain_context = new ChainContext();
        ps->chain_context->BuildNormal(nullptr, 0, 0, ps->settings, nullptr);
        ps->framework->chain_context.store(ps->chain_context);
        cap.ps = ps.get();
        ps->SetBlockHook(&capture_analysis_block, &cap);
        const double amp = 32767.0 * std::pow(10.0, -30.0 / 20.0);
        const int64_t frames = static_cast<int64_t>(0.6 * kRate);
        for (int64_t k = 0; k < frames; ++k) {
            const double v = amp * (std::sin(2.0 * kPi * 200.0 * k / kRate) + std::sin(2.0 * kPi * 10000.0 * k / kRate));
            for (uint32_t ch = 0; ch < 2; ++ch) {
                float sample = static_cast<float>(v);
                if (k == 0) {
                    ps->ProcessFrameEx(sample, true, ch, kRate);
                } else {
                    ps->ProcessFrame(sample, ch, kRate);
                }
            }
        }
        ps->SetBlockHook(nullptr, nullptr);
        ps->framework->Stop();
        ASSERT_GT(cap.blocks, 12);
        if (c.tau > 0.0) {
            EXPECT_EQ(cap.flagged, cap.blocks);
            const double w = 2.0 * kPi * 10000.0 * c.tau;
            const double expected = 20.0 * std::log10(std::sqrt(1.0 + w * w));
            const double measured = 20.0 * std::log10((cap.plane2[1] / cap.plane1[1]) / (cap.plane2[0] / cap.plane1[0]));
            RecordProperty(std::string("boost_db_") + (c.time ? "75" : "50"), std::to_string(measured));
            EXPECT_NEAR(measured, expected, 0.3);
        } else {
            EXPECT_EQ(cap.flagged, 0);
            EXPECT_EQ(cap.plane2[0] + cap.plane2[1], 0.0);
        }
        record_parts::destroy(ps->settings);
        ps->settings = nullptr;
        ps.reset();
        fft_setups_release();
    }
}

}  // namespace composite_decoder_test
