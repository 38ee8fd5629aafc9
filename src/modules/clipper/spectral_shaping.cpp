/*
 * Turns a block's spectrum into a time-domain low band, a sub-bass block and a per-sample clip
 * envelope for them. A weighted level measure sets the clip level and per-chunk factors, bass
 * asymmetry may lower it, the bass is clipped in passes, and the envelope is then built and raised
 * where the sub-bass overshoots. The steps share the clipper's blocks as scratch, so low_block,
 * high_block and presence_block change meaning along the way and the order of steps matters. The
 * rings and the previous bass peaks carry state from block to block, which is why ring work sits
 * inside the ordered section of the handoff.
 */
#include "modules/clipper/spectral_shaping.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/stage_handoff.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/bin_limiter.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clip_rings.h"
#include "modules/clipper/envelope_step.h"
#include "modules/clipper/spectral_toolkit.h"

namespace clip_shaping {

namespace {

using clip_spectral::BinOfHz;

// Geometry and settings of the ring steps for the clipper's current block.
RingBlock RingBlockOf(const ChannelClipper& c) {
    // Without a block descriptor the hop is the whole block, as if blocks did not overlap. A
    // descriptor's hop is clamped to 0 .. size so that the ring steps cannot be told to advance
    // past the block.
    RingBlock rb;
    rb.n = c.size;
    if (c.block_desc) {
        rb.hop = std::clamp(c.block_desc->hop, 0, c.size);
        rb.ring_rewind = c.block_desc->ring_rewind;
        rb.accumulate = (c.block_desc->accumulate & 1u) != 0;
    } else {
        rb.hop = c.size;
    }
    rb.sample_rate = c.rate;
    rb.response_speed = c.bass_clipping_delay_response_speed;
    rb.delay_seconds = c.bass_clipping_delay;
    return rb;
}

// The rings take part only with a delay above one sample, a ring object and
// the block's weight arrays.
bool RingsUsable(const ChannelClipper& c, int32_t delay) {
    return delay > 1 && c.rings && c.env_buf && c.overlap_weight && c.chunk_weight && c.group_out_weight;
}

// Chunk sums of low_block: weighted energy and energy per chunk; with
// keep_larger only values above the stored ones replace them.
void ChunkSums(ChannelClipper& c, int32_t chunk, int32_t count, bool keep_larger) {
    // The two sums are compared separately, so after a keep_larger call a chunk's weighted sum and
    // its energy may stem from different spectra. The first call for a block must pass false, or
    // values of the previous block would survive.
    for (int32_t j = 0; j < count; j++) {
        float weighted = 0.0f;
        float energy = 0.0f;
        for (int32_t i = j * chunk; i < (j + 1) * chunk; i++) {
            const float x = c.low_block[i];
            const float w = x * c.chunk_weight[i];
            weighted += w * w;
            energy += x * x;
        }
        if (!keep_larger || weighted > c.chunk_gain[j]) c.chunk_gain[j] = weighted;
        if (!keep_larger || energy > c.chunk_energy[j]) c.chunk_energy[j] = energy;
    }
}

float Sum(const float* x, int32_t n) {
    // Four running sums are added in pairs at the end, and the tail of up to three values follows
    // one by one. A plain loop would round differently and could shift the level measure slightly.
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t j = 0; j < 4; j++) lanes[j] += x[i + j];
    float s = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; i++) s += x[i];
    return s;
}

// low_block <- the spectrum weighted by the shelf measure of r >= 1, back in
// the time domain.
void ShelfWeighted(ChannelClipper& c, const clip_spectral::SpectralView& v, const float* spectrum, float r, float e0,
                   float e1) {
    const int32_t n = c.size;
    const int32_t half = n / 2;
    float* d = c.low_block;
    std::memset(d, 0, sizeof(float) * (n + 2));
    const int32_t b400 = BinOfHz(400.0f, n, c.rate);
    const int32_t b600 = BinOfHz(600.0f, n, c.rate);
    const int32_t be0 = BinOfHz(e0, n, c.rate);
    const int32_t be1 = BinOfHz(e1, n, c.rate);
    auto put = [&](int32_t k, float g) {
        d[2 * k] = spectrum[2 * k] * g;
        d[2 * k + 1] = spectrum[2 * k + 1] * g;
    };
    for (int32_t k = 0; k < std::min(b400, half + 1); k++) put(k, 0.0f);
    // The + 1 keeps the divisor at 1 when both edges fall on the same bin; the fall below relies
    // on the same guard.
    const float rise = 1.0f / static_cast<float>(b600 - b400 + 1);
    for (int32_t k = b400; k < b600; k++) put(k, static_cast<float>(k - b400) * rise);
    for (int32_t k = b600; k < be0; k++) put(k, 1.0f);
    // Since r >= 1 here, fall is zero or negative and the gain climbs. With r = 3 and be1 - be0 =
    // 4, fall is -0.4 and the gains run 1, 1.4, 1.8, 2.2, then 3 from be1 on.
    const float fall = (1.0f - r) / static_cast<float>(be1 - be0 + 1);
    for (int32_t k = be0; k < be1; k++) put(k, 1.0f - static_cast<float>(k - be0) * fall);
    for (int32_t k = be1; k <= half; k++) put(k, r);
    // The DC and Nyquist bins of a real signal have no imaginary part, so both are cleared before
    // the inverse transform.
    d[1] = 0.0f;
    d[n + 1] = 0.0f;
    clip_spectral::InverseWorking(v, d);
}

}  // namespace

float LowPassShift(int32_t fft_order) {
    // Smaller transforms have wider bins and get a larger shift: order 13 gives 0 Hz, 12 gives 30
    // and 10 gives 90; from order 8 down it stays at 150. SpectralShapeBlock adds the result to
    // its 500 Hz band edge.
    return static_cast<float>(std::min(std::max((13 - fft_order) * 30, 0), 150));
}

// Clips only the bass part of mid_block: the bass is split off by spectrum, subtracted, clipped in
// low_block and added back, so the rest of the band passes the clip passes untouched. It
// overwrites low_block, presence_block and high_block, and aux_block_a too when the ring is in
// use.
void BassClip(ChannelClipper& c, float level) {
    const int32_t n = c.size;
    const int32_t half = n / 2;
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(c);
    const bool fast = use_optimized_kernels();

    // 1. Nothing to do unless the drive keeps the clip below full scale.
    const float s = level * c.bass_drive;
    // Written as a negated test so that a NaN level also leaves, before any block is touched. The
    // range is needed below as well, where 1 / s - 1 is a divisor and must be above zero.
    if (!(s > 0.0f && s < 1.0f)) return;
    const int32_t k1 = BinOfHz(c.static_clip_stopfreq_1, n, c.rate);
    const int32_t k2 = BinOfHz(c.static_clip_stopfreq_2, n, c.rate);

    // 2-5. Bass spectrum: falling crossover from k1 to k2, a soft extension below k1.
    float* low = c.low_block;
    clip_spectral::ForwardWorking(v, c.mid_block, low);
    float a0 = 1.0f;
    if (k2 >= k1) {
        const float big_k = 1.0f / (1.0f / s - 1.0f);
        const float span = static_cast<float>(k2 - k1 + 1);
        for (int32_t k = k1; k <= k2; k++) {
            const float x = static_cast<float>(k - k1) / span;
            // Scaled to be 1 at k1 and to approach 0 past k2, bending more the smaller s is. With
            // s = 0.5, big_k is 1 and the midpoint x = 0.5 gives 1 / 0.75 - 1 = 0.333.
            const float g = (1.0f / (s * (1.0f - x) + x) - 1.0f) * big_k;
            low[2 * k] *= g;
            low[2 * k + 1] *= g;
            // The gain one bin above k1 seeds the extension below k1. When k1 and k2 share a bin,
            // a0 stays 1 and the extension changes nothing.
            if (k == k1 + 1) a0 = g;
        }
    }
    const int32_t l2 = c.block_desc ? c.block_desc->order : c.log2_size;
    const float q = (c.block_desc && c.block_desc->ratio_den != 0)
                        ? static_cast<float>(c.block_desc->ratio_num) / static_cast<float>(c.block_desc->ratio_den)
                        : 0.0f;
    float e_d = std::max(q - 0.2f, 0.0f);
    float e_e = 0.4f;
    // Below order 12 both factors shrink, so the extension fades over fewer of the wider bins.
    // Order 10 with a ratio of 3/4 gives e_d = 0.55 * 0.5625 = 0.309 and e_e = 0.1, so m becomes
    // 0.309.
    if (l2 < 12) {
        e_e = 0.4f * std::pow(0.5f, static_cast<float>(12 - l2));
        e_d *= std::pow(0.75f, static_cast<float>(12 - l2));
    }
    // A factor above 1 would make the extension grow without bound (and turn
    // to infinities over a long run of bins): it is held at 1.
    const float m = std::min(std::max(e_d, e_e), 1.0f);
    float a = a0;
    for (int32_t k = std::min(k1, half); k >= 0; k--) {
        // Each bin downwards keeps the share m of the gain's distance from 1. Starting at a0 = 0.9
        // with m = 0.4, the gains are 0.96, 0.984 and so on towards 1.
        a = 1.0f + m * (a - 1.0f);
        low[2 * k] *= a;
        low[2 * k + 1] *= a;
    }
    for (int32_t k = k2 + 1; k <= half; k++) low[2 * k] = low[2 * k + 1] = 0.0f;

    // 6-7. Reference spectrum, bass in the time domain, taken out of the band.
    float* ref = c.presence_block;
    // The copy must precede the in-place inverse transform. It takes n + 1 floats because the
    // Nyquist value ref[n] is read again in the clip passes.
    std::memcpy(ref, low, sizeof(float) * (n + 1));
    clip_spectral::InverseWorking(v, low);
    for (int32_t i = 0; i < n; i++) c.mid_block[i] -= low[i];

    // 8. Clip passes.
    const float* env = c.env_buf;
    float* corr = c.high_block;
    const float up = s * 32768.0f * c.clamp_upper;
    const float down = -(c.clamp_lower * s * 32768.0f);
    const RingBlock rb = RingBlockOf(c);
    const int32_t delay = ring_delay_samples(rb);
    const bool ring_on = RingsUsable(c, delay);
    const int32_t passes = c.new_900_bass_steps;
    for (int32_t b = 0; b < passes; b++) {
        // corr holds the change that clipping would make, not the clipped sample: with an upper
        // bound of 1000 and a sample of 1300 it is -300. Keeping it separate lets the ring limit
        // the change before it is applied.
        for (int32_t i = 0; i < n; i++) corr[i] = std::max(std::min(up * env[i], low[i]), down * env[i]) - low[i];
        if (ring_on) {
            OvershootRing& ring = c.rings->bass_ring;
            // The ring is fed once per block, from the corrections of the first pass. Feeding it
            // again in later passes would enter the same block several times.
            if (b == 0) {
                // The group values read the magnitudes of the corrections.
                float* mag = c.aux_block_a;
                for (int32_t i = 0; i < n; i++) mag[i] = std::fabs(corr[i]);
                ring_group_values(ring, rb, mag, c.overlap_weight, c.chunk_weight, env, c.group_out_weight);
                ring_release_write(ring, rb);
            }
            for (int32_t i = 0; i < n; i++) {
                // The delayed ring value bounds the correction in both directions, so a sample may
                // keep part of its overshoot when the ring allows less than the full change.
                const float e = env[i] * ring_delayed_read(ring, rb, delay, i);
                corr[i] = std::max(std::min(e, corr[i]), -e);
            }
        }
        for (int32_t i = 0; i < n; i++) low[i] += corr[i];
        // Clipping spreads energy over the bins, so between passes the spectrum is held to the
        // reference taken before clipping. The last pass skips this, because the limit could lift
        // samples over the clip bounds again.
        if (b + 1 < passes) {
            clip_spectral::ForwardWorking(v, low, low);
            if (fast) {
                limit_bin_magnitudes_ref_fast(n, low, ref, 1.0f);
            } else {
                limit_bin_magnitudes_ref(n, low, ref, 1.0f);
            }
            // The Nyquist value gets its own limit against the reference: 2 in ref and 4 in low
            // give g = 0.5. The small constants keep the quotient defined when both are zero.
            const float g = std::min((std::fabs(ref[n]) + 1e-8f) / (std::fabs(low[n]) + 1e-8f), 1.0f);
            low[n] *= g;
            clip_spectral::InverseWorking(v, low);
        }
    }

    // 9-10. Clipped bass back into the band; the band held to the bin limits.
    float* mid = c.mid_block;
    for (int32_t i = 0; i < n; i++) mid[i] += low[i];
    clip_spectral::ForwardWorking(v, mid, mid);
    const float dc_re = mid[0];
    const float dc_im = mid[1];
    if (fast) {
        limit_bin_magnitudes_fast(n, mid, c.bin_limit, 1.0f);
    } else {
        limit_bin_magnitudes(n, mid, c.bin_limit, 1.0f);
    }
    if (c.limit_dc) {
        mid[0] = dc_re;
        mid[1] = dc_im;
    }
    clip_spectral::InverseWorking(v, mid);
}

// Raises clip_env where the sub-bass in low_block exceeds it by more than the delayed ring value
// allows, and returns the largest weighted raise, or 0 when nothing was raised. clip_env must be
// complete before the call; high_block is overwritten.
float OvershootWatch(ChannelClipper& c) {
    const int32_t n = c.size;
    const RingBlock rb = RingBlockOf(c);
    const int32_t delay = ring_delay_samples(rb);
    if (!RingsUsable(c, delay)) return 0.0f;
    const float* low = c.low_block;
    float* env_clip = c.clip_env;
    const float* env = c.env_buf;
    OvershootRing& ring = c.rings->watch_ring;

    // 1. Excess of the sub-bass over the clip envelope, into the watch ring.
    float* excess = c.high_block;
    for (int32_t i = 0; i < n; i++) excess[i] = std::max(std::fabs(low[i]) - 32768.0f * env_clip[i], 0.0f);
    // The ring is written before the rise test, so its history stays gapless even for blocks that
    // leave at that test.
    ring_group_values(ring, rb, excess, c.overlap_weight, c.chunk_weight, env, c.group_out_weight);
    ring_release_write(ring, rb);

    // 2-3. Sub-bass RMS into the history; the rise test.
    const float hv = std::sqrt(EnergyPlusOne(low, n) - 1.0f);
    // A non-finite level enters the history as 0, since a stored NaN or infinity would reach the
    // tests of later blocks.
    if (!ring_rise_test(*c.rings, n, std::isfinite(hv) ? hv : 0.0f)) return 0.0f;

    // 4. Raise the clip envelope where the excess outgrows the released one.
    float raised = 0.0f;
    for (int32_t i = 0; i < n; i++) {
        const float o = env_clip[i];
        const float w = env[i];
        const float r = ring_delayed_read(ring, rb, delay, i);
        const float x = std::max(std::fabs(low[i]) - 32768.0f * o, 0.0f);
        if (!(x > w * r)) continue;
        // The raise is the excess beyond the ring value, capped by the room up to the maximum
        // level. With o = 0.5, w = 1, a maximum of 1 and an unreleased excess of 0.2 * 32768, d is
        // 0.2.
        const float d = std::min(std::max(w * c.bass_clipping_delay_maxlevel - o, 0.0f), (x - w * r) * (1.0f / 32768.0f));
        float g;
        if (c.legacy_mode == 0) {
            // Part of the raise is taken back according to the room left below the strict level.
            // Continuing with strict = 0.6 and strength 0.5, g = 0.2 - 0.5 * 0.1 = 0.15, so the
            // envelope goes from 0.5 to 0.65.
            g = d - c.bass_clipping_delay_strength * std::min(std::max(w * c.strict_never_raise_above - o, 0.0f), d);
        } else {
            g = std::min(d - c.bass_clipping_delay_strength * (w * c.strict_never_raise_above - o), d);
        }
        env_clip[i] = o + g;
        raised = std::max(raised, std::min(c.chunk_weight[i], 4.0f) * g);
    }
    return raised;
}

}  // namespace clip_shaping

// Runs once per block and leaves its results in mid_block, subbass_block, clip_env and the last_
// levels. The level measure uses low_block as scratch, which is later refilled with the sub-bass.
void ChannelClipper::SpectralShapeBlock(const float* spectrum, float low_pass_shift) {
    using namespace clip_shaping;
    const int32_t n = size;
    const int32_t chunk = std::min(n, 512);
    // A block of 4096 samples gives 8 chunks of 512 and one of 1024 gives 2; a block below 512
    // samples is a single chunk of its own length.
    const int32_t count = std::min(n / chunk, 8);
    const clip_spectral::SpectralView v = clip_spectral::MakeSpectralView(*this);
    const float* env = env_buf;

    // 1. Weighted level measure.
    const float low_w = std::max(measure_low_weight, 1e-4f);
    const float r = measure_high_weight / low_w;
    float e0, e1;
    if (legacy_mode != 0) {
        e0 = 5000.0f;
        e1 = 6000.0f;
    } else {
        e0 = band_limits_hz[7] - 200.0f;
        e1 = band_limits_hz[7] + 200.0f;
    }
    // An envelope that sums to zero (silence in the level block) would divide
    // by zero: the sum is held at a tiny positive value.
    const float w_sum = std::max(Sum(env, n), 1e-20f);
    float p;
    if (r >= 1.0f) {
        ShelfWeighted(*this, v, spectrum, r, e0, e1);
        ChunkSums(*this, chunk, count, false);
        p = (EnergyPlusOne(low_block, n) - 1.0f) / w_sum;
    } else {
        clip_spectral::ZeroBandsHzSpectrum(v, spectrum, low_block, 400.0f, 600.0f, e0, e1);
        const float a = EnergyPlusOne(low_block, n) - 1.0f;
        ChunkSums(*this, chunk, count, false);
        clip_spectral::ZeroBandsHzSpectrum(v, spectrum, low_block, 400.0f, 600.0f, -1.0f, -1.0f);
        const float b = EnergyPlusOne(low_block, n) - 1.0f;
        ChunkSums(*this, chunk, count, true);
        // The larger of the two measures counts, with the weight ratio squared because these are
        // energies: a = 4, b = 36 and r = 0.5 give max(9, 4) = 9.
        p = std::max(r * r * b, a) / w_sum;
    }
    if (!(p >= 0.0f)) p = 0.0f;  // NaN input counts as silence

    // 2. Clip level and chunk factors.
    const float level = low_w * std::sqrt(p) / 32768.0f;
    const float strict = strict_never_raise_above;
    const float deep = deep_bass_clip_level;
    // A louder block gets a lower clip level, between deep and strict; strict wins if the two
    // cross. With level = 0.3, deep = 0.5 and strict = 0.9 the result is 0.7. The last bound keeps
    // it above zero.
    const float as = std::max(std::min(std::max(1.0f - level, deep), strict), 1e-5f);
    if (count > 2) {
        chunk_gain[0] = chunk_gain[1];
        chunk_gain[count - 1] = chunk_gain[count - 2];
    }
    float big_m = 1.0f;
    for (int32_t j = 0; j < count; j++) big_m = std::max(big_m, chunk_energy[j]);
    if (strict > as) {
        const float d = level / std::sqrt(big_m) * chunk_depth;
        for (int32_t j = 0; j < count; j++) {
            const float x = std::max(std::min(std::max(deep, 1.0f - d * std::sqrt(chunk_gain[j])), strict), as);
            // From here chunk_gain is no longer an energy but a position between the clip level
            // (0) and the strict level (1): as = 0.7, strict = 0.9 and x = 0.8 give 0.5. The test
            // strict > as keeps the divisor above zero.
            chunk_gain[j] = (x - as) / (strict - as);
        }
    } else {
        for (int32_t j = 0; j < count; j++) chunk_gain[j] = 0.0f;
    }

    // 3. Low band and bass symmetry.
    clip_spectral::ZeroBandsHzSpectrum(v, spectrum, mid_block, 0.0f, 0.0f, low_pass_shift + 500.0f, 800.0f);
    float fu = strict;
    float av = as;
    if (reduce_asymmetric_bass) {
        clip_spectral::ZeroBandsHzSpectrum(v, spectrum, low_block, 0.0f, 0.0f, 150.0f, 200.0f);
        float hi = 1.0f;
        float lo = 1.0f;
        for (int32_t i = 0; i < n; i++) {
            const float x = low_block[i] / (0.9f * env[i] + 0.1f);
            hi = std::max(hi, x);
            lo = std::min(lo, x);
        }
        const float major = std::max(hi, -lo);
        const float minor = std::min(hi, -lo);
        const float hm = std::max(minor, bass_minor_peak_prev);
        // The larger of the previous and current major peak, but at most 5 % above the smaller
        // one, so a single sudden peak does not pass for asymmetry.
        const float dd = std::min(std::max(bass_major_peak_prev, major), 1.05f * std::min(bass_major_peak_prev, major));
        bass_major_peak_prev = major;
        bass_minor_peak_prev = minor;
        const float q = hm / dd;
        const float k = p <= 16777218.0f ? std::sqrt(p) * (1.0f / 4096.0f) : 1.0f;
        float a = as;
        if (q <= 0.975f && (q - 0.975f) * k <= -0.024999976f) {
            // A steady minor peak of half the major gives q = 0.5; with k = 1, g = -0.475 + 1.025
            // = 0.55. The entry test is met about where g reaches 1, so the reduction sets in
            // without a jump, and quiet blocks with small k escape it.
            const float g = std::max((q - 0.975f) * k + 1.025f, 0.5f);
            fu = strict * g;
            a = as * g;
        }
        const float floor_level = std::min(deep, strict);
        av = std::max(floor_level, a);
        fu = std::max(fu, floor_level);
    }

    // 4. Bass clip inside the ordered section.
    if (!legacy_855_bass_clipper) {
        // With a handoff, one wait happens per call: here when BassClip uses its ring, otherwise
        // just before OvershootWatch.
        if (handoff) handoff->WaitAndPass(handoff_thread, handoff_stage, handoff_stage, handoff_lane);
        BassClip(*this, as);
    }

    // 5. Sub-bass split.
    const float stop2 = static_clip_stopfreq_2;
    const float corner = std::min(log2_size > 11 ? 450.0f : 500.0f, stop2 + 100.0f);
    dc_only_band = clip_spectral::BandLimit(v, mid_block, subbass_block, 0.0f, 0.0f, stop2, corner);
    // mid_block keeps what lies above the sub-bass, so both blocks still add up to the band.
    for (int32_t i = 0; i < n; i++) {
        mid_block[i] -= subbass_block[i];
        low_block[i] = subbass_block[i];
    }

    // 6. Clip envelope.
    const float c = std::max((strict + 1.0f) * 0.5f, strict);
    if (stereo_mode_copy > 3) {
        const float g = std::min(c, (fu + av) * 0.5f);
        for (int32_t i = 0; i < n; i++) clip_env[i] = env[i] * g;
    } else {
        const float e = EnergyPlusOne(subbass_block, n);
        SpectralEnvelopeStep(subbass_block, low_block, env_at_drive, fu, e);
        const float drive_cap = fu * 32768.0f;
        for (int32_t i = 0; i < n; i++) env_at_drive[i] = std::min(env_at_drive[i], drive_cap * env[i]);
        SpectralEnvelopeStep(subbass_block, low_block, env_at_level, av, e);
        // low_block was handed to both envelope steps, so it is refilled with the sub-bass that
        // OvershootWatch measures.
        std::memcpy(low_block, subbass_block, sizeof(float) * n);
        constexpr float kInv = 1.0f / 32768.0f;
        if (count <= 2) {
            for (int32_t i = 0; i < n; i++)
                clip_env[i] = std::min(std::max(env_at_level[i] * kInv, av * env[i]), c * env[i]);
        } else {
            const float* cg = chunk_gain;
            auto min3 = [](float x, float y, float z) { return std::min(std::min(x, y), z); };
            for (int32_t j = 0; j < count; j++) {
                float g0, g1;
                if (j == 0) {
                    g0 = g1 = min3(cg[0], cg[1], cg[2]);
                } else if (j == count - 1) {
                    g0 = g1 = min3(cg[j - 2], cg[j - 1], cg[j]);
                } else {
                    // Taking the minimum over neighbours lets one loud chunk hold down those
                    // around it. With factors 1, 0.5, 1, 1 the third chunk ramps from 0.5 to 1,
                    // and the shorter forms at the edges keep the indices inside the array.
                    g0 = j == 1 ? std::min(cg[0], cg[1]) : min3(cg[j - 2], cg[j - 1], cg[j]);
                    g1 = j == count - 2 ? std::min(cg[j], cg[j + 1]) : min3(cg[j], cg[j + 1], cg[j + 2]);
                }
                const float step = (g1 - g0) / static_cast<float>(chunk);
                float g = g0;
                for (int32_t i = j * chunk; i < (j + 1) * chunk; i++) {
                    const float lv = env_at_level[i];
                    // g = 0 gives the envelope at the clip level and g = 1 the one at the drive
                    // level; the next line applies the cap last, so it wins over both floors.
                    const float blend = (lv + g * (env_at_drive[i] - lv)) * kInv;
                    clip_env[i] = std::min(std::max(std::max(lv * kInv, av * env[i]), blend), c * env[i]);
                    g += step;
                }
            }
        }
    }

    // 7. Overshoot watch inside the ordered section.
    if (legacy_855_bass_clipper && handoff) {
        handoff->WaitAndPass(handoff_thread, handoff_stage, handoff_stage, handoff_lane);
    }
    const float raised = OvershootWatch(*this);

    // 8. Close the section, unless the block is shaped again later (the
    // two-channel road after the per-channel one): the next block must not
    // enter the rings before that second shaping has left them.
    if (handoff && shaping_closes_section) handoff->Pass(handoff_thread, handoff_stage_after, handoff_lane);
    shape_block_count += 1;
    last_clip_level = av;
    last_raised_level = av + raised;
}
