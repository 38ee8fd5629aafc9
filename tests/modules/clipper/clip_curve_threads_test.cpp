// The controlled-distortion curve of the final clipper stages under
// concurrent rebuilds: the first stages of two processing threads read one
// settings record's curve (each designs its table from a copy of its own),
// and both run the call that every thread makes on the shared slot 27 as
// well as their own slot's call.
// Built into the ThreadSanitizer subset of the test run.
#include <gtest/gtest.h>

#include <thread>

#include "clip_stage_rig.h"
#include "support/clip2ch_stage_view.h"

namespace {

TEST(ClipCurveThreads, ConcurrentRebuildsGiveEveryStageTheCurve) {
    Rig a;
    Rig b;
    CurveParams& p = a.settings.distortion_per.own_params;
    p.enabled = 1;
    p.mode = 1;
    p.gain[5] = 9.0f;
    p.freq[5] = 8000.0f;
    a.settings.distortion_per.SetLowerLimit(3.0f);  // every entry at least 10^0.15 - 1
    b.stage.reset(Clip2ChStage::Create(&a.settings, 40, false, false, nullptr, 0));
    ASSERT_TRUE(b.stage && b.stage->usable());
    // Both stages read a's settings and its curve record.
    b.settings = a.settings;
    b.params.distortion_curve = &a.settings.distortion_per;
    for (Rig* r : {&a, &b})
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < r->n(); i++) r->input[c * kStride + i] = r->level[c * kStride + i] = 0.01f;

    // Every block changes the rate, so every call rebuilds its table.
    auto work = [](Rig* r, int32_t thread_slot) {
        for (int32_t k = 0; k < 12; k++) {
            r->block.sample_rate = k % 2 ? 44100.0f : 48000.0f;
            r->params.slot = k % 3 == 0 ? -1 : thread_slot;
            r->Run();
        }
    };
    std::thread t0(work, &a, 0);
    std::thread t1(work, &b, 1);
    t0.join();
    t1.join();

    EXPECT_EQ(inside(a.stage).curve_rebuilds, 12);
    EXPECT_EQ(inside(b.stage).curve_rebuilds, 12);
    for (int32_t i = 0; i <= a.n() / 2; i++) {
        ASSERT_EQ(inside(a.stage).distortion_curve[i], inside(b.stage).distortion_curve[i]) << i;
        ASSERT_GE(inside(a.stage).distortion_curve[i], 0.4125f) << i;
    }
}

}  // namespace
