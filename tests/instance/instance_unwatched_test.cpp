// An instance whose displays nobody can look at (the file processor without
// its web interface) writes only the sample history the level meters read.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>

#include "dsp/analysis/old_samples.h"
#include "dsp/analysis/old_samples_bank.h"
#include "engine/meter_store.h"
#include "engine/parset.h"
#include "instance_rig.h"
#include "model/identifiers.h"
#include "model/widgets/bool_widget.h"

namespace {

constexpr int32_t kRate = 48000;

class UnwatchedInstance : public kvtest::SharedInstanceTest {
protected:
    static void SetUpTestSuite() {
        kvtest::SharedInstanceTest::SetUpTestSuite();
        if (built_) instance_->FeedMeterHistoryOnly();
    }
    void SetUp() override { ASSERT_TRUE(built_); }

    static void SetSwitch(int32_t id, bool on) {
        auto* w = dynamic_cast<BoolWidget*>(W(id));
        ASSERT_NE(w, nullptr);
        w->SetValue(on ? 1 : 0);
        instance_->UpdateParSetFromModel();
    }
    // `seconds` of a 1 kHz sine at 8,000 on both channels through the block
    // entry, the rates set up again on the first frame.
    static void Run(double seconds) {
        ParSet* ps = instance_->par_set;
        constexpr int32_t kRun = 1024;
        float run[2 * kRun];
        const int64_t frames = static_cast<int64_t>(seconds * kRate);
        for (int64_t f0 = 0; f0 < frames; f0 += kRun) {
            const int32_t n = static_cast<int32_t>(std::min<int64_t>(kRun, frames - f0));
            for (int32_t i = 0; i < n; ++i) {
                const float v = static_cast<float>(8000.0 * std::sin(2.0 * 3.14159265358979323846 * 1000.0 *
                                                                     static_cast<double>(f0 + i) / kRate));
                run[2 * i] = run[2 * i + 1] = v;
            }
            ps->ProcessFrames(run, n, 2, f0 == 0, static_cast<float>(kRate));
        }
    }
    static int32_t written(const OldSamples* h) {
        return h ? std::atomic_ref<const int32_t>(h->write_pos).load(std::memory_order_relaxed) : -1;
    }
};

// With FM processing making a composite, the output meters still read against
// the composite's history, which alone moves; the entry's, the collect side's
// and the chain's display histories stay where they started.
TEST_F(UnwatchedInstance, OnlyTheCompositeHistoryIsWrittenAndTheMetersStillReadIt) {
    ParSet* ps = instance_->par_set;
    OldSamplesBank* bank = ps->old_samples_bank;
    ASSERT_NE(bank, nullptr);
    const HistoryTaps& all = bank->taps;
    SetSwitch(PARAM_FM_Enabled, true);
    SetSwitch(PARAM_always_encode_for_high_sample_rate, true);
    Run(1.5);
    ASSERT_EQ(ps->rate_settings.fm_processing_on & 1, 1);

    const float reading = ps->level_meters->composite_reading.load();
    EXPECT_GT(reading, 1000.0f);
    EXPECT_LT(reading, 32768.0f);
    EXPECT_GT(written(all.history[kHistComposite]), 0);
    struct Shown {
        const char* name;
        const OldSamples* history;
    };
    const Shown shown[] = {
        {"input left", all.history[kHistInputLeft]},
        {"prepared input right", all.history[kHistProcessedARight]},
        {"output left", all.history[kHistOutputLeft]},
        {"ring 1 mono", all.history[kHistRing1Mono]},
        {"phase rotation input", bank->ArraySlot(kRotationInputSlot)},
        {"equaliser input", bank->ArraySlot(kEqualizerInputSlot)},
    };
    for (const Shown& s : shown) {
        ASSERT_NE(s.history, nullptr) << s.name;
        EXPECT_EQ(written(s.history), 0) << s.name;
    }
}

}  // namespace
