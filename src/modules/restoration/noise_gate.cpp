/*
 * Builds a multiband gate out of a limiter: the block is split into octave bands, each band is
 * held to its ceiling, and the sum of the limited bands is subtracted from the input, so quiet
 * sound cancels while loud sound loses little. Process works with the gate's own scratch and the
 * rows Prepare and SetParams have built; ProcessFramed and ProcessWeighted take buffers and
 * framing with the call and update the rows themselves. Both end in Run. Blocks have to come in
 * stream order, because Run starts from the gains saved at the previous block's hop point and the
 * band buffers carry over.
 */
#include "modules/restoration/noise_gate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/fft/fft_setups.h"
#include "runtime/aligned_alloc.h"

namespace {

// Layout of the per-block work memory (floats).
constexpr int32_t kPairFloats = 2 * kNoiseGateMaxBlock;   // one interleaved band signal
constexpr int32_t kSpecFloats = kNoiseGateMaxBlock + 8;   // one channel spectrum, N + 2 and room
// The raw, overlap-added and output signals of the bands lie below kAccOffset, the mark up to
// which ReadyWork and ResetKeepingTables clear. Moving an area across it changes what starts from
// zero.
constexpr int32_t kRawOffset = 0;
constexpr int32_t kOlaOffset = kRawOffset + kNoiseGateBands * kPairFloats;
constexpr int32_t kOutOffset = kOlaOffset + kNoiseGateBands * kPairFloats;
constexpr int32_t kAccOffset = kOutOffset + kNoiseGateBands * kPairFloats;
constexpr int32_t kSpecOffset = kAccOffset + 2 * kNoiseGateMaxBlock;
constexpr int32_t kBandSpecOffset = kSpecOffset + 2 * kSpecFloats;
constexpr int32_t kSumSpecOffset = kBandSpecOffset + 2 * kSpecFloats;
constexpr int32_t kFftWorkOffset = kSumSpecOffset + 2 * kSpecFloats;
// The transforms' work area (N floats) when the caller attaches none.
constexpr int32_t kWorkFloats = kFftWorkOffset + kNoiseGateMaxBlock;
// Two rows per band: row k serves the split, row kNoiseGateBands + k the summing.
constexpr int32_t kWeightFloats = 2 * kNoiseGateBands * kNoiseGateWeightRow;

}  // namespace

// The floor is compared with the product before scaling: with scale 2 and floor_below 30, a
// product of 40 gives 80 and one of 25 gives 0.1. A product that is not a number also gives 0.1.
float noise_gate_level(float product, float scale, float floor_below) {
    return product >= floor_below ? product * scale : 0.1f;
}

void NoiseGateSettings::SetGateLevels(float level, const float factors[7], float scale, float floor_below) {
    for (int32_t k = 1; k < kNoiseGateSlots; k++) ceiling[k] = noise_gate_level(level * factors[k - 1], scale, floor_below);
}

void NoiseGateRunState::Sanitize() {
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kNoiseGateBands; k++) {
            gain[c][k] = band_state_sane(gain[c][k], 1.0f);
            ramp[c][k] = band_state_sane(ramp[c][k], 1.0f);
        }
    }
}

void NoiseGateSettings::SetDefaults() {
    *static_cast<BandLimiterRecord<kNoiseGateSlots>*>(this) = BandLimiterRecord<kNoiseGateSlots>();
    const float frequencies[kNoiseGateSlots] = {0.0f, 175.0f, 350.0f, 700.0f, 1400.0f, 2750.0f, 5500.0f, 11000.0f};
    for (int32_t k = 1; k < kNoiseGateSlots; k++) {
        ceiling[k] = 40.96f;
        upspeed[k] = k == 1 ? 0.0000125f : k == 2 ? 0.000075f : 0.00015f;
        downspeed[k] = k == 1 ? 0.025f : k == 2 ? 0.1f : 0.2f;
        // Run does not clip a band whose position is 20 or more, so by default the lowest band is
        // limited but not clipped.
        clip[k] = k == 1 ? 20.0f : 1.5f;
        equalize[k] = 1.0f;
        frequency[k] = frequencies[k];
    }
    limiter_share = 1.0f;
    clipping_on = 1;
    post_filter = 0;
    flat_response = 1;
}

// The record is kept by pointer, so it has to outlive the gate, and the caller's changes to it
// take effect at the next block.
NoiseGate::NoiseGate(const NoiseGateSettings* settings_) : settings(settings_) {
    fft_.SetSizeFields(11);
    fft_.rate = 0.0f;
    state.ConstructCleared();
    work_ = static_cast<float*>(aligned_malloc(kWorkFloats * int32_t(sizeof(float)), 64, "NoiseGate"));
    weights_ = static_cast<float*>(aligned_malloc(kWeightFloats * int32_t(sizeof(float)), 64, "NoiseGate"));
    if (weights_) std::fill(weights_, weights_ + kWeightFloats, -1.0f);
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kNoiseGateBands; k++) {
            run.gain[c][k] = 10000.0f;
            run.ramp[c][k] = 1.0f;
        }
    }
    for (int32_t k = 0; k < kNoiseGateBands; k++) {
        edges[k] = band_edges(0, 0, 0, 0);
        applied_ceiling[k] = 0.0f;
    }
    layout_key.Forget();
    processed = 0;
    // Reset, less the clearing of the state's tables (cleared above without
    // writing their pages).
    ResetKeepingTables();
}

NoiseGate::~NoiseGate() {
    aligned_free(work_);
    aligned_free(weights_);
    aligned_free(own_scratch_);
}

void NoiseGate::Reset() {
    state.ClearTables();
    ResetKeepingTables();
}

void NoiseGate::ResetKeepingTables() {
    state.ResetValues();
    if (work_ && work_ready_) std::fill(work_, work_ + kAccOffset, 0.0f);  // band time buffers
    std::memset(clip_max, 0, sizeof(clip_max));
    std::memset(clip_count, 0, sizeof(clip_count));
    std::memset(histogram, 0, sizeof(histogram));
    histogram_entries = 0;
    std::memset(clip_read, 1, sizeof(clip_read));
    // Gains are capped, not set, so that a reset does not end a running
    // reduction; a gain that is not a number starts again at 1.0.
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kNoiseGateBands; k++) {
            float& g = run.gain[c][k];
            // The test for not-a-number is needed because std::min would return such a first
            // argument as it is. A gain of 0.3 stays 0.3, one of 10000 becomes 1.0.
            g = std::isnan(g) ? 1.0f : std::min(g, 1.0f);
            run.ramp[c][k] = 1.0f;
            state.output_factors[c][k + 1] = 1.0f;
        }
    }
    // Run copies saved over run at its start, so without this line the capped gains would be lost.
    saved = run;
}

void NoiseGate::ReadyWork() {
    if (work_ready_ || !work_) return;
    // The split gets the band buffers as the last block left them, so the first block has to find
    // zeros there.
    std::fill(work_, work_ + kAccOffset, 0.0f);
    std::fill(work_ + kAccOffset, work_ + kWorkFloats, -1.0f);
    work_ready_ = true;
}

void NoiseGate::BuildRows() {
    int32_t a[kNoiseGateBands], b[kNoiseGateBands], c[kNoiseGateBands], d[kNoiseGateBands];
    noise_gate_band_layout(fft_.rate, fft_.size, a, b, c, d);
    const bool flat = settings->flat_response != 0;
    for (int32_t k = 0; k < kNoiseGateBands; k++) {
        edges[k] = band_edges(a[k], b[k], c[k], d[k]);
        band_engine_weight_rows(edges[k], layout_key.equalize[k], flat, weights_ + k * kNoiseGateWeightRow,
                                weights_ + (kNoiseGateBands + k) * kNoiseGateWeightRow, kNoiseGateWeightRow);
    }
    row_builds++;
}

// The delegated constructor stores the null pointer without reading through it, and settings
// points at the gate's own record before anything uses it. Scratch is allocated here because
// Process gets none from its caller.
NoiseGate::NoiseGate() : NoiseGate(nullptr) {
    params_.SetDefaults();
    settings = &params_;
    own_scratch_ =
        static_cast<float*>(aligned_malloc(2 * kNoiseGateScratchHalf * int32_t(sizeof(float)), 64, "NoiseGate"));
}

bool NoiseGate::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (!work_ || !weights_ || !own_scratch_) return false;
    // Tested before any field changes, so a refused size leaves the framing and the rows as they
    // were.
    if (spec.log2_size < kFftSetupFirstLog2 || spec.log2_size > 12) return false;
    fft_.overlap = spec.overlap;
    fft_.rate = spec.rate;
    if (spec.log2_size != fft_.log2_size) {
        fft_.SetSizeFields(spec.log2_size);
        layout_key.Forget();
    }
    UpdateRows();  // the band rows of the framing, for the record held
    return true;
}

void NoiseGate::SetParams(const Params& params) {
    params_ = params;
    settings = &params_;
    if (work_ && weights_) UpdateRows();
}

void NoiseGate::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    const float* const* w = services.windows;
    Attach(services.fft, own_scratch_, w ? w[4] : nullptr, w ? w[5] : nullptr, w ? w[6] : nullptr);
    // Bit 0 of difference turns remove off, and Run then puts out the removed part alone. The rows
    // are not tested for changes here; Prepare and SetParams have to have done that.
    Run(block.channel(0), (params_.difference & 1) ? 0 : 1);
    if (block.order() & 1) block.FlipOrder();
}

void NoiseGate::ProcessFramed(const FftBufferPair* buffers, float* scratch, const BlockFormat& block, float* channels,
                              uint8_t remove) {
    const auto* analyzer = static_cast<const BlockAnalyzer*>(block.analyzer);
    if (analyzer) {
        ProcessWeighted(buffers, scratch, block, analyzer->Window(4), analyzer->Window(5), analyzer->Window(6),
                        channels, remove);
    } else {
        ProcessWeighted(buffers, scratch, block, nullptr, nullptr, nullptr, channels, remove);
    }
}

void NoiseGate::Attach(const FftBufferPair* buffers, float* scratch, const float* w4_table, const float* w5_table,
                       const float* w6_table) {
    scratch_buffers[0] = scratch;
    scratch_buffers[1] = scratch ? scratch + kNoiseGateScratchHalf : nullptr;
    if (buffers) {
        fft_.AttachFftBuffers(buffers);
    } else {
        // A null fft_work makes Run fall back on its own work area, so pointers from an earlier
        // block do not linger.
        fft_.block_of_memory = nullptr;
        fft_.spectrum[0] = fft_.spectrum[1] = nullptr;
        fft_.fft_work = nullptr;
    }
    weight4 = w4_table;
    weight5 = w5_table;
    weight6 = w6_table;
}

void NoiseGate::ProcessWeighted(const FftBufferPair* buffers, float* scratch, const BlockFormat& block,
                                const float* w4_table, const float* w5_table, const float* w6_table, float* channels,
                                uint8_t remove) {
    // Set-up from the block descriptor.
    Attach(buffers, scratch, w4_table, w5_table, w6_table);
    fft_.overlap = block.overlap;
    fft_.rate = block.rate;
    if (block.log2_size != fft_.log2_size) {
        if (block.log2_size < kFftSetupFirstLog2 || block.log2_size > 12) return;  // unusable size: block unchanged
        fft_.SetSizeFields(block.log2_size);
        layout_key.Forget();
    }
    // Run makes the same tests, but UpdateRows comes first and may write to weights_, so they are
    // needed here too.
    if (!work_ || !weights_ || !channels || fft_.size > kNoiseGateMaxBlock || fft_.log2_size < kFftSetupFirstLog2) return;
    if (!fft_setups[fft_.log2_size]) return;
    UpdateRows();
    Run(channels, remove);
}

void NoiseGate::UpdateRows() {
    // Change test: the weight rows follow the frequencies (which leave the
    // octave layout alone), the equaliser positions, flat response, rate and size.
    if (layout_key.Update(*settings, fft_.rate, fft_.size)) BuildRows();
}

void NoiseGate::Run(float* channels, uint8_t remove) {
    const NoiseGateSettings& st = *settings;
    const int32_t n = fft_.size;
    if (!work_ || !weights_ || !channels || n > kNoiseGateMaxBlock || fft_.log2_size < kFftSetupFirstLog2) return;
    const RealFftSetup* fft = fft_setups[fft_.log2_size];
    if (!fft) return;
    ReadyWork();
    const int32_t m_overlap = std::clamp(fft_.overlap, 0, n);
    float* ch[2] = {channels, channels + kBlockChannelStride};
    BandEngineBuffers bufs;
    bufs.fft = fft;
    bufs.n = n;
    bufs.fft_work = fft_.fft_work ? fft_.fft_work : work_ + kFftWorkOffset;
    for (int32_t c = 0; c < 2; c++) {
        bufs.spec[c] = work_ + kSpecOffset + c * kSpecFloats;
        bufs.band_spec[c] = work_ + kBandSpecOffset + c * kSpecFloats;
        bufs.sum_spec[c] = work_ + kSumSpecOffset + c * kSpecFloats;
        bufs.acc[c] = work_ + kAccOffset + c * kNoiseGateMaxBlock;
        bufs.sum_out[c] = scratch_buffers[c];
    }

    // Ceilings: the gate levels.
    for (int32_t k = 0; k < kNoiseGateBands; k++) {
        float v = st.ceiling[k + 1];
        // The equaliser moves the gate level itself: a ceiling of 40.96 with a position of 0.5
        // becomes 20.48.
        if (st.equalizer_on && st.equalizer_before) v *= st.equalize[k + 1];
        applied_ceiling[k] = v;
    }

    // Analysis, band split and the overlap-added band signals.
    band_engine_analyze(bufs, ch);
    for (int32_t k = 0; k < kNoiseGateBands; k++) {
        band_engine_split(bufs, edges[k], weights_ + k * kNoiseGateWeightRow, m_overlap, weight5,
                          work_ + kRawOffset + k * kPairFloats, work_ + kOlaOffset + k * kPairFloats);
        clip_count[k] = 0;
    }

    // Band limiter, from the state saved at this block's hop point. Bands
    // are independent, so each runs through the whole block in turn.
    run = saved;
    run.Sanitize();
    const float share = st.limiter_share;
    const bool clipping = st.clipping_on != 0;
    const int32_t save_at = n - m_overlap;
    for (int32_t k = 0; k < kNoiseGateBands; k++) {
        const float v = applied_ceiling[k];
        const float up = st.upspeed[k + 1], down = st.downspeed[k + 1];
        const float position = st.clip[k + 1];
        const bool clips = clipping && position < 20.0f;
        const float* raw = work_ + kRawOffset + k * kPairFloats;
        const float* ola = work_ + kOlaOffset + k * kPairFloats;
        float* out = work_ + kOutOffset + k * kPairFloats;
        for (int32_t c = 0; c < 2; c++) {
            float g = run.gain[c][k], h = run.ramp[c][k];
            float saved_g = g, saved_h = h;
            const BandClipMeter meter{&clip_max[0][c][k], &clip_max[1][c][k], &clip_read[c][k], &clip_count[k]};
            for (int32_t i = 0; i < n; i++) {
                // Taken before sample save_at changes the gain, because that sample is the next
                // block's sample 0. With n = 2048 and an overlap of 512 it is sample 1536.
                if (i == save_at) saved_g = g, saved_h = h;
                const bool in_overlap = i < m_overlap;
                const float w4 = band_weight_at(weight4, i);
                const float target = v * (in_overlap ? 1.0f : w4);
                // In the overlap the level is measured on the overlap-added signal against the
                // full ceiling, after it on the raw signal against the ceiling times weight 4. The
                // gain is applied to the raw signal in both stretches.
                const float x = in_overlap ? ola[2 * i + c] : raw[2 * i + c];
                // The level handed over equals the target when g = target / (|x| + share x
                // target). With share 1 and a target of 40.96, |x| = 40.96 balances at 0.5 and |x|
                // = 4 at 0.91, so quiet sound stays nearly whole in the limited sum.
                band_gain_law(g, h, (std::fabs(x) + share * target) * g, target, down, up);
                float y = raw[2 * i + c] * g;
                if (clips) y = band_clip_sample(y, position, v, w4, band_weight_at(weight5, i), meter);
                out[2 * i + c] = y;
            }
            // Without overlap save_at equals n, which the loop does not reach, so the final gains
            // are saved here.
            if (save_at == n) saved_g = g, saved_h = h;
            run.gain[c][k] = g;
            run.ramp[c][k] = h;
            saved.gain[c][k] = saved_g;
            saved.ramp[c][k] = saved_h;
        }
    }
    // One count per channel and band goes in for a block, from the gain at the hop point, so the
    // buckets of one channel and band add up to histogram_entries.
    for (int32_t c = 0; c < 2; c++)
        for (int32_t k = 0; k < kNoiseGateBands; k++) histogram[c][k][band_histogram_bucket(saved.gain[c][k])]++;
    histogram_entries++;

    // Post filter and sum (no final limiter).
    band_engine_sum_begin(bufs);
    const bool flat = st.flat_response != 0;
    bool any_spectral = false;
    for (int32_t k = 0; k < kNoiseGateBands; k++) {
        const int32_t width =
            band_engine_fade_width(n, clip_count[k], st.upspeed[k + 1], st.downspeed[k + 1], k < 2);
        // The |= makes the call for every band; a short-circuiting || would leave bands out of the
        // sum once one had returned true.
        any_spectral |= band_engine_sum_band(bufs, edges[k], work_ + kOutOffset + k * kPairFloats, clip_count[k],
                                             st.post_filter != 0, flat,
                                             weights_ + (kNoiseGateBands + k) * kNoiseGateWeightRow, width);
    }
    band_engine_sum_end(bufs, any_spectral);

    // Output: the gated part removed, or alone.
    for (int32_t c = 0; c < 2; c++) {
        const float* acc = bufs.acc[c];
        if (remove) {
            // With an input sample of 100 and a limited sum of 30 the output is 70; the other
            // branch gives the 30.
            for (int32_t j = 0; j < n; j++) ch[c][j] -= acc[j];
        } else {
            std::copy(acc, acc + n, ch[c]);
        }
    }
    processed = 1;
    for (int32_t k = 0; k < kNoiseGateBands; k++)
        for (int32_t c = 0; c < 2; c++) band_meters[k].Note(c, run.gain[c][k], run.gain[c][k], 1.0f);
}

// The c and d of one band return as a and b of the next, so neighbours share a span from 1.1 to
// 1.8 times the lower band's frequency. At 44100 Hz and n = 2048 a bin is 21.53 Hz wide: band 0
// gets 0, 0, 17, 28 and band 1 gets 17, 28, 35, 57.
void noise_gate_band_layout(float rate, int32_t n, int32_t a[kNoiseGateBands],
                            int32_t b[kNoiseGateBands], int32_t c[kNoiseGateBands],
                            int32_t d[kNoiseGateBands]) {
    const int32_t top = n / 2 + 1;
    if (!(rate > 0.0f)) {
        for (int32_t k = 0; k < kNoiseGateBands; ++k) a[k] = b[k] = c[k] = d[k] = 0;
        return;
    }
    auto bin = [&](double f) {
        const double v = (1.0 / static_cast<double>(rate) * f) * n;
        // Compared as a double before the cast, so at a low rate the upper edges stop at top, one
        // past the last bin.
        return v >= top ? top : static_cast<int32_t>(v);
    };
    for (int32_t k = 0; k < kNoiseGateBands; ++k) {
        const double f = 344.53125 * static_cast<double>(1 << k);
        if (k + 1 < kNoiseGateBands) {
            c[k] = bin(1.1 * f);
            d[k] = bin(0.9 * 2.0 * f);
        } else {
            c[k] = d[k] = top;
        }
        a[k] = k == 0 ? 0 : c[k - 1];
        b[k] = k == 0 ? 0 : d[k - 1];
    }
}
