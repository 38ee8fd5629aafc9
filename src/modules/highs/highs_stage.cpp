/*
 * Runs the spectral hole on the call's channels in place and, where a later step needs it, keeps a
 * copy of the input to tell what the run changed. That change, output minus input, can be crossed
 * between the channels, added to a second target and passed through the noise gate, in this order.
 * The gate step comes last because it turns the channels into the bare change while it works.
 */
#include "modules/highs/highs_stage.h"

#include <cstring>

#include "dsp/core/module.h"
#include "modules/restoration/noise_gate.h"
#include "modules/restoration/spectral_hole.h"
#include "runtime/scratch_pool.h"

HighsStageResult Chain_HQ_Hiyf(const HighsStageCall& call) {
    HighsStageResult result;
    SpectralHole* S = call.highs;
    if (!S || !call.block || !call.channels) return result;
    result.current = S;
    if (!call.highs_on) return result;
    const BlockFormat& block = *call.block;
    const int32_t n = block.length > 0 ? block.length : (1 << block.log2_size);
    const int32_t channels = call.channel_count < 1 ? 1 : (call.channel_count > 2 ? 2 : call.channel_count);
    const bool D = call.record.diff;
    const bool swap = call.record.swap_channels;
    const float L = call.gate_level;
    const bool need_copy = swap || call.copy_flag || L > 1.0f;

    float* O = nullptr;
    uint8_t diff_arg = 0;
    if (need_copy) {
        // The copy has to be taken before the run, which overwrites the channels.
        O = block.pool ? claim_ss(block.pool, "hiyf_copy") : nullptr;
        if (!O) return result;  // no scratch: the stage leaves the block as it is
        for (int32_t c = 0; c < channels; c++)
            std::memcpy(O + c * kBlockChannelStride, call.channels + c * kBlockChannelStride, sizeof(float) * n);
        // Flipped before the view is built, so the run starts from the inverted order; the order
        // the view ends with is written back.
        if (call.order_flag) *call.order_flag ^= 1;
        result.copied = true;
        // With the gate in use the run is asked for its full output, since the gate step forms the
        // difference itself by subtracting the copy.
        diff_arg = (L <= 1.0f && D) ? call.diff_output : 0;
    } else {
        diff_arg = D ? call.diff_output : 0;
    }
    result.diff_argument = diff_arg;

    SpectralHoleParams params;
    params.record = call.record;
    params.reference_rate = block.rate;
    params.follow_cutoff = call.cutoff;
    params.difference = diff_arg;
    if (call.spec && call.services && S->PrepareFor(*call.spec, *call.services)) {
        S->SetParams(params);
        StereoBlock view(call.channels, channels, n, call.order_flag ? *call.order_flag : 0, call.services);
        S->Process(view);
        if (call.order_flag) *call.order_flag = view.order();
    }
    result.highs_ran = true;
    if (!O) return result;

    float* l = call.channels;
    float* r = call.channels + kBlockChannelStride;
    if (swap && channels > 1) {
        if (!D) {
            const float* ol = O;
            const float* orr = O + kBlockChannelStride;
            for (int32_t i = 0; i < n; i++) {
                // Each channel keeps its own input and takes the other's change: inputs 1.0 and
                // 0.5 with outputs 1.25 and 0.4 become 0.9 and 0.75. Both sums are formed before
                // either store, as each reads the other channel.
                const float nl = ol[i] + (r[i] - orr[i]);
                const float nr = orr[i] + (l[i] - ol[i]);
                l[i] = nl;
                r[i] = nr;
            }
        } else {
            for (int32_t i = 0; i < n; i++) {
                const float t = l[i];
                l[i] = r[i];
                r[i] = t;
            }
        }
    }
    // Adds to what the target already holds, after the swap but before the gate, so the target
    // gets the ungated change.
    if (call.copy_flag && call.copy_target) {
        for (int32_t c = 0; c < channels; c++) {
            float* t = call.copy_target + c * kBlockChannelStride;
            const float* b = call.channels + c * kBlockChannelStride;
            const float* o = O + c * kBlockChannelStride;
            for (int32_t i = 0; i < n; i++) t[i] += b[i] - o[i];
        }
    }
    // Only the change goes through the gate, not the programme: input 0.5 and output 0.8 hand it
    // 0.3. The input is then added back, unless the difference itself is the wanted output. A
    // level above 1 also forced the copy, so O is valid here.
    if (L > 1.0f && call.gate) {
        for (int32_t c = 0; c < channels; c++) {
            float* b = call.channels + c * kBlockChannelStride;
            const float* o = O + c * kBlockChannelStride;
            for (int32_t i = 0; i < n; i++) b[i] -= o[i];
        }
        call.gate->ProcessFramed(call.gate_buffers, call.gate_scratch, block, call.channels, 1);
        result.gate_ran = true;
        if (!(D && call.diff_output)) {
            for (int32_t c = 0; c < channels; c++) {
                float* b = call.channels + c * kBlockChannelStride;
                const float* o = O + c * kBlockChannelStride;
                for (int32_t i = 0; i < n; i++) b[i] += o[i];
            }
        }
    }
    release_ss(block.pool, O);
    return result;
}
