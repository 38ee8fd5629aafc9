// The displays of the pages on a running instance: a known programme through
// the processing reaches each display's data source as it should - the
// goniometers see a mono programme on their vertical and a left-only one at
// 45 degrees to its left, the spectrograms show a tone at its bin, and with
// a composite output the output meters read against the composite.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <initializer_list>
#include <thread>
#include <vector>

#include "chain/chain_context.h"
#include "chain/eq_effects_settings.h"
#include "chain/processing_chain.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "dsp/analysis/old_samples.h"
#include "engine/block_format.h"
#include "engine/meter_store.h"
#include "engine/parset.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/model_test_support.h"
#include "model/widgets/band_layout_widget.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/spectrum_widgets.h"
#include "model/widgets/waveform_widget.h"
#include "modules/dynamics/multiband_compressor.h"
#include "modules/restoration/fm_hiss.h"
#include "modules/restoration/spectrum_history.h"
#include "modules/stereo/stereo_azimuth.h"
#include "rds/fm_rds.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace instance_displays_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

class InstanceDisplays : public kvtest::SharedInstanceTest {
protected:
    void SetUp() override { ASSERT_TRUE(built_); }

    // `seconds` of a sine at `hz`, amplitude `left` and `right` (+-32,768
    // scale) on the two channels, through the instance's audio entry.
    static void Run(double seconds, double hz, double left, double right, int32_t rate = kRate) {
        ParSet* ps = instance_->par_set;
        const int64_t frames = static_cast<int64_t>(seconds * rate);
        for (int64_t k = 0; k < frames; ++k, ++frame_) {
            const double v = std::sin(2.0 * kPi * hz * static_cast<double>(frame_) / rate);
            for (uint32_t c = 0; c < 2; ++c) {
                float s = static_cast<float>((c == 0 ? left : right) * v);
                if (frame_ == 0) {
                    ps->ProcessFrameEx(s, true, c, static_cast<float>(rate));
                } else {
                    ps->ProcessFrame(s, c, static_cast<float>(rate));
                }
            }
        }
    }
    // `seconds` of a stationary comb, one tone per third octave from 50 Hz
    // to 20 kHz (each of amplitude `amplitude`), the same on both channels:
    // any stretch of it has the same spectrum.
    static void RunComb(double seconds, double amplitude) {
        ParSet* ps = instance_->par_set;
        std::vector<double> hz;
        for (double f = 50.0; f < 20000.0; f *= std::pow(2.0, 1.0 / 3.0)) hz.push_back(f);
        const int64_t frames = static_cast<int64_t>(seconds * kRate);
        for (int64_t k = 0; k < frames; ++k, ++frame_) {
            double v = 0.0;
            for (size_t j = 0; j < hz.size(); ++j)
                v += std::sin(2.0 * kPi * hz[j] * static_cast<double>(frame_) / kRate + 0.7 * static_cast<double>(j * j));
            for (uint32_t c = 0; c < 2; ++c) {
                float s = static_cast<float>(amplitude * v);
                if (frame_ == 0) {
                    ps->ProcessFrameEx(s, true, c, static_cast<float>(kRate));
                } else {
                    ps->ProcessFrame(s, c, static_cast<float>(kRate));
                }
            }
        }
    }
    static void Set(int32_t id, double v) {
        Widget* w = W(id);
        ASSERT_NE(w, nullptr);
        if (auto* f = dynamic_cast<FloatWidget*>(w)) f->SetValue(static_cast<float>(v));
        else if (auto* b = dynamic_cast<BoolWidget*>(w)) b->SetValue(v != 0.0 ? 1 : 0);
        else FAIL() << identifier_name(id) << " is neither a float nor a switch";
        instance_->UpdateParSetFromModel();
        // The block switches follow the settings when the rates are set up
        // again: the next frame does that.
        frame_ = 0;
    }
    static inline int64_t frame_ = 0;
};

// Polls `done` until it holds or a generous bound of wall time has passed
// (the processing threads of a loaded machine may lag far behind); whether it
// held.
template <class Done>
bool eventually(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The newest `count` samples of a history, 2,048 samples short of its write
// position (clear of the part still being written).
std::vector<float> newest(OldSamples* h, int32_t count) {
    std::vector<float> out(count);
    SampleHolder* ring = h->HoldRing(22);
    const int32_t write_pos = std::atomic_ref<int32_t>(h->write_pos).load(std::memory_order_relaxed);
    out.resize(h->ReadRing(ring, write_pos - 2048, count, out.data()));
    h->ReleaseRing(22, ring);
    return out;
}

// The goniometer's picture of a stretch: the mean angle of its points from
// the vertical (mid axis), degrees, positive to the left, and the spread of
// the angle; points near the centre are left out.
struct Picture {
    double angle = 0.0;
    double spread = 0.0;
    double level = 0.0;  // largest distance from the centre
};
// Waits until the processing threads have written what they were handed:
// the write positions of the histories stop moving. Two histories read while
// the threads still write them pair samples of different moments.
void wait_until_written(std::initializer_list<OldSamples*> histories) {
    auto positions = [&] {
        std::vector<int32_t> at;
        for (OldSamples* h : histories) at.push_back(std::atomic_ref<int32_t>(h->write_pos).load());
        return at;
    };
    std::vector<int32_t> last = positions();
    eventually([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<int32_t> now = positions();
        const bool still = now == last;
        last = std::move(now);
        return still;
    });
}

Picture picture(OldSamples* left, OldSamples* right) {
    wait_until_written({left, right});
    const std::vector<float> l = newest(left, 4800);
    const std::vector<float> r = newest(right, 4800);
    Picture p;
    std::vector<double> angles;
    for (size_t i = 0; i < std::min(l.size(), r.size()); ++i) {
        const double side = (l[i] - r[i]) / std::sqrt(2.0);
        const double mid = (l[i] + r[i]) / std::sqrt(2.0);
        const double d = std::hypot(side, mid);
        p.level = std::max(p.level, d);
        if (d < 1000.0) continue;
        // Fold the lower half onto the upper: a point and its mirror through
        // the centre lie on the same line.
        double a = std::atan2(side, mid) * 180.0 / kPi;
        if (a > 90.0) a -= 180.0;
        if (a < -90.0) a += 180.0;
        angles.push_back(a);
    }
    if (angles.empty()) return p;
    for (double a : angles) p.angle += a;
    p.angle /= static_cast<double>(angles.size());
    for (double a : angles) p.spread = std::max(p.spread, std::fabs(a - p.angle));
    return p;
}

}  // namespace

// Each goniometer reads a left and a right history of the processing; a mono
// sine draws a vertical line, a left-only sine a line 45 degrees to the left,
// on the input and on the output goniometer alike.
TEST_F(InstanceDisplays, GoniometersDrawMonoVerticalAndLeftOnlyAtFortyFiveDegrees) {
    const int32_t ids[] = {OUTPUT_GONIO1, OUTPUT_GONIO2, OUTPUT_GONIO2_2};
    const struct {
        double left, right;
        double angle;
    } cases[] = {
        {12000.0, 12000.0, 0.0},
        {12000.0, 0.0, 45.0},
        {0.0, 12000.0, -45.0},
    };
    for (const auto& c : cases) {
        Run(0.5, 1000.0, c.left, c.right);
        for (int32_t id : ids) {
            SCOPED_TRACE(testing::Message() << identifier_name(id) << " left " << c.left << " right " << c.right);
            auto* g = dynamic_cast<GonioWidget*>(W(id));
            ASSERT_NE(g, nullptr);
            ASSERT_NE(g->source, nullptr);
            ASSERT_NE(g->rightSource, nullptr);
            EXPECT_NE(g->source, g->rightSource);
            const Picture p = picture(g->source, g->rightSource);
            ASSERT_GT(p.level, 3000.0);
            // The processing may tilt the output's image a little.
            const double tolerance = id == OUTPUT_GONIO2_2 ? 3.0 : 0.01;
            EXPECT_NEAR(p.angle, c.angle, tolerance);
            EXPECT_LT(p.spread, tolerance + 0.01);
        }
    }
    // The goniometer's own reading (its JSON value) is the left peak.
    Run(0.5, 1000.0, 16384.0, 0.0);
    auto* g = dynamic_cast<GonioWidget*>(W(OUTPUT_GONIO1));
    float value = 0.0f;
    float value_db = 0.0f;
    g->PeakLevel(value, value_db);
    EXPECT_NEAR(value, 0.5, 0.01);
}

// The Bass Exciter's spectrograms follow its input and output histories; a
// tone shows at its bin in the newest column: an octave up, the bin doubles.
TEST_F(InstanceDisplays, SpectrogramShowsATonesBin) {
    auto* in = dynamic_cast<SpectrumWidget*>(W(INPUT_BE));
    auto* out = dynamic_cast<SpectrumWidget*>(W(OUTPUT_BE));
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(in->HasSource());
    ASSERT_TRUE(out->HasSource());
    EXPECT_NE(in->history.ring_index, out->history.ring_index);
    EXPECT_EQ(in->channel, 0);
    Set(PARAM_BE_on, 1.0);
    ASSERT_EQ(record_parts::highs_effects(*instance_->par_set->settings).bass_exciter.on & 1, 1);

    // The bin of the largest value of the newest row the spectrogram draws
    // (the one before the newest, which may still be being written).
    const auto peak_bin = [](const SpectrumWidget* w) {
        const int32_t entry = w->ReadCounter() - 2;
        const float* row = w->history.Row(w->channel, w->lane, (entry + SpectrumHistory::kEntries) %
                                                                     SpectrumHistory::kEntries);
        const int32_t n = static_cast<int32_t>(row[kLevelRowCountSlot]);
        int32_t best = 0;
        for (int32_t k = 1; k <= n; ++k)
            if (row[k] > row[best]) best = k;
        return best;
    };
    // The bin width of the blocks of the processing format. The chain sets
    // its format at the start of every block on its own thread: read it as a
    // store does, with the processing held (every block handed out has left).
    const auto bin_width = [] {
        SettingsWrite hold(&instance_->par_set->settings_gate);
        const ProcessingChain* chain = instance_->par_set->chain_context->chains[0].load();
        return chain && chain->descriptor
                   ? chain->descriptor->rate / static_cast<double>(1 << chain->descriptor->log2_size)
                   : 0.0;
    };
    std::vector<int32_t> bins;
    for (double hz : {120.0, 240.0}) {
        const int32_t before = in->ReadCounter();
        in->RefreshDisplay(3);
        Run(1.0, hz, 12000.0, 12000.0);
        // The processing threads write the entries of the blocks handed over
        // last while this thread goes on: wait until the newest drawn rows of
        // both spectrograms show the tone (a fault fails at the bound).
        const double bin_hz = bin_width();
        ASSERT_GT(bin_hz, 0.0);
        eventually([&] {
            const int32_t b = peak_bin(in);
            return in->ReadCounter() != before && std::fabs(b - hz / bin_hz) <= 1.0 &&
                   std::abs(peak_bin(out) - b) <= 1;
        });
        // New entries arrived, and the view is marked for new columns at the
        // counter it read (refreshed again while an entry arrives meanwhile).
        EXPECT_NE(in->ReadCounter(), before);
        int32_t counter = 0;
        eventually([&] {
            const int32_t c = in->ReadCounter();
            in->RefreshDisplay(3);
            counter = in->ReadCounter();
            return c == counter;
        });
        EXPECT_EQ(in->last_counter[3], counter);
        bins.push_back(peak_bin(in));
        EXPECT_GT(bins.back(), 0) << hz;
        EXPECT_NEAR(peak_bin(out), bins.back(), 1) << hz;
    }
    EXPECT_NEAR(bins[1], 2 * bins[0], 1);
    // The bin of 120 Hz in the blocks of the processing format.
    EXPECT_NEAR(bins[0], 120.0 / bin_width(), 0.6);
    Set(PARAM_BE_on, 0.0);
}

// With FM processing making a composite, each meter pass reads the output
// levels against the composite history's peak; without FM it does not look.
TEST_F(InstanceDisplays, OutputMetersReadAgainstTheComposite) {
    ParSet* ps = instance_->par_set;
    LevelMeters* meters = ps->level_meters;
    ASSERT_NE(meters, nullptr);
    Run(0.3, 1000.0, 8000.0, 8000.0);
    EXPECT_EQ(meters->composite_reading.load(), -1.0f);
    ps->OnControlTick(6);  // the RF measurement's first look

    Set(PARAM_FM_Enabled, 1.0);
    Set(PARAM_always_encode_for_high_sample_rate, 1.0);
    EXPECT_EQ(record_parts::page_fields(*ps->settings).bcast.fm_enabled & 1, 1);
    Run(1.5, 1000.0, 8000.0, 8000.0);
    ASSERT_EQ(ps->rate_settings.fm_processing_on & 1, 1);
    const float reading = meters->composite_reading.load();
    // The composite of a sine well below full scale: a real peak, below it.
    EXPECT_GT(reading, 1000.0f);
    EXPECT_LT(reading, 32768.0f);
    // The pass read the history the multiplex display shows.
    OldSamples* composite = ps->old_samples_bank->Member(18);
    const float scanned = history_ring_peak(composite, 512, ps->decimated_rate, kMeterReaderEntry);
    EXPECT_NEAR(scanned, reading, 0.25f * reading);
    // The display poll measures the RF spectrum of the composite: the carrier
    // region holds the programme's power (the lines of a 1 kHz tone at 8,000
    // of 32,768 sum to the carrier's), the RF display takes it.
    auto* rf = dynamic_cast<RfWidget*>(W(OUTPUT_FM_RF));
    ASSERT_NE(rf, nullptr);
    ASSERT_EQ(rf->record, &ps->old_samples_bank->rf_record);
    const int32_t counter = rf->record->update_counter;
    rf->RefreshDisplay(6);
    ps->OnControlTick(6);
    EXPECT_EQ(rf->record->update_counter, counter + 1);
    double power = 0.0;
    for (int32_t b = 1; b < RfSpectrumRecord::kBins; ++b) power += static_cast<double>(rf->record->first[b]) * rf->record->first[b];
    EXPECT_GT(power, 0.3);
    EXPECT_LT(power, 3.0);
    rf->TakeChanged(6);
    rf->RefreshDisplay(6);
    EXPECT_TRUE(rf->TakeChanged(6));
    // The output meters stay at most full scale (the held peak: a block the
    // processing threads deliver late leaves one pass silent).
    const float out = meters->bank.histories[LevelMeters::kRecordOutputHoldLeft].Newest(0, 0);
    EXPECT_GT(out, 0.0f);
    EXPECT_LE(out, 1.0f);

    Set(PARAM_always_encode_for_high_sample_rate, 0.0);
    Set(PARAM_FM_Enabled, 0.0);
    Run(0.3, 1000.0, 8000.0, 8000.0);
    EXPECT_EQ(meters->composite_reading.load(), -1.0f);
    // Without FM the poll measures nothing (once the last composite blocks
    // have come through).
    ps->OnControlTick(6);
    const int32_t after = rf->record->update_counter;
    Run(0.5, 1000.0, 8000.0, 8000.0);
    ps->OnControlTick(6);
    EXPECT_EQ(rf->record->update_counter, after);
}

// The phase-rotation waveforms show channel 0 before and after the rotation:
// with the rotator off both hold the programme's sine at its level.
TEST_F(InstanceDisplays, PhaseRotationWaveformsReceiveTheProgramme) {
    auto* before = dynamic_cast<WaveWidget*>(W(INPUT_WAVE_PHASEROTATION));
    auto* after = dynamic_cast<WaveWidget*>(W(OUTPUT_WAVE_PHASEROTATION));
    ASSERT_NE(before, nullptr);
    ASSERT_NE(after, nullptr);
    ASSERT_NE(before->source, nullptr);
    ASSERT_NE(after->source, nullptr);
    EXPECT_NE(before->source, after->source);
    for (const double level : {16384.0, 4096.0}) {
        Run(0.5, 1000.0, level, 0.0);
        for (WaveWidget* w : {before, after}) {
            SCOPED_TRACE(testing::Message() << identifier_name(w->id) << " at " << level);
            // Whole periods of the newest samples: the sine's RMS.
            const std::vector<float> s = newest(w->source, 4800);
            ASSERT_EQ(s.size(), 4800u);
            double sum = 0.0;
            for (float x : s) sum += static_cast<double>(x) * x;
            EXPECT_NEAR(std::sqrt(sum / 4800.0), level / std::sqrt(2.0), 0.02 * level);
        }
    }
}

// The FM hiss display announces each block the FM hiss reduction ran.
TEST_F(InstanceDisplays, FmHissDisplayAnnouncesTheModulesBlocks) {
    auto* w = dynamic_cast<FmHissWidget*>(W(OUTPUT_FMHISS));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->new_data, nullptr);
    Set(PARAM_FmHiss_on, 1.0);
    // The processing threads run behind the audio entry: give the blocks
    // that follow the switch time to come through.
    // The flag is raised by the processing threads: read as the display takes it.
    const auto flag = [w] { return std::atomic_ref<uint8_t>(*w->new_data).load(std::memory_order_acquire); };
    for (int32_t k = 0; k < 20 && flag() == 0; ++k) Run(0.1, 1000.0, 8000.0, 8000.0);
    EXPECT_EQ(flag(), 1);
    // Blocks handed in before the flag was seen may still be in the chain and
    // would raise it again after the display took it: take it once the
    // output's history, written at the end of every block, stops moving.
    auto* output = dynamic_cast<GonioWidget*>(W(OUTPUT_GONIO2_2));
    ASSERT_NE(output, nullptr);
    wait_until_written({output->source, output->rightSource});
    w->TakeChanged(4);
    w->RefreshDisplay(4);
    EXPECT_EQ(flag(), 0);
    EXPECT_TRUE(w->TakeChanged(4));
    w->RefreshDisplay(4);
    EXPECT_FALSE(w->TakeChanged(4));
    Set(PARAM_FmHiss_on, 0.0);
}

// The azimuth scatter follows the stereo stage's delay detection: a
// programme whose right channel is late and one whose left channel is late
// put the newest detected point on opposite sides of the centre.
TEST_F(InstanceDisplays, AzimuthScatterShowsTheDelaysSide) {
    auto* w = dynamic_cast<AzimuthWidget*>(W(OUTPUT_AZIMUTH));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->histories.detected, nullptr);
    ASSERT_NE(w->histories.valid, nullptr);
    Set(PARAM_StereoAzimuth_Enabled, 1.0);
    std::mt19937 rng(3);
    std::normal_distribution<float> white(0.0f, 3000.0f);
    std::vector<int32_t> sides;
    for (const int32_t late : {+6, -6}) {
        // 1.5 s of noise, one channel `late` samples behind the other.
        std::vector<float> noise(static_cast<size_t>(1.5 * kRate) + 16);
        for (float& x : noise) x = white(rng);
        ParSet* ps = instance_->par_set;
        for (size_t k = 8; k + 8 < noise.size(); ++k, ++frame_) {
            float l = noise[late > 0 ? k : k + late];
            float r = noise[late > 0 ? k - late : k];
            ps->ProcessFrameEx(l, frame_ == 0, 0, static_cast<float>(kRate));
            ps->ProcessFrameEx(r, frame_ == 0, 1, static_cast<float>(kRate));
        }
        w->RefreshDisplay(0);
        WebRequest request;
        request.view = 0;
        const std::vector<uint16_t> words =
            kvtest::words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(request, out); }, 4096);
        ASSERT_EQ(words.size(), 1026u) << late;
        ASSERT_EQ(w->histories.valid[0], 1) << late;
        sides.push_back(static_cast<int32_t>(words[2]) - 32767);
    }
    EXPECT_NE(sides[0], 0);
    EXPECT_NE(sides[1], 0);
    EXPECT_LT(static_cast<int64_t>(sides[0]) * sides[1], 0) << sides[0] << " " << sides[1];
    Set(PARAM_StereoAzimuth_Enabled, 0.0);
}

// The equaliser display's spectra read the main equaliser's input and output:
// a tone shows in the band of its frequency, two octaves up six bands higher.
TEST_F(InstanceDisplays, EqualizerSpectraShowATonesBand) {
    auto* w = dynamic_cast<PeqWidget*>(W(PARAM_equalizer_peq));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->tap_a, nullptr);
    ASSERT_NE(w->tap_b, nullptr);
    EXPECT_NE(w->tap_a, w->tap_b);
    std::vector<int32_t> bands;
    for (double hz : {1000.0, 4000.0}) {
        Run(0.6, hz, 8000.0, 8000.0);
        for (OldSamples* tap : {w->tap_a, w->tap_b}) {
            SCOPED_TRACE(testing::Message() << hz << " Hz, tap " << (tap == w->tap_a ? "A" : "B"));
            const std::vector<uint16_t> words = kvtest::words_of(
                [&](UpdateWords& out) { curve_draw::write_tap_spectrum(out, tap, 5, 0.0f, 0.0f); }, 64);
            ASSERT_EQ(words.size(), 34u);
            EXPECT_EQ(words[0], 33);
            const auto top = std::max_element(words.begin() + 1, words.end());
            bands.push_back(static_cast<int32_t>(top - words.begin()) - 1);
            // Well above the bands two octaves away.
            const int32_t b = bands.back();
            if (b >= 6) {
                EXPECT_GT(*top, words[1 + b - 6] + 10 * 32);
            }
            if (b + 6 < 33) {
                EXPECT_GT(*top, words[1 + b + 6] + 10 * 32);
            }
        }
    }
    // 1 kHz: band 19 or 20 (two-thirds-octave bands a third apart); 4 kHz six
    // bands higher; the equaliser leaves the tone where it is.
    EXPECT_GE(bands[0], 19);
    EXPECT_LE(bands[0], 20);
    EXPECT_EQ(bands[1], bands[0]);
    EXPECT_NEAR(bands[2], bands[0] + 6, 1);
    EXPECT_EQ(bands[3], bands[2]);
}

// The main screen's output waveforms: without FM the two normal output
// waveforms show the output; with FM making a composite all four do (the FM
// ones the composite). Each holds a sine of the programme's level.
TEST_F(InstanceDisplays, OutputWaveformsReceiveTheOutput) {
    const auto rms_of = [](WaveWidget* w) {
        const std::vector<float> s = newest(w->source, 4800);
        double sum = 0.0;
        for (float x : s) sum += static_cast<double>(x) * x;
        return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
    };
    const int32_t normal[] = {OUTPUT_NORMAL_WAVE, OUTPUT_NORMAL_WAVE_ALWAYS};
    const int32_t fm[] = {OUTPUT_FM_WAVE, OUTPUT_FM_WAVE_ALWAYS};
    Run(1.0, 1000.0, 8000.0, 8000.0);
    for (int32_t id : normal) {
        auto* w = dynamic_cast<WaveWidget*>(W(id));
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->source, nullptr) << identifier_name(id);
        EXPECT_NEAR(rms_of(w), 8000.0 / std::sqrt(2.0), 800.0) << identifier_name(id);
    }
    Set(PARAM_FM_Enabled, 1.0);
    Set(PARAM_always_encode_for_high_sample_rate, 1.0);
    Run(1.0, 1000.0, 8000.0, 8000.0);
    for (int32_t id : fm) {
        auto* w = dynamic_cast<WaveWidget*>(W(id));
        ASSERT_NE(w, nullptr);
        ASSERT_NE(w->source, nullptr) << identifier_name(id);
        EXPECT_GT(rms_of(w), 1000.0) << identifier_name(id);
    }
    Set(PARAM_always_encode_for_high_sample_rate, 0.0);
    Set(PARAM_FM_Enabled, 0.0);
}

// The RDS display shows the texts the instance's RDS encoder has on air: once
// the encoder has sent its groups, a refresh marks the display changed and
// its update carries the programme service text and the RadioText; with
// nothing new on air the next refresh marks nothing.
TEST_F(InstanceDisplays, RdsDisplayShowsTheTextsOnAir) {
    auto* w = dynamic_cast<RdsWidget*>(W(OUTPUT_FM_RDS_BOTH));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->source, nullptr);
    FmRds* rds = instance_->par_set->fm_rds;
    ASSERT_TRUE(rds && rds->encoder);
    RdsEncoder& e = *rds->encoder;
    e.SetClockTimeEnabled(false);
    e.SetTextTemplate(0, "KELVORA");
    e.SetTextTemplate(1, "ON AIR");
    for (int32_t i = 0; i < 104 * 64; ++i) e.NextGroupBit();
    w->TakeChanged(3);
    w->RefreshDisplay(3);
    EXPECT_TRUE(w->TakeChanged(3));
    WebRequest r;
    r.view = 3;
    r.full_reply = true;
    const std::vector<uint16_t> words = kvtest::words_of([&](UpdateWords& out) { w->WriteUpdateIfChanged(r, out); });
    // Two characters a word, the first in the high byte, after each length.
    const auto text_at = [&](size_t at) {
        std::string t;
        const size_t n = at < words.size() ? words[at] : 0;
        for (size_t k = 0; k < n; ++k) {
            const uint16_t word = words[at + 1 + k / 2];
            t += static_cast<char>(k % 2 == 0 ? word >> 8 : word & 0xFF);
        }
        return t;
    };
    ASSERT_FALSE(words.empty());
    const std::string ps = text_at(0);
    EXPECT_EQ(ps, "KELVORA ");
    EXPECT_EQ(text_at(1 + (ps.size() + 1) / 2).rfind("ON AIR", 0), 0u);
    w->RefreshDisplay(3);
    EXPECT_FALSE(w->TakeChanged(3));
}

namespace {

// The third-octave levels (33 words) of a curve display's tap.
std::vector<int32_t> tap_levels(OldSamples* tap) {
    wait_until_written({tap});
    const std::vector<uint16_t> words =
        kvtest::words_of([&](UpdateWords& out) { curve_draw::write_tap_spectrum(out, tap, 5, 0.0f, 0.0f); }, 64);
    std::vector<int32_t> out;
    if (words.size() != 34u || words[0] != 33) return out;
    for (size_t j = 1; j < words.size(); ++j) out.push_back(words[j]);
    return out;
}

}  // namespace

// A boost drawn into the main equaliser's curve around 1 kHz shows in the
// display's spectra there: the output tap rises over the input tap most in
// the bands around 1 kHz and hardly at all two octaves away. The AGC
// side-chain equaliser's display has its one tap on the AGC's input.
TEST_F(InstanceDisplays, EqualizerBoostShowsAtItsFrequency) {
    auto* w = dynamic_cast<PeqWidget*>(W(PARAM_equalizer_peq));
    ASSERT_NE(w, nullptr);
    ASSERT_NE(w->tap_a, nullptr);
    PeqState boost = w->GetValue(kValueCurrent);
    for (int32_t k = 0; k < kCurvePoints; ++k) {
        const double hz = 10.0 * std::pow(2400.0, static_cast<double>(k) / kCurvePoints);
        boost.curve[k] = hz > 700.0 && hz < 1400.0 ? 9.0f : 0.0f;
    }
    ASSERT_TRUE(w->SetValue(boost));
    Set(PARAM_equalizer_on, 1.0);
    RunComb(1.0, 300.0);
    // Blocks handed in may still be in the chain: the output tap would then
    // show an older moment than the input tap. Read both once they stop moving.
    wait_until_written({w->tap_a, w->tap_b});
    const std::vector<int32_t> in = tap_levels(w->tap_a), out = tap_levels(w->tap_b);
    ASSERT_EQ(in.size(), 33u);
    ASSERT_EQ(out.size(), 33u);
    int32_t top = 0;
    for (int32_t j = 1; j < 33; ++j)
        if (out[j] - in[j] > out[top] - in[top]) top = j;

    // Band j is centred at 11.72 Hz x 2^(j/3): 1 kHz lies at band 19 to 20.
    EXPECT_GE(top, 18);
    EXPECT_LE(top, 21);
    EXPECT_GT(out[top] - in[top], 3 * 32) << "the boost raises its band by more than 3 level steps";
    // Two octaves and more away the two taps agree (bands 7 to 31 hold the
    // comb's tones, 59 Hz to 15 kHz).
    for (int32_t j = 7; j < 32; ++j) {
        if (std::abs(j - top) < 6) continue;
        EXPECT_LT(std::abs(out[j] - in[j]), 32) << "band " << j;
    }
    for (int32_t k = 0; k < kCurvePoints; ++k) boost.curve[k] = 0.0f;
    w->SetValue(boost);
    Set(PARAM_equalizer_on, 0.0);

    auto* agc = dynamic_cast<PeqWidget*>(W(PARAM_Dualband_peq));
    ASSERT_NE(agc, nullptr);
    EXPECT_NE(agc->tap_a, nullptr);
    EXPECT_EQ(agc->tap_b, nullptr);
    EXPECT_NE(agc->tap_a, w->tap_a);
    EXPECT_NE(agc->tap_a, w->tap_b);
}

// Each band graph reads its compressor's record; the two multiband
// compressors' graphs have taps of their own. A loud 400 Hz tone reduces the
// gain of the band around 400 Hz more than any other band's.
TEST_F(InstanceDisplays, BandGraphsShowTheirCompressorsBands) {
    const int32_t graphs[] = {ID_NCME_GRAPH, ID_NCME_BASS_GRAPH, ID_NATURALDYNAMICS_GRAPH,
                              ID_AGC2_GRAPH, ID_MULTIBAND3_GRAPH, ID_MULTIBAND5_GRAPH};
    std::vector<OldSamples*> taps;
    for (int32_t id : graphs) {
        auto* g = dynamic_cast<MbBandsWidget*>(W(id));
        ASSERT_NE(g, nullptr) << identifier_name(id);
        // Every compressor stage is off: its module, and so the record, waits
        // for the first switch-on.
        EXPECT_EQ(g->module, nullptr) << identifier_name(id);
        const bool with_taps = id == ID_MULTIBAND3_GRAPH || id == ID_MULTIBAND5_GRAPH;
        EXPECT_EQ(g->tap_a != nullptr, with_taps) << identifier_name(id);
        EXPECT_EQ(g->tap_b != nullptr, with_taps) << identifier_name(id);
        if (with_taps) taps.insert(taps.end(), {g->tap_a, g->tap_b});
    }
    std::sort(taps.begin(), taps.end());
    EXPECT_EQ(std::unique(taps.begin(), taps.end()), taps.end()) << "every tap is a history of its own";

    auto* g = dynamic_cast<MbBandsWidget*>(W(ID_MULTIBAND3_GRAPH));
    Set(PARAM_multiband3_on, 1.0);
    Run(0.5, 400.0, 30000.0, 30000.0);
    g->RefreshDisplay(0);  // finds the record of the compressor now built, takes the run's
    ASSERT_NE(g->module, nullptr);
    Run(0.3, 400.0, 30000.0, 30000.0);
    const MbBandsDisplay& d = *g->module;
    ASSERT_EQ(d.updated.load(), 1) << "the compressor refilled the record after the take";
    ASSERT_GT(d.rate.load(), 0.0f);
    ASSERT_GE(d.bands.load(), 2);
    int32_t tone_band = -1, lowest = -1;
    float best = 0.0f;
    const int32_t bin = static_cast<int32_t>(400.0f * d.points / d.rate + 0.5f);
    for (int32_t b = 0; b < d.bands; ++b) {
        ASSERT_NE(d.first[b].load(), nullptr);
        ASSERT_NE(d.second[b].load(), nullptr);
        if (band_display_load(d.first[b].load(), bin) > best) best = band_display_load(d.first[b].load(), bin), tone_band = b;
        if (lowest < 0 || band_display_load(d.second[b].load(), 0) < band_display_load(d.second[lowest].load(), 0)) lowest = b;
    }
    EXPECT_EQ(lowest, tone_band);
    EXPECT_LT(band_display_load(d.second[tone_band].load(), 0), 0.9f);
    // What the graph draws: at 400 Hz the tone band's reduced curve (second
    // set) lies as many rows below its shape (first set) as its reduction
    // asks for (48 dB over the canvas height); a band the tone does not reach
    // keeps its curve.
    if (g->enabled && g->IsShownInView(0) && g->show_allowed) {
        constexpr int32_t kW = 512, kH = 480;
        CanvasList list;
        list.count = 1;
        list.canvases[0] = {.index = 1, .full = true, .width = kW, .height = kH};
        WebRequest r;
        r.view = 0;
        r.canvases = &list;
        r.full_reply = true;
        const std::vector<uint16_t> words =
            kvtest::words_of([&](UpdateWords& o) { g->WriteUpdateIfChanged(r, o); }, 1 << 16);
        const size_t bands = static_cast<size_t>(d.bands);
        const size_t head = 3 + 2 * 34 + 3;
        ASSERT_EQ(words.size(), head + 2 * bands * (2 + kW));
        EXPECT_EQ(words[0], 2);
        EXPECT_EQ(words[1], bands);
        const int32_t x = static_cast<int32_t>(kW * std::log(400.0 / 10.0) / std::log(2400.0));
        auto row = [&](size_t set, size_t band) {
            return static_cast<int32_t>(words[head + (set * bands + band) * (2 + kW) + 2 + x]);
        };
        const double rows = -20.0 * std::log10(band_display_load(d.second[tone_band].load(), 0)) / 48.0 * kH;
        EXPECT_NEAR(row(1, tone_band) - row(0, tone_band), rows, 3.0);
        for (size_t b = 0; b < bands; ++b) {
            if (band_display_load(d.second[b].load(), 0) <= 0.999f) continue;
            EXPECT_NEAR(row(1, b), row(0, b), 1) << "band " << b;
        }
    } else {
        ADD_FAILURE() << "the graph is not shown in view 0";
    }
    // The graph's taps: the tone in both, at its band.
    for (OldSamples* tap : {g->tap_a, g->tap_b}) {
        const std::vector<int32_t> levels = tap_levels(tap);
        ASSERT_EQ(levels.size(), 33u);
        const int32_t top = static_cast<int32_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
        EXPECT_NEAR(top, 15, 1);  // 400 Hz: 11.72 Hz x 2^(15.3 / 3)
    }
}

// The curve displays' histories (and the rotation waveforms') are written by
// the chain at its own rate, which is half the input rate from 63 kHz up: at
// 44.1 and 96 kHz input a 1 kHz tone still shows in the band of 1 kHz, and
// the history holds 1,000 cycles per second of its rate.
TEST_F(InstanceDisplays, CurveAndRotationHistoriesFollowTheChainsRate) {
    auto* w = dynamic_cast<PeqWidget*>(W(PARAM_equalizer_peq));
    ASSERT_NE(w, nullptr);
    for (int32_t rate : {44100, 96000, 48000}) {
        SCOPED_TRACE(rate);
        frame_ = 0;
        Run(0.6, 1000.0, 8000.0, 8000.0, rate);
        const std::vector<int32_t> levels = tap_levels(w->tap_a);
        ASSERT_EQ(levels.size(), 33u);
        const int32_t top = static_cast<int32_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
        EXPECT_GE(top, 19);
        EXPECT_LE(top, 20);
        OldSamples* h = w->tap_a;
        const std::vector<float> x = newest(h, 4096);
        ASSERT_EQ(x.size(), 4096u);
        int32_t crossings = 0;
        for (size_t i = 1; i < x.size(); ++i) crossings += (x[i - 1] < 0.0f) != (x[i] < 0.0f);
        const double cycles = 4096.0 * 1000.0 / h->rate;
        EXPECT_NEAR(crossings / 2.0, cycles, 2.0) << "history rate " << h->rate;
    }
    frame_ = 0;
}

}  // namespace instance_displays_test
