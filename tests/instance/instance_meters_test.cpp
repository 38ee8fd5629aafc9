// The meters of the dynamics pages on a running instance: with the example
// settings file (and, for the compressors it leaves off, a few more switches),
// a programme that steps 20 dB down for a second and back up moves every
// meter of the table, and each reads a finite value at every look.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/meter_store.h"
#include "engine/parset.h"
#include "instance/instance_settings.h"
#include "model/identifiers.h"
#include "model/widgets/meter_widget.h"
#include "instance_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace instance_meters_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kView = 2;

// 3 s of pinkish noise (right channel 0.2 ms late) on the +-32,768 scale,
// 20 dB lower for the second second.
std::vector<float> programme() {
    std::mt19937 rng(7);
    std::normal_distribution<float> white(0.0f, 1.0f);
    kvtest::PinkFilter pink;
    const int32_t n = 3 * kRate;
    std::vector<float> mono(n);
    for (int32_t i = 0; i < n; ++i) {
        const float level = (i >= kRate && i < 2 * kRate) ? 0.03f : 0.3f;
        mono[i] = 32768.0f * level * 0.25f * pink(white(rng));
    }
    std::vector<float> stereo(2 * n);
    for (int32_t i = 0; i < n; ++i) {
        stereo[2 * i] = mono[i];
        stereo[2 * i + 1] = i >= 10 ? mono[i - 10] : 0.0f;
    }
    return stereo;
}

class InstanceMeters : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override { ASSERT_TRUE(built_); }

    // Loads the example settings file and then `more` (settings-file text;
    // empty: nothing), plays the programme and checks every meter of `ids`:
    // each reading is finite, every record it reads moves with the
    // programme, and so does the bar unless it stays at an end of its scale
    // (at most `pinned_allowed` of them).
    void PlayAndCheck(const std::vector<int32_t>& ids, const std::string& more, int32_t pinned_allowed);
};

// The newest main value of each record the meter reads.
std::vector<float> record_values(Widget* w) {
    std::vector<float> out;
    for (const LevelHistory* h : {dynamic_cast<DisplayOneWidget*>(w) ? dynamic_cast<DisplayOneWidget*>(w)->history
                                                                     : nullptr,
                                  dynamic_cast<DisplayTwoWidget*>(w) ? dynamic_cast<DisplayTwoWidget*>(w)->history1
                                                                     : nullptr,
                                  dynamic_cast<DisplayTwoWidget*>(w) ? dynamic_cast<DisplayTwoWidget*>(w)->history2
                                                                     : nullptr})
        if (h) out.push_back(h->Newest(0, 0));
    return out;
}

// The bar values (main of each channel) a browser view gets now.
std::vector<float> reading(Widget* w) {
    w->RefreshDisplay(kView);
    float v[6];
    if (auto* one = dynamic_cast<DisplayOneWidget*>(w)) {
        one->ReadChannel(kView, v);
        return {v[0]};
    }
    auto* two = dynamic_cast<DisplayTwoWidget*>(w);
    if (!two) return {};
    int16_t colour = 0;
    std::vector<float> out;
    for (int32_t c = 0; c < 2; ++c) {
        two->ReadChannel(kView, c, v, colour);
        out.push_back(v[0]);
    }
    return out;
}

void InstanceMeters::PlayAndCheck(const std::vector<int32_t>& ids, const std::string& more,
                                  int32_t pinned_allowed) {
    ASSERT_TRUE(parset_load_settings_file(*instance_, EXAMPLE_BROADCAST_SETTINGS, false, true));
    if (!more.empty()) {
        kvtest::TempDir dir;
        const std::string file = dir.file("more.kvs");
        ASSERT_TRUE(static_cast<bool>(std::ofstream(file) << more));
        ASSERT_TRUE(parset_load_settings_file(*instance_, file.c_str(), false, false));
    }
    ParSet* ps = instance_->par_set;

    std::vector<Widget*> meters;
    for (int32_t id : ids) {
        Widget* w = W(id);
        ASSERT_NE(w, nullptr) << identifier_name(id);
        ASSERT_FALSE(reading(w).empty()) << identifier_name(id) << " is not a meter";
        meters.push_back(w);
    }

    // Looks at the bars at the end of the loud second, of the quiet second
    // and of the loud one after it. The records are read every 50 ms once the
    // first blocks are through (a quarter second): a record may move early
    // only, as a gain that reaches the end of its range in the first half
    // second and stays there.
    const std::vector<float> input = programme();
    std::vector<std::vector<std::vector<float>>> looks;  // [look][meter][channel]
    std::vector<std::vector<std::vector<float>>> records;  // [read][meter][record]
    const int64_t frames = static_cast<int64_t>(input.size() / 2);
    const int64_t passes_before = ps->level_meters->passes.load();
    for (int64_t k = 0; k < frames; ++k) {
        for (uint32_t c = 0; c < 2; ++c) {
            float s = input[static_cast<size_t>(2 * k + c)];
            if (k == 0) {
                ps->ProcessFrameEx(s, true, c, static_cast<float>(kRate));
            } else {
                ps->ProcessFrame(s, c, static_cast<float>(kRate));
            }
        }
        if (k + 1 >= kRate / 4 && (k + 1) % (kRate / 20) == 0) {
            std::vector<std::vector<float>> values;
            for (Widget* w : meters) values.push_back(record_values(w));
            records.push_back(values);
        }
        if ((k + 1) % kRate == kRate - kRate / 20) {
            std::vector<std::vector<float>> look;
            for (Widget* w : meters) look.push_back(reading(w));
            looks.push_back(look);
        }
    }
    ASSERT_EQ(looks.size(), 3u);
    EXPECT_GT(ps->level_meters->passes.load() - passes_before, 50);

    // The largest step of a meter's values from one look to the next.
    const auto moved = [](const std::vector<std::vector<std::vector<float>>>& v, size_t i) {
        float m = 0.0f;
        for (size_t t = 1; t < v.size(); ++t)
            for (size_t c = 0; c < v[0][i].size(); ++c) m = std::max(m, std::fabs(v[t][i][c] - v[t - 1][i][c]));
        return m;
    };
    int32_t bars_moved = 0;
    for (size_t i = 0; i < meters.size(); ++i) {
        SCOPED_TRACE(identifier_name(meters[i]->id));
        bool pinned = true;
        for (const auto& look : looks)
            for (float v : look[i]) {
                EXPECT_TRUE(std::isfinite(v));
                pinned = pinned && (v == 0.0f || v == 1.0f);
            }
        ASSERT_FALSE(records[0][i].empty());
        EXPECT_GT(moved(records, i), 1e-4f) << "record reads " << records.front()[i][0] << " at 0.25 s, "
                                            << records.back()[i][0] << " at the end";
        if (!pinned) {
            EXPECT_GT(moved(looks, i), 1e-3f) << "bar reads " << looks[0][i][0] << ", " << looks[1][i][0] << ", "
                                              << looks[2][i][0];
            ++bars_moved;
        }
    }
    EXPECT_GE(bars_moved, static_cast<int32_t>(meters.size()) - pinned_allowed);
}

}  // namespace

// The example file alone: the AGC, multiband limiter, output limiter and
// BS.412 meters. Ten BS.412 interval bars, weighted and not, stay at the top
// of their scale for these three seconds: the 60, 30, 15 and 7.5 s and the
// 0.47 s intervals (the controller's start holds its gain and its limiters'
// level factor at or near 1 on this programme, which stays about at the
// target, so the stage's input is limited down less; their records still
// move).
// It runs first, on the fresh instance: after the other cases the BS.412
// stage's longer intervals hold their seconds of programme and move less.
TEST_F(InstanceMeters, ExampleFileMovesTheDynamicsMetersWithTheProgramme) {
    std::vector<int32_t> ids = {ID_Agc_OutBarX_Pre, OUTPUT_LEVEL_HARDLIMIT, OUTPUT_LEVEL_HARDLIMIT2,
                                ID_bs412_interval_level_multiplied_total,
                                ID_bs412_interval_level_multiplied_total_out};
    const int32_t bands[] = {ID_Multiband_OutBar_Band1, ID_Multiband_OutBar_Band2, ID_Multiband_OutBar_Band3,
                             ID_Multiband_OutBar_Band4, ID_Multiband_OutBar_Band5, ID_Multiband_OutBar_Band6,
                             ID_Multiband_OutBar_Band7, ID_Multiband_OutBar_Band8, ID_Multiband_OutBar_Band9,
                             ID_Multiband_OutBar_Band10};
    ids.insert(ids.end(), std::begin(bands), std::end(bands));
    const int32_t intervals[] = {ID_bs412_interval_level_band0, ID_bs412_interval_level_band1,
                                 ID_bs412_interval_level_band2, ID_bs412_interval_level_band3,
                                 ID_bs412_interval_level_band4, ID_bs412_interval_level_band5,
                                 ID_bs412_interval_level_band6, ID_bs412_interval_level_band7,
                                 ID_bs412_interval_level_multiplied_band0, ID_bs412_interval_level_multiplied_band1,
                                 ID_bs412_interval_level_multiplied_band2, ID_bs412_interval_level_multiplied_band3,
                                 ID_bs412_interval_level_multiplied_band4, ID_bs412_interval_level_multiplied_band5,
                                 ID_bs412_interval_level_multiplied_band6, ID_bs412_interval_level_multiplied_band7};
    ids.insert(ids.end(), std::begin(intervals), std::end(intervals));
    PlayAndCheck(ids, "", 10);
}

// The example file with the compressors around the AGC switched on: the
// post-AGC, wideband and Low Level Boost compressors and the Natural Dynamics
// bands. The wideband compressor, behind the +30 dB of the AGC, works below
// the -24 dB end of its bar, and the Natural Dynamics boost above the top of
// its own: both bars stay at an end while their records move. (The AGC's bass
// and highs boosts stay at 1 on this programme, whose bass and highs never
// stand out of the whole, and the BS.412 stage's compressor hardly acts on
// it: their forms are cases of the meter store's tests.)
TEST_F(InstanceMeters, CompressorMetersMoveWithTheProgramme) {
    const std::vector<int32_t> ids = {ID_Singleband1_OutBar, ID_Singleband2_OutBar, ID_Llb_OutBar,
                                      ID_NATURALDYNAMICS_OutBar_band0};
    PlayAndCheck(ids,
                 "[Post Agc Compressor]\nEnabled=1\n[Singleband Compressor 2]\nEnabled=1\n"
                 "[Low Level Boost]\nEnabled=1\n[Natural Dynamics 2]\nEnabled=1\nGlobal multiplier=4\n", 2);
}

// The first multiband compressor of the adaptive type: its band, gate and
// intellilimit meters (the gate and intellilimit bars show the lowest point
// since the last look, which is 0 in each of these seconds, while their
// records move). The adaptive AGC runs beside it, so that its meter
// blocks feed the AGC bars; its main band, ahead of the AGC's drive, and the
// sudden-drop speed-up hardly act on this programme and are left out.
TEST_F(InstanceMeters, AdaptiveMultibandMetersMoveWithTheProgramme) {
    const std::vector<int32_t> ids = {ID_Multiband3_OutBar_band0, ID_Multiband4A_ADAPTIVE_OUT_zizidu_band0,
                                      ID_Multiband4A_ADAPTIVE_OUT_intellilimit_band0};
    PlayAndCheck(ids,
                 "[Pre Compressor]\nAGC Type=Adaptive\nPre-AGC Enabled=1\n"
                 "[Multiband Compressor 3]\nEnabled=1\nCompressor Type=Dynamic\nDrive=16\n"
                 "Sudden Drop Protection - band 1=1\nAdaptive - Intellilimit offset band 1=2\n"
                 "Adaptive - Zizidu gate band 1=1\n",
                 2);
}

// The first multiband compressor of the envelope type ("Old").
TEST_F(InstanceMeters, EnvelopeMultibandMetersMoveWithTheProgramme) {
    PlayAndCheck({ID_Multiband3_OutBar_band0}, "[Multiband Compressor 3]\nEnabled=1\nCompressor Type=Old\n", 0);
}

// The Auto EQ's and the bass Auto EQ's band levels and the FM hiss
// reduction's share (the bass Auto EQ's first band, lifted by several dB
// here, reads at an end of its bar while its record moves).
TEST_F(InstanceMeters, AutoEqAndHissMetersMoveWithTheProgramme) {
    PlayAndCheck({ID_NCME_OutBar_band0, ID_NCME_BASS_OutBar_band0, ID_FMHISS_OutBar3},
                 "[Spectrum Correction]\nEnabled=1\n[Spectrum Bass Correction]\nEnabled=1\n[FM Hiss]\nEnabled=1\n", 1);
}

// The stereo measures: the stereo boost's side ratios, the stereo image's
// phase-based width and the stereo delay's widths. (The programme's channels
// have the same level, so the stereo image's level difference stays near 0.)
TEST_F(InstanceMeters, StereoMetersMoveWithTheProgramme) {
    PlayAndCheck({ID_StereoBoost_Output, ID_StereoBoost_Output_IN, ID_StereoBoost_Output_OUT,
                  ID_StereoImage_PhaseOutput, ID_StereoImage_PhaseOutput_IN, ID_StereoImage_PhaseOutput_OUT,
                  ID_StereoDelay_In, ID_StereoDelay_Out},
                 "[Stereo]\nStereo Image Enabled=1\nStereo Boost Enabled=1\n[Stereo Delay]\nEnabled=1\n", 0);
}

// The voice detection's levels and stereo measure. The noise is no voice:
// the syllable follower and the voice decision stay at 0, and the vowel
// levels above the top of their bars.
TEST_F(InstanceMeters, VoiceDetectionMetersMoveWithTheProgramme) {
    PlayAndCheck({ID_VoiceDetection_moving_level_vocals, ID_VoiceDetection_moving_level_sillables,
                  ID_VoiceDetection_maximum_level, ID_VoiceDetection_voice_stereo_is_music},
                 "[Speech Detection]\nEnabled=1\n", 2);
}

// The old wideband compressor in its inline form (its block-FFT form, the
// "AGC RMS style", holds its gain on this programme; its record form is a
// case of the meter store's tests).
TEST_F(InstanceMeters, OldWidebandMetersMoveWithTheProgramme) {
    // A ceiling below the example's peaks, so that the compressor acts on the
    // programme whatever the stages before it leave of its peaks.
    PlayAndCheck({ID_Singleband_OutBar2}, "[Singleband Compressor]\nEnabled=1\nMaximum volume=0.5\n", 0);
}

namespace {

// 2 s of 600 equal sines at random phases from 40 Hz up to `top` Hz, at about
// -14 dBFS RMS: a flat spectrum that ends in a cliff at `top`.
std::vector<float> flat_band(double top) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    constexpr int32_t kSines = 600;
    std::vector<double> hz(kSines), ph(kSines);
    for (int32_t k = 0; k < kSines; ++k) {
        hz[k] = 40.0 + (top - 40.0) * (k + 0.5) / kSines;
        ph[k] = phase(rng);
    }
    const int32_t n = 2 * kRate;
    const double amp = 32768.0 * 0.2 * std::sqrt(2.0 / kSines);
    // Each sine as a rotating phasor (re, im), turned by its step per sample.
    std::vector<double> re(kSines), im(kSines), cr(kSines), ci(kSines);
    for (int32_t k = 0; k < kSines; ++k) {
        re[k] = std::cos(ph[k]);
        im[k] = std::sin(ph[k]);
        cr[k] = std::cos(6.283185307179586 * hz[k] / kRate);
        ci[k] = std::sin(6.283185307179586 * hz[k] / kRate);
    }
    std::vector<float> stereo(2 * n);
    for (int32_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (int32_t k = 0; k < kSines; ++k) {
            v += im[k];
            const double r = re[k] * cr[k] - im[k] * ci[k];
            im[k] = re[k] * ci[k] + im[k] * cr[k];
            re[k] = r;
        }
        stereo[2 * i] = stereo[2 * i + 1] = static_cast<float>(amp * v);
    }
    return stereo;
}

}  // namespace

// The spectral hole filler's lossy-codec detection ("MPEG-ness") on a
// programme whose spectrum ends in a cliff at 11 kHz, as a codec leaves it
// (reads 1), and on one flat up to 21 kHz (reads 0).
TEST_F(InstanceMeters, LossyCodecDetectionShowsTheCodecCut) {
    float shown[2] = {};
    const double tops[2] = {11000.0, 21000.0};
    for (int32_t k = 0; k < 2; ++k) {
        ASSERT_TRUE(parset_load_settings_file(*instance_, EXAMPLE_BROADCAST_SETTINGS, false, true));
        kvtest::TempDir dir;
        const std::string file = dir.file("more.kvs");
        ASSERT_TRUE(static_cast<bool>(std::ofstream(file) << "[Delossifier]\nEnabled=1\nSpectral hole filler - Enabled=1\n"));
        ASSERT_TRUE(parset_load_settings_file(*instance_, file.c_str(), false, false));
        ParSet* ps = instance_->par_set;
        const std::vector<float> input = flat_band(tops[k]);
        for (size_t i = 0; i < input.size() / 2; ++i) {
            for (uint32_t c = 0; c < 2; ++c) {
                float s = input[2 * i + c];
                if (i == 0) {
                    ps->ProcessFrameEx(s, true, c, static_cast<float>(kRate));
                } else {
                    ps->ProcessFrame(s, c, static_cast<float>(kRate));
                }
            }
        }
        Widget* w = W(PARAM_Delossifier_SpectralHole_SPECTRAL_detect_mp3_VIEW);
        ASSERT_NE(w, nullptr);
        const std::vector<float> values = record_values(w);
        ASSERT_EQ(values.size(), 1u);
        shown[k] = values[0];
        RecordProperty(k == 0 ? "detection_cut_11k" : "detection_flat_21k", std::to_string(shown[k]));
    }
    EXPECT_TRUE(std::isfinite(shown[0]) && std::isfinite(shown[1]));
    EXPECT_GT(shown[0], shown[1] + 0.2f);
}

}  // namespace instance_meters_test

namespace instance_meters_test {
namespace {

// A level step at the input reaches the input meter the view's display delay
// (the processing delay) later, not at once: the displays show the input as
// it was when its processed form leaves the program.
TEST_F(InstanceMeters, InputMeterShowsAStepTheDisplayDelayLater) {
    ParSet* ps = instance_->par_set;
    Widget* meter = W(OUTPUT_LEVEL_INPUT);
    ASSERT_NE(meter, nullptr);
    constexpr int32_t kRun = 256;
    constexpr int64_t kStep = 2 * kRate;  // the input falls silent here
    std::vector<float> run(2 * kRun);
    int64_t dropped = -1;
    float delay = 0.0f;
    for (int64_t f0 = 0; f0 < 4 * kRate && dropped < 0; f0 += kRun) {
        for (int32_t i = 0; i < kRun; ++i) {
            const double t = static_cast<double>(f0 + i) / kRate;
            const float v = f0 + i < kStep ? static_cast<float>(16384.0 * std::sin(2.0 * M_PI * 1000.0 * t)) : 0.0f;
            run[2 * i] = run[2 * i + 1] = v;
        }
        ps->ProcessFrames(run.data(), kRun, 2, f0 == 0, static_cast<float>(kRate));
        delay = instance_->DisplayDelay(kView);
        const std::vector<float> bars = reading(meter);
        ASSERT_EQ(bars.size(), 2u);
        if (f0 + kRun > kStep && bars[0] < 0.2f) dropped = f0 + kRun;
        if (f0 + kRun == kStep) {
            ASSERT_GT(bars[0], 0.5f) << "the loud part shows";
        }
    }
    ASSERT_GT(dropped, 0) << "the meter never fell";
    EXPECT_GT(delay, 0.1f) << "the processing delay of four threads";
    // Not before the delay, and within one browser poll (150 ms) after it:
    // the passes themselves follow the processed blocks. This test pushes the
    // programme faster than real time, so on a busy machine the collection of
    // the processed blocks can trail the pushing by as much again as the
    // delay (the meters then fall one pipeline later than they would on air,
    // where the input arrives at its own pace); the bound allows that lag.
    const double after = static_cast<double>(dropped - kStep);
    EXPECT_GE(after, delay * kRate) << "delay " << delay * kRate << " frames";
    EXPECT_LE(after, 2.0 * delay * kRate + 0.15 * kRate) << "delay " << delay * kRate << " frames";
    std::printf("input meter fell %.0f frames after the step; display delay %.0f frames\n", after, delay * kRate);
}

}  // namespace
}  // namespace instance_meters_test
