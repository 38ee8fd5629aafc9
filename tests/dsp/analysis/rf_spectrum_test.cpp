// The RF spectrum of the FM carrier: a sine on the composite gives the
// Bessel lines of its modulation index at the multiples of its frequency;
// the analyser measures the newest stretch of the composite history once it
// moved on by a window.
#include "dsp/analysis/rf_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "dsp/analysis/old_samples.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace rf_spectrum_test {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kRate = 768000.0f;  // the composite history at 4 x 192 kHz

// Carrier and side lines of a 10 kHz tone at deviation `deviation_hz`: the
// Bessel function values J_n(beta), beta = deviation / 10 kHz.
TEST(RfSpectrum, SineModulationGivesItsBesselLines) {
    const struct {
        double deviation_hz;
        double j[3];  // J0, J1, J2 of the index
    } cases[] = {
        {10000.0, {0.7651977, 0.4400506, 0.1149035}},   // beta 1
        {24048.0, {0.0, 0.5191475, 0.4317548}},          // beta 2.4048: the carrier vanishes
        {0.0, {1.0, 0.0, 0.0}},                          // unmodulated
    };
    RfSpectrumAnalyser analyser;
    std::unique_ptr<float[]> x(new float[RfSpectrumAnalyser::kMaxWindow]);
    const int32_t n = static_cast<int32_t>(kRate / RfSpectrumAnalyser::kBinHz);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.deviation_hz);
        const double amplitude = 32768.0 * c.deviation_hz / RfSpectrumAnalyser::kFullScaleDeviationHz;
        for (int32_t i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::cos(2.0 * kPi * 10000.0 * i / kRate));
        float out[RfSpectrumRecord::kBins];
        analyser.Measure(x.get(), n, kRate, out);
        // Lines every 8 bins (10 kHz / 1.25 kHz) on both sides of bin 128.
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_NEAR(out[128 + 8 * k], c.j[k], 0.01) << "line " << k;
            EXPECT_NEAR(out[128 - 8 * k], c.j[k], 0.01) << "line " << -k;
        }
        // Between the lines (4 bins off), nothing of note.
        EXPECT_LT(out[132], 0.01);
        EXPECT_EQ(out[0], 0.0f);
    }
    // Offsets at or beyond half the rate are not measured.
    float out[RfSpectrumRecord::kBins];
    for (int32_t i = 0; i < 200; ++i) x[i] = 0.0f;
    analyser.Measure(x.get(), 200, 250000.0f, out);
    EXPECT_NEAR(out[128], 1.0f, 1e-4);
    EXPECT_EQ(out[255], 0.0f);  // +158.75 kHz > 125 kHz
    EXPECT_EQ(out[28], 0.0f);   // -125 kHz
}

// Through a history: a measurement each time the history moved on by a
// window (614 values at 768 kHz), none before, and the counter counts them.
TEST(RfSpectrum, MeasuresTheHistoryOncePerWindow) {
    std::unique_ptr<OldSamples> h(new OldSamples(nullptr, 192000, 4, 0));
    h->factor = 4;
    h->Clear();
    h->rate = 192000.0f;
    h->scaled_rate = kRate;
    const int32_t length = h->history_length;
    for (int32_t i = 0; i < length; ++i)
        h->current_samples->data[i] = static_cast<float>(32768.0 * 10000.0 / 75000.0 *
                                                          std::cos(2.0 * kPi * 10000.0 * i / kRate));
    h->write_pos = 20000;
    RfSpectrumRecord record;
    RfSpectrumAnalyser analyser;
    // The first look notes the position only: a history nobody writes shows
    // nothing.
    EXPECT_FALSE(analyser.Update(h.get(), record, 22));
    EXPECT_EQ(record.update_counter, 0);
    h->write_pos += 700;
    EXPECT_TRUE(analyser.Update(h.get(), record, 22));
    EXPECT_EQ(record.update_counter, 1);
    EXPECT_NEAR(record.first[128], 0.7651977, 0.01);
    EXPECT_NEAR(record.second[136], 0.4400506, 0.01);
    EXPECT_EQ(h->current_samples->holds[22], 0);
    // Less than a window later: nothing new.
    h->write_pos += 100;
    EXPECT_FALSE(analyser.Update(h.get(), record, 22));
    EXPECT_EQ(record.update_counter, 1);
    h->write_pos += 1000;
    EXPECT_TRUE(analyser.Update(h.get(), record, 22));
    EXPECT_EQ(record.update_counter, 2);
    EXPECT_FALSE(analyser.Update(nullptr, record, 22));
}

}  // namespace

}  // namespace rf_spectrum_test
