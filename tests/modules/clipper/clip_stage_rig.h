// A final clipper stage with everything one Process call needs (settings,
// scratch pool, buffer record, FFT set-ups and work areas), for the stage tests.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "dsp/fft/fft_setups.h"
#include "modules/clipper/clip2ch_stage.h"
#include "modules/clipper/clipper_settings.h"
#include "support/channel_thread.h"
#include "support/test_support.h"

namespace {

constexpr int32_t kStride = kBlockChannelStride;

struct StageDeleter {
    void operator()(Clip2ChStage* s) const { delete s; }
};
using StagePtr = std::unique_ptr<Clip2ChStage, StageDeleter>;

// One stage with everything a Process call needs.
struct Rig {
    ClipperSettings settings;
    ClipStageParams params;  // the record of each block; its settings and curve are `settings`
    kvtest::PoolHolder pool;
    ClipBufferRecord buffers;
    ClipBlock block;
    std::vector<float> env, weights;
    std::vector<float> input, level, output, spectrum;
    // The channel road transforms blocks: FFT set-ups and work areas (4x blocks need 16,384 floats).
    std::vector<float> work0 = std::vector<float>(131072), work1 = std::vector<float>(131072);
    FftBufferPair pairs[2] = {{nullptr, work0.data()}, {nullptr, work1.data()}};
    struct SetupHold {
        SetupHold() { fft_setups_acquire(); }
        ~SetupHold() { fft_setups_release(); }
    } setups;
    StagePtr stage;
    ClipCall call;

    explicit Rig(bool with_clip2ch = true, int32_t order = 10, float rate = 48000.0f)
        : env(4096, 1.0f), weights(4096, 1.0f), input(2 * kStride), level(2 * kStride),
          output(2 * kStride), spectrum(2 * kStride) {
        settings.SetDefaults();
        buffers.env_buf = buffers.env_own = env.data();
        buffers.overlap_weight = buffers.chunk_weight = buffers.aux_weight = weights.data();
        buffers.group_out_weight = buffers.level_gain = weights.data();
        block.order = order;
        block.sample_rate = rate;
        block.buffers = &buffers;
        block.pool = pool.pool;
        stage.reset(Clip2ChStage::Create(&settings, 40, with_clip2ch, false, nullptr, 0));
        call.fft_buffers = pairs;
        call.block = &block;
        call.spectrum = spectrum.data();
        call.input = input.data();
        call.level_input = level.data();
        call.output = output.data();
        call.channel_count = 2;
    }
    int32_t n() const { return 1 << block.order; }
    void Fill(float (*f)(int32_t c, int32_t i)) {
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < std::min(n(), kClipMaxBlock); i++)
                input[c * kStride + i] = level[c * kStride + i] = f(c, i);
    }
    void Run() {
        params.settings = settings;
        if (!params.distortion_curve) params.distortion_curve = &settings.distortion_per;
        stage->SetParams(params);
        stage->ProcessCall(call);
    }
};

}  // namespace
