// The per-channel road of the final clipper: ChannelClipper::ProcessChannel
// and the sub-block pre-limiter ChannelClipper::ProcessLookahead.
//
// Road of a block: analysis; the spectral clipping pass before or after the
// pre-limiter (three clamped band copies, the block's spectrum pulled towards
// them where it stands out); then the late stage: optional bass split clamp,
// band gains, the highs gap iterations (a low-band and a full-band run of the
// limit pass, joined at 2.4 .. 4.8 kHz), the final limit pass and the output
// with its gain measure.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/dsp_module.h"
#include "dsp/core/stage_handoff.h"
#include "dsp/fft/fft_setups.h"
#include "modules/clipper/block_analysis.h"
#include "modules/clipper/channel_limit_pass.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/spectral_clip_pass.h"
#include "modules/clipper/spectral_limit.h"
#include "modules/clipper/spectral_toolkit.h"

namespace {

using clip_spectral::ForwardWorking;
using clip_spectral::InverseWorking;
using clip_spectral::SpectralView;

void clamp_envelope(const ChannelClipper& c, float* x, float level) {
    if (use_optimized_kernels()) {
        clip_kernels::ClampToEnvelopeVec(c.size, x, c.env_buf, level, c.clamp_upper, c.clamp_lower);
    } else {
        clip_kernels::ClampToEnvelope(c.size, x, c.env_buf, level, c.clamp_upper, c.clamp_lower);
    }
}

// Output of a block: copy while summing squares; returns the gain measure
// (1 without it: a plain copy).
float output_block(const float* src, float* out, int32_t n, float energy, bool measure) {
    if (!measure) {
        std::memcpy(out, src, sizeof(float) * n);
        return 1.0f;
    }
    double sum = 0.0;
    for (int32_t i = 0; i < n; i++) {
        out[i] = src[i];
        sum += static_cast<double>(src[i]) * src[i];
    }
    return std::sqrt(static_cast<float>((1.0 + sum) / static_cast<double>(energy)));
}

float energy_of(const float* x, int32_t n) {
    double s = 1.0;
    for (int32_t i = 0; i < n; i++) s += static_cast<double>(x[i]) * x[i];
    return static_cast<float>(s);
}

// The spectral clipping pass on working block 0. Its shaping step opens and
// closes the block's ordered section of the stage hand-off itself.
void spectral_pass(ChannelClipper& c, float* spectrum, bool reduced_ceiling) {
    c.ProcessSpectrumA(spectrum, c.block_copy, reduced_ceiling ? 1 : 0);
}

// Low-pass of the gap iterations: ramp over bins k48 .. k48 + w - 1, nothing above.
void gap_low_pass(const SpectralView& v, float* x, int32_t k48, int32_t w) {
    const int32_t n = v.fft_size, h = v.half_size;
    ForwardWorking(v, x, x);
    for (int32_t j = 0; j < w && k48 + j <= h; j++) {
        const float g = 1.0f - (static_cast<float>(j) + 0.5f) / static_cast<float>(w);
        x[2 * (k48 + j)] *= g;
        x[2 * (k48 + j) + 1] *= g;
    }
    for (int32_t i = 2 * (k48 + w); i < n; i++) x[i] = 0.0f;
    InverseWorking(v, x);
}

int32_t bin_of_product(int32_t n, int32_t hz, float rate) {
    return static_cast<int32_t>(static_cast<float>(n * hz) * (1.0f / rate));
}

}  // namespace

void ChannelClipper::ProcessLookahead(float* spectrum, int32_t order, int32_t L, int32_t N, int32_t H,
                                      const float* full_band, const float* low_band, float level, const float* band,
                                      const float* source, float* destination, const float* window, float* work) {
    if (N < L || H <= 0 || order < 5 || L != (1 << order)) return;
    float* A = spectrum;
    float* B = spectrum + 2112;
    float* lowseg = aux_spectrum_a;
    float* bandseg = aux_block_b;
    const RealFftSetup* setup = fft_setups[order];
    const clip_spectral::PeakPassView pv = clip_spectral::MakePeakPassView(*this);
    for (int32_t s = 0; s <= N - L; s += H) {
        const bool fi = s > 0, fo = s < N - L;
        overlap_copy_fade(A, env_buf + s, L, H, fi, fo, window);
        float T = 0.0f;
        for (int32_t i = 0; i < L; i++) T += A[i];
        const float threshold = level * 32768.0f / static_cast<float>(L) * T * prelimiter_clip_threshold;
        overlap_copy_fade(A, full_band + s, L, H, fi, fo, window);
        overlap_copy_fade(lowseg, low_band + s, L, H, fi, fo, window);
        overlap_copy_fade(bandseg, band + s, L, H, fi, fo, window);
        overlap_copy_fade(B, source + s, L, H, fi, fo, window);
        for (float* x : {A, lowseg, bandseg, B}) {
            RealFftSetup::Forward(setup, x, x, work);
            clip_spectral::ToWorkingLayout(x, L);
        }
        clip_spectral::SpectralPeakPass(pv, A, lowseg, bandseg, B, L, threshold);
        clip_spectral::FromWorkingLayout(B, L);
        RealFftSetup::Inverse(setup, B, B, work);
        const float sc = 1.0f / static_cast<float>(L);
        for (int32_t i = 0; i < L; i++) B[i] *= sc;
        overlap_copy_fade_b(B, destination + s, L, H, fi, fo, window);
    }
}

// The pre-limiter's three bands of block_copy: the whole block (low_block),
// below 4,500 .. 5,500 Hz (mid_block) and of that the part above 800 Hz
// (presence_block), each clamped to the pre-limiter level, then limited with
// the look-ahead or, when that is as long as the block, by the spectral peak
// pass; block_copy holds the result.
void ChannelClipper::RunChannelPrelimiter(float* spectrum, const SpectralView& v) {
    const int32_t n = size;
    if (prelimiter_diff) std::memcpy(input_copy, block_copy, sizeof(float) * n);
    std::memcpy(low_block, block_copy, sizeof(float) * n);
    float* ls = lookahead_spectrum;
    ForwardWorking(v, block_copy, ls);
    const int32_t h = n / 2;
    const float per_hz = static_cast<float>(n) / rate;
    const int32_t lo = static_cast<int32_t>(per_hz * 4500.0f);
    const int32_t hi = static_cast<int32_t>(per_hz * 5500.0f);
    if (lo < h) {
        const int32_t m = hi < h ? hi - lo : h - lo - 1;
        const int32_t top = std::min(hi, h - 1) - lo;
        for (int32_t j = 1; j <= top; j++) {
            const float g = 1.0f - static_cast<float>(j) / static_cast<float>(m + 1);
            ls[2 * (lo + j)] *= g;
            ls[2 * (lo + j) + 1] *= g;
        }
        for (int32_t k = lo + std::max(top, 0) + 1; k <= h; k++) ls[2 * k] = ls[2 * k + 1] = 0.0f;
    } else {
        ls[2 * h] = ls[2 * h + 1] = 0.0f;
    }
    std::memcpy(mid_block, ls, sizeof(float) * (n + 2));
    InverseWorking(v, mid_block);
    const int32_t b = std::min(h, static_cast<int32_t>(static_cast<float>(n) * 800.0f / rate));
    for (int32_t k = 0; k < b; k++) {
        const float g = static_cast<float>(k + 1) / static_cast<float>(b + 1);
        ls[2 * k] *= g;
        ls[2 * k + 1] *= g;
    }
    std::memcpy(presence_block, ls, sizeof(float) * (n + 2));
    InverseWorking(v, presence_block);
    const float clip_level = prelimiter_level_clip * 32768.0f;
    clamp_envelope(*this, low_block, clip_level);
    clamp_envelope(*this, mid_block, clip_level);
    clamp_envelope(*this, presence_block, clip_level);
    if (prelimiter_bands < log2_size) {
        const int32_t L = 1 << std::min(std::max(prelimiter_bands, 5), 12);
        ProcessLookahead(spectrum, std::min(std::max(prelimiter_bands, 5), 12), L, n, L / 2, low_block, mid_block,
                         prelimiter_level_clip, presence_block, block_copy, alt_block, long_window, fft_work);
        std::memcpy(block_copy, alt_block, sizeof(float) * n);
    } else {
        float E = 0.0f;
        for (int32_t i = 0; i < n; i++) E += env_buf[i];
        const float t = prelimiter_level_clip * 32768.0f * E / static_cast<float>(n) * prelimiter_clip_threshold;
        ForwardWorking(v, block_copy, peak_spectrum);
        ForwardWorking(v, low_block, lookahead_spectrum);
        ForwardWorking(v, mid_block, lookahead_spectrum_low);
        ForwardWorking(v, presence_block, lookahead_spectrum_band);
        clip_spectral::SpectralPeakPass(clip_spectral::MakePeakPassView(*this), lookahead_spectrum,
                                        lookahead_spectrum_low, lookahead_spectrum_band, peak_spectrum, n, t);
        std::memcpy(block_copy, peak_spectrum, sizeof(float) * (n + 2));
        InverseWorking(v, block_copy);
    }
}

// The direct short road's clamp of the block split at 125 .. 300 Hz; true
// when no sample of block_copy changed.
bool ChannelClipper::ClampDirectShort(float* spectrum, const SpectralView& v) {
    const int32_t n = size;
    // Without bass clipping nothing has changed block_copy since the
    // analysis, which kept its transform of it.
    if (clip_analysis::KeepsAnalysisSpectrum(*this)) {
        std::memcpy(spectrum, peak_spectrum, sizeof(float) * (n + 2));
    } else {
        ForwardWorking(v, block_copy, spectrum);
    }
    // A block within the lower ceiling leaves the clamp as it came, so its
    // bass part is not made. low_block is scratch of this block that every
    // later step writes before it reads it; the two-channel road, which
    // reaches into this clipper's blocks, always gets it made.
    if (!two_channel_request && !clip_road::always_split_bass &&
        clip_kernels::SplitClampLeavesBlock(n, block_copy, env_buf))
        return true;
    clip_spectral::ZeroBandsHzSpectrum(v, spectrum, low_block, 0.0f, 0.0f, 125.0f, 300.0f);
    if (use_optimized_kernels()) return !clip_kernels::SplitClampVec(n, block_copy, low_block, env_buf);
    return !clip_kernels::SplitClamp(n, block_copy, low_block, env_buf);
}

// The gap protection's iterations; returns the weight of the final pass's
// unlimited part (0 without iterations).
float ChannelClipper::RunGapIterations(float* spectrum, const SpectralView& v, bool reduced_ceiling,
                                       int32_t short_overlap, int32_t mid_overlap) {
    const int32_t n = size;
    // Geometry of the gap iterations.
    const int32_t w = ((n / 64) + 7) & ~7;
    int32_t k48 = std::max(std::min(bin_of_product(n, 4800, rate), n - w), 0);
    k48 = (k48 + 7) & ~7;
    int32_t k24 = bin_of_product(n, 2400, rate);
    if (k24 >= n) k24 = n - 1;
    k24 = (k24 + 7) & ~7;
    k24 = std::min(k24, n / 2);

    const int32_t iterations = clip_road::GapIterations(gap_protection_mode, gap_full_quality);
    if (iterations <= 0) return 0.0f;
    float blend = 0.0f;
    float* blocks[2] = {block_copy, alt_block};
    for (int32_t it = 0; it < iterations; it++) {
        std::memcpy(presence_clamped, block_copy, sizeof(float) * n);
        gap_low_pass(v, block_copy, k48, w);
        int32_t r = LimitPassSpectrum(spectrum, false, short_overlap, mid_overlap, 3, 0, 0, 0.0f, true);
        std::memcpy(low_limited, blocks[r], sizeof(float) * n);
        std::memcpy(block_copy, presence_clamped, sizeof(float) * n);
        r = LimitPassSpectrum(spectrum, reduced_ceiling, short_overlap, mid_overlap, 3, 1, 0, 0.0f, true);
        float* wr = blocks[r];
        if (it == 0) {
            std::memcpy(low_check, wr, sizeof(float) * n);
            gap_low_pass(v, low_check, k48, w);
            const float ratio = std::sqrt(energy_of(low_check, n)) / std::sqrt(energy_of(low_limited, n));
            const float g = ratio * std::sqrt(std::sqrt(ratio));
            blend = clip_road::GapBlend(g);
        }
        ForwardWorking(v, wr, wr);
        ForwardWorking(v, low_limited, low_limited);
        std::memcpy(wr, low_limited, sizeof(float) * 2 * k24);
        for (int32_t j = 0; k24 + j < k48 && k24 + j <= n / 2; j++) {
            const float wj = (static_cast<float>(j) + 0.5f) / static_cast<float>(k48 - k24 + 1);
            for (int32_t q = 0; q < 2; q++) {
                float& x = wr[2 * (k24 + j) + q];
                x = wj * x + (1.0f - wj) * low_limited[2 * (k24 + j) + q];
            }
        }
        InverseWorking(v, wr);
        if (wr != block_copy) std::memcpy(block_copy, wr, sizeof(float) * n);
    }
    return 1.0f - blend;
}


int32_t ChannelClipper::ProcessChannel(float* spectrum, const float* in, const float* level, float* out,
                                       bool reduced_ceiling) {
    if (block_desc && block_desc->sample_rate > 0.0f) rate = block_desc->sample_rate;
    const int32_t n = size;
    if (n < 32 || n > kClipMaxBlock || !env_buf || !spectrum) {
        // No road for this block: pass it through and let the next block go.
        if (in != out && !two_channel_request) std::memmove(out, in, sizeof(float) * std::max(n, 0));
        if (handoff) handoff->Pass(handoff_thread, handoff_stage_after, handoff_lane);
        return 0;
    }
    const SpectralView v = clip_spectral::MakeSpectralView(*this);

    // Without bass clipping no ordered section runs in this block. With the
    // two-channel road to follow, the section stays open after this road's
    // shaping; the two-channel road (or the stage, when that road does not
    // shape) closes it.
    if (handoff && !bass_clip_enabled) handoff->Pass(handoff_thread, handoff_stage_after, handoff_lane);
    shaping_closes_section = !two_channel_request;
    // Per-block reset.
    soft_clip_calls = 0;
    soft_clip_enable = false;
    legacy_mode_one = legacy_mode == 1;
    // Analysis: block_copy holds the block afterwards.
    int32_t mid_overlap = 0, short_overlap = 0, pass_count = 0, pass_level = 0;
    float block_energy = 1.0f;
    AnalyseBlock(spectrum, in, level, &mid_overlap, &short_overlap, &pass_count, &pass_level, &block_energy);
    if (!(block_energy > 0.0f)) block_energy = 1.0f;

    // Spectral clipping before the pre-limiter.
    if (bass_clip_enabled && prelimiter_after_abdp) spectral_pass(*this, spectrum, reduced_ceiling);

    // The pre-limiter, and its monitoring exits.
    const bool prelimit =
        prelimiter_on && !direct_short && !(two_channel_request && bass_clip_enabled && prelimiter_after_abdp);
    if (prelimit) {
        RunChannelPrelimiter(spectrum, v);
        if (prelimiter_hear || prelimiter_diff) {
            block_gain = output_block(block_copy, out, n, block_energy, gain_measure_on);
            if (prelimiter_diff) {
                for (int32_t i = 0; i < n; i++) out[i] -= input_copy[i];
            }
            if (handoff) handoff->Pass(handoff_thread, handoff_stage, handoff_lane);
            return 1;
        }
    }

    // Spectral clipping after the pre-limiter.
    if (bass_clip_enabled && !prelimiter_after_abdp) spectral_pass(*this, spectrum, reduced_ceiling);

    // The late stage.
    soft_clip_enable = true;
    if (density_off) {
        block_gain = output_block(block_copy, out, n, block_energy, gain_measure_on);
        soft_clip_enable = false;
        return 0;
    }
    // Where the analysis kept its transform of block_copy nothing has changed
    // the block since; it stays the block's transform while the split clamp
    // leaves every sample and no gap iteration runs.
    bool as_analysed = clip_analysis::KeepsAnalysisSpectrum(*this);
    if (direct_short) as_analysed = ClampDirectShort(spectrum, v) && as_analysed;
    if (two_channel_request) return 0;
    BuildBandGainCurve(short_overlap, mid_overlap);
    as_analysed = as_analysed && clip_road::GapIterations(gap_protection_mode, gap_full_quality) <= 0;
    const float unlimited_weight = RunGapIterations(spectrum, v, reduced_ceiling, short_overlap, mid_overlap);

    // The final pass and the output.
    const int32_t slot = LimitPassSpectrum(spectrum, reduced_ceiling, short_overlap, mid_overlap, pass_count,
                                           pass_level, pass_count, unlimited_weight, false,
                                           as_analysed ? peak_spectrum : nullptr);
    block_gain = output_block(slot ? alt_block : block_copy, out, n, block_energy, gain_measure_on);
    soft_clip_enable = false;
    return 0;
}
