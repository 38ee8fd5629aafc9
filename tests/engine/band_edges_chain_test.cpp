// The band edges that the control side derives, heard through the chain: a
// two-tone block (one tone inside the band, one outside) runs through both
// chain frames after ParSet::UpdateChainSwitches has derived the switches from
// the settings, and FFTW measures what is left of each tone.
#include <fftw3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "chain/chain_rig.h"
#include "chain/processing_fields.h"
#include "chain/settings_record.h"
#include "engine/parset.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_edges_chain_test {

namespace {

using chain_rig::ChainRig;
using chain_rig::kPi;
using chain_rig::kStride;
using chain_rig::RigFormat;

constexpr float kRate = 48000.0f;
constexpr int32_t kLog2 = 11;
constexpr int32_t kN = 1 << kLog2;
// Tones on bin centres of the block (23.4375 Hz bins).
constexpr double kKept = 427 * 23.4375;     // 10,007.8 Hz
constexpr double kRemoved = 726 * 23.4375;  // 17,015.6 Hz
constexpr float kAmplitude = 8000.0f;

// Magnitude of the bin nearest `freq` of a Hann-windowed real FFT (FFTW),
// scaled so that a tone of amplitude a gives a.
double tone_level(const float* x, double freq) {
    std::vector<float> in(kN);
    for (int32_t i = 0; i < kN; i++) in[i] = static_cast<float>(x[i] * (0.5 - 0.5 * std::cos(2.0 * kPi * i / kN)));
    std::vector<fftwf_complex> out(kN / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kN, in.data(), out.data(), FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    const int32_t k = static_cast<int32_t>(std::lround(freq * kN / kRate));
    return std::hypot(out[k][0], out[k][1]) / (kN / 4.0);
}

struct Levels {
    double kept[2];
    double removed[2];
};

// One two-tone block through the chain with the switches that `edit`'s
// settings give.
template <class Edit>
Levels run(Edit edit, double kept = kKept, double removed = kRemoved) {
    ChainRig rig(RigFormat{kLog2, 512, kRate});
    EXPECT_EQ(rig.context->bandpass, &rig.settings->bandpass);
    edit(rig.settings->page_fields);
    ParSet p;
    p.settings = rig.settings;
    p.base_rate = kRate;
    p.PARAM_QualityLatency_BlockSize = kLog2;
    p.UpdateChainSwitches(rig.context.get());
    for (int32_t ch = 0; ch < 2; ch++)
        for (int32_t i = 0; i < kN; i++)
            rig.block[ch * kStride + i] = kAmplitude * static_cast<float>(std::sin(2.0 * kPi * kept * i / kRate) +
                                                                          std::sin(2.0 * kPi * removed * i / kRate));
    rig.RunFrames(2);
    Levels levels;
    for (int32_t ch = 0; ch < 2; ch++) {
        levels.kept[ch] = tone_level(rig.ch(ch), kept);
        levels.removed[ch] = tone_level(rig.ch(ch), removed);
    }
    p.settings = nullptr;
    return levels;
}

double db(double ratio) { return 20.0 * std::log10(std::max(ratio, 1e-12)); }

}  // namespace

// The FM transmitter's 15 kHz low-pass removes the 17 kHz tone and keeps the
// 10 kHz one; with the low-pass switched off (or FM off) both pass. The page's
// own low-pass does the same at its frequency.
TEST(BandEdgesChain, FmLowpassRemovesWhatLiesAboveIt) {
    struct Case {
        const char* what;
        void (*edit)(ProcessingFields&);
        bool removes;
    };
    const Case cases[] = {
        {"FM low-pass on at 15 kHz",
         [](ProcessingFields& pf) {
             pf.bcast.fm_enabled = 1;
             pf.bcast.fm_lowpass_enabled = 1;
             pf.bcast.fm_lowpass_frequency = 15000.0f;
         },
         true},
        {"FM low-pass off",
         [](ProcessingFields& pf) {
             pf.bcast.fm_enabled = 1;
             pf.bcast.fm_lowpass_frequency = 15000.0f;
         },
         false},
        {"FM off", [](ProcessingFields& pf) { pf.bcast.fm_lowpass_enabled = 1; }, false},
        {"bandpass page low-pass at 15 kHz", [](ProcessingFields& pf) { pf.lowpass_frequency = 15000.0f; }, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Levels got = run(k.edit);
        for (int32_t ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(ch);
            EXPECT_NEAR(db(got.kept[ch] / kAmplitude), 0.0, 0.5);
            if (k.removes) {
                EXPECT_LT(db(got.removed[ch] / kAmplitude), -60.0);
            } else {
                EXPECT_NEAR(db(got.removed[ch] / kAmplitude), 0.0, 0.5);
            }
        }
    }
}

// The bandpass page's highpass at 150 Hz removes a 47 Hz tone and keeps a
// 1 kHz one, as the IIR highpass of the input stage and, phase linear, as
// band filter B (which needs an upper edge); with the page switched off both
// tones pass.
TEST(BandEdgesChain, HighpassRemovesWhatLiesBelowIt) {
    constexpr double kLow = 2 * 23.4375;     // 46.9 Hz
    constexpr double kMid = 43 * 23.4375;    // 1,007.8 Hz
    struct Case {
        const char* what;
        void (*edit)(ProcessingFields&);
        double floor_db;  // the low tone's level at most (0: kept)
    };
    const Case cases[] = {
        {"IIR highpass",
         [](ProcessingFields& pf) {
             pf.highpass_frequency = 150.0f;
             pf.highpass_phase_linear_mode = 2;  // fourth order, 1.7 octaves above the tone
         },
         -30.0},
        {"phase-linear highpass",
         [](ProcessingFields& pf) {
             pf.highpass_frequency = 150.0f;
             pf.highpass_phase_linear_mode = 1;
             pf.lowpass_frequency = 15000.0f;
         },
         -60.0},
        {"bandpass page off",
         [](ProcessingFields& pf) {
             pf.highpass_frequency = 150.0f;
             pf.bandpass_enabled = 0;
         },
         0.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Levels got = run(k.edit, kMid, kLow);
        for (int32_t ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(ch);
            EXPECT_NEAR(db(got.kept[ch] / kAmplitude), 0.0, 0.5);
            if (k.floor_db < 0.0) {
                EXPECT_LT(db(got.removed[ch] / kAmplitude), k.floor_db);
            } else {
                EXPECT_NEAR(db(got.removed[ch] / kAmplitude), 0.0, 0.5);
            }
        }
    }
}

}  // namespace band_edges_chain_test
