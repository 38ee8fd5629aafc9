/*
 * Clips the bass of a block against a level, limits the result spectrally, and on request boosts
 * the deep bass and repeats the clip with a higher split. Prepare must succeed first: it stores
 * the block size in framed_log2_, and while that is -1 Process returns without touching the block.
 * SetParams moves the filter edges that the next block is split by. Process copies the block into
 * pool memory, ProcessPairs works on it in place, and the pairs are then written back.
 */
#include "modules/dynamics/bass_protection.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_filter.h"
#include "modules/dynamics/loudness2.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr float kHalfPi = 1.57079632679489661923f;

// A missing window counts as 1.0 everywhere, so limits and shaping go flat instead of failing.
inline float at(const float* w, int32_t j) { return w != nullptr ? w[j] : 1.0f; }

void set_edges(BandFilter* f, float high, float taper) {
    if (f == nullptr || f->params == nullptr) return;
    f->params->high_freq = high;
    f->params->taper_start = taper;
}

}  // namespace

// Clips to a limit that follows the window w3. With w3 at 0 on the edges the limit there would be
// 0 and force the ends to silence, so the edge correction lifts it by the overshoot h.
void bassprot_clip_band(float* band, const float* w3, int32_t pairs, float level, bool edge_correction) {
    if (pairs <= 1) return;
    const int32_t count = 2 * pairs;
    float h = 0.0f;
    if (edge_correction) {
        const float first = std::fabs(band[0]) - at(w3, 0) * level;
        const float last = std::fabs(band[count - 1]) - at(w3, count - 1) * level;
        // h is the larger edge overshoot as a share of the level, from 0 to 1. With level 1,000, a
        // first value of 300, w3 = 0 there and no larger overshoot at the end, h = 0.3.
        h = std::min(std::max({first, 0.0f, last}) / std::max(level, 1.0f), 1.0f);
    }
    for (int32_t j = 0; j < count; j++) {
        // h = 0 keeps the window's shape and h = 1 gives a flat limit. With h = 0.3 and level
        // 1,000 the edge limit is 300, so that sample just passes, and where w3 is 0.5 the limit
        // is 650.
        const float lim = (at(w3, j) * (1.0f - h) + h) * level;
        band[j] = std::clamp(band[j], -lim, lim);
    }
}

// Sine waveshaper that raises quiet samples more than loud ones. With windows of 1 and a boost of
// 25, s is 0.5 and a is 1.414 times the level: an input at the level still comes out at the level,
// while small inputs gain about 1.11.
void bassprot_shape_deep_bass(float* d, const float* w1, const float* w2, int32_t pairs, float level,
                              float boost_percent) {
    const float s = std::sqrt(0.01f * std::max(boost_percent, 0.0f));
    const float k = kHalfPi / (level + 1e-25f) * s;
    // Past s = 1 the argument clamp already holds the peak; normalising by
    // sin(s pi/2) there would divide by values near 0 (s = 2 gives sin(pi)).
    const float a = level / (std::sin(std::min(s, 1.0f) * kHalfPi) + 1e-25f);
    for (int32_t j = 0; j < 2 * pairs; j++) {
        const float x = std::clamp(d[j] * at(w1, j) * k, -kHalfPi, kHalfPi);
        d[j] = std::sin(x) * a * at(w2, j);
    }
}

BassProtection::BassProtection() {
    for (int32_t i = 0; i < kFilterCount; i++) {
        // These two filters feed SpectralCopyStep, and their copied spectra are read back later
        // for the limiters.
        const uint8_t flags = (i == kSplit || i == kSecondSplit) ? BandFilter::kScratchFlag : 0;
        filters[i] = new BandFilter(0, 0, 0, nullptr, flags);
    }
    limiters[0] = new Loudness2();
    limiters[1] = new Loudness2();
    for (Loudness2* l : limiters) {
        if (l != nullptr) l->limiting = 1;
    }
    // The second split's edges must be set here: SetParams reads them back to derive those of the
    // later filters.
    set_edges(filters[kSecondSplit], 175.0f, 125.0f);
    set_edges(filters[kDeepSplit], 125.0f, 0.0f);
    set_edges(filters[kDeepLimit], 250.0f, 125.0f);
}

BassProtection::~BassProtection() {
    for (BandFilter*& f : filters) {
        delete f;
        f = nullptr;
    }
    for (Loudness2*& l : limiters) {
        delete l;
        l = nullptr;
    }
}

// Prepare dereferences the filters and limiters without checking them again, so the null tests
// here have to come first.
bool BassProtection::FiltersReady() const {
    for (const BandFilter* f : filters)
        if (f == nullptr || !f->Ready()) return false;
    for (const Loudness2* l : limiters)
        if (l == nullptr || !l->Ready()) return false;
    return true;
}

bool BassProtection::Prepare(const BlockSpec& spec, const ModuleServices&) {
    spec_ = spec;
    // Cleared before the checks, so a failed Prepare also disables a size accepted earlier.
    framed_log2_ = -1;
    const int32_t n = spec.log2_size;
    // The negated comparison also rejects a NaN rate. The range of n is tested before the shift
    // uses it.
    if (!FiltersReady() || !(spec.rate > 0.0f) || n < kFftSetupFirstLog2 || n > Loudness2::kMaxLog2 ||
        (int32_t{1} << n) > kBlockChannelStride)
        return false;
    for (Loudness2* l : limiters) {
        l->SetBlockSizeLog2(n, 0, 8);
        l->rate = spec.rate;
    }
    for (BandFilter* f : filters) {
        f->SetBlockSize(n, 0, 8);
        f->rate = spec.rate;
    }
    framed_log2_ = n;
    return true;
}

void BassProtection::SetParams(const Params& params) {
    params_ = params;
    // With two steps the first pass splits at 87.5 and leaves 175 to the second pass; a single
    // pass splits at 175 itself. The taper starts at 5/7 of the edge: 125 for 175, 62.5 for 87.5.
    const float fundamental = params.record.two_steps != 0 ? 87.5f : 175.0f;
    set_edges(filters[kSplit], fundamental, fundamental * 5.0f / 7.0f);
    set_edges(filters[kBandLimit], 2.0f * fundamental, fundamental * 10.0f / 7.0f);
    if (filters[kSecondSplit] == nullptr || filters[kSecondSplit]->params == nullptr) return;
    const float h2 = filters[kSecondSplit]->params->high_freq;
    const float t2 = filters[kSecondSplit]->params->taper_start;
    set_edges(filters[kSecondBandLimit], 2.0f * h2, 2.0f * t2);
    set_edges(filters[kThird], 2.0f * h2, 3.0f * t2);
    set_edges(filters[kFourth], 2.0f * h2, 3.0f * t2);
    set_edges(filters[kFifth], 2.0f * h2, 5.0f * t2);
}

float BassProtection::Level() const {
    // A clip level of 100 with a divisor of 0 gives 32,768; a divisor of 1 halves that to 16,384.
    return params_.record.clip_level * 327.68f / (params_.level_divisor + 1.0f);
}

void BassProtection::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    if (framed_log2_ < 0 || services.pool == nullptr) return;
    const int32_t pairs = int32_t{1} << framed_log2_;
    // The pairs and the spectrum work come from the block's pool; without them
    // the block stays as it is.
    float* set = claim_ss(services.pool, "ILDP");
    float* work = set != nullptr ? claim_ss(services.pool, "ILDP spectrum") : nullptr;
    if (work != nullptr) {
        BlockFormat info;
        info.length = spec_.length;
        info.overlap = spec_.overlap;
        info.log2_size = framed_log2_;
        info.rate = spec_.rate;
        info.analyzer = const_cast<BlockAnalyzer*>(spec_.analysis);
        info.pool = services.pool;
        block.ToPairs(set, pairs);
        ProcessPairs(services.fft, info, work, set, set);
        block.FromPairs(set, pairs);
    }
    if (work != nullptr) release_ss(services.pool, work);
    if (set != nullptr) release_ss(services.pool, set);
}

void BassProtection::ProcessPairs(const FftBufferPair* ctx, const BlockFormat& info, float* work,
                                  const float* input, float* output) {
    const int32_t n = info.log2_size;
    if (n < 0 || n > 30) return;
    const int32_t pairs = int32_t{1} << n;
    const int32_t count = 2 * pairs;
    // Until the limiter delivers, the output is the input: every way out below
    // leaves it so.
    if (output != input) std::memmove(output, input, sizeof(float) * static_cast<size_t>(count));

    // The size comparison stands first because it ties n to the range Prepare accepted before n +
    // 1 indexes fft_setups.
    const bool ready = framed_log2_ == n && ctx != nullptr && ctx->block_of_memory != nullptr &&
                       ctx->fft_work != nullptr && info.pool != nullptr && work != nullptr &&
                       fft_setups[n + 1] != nullptr && FiltersReady();
    if (!ready) return;

    // 1. The block's FFT buffers.
    for (BandFilter* f : filters) f->AttachFftBuffers(ctx);
    const bool two_steps = params_.record.two_steps != 0;

    const float* w1 = nullptr;
    const float* w2 = nullptr;
    const float* w3 = nullptr;
    if (const auto* analyzer = static_cast<const BlockAnalyzer*>(info.analyzer)) {
        if (analyzer->cachedLength >= pairs) {
            w1 = analyzer->Window(1);
            w2 = analyzer->Window(2);
            w3 = analyzer->Window(3);
        }
    }

    // 2. Every set the block needs is claimed up front, so that a short pool
    // leaves the block untouched instead of half processed.
    const float boost = params_.record.deep_bass_boost;
    ScratchPool* pool = info.pool;
    float* a = claim_ss(pool, "bassprot_band");
    float* b = a != nullptr ? claim_ss(pool, "bassprot_rest") : nullptr;
    // Claimed only when there is a boost, so a null d is a failure only if boost is above 0.
    float* d = (b != nullptr && boost > 0.0f) ? claim_ss(pool, "bassprot_deep") : nullptr;
    auto give_back = [&]() {
        if (d != nullptr) release_ss(pool, d);
        if (b != nullptr) release_ss(pool, b);
        if (a != nullptr) release_ss(pool, a);
    };
    if (a == nullptr || b == nullptr || (boost > 0.0f && d == nullptr)) {
        give_back();
        return;
    }
    if (!BassSpectralSteps::SpectralCopyStep(filters[kSplit], ctx, work, input, a, b)) {
        give_back();
        return;
    }

    // 3.-5. Clip the band, band-limit it, add the rest back.
    const float level = Level();
    bassprot_clip_band(a, w3, pairs, level, true);
    // Clipping creates harmonics above the band. This filter's upper edge is twice the split's, so
    // the lowest of them stay and the higher ones are removed before the rest is added.
    SpectralGainStep::Apply(filters[kBandLimit], a);
    for (int32_t j = 0; j < count; j++) a[j] += b[j];

    // 6. Spectral limiting against the unclipped spectrum.
    if (!BassSpectralSteps::ScratchBandStep(limiters[0], ctx, pool, a, output,
                                            BassSpectralSteps::CopiedSpectrum(filters[kSplit]), 2)) {
        give_back();
        return;
    }

    // 7. Deep-bass boost: shape the band below 125 Hz of the limited signal.
    if (boost > 0.0f) {
        SpectralGainStep::ApplyBands(filters[kDeepSplit], output, d);
        // The remainder is taken by subtraction, so a + d would give the output back, up to
        // rounding, if d were left unshaped. Set a is free for this because the limiter has
        // already consumed it.
        for (int32_t j = 0; j < count; j++) a[j] = output[j] - d[j];
        bassprot_shape_deep_bass(d, w1, w2, pairs, level, boost);
        SpectralGainStep::Apply(filters[kDeepLimit], d);
        for (int32_t j = 0; j < count; j++) output[j] = a[j] + d[j];
    }

    // 8. Second pass, without the edge correction.
    if (two_steps &&
        BassSpectralSteps::SpectralCopyStep(filters[kSecondSplit], ctx, work, output, a, b)) {
        bassprot_clip_band(a, w3, pairs, level, false);
        SpectralGainStep::Apply(filters[kSecondBandLimit], a);
        for (int32_t j = 0; j < count; j++) a[j] += b[j];
        BassSpectralSteps::ScratchBandStep(limiters[1], ctx, pool, a, output,
                                           BassSpectralSteps::CopiedSpectrum(filters[kSecondSplit]), 2);
    }
    give_back();
}
