// The limiting side of the multiplex-power controller: input drive, the hot
// compressor (on the signal normalised to the target level), the LF limiter
// (full signal against a bass-weighted copy), the HF limiter (plain against
// pre-emphasised signal, undone by the de-emphasis), the safety limiter and
// the 24-hour meter history, one entry per quarter second.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/channel_jobs.h"
#include "dsp/core/module.h"
#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "dsp/filters/emphasis_filter.h"
#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/bs412_detector_runs.h"
#include "modules/dynamics/fft_dynamics.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"
#include "runtime/simd4.h"
#include "runtime/spin_wait.h"

namespace {

void release_sets(ScratchPool* pool, float** s, int32_t& n) {
    while (n > 0) release_ss(pool, s[--n]);
}

// The displays read the day history's entries while the blocks write them
// (the newest entry keeps taking each block's extremes): every write is an
// atomic store, which they read relaxed.
void day_store(float* array, int32_t entry, float v) {
    std::atomic_ref<float>(array[entry]).store(v, std::memory_order_relaxed);
}
constexpr int32_t kChannelStride = kBlockChannelStride;  // floats between the channels of a scratch set

// `count` scratch sets claimed together, all or none: how many were claimed.
// Given back last claimed first.
int32_t claim_sets(ScratchPool* pool, float** s, int32_t count) {
    if (!pool) return 0;
    int32_t n = 0;
    for (; n < count; n++) {
        s[n] = claim_ss(pool, "bs412");
        if (!s[n]) break;
    }
    if (n < count) release_sets(pool, s, n);
    return n;
}

// Up to four scratch sets claimed together; all or none.
struct Sets {
    ScratchPool* pool;
    float* s[4] = {};
    int32_t n = 0;
    Sets(ScratchPool* p, int32_t count) : pool(p), n(claim_sets(p, s, count)) {}
    bool ok() const { return n > 0; }
    void Release() { release_sets(pool, s, n); }
    ~Sets() { Release(); }
};



float cubed_speed(float v) {
    const float r = 1.0f - v;
    return 1.0f - r * r * r;
}

// Every engine gets the same allowance on both channels: with the HF
// detectors' channel 1 left at its reset value the two channels of a mono
// programme were limited differently, which puts a spurious difference signal
// (stereo subcarrier) on air.
void set_targets(FftDynamics* e, float t, float up, float down, float allowance) {
    e->targetLevel[0] = e->targetLevel[1] = t;
    e->upSpeed = up;
    e->downSpeed = down;
    e->peakAllowance[0] = e->peakAllowance[1] = allowance;
}
// ---- Per-sample loops of the limiting side. On the optimised path four
// samples go at a time, each lane with the scalar loop's operations, so both
// paths give identical results (compared in the tests).

using V4 = Simd4Native;

#if defined(__GNUC__) || defined(__clang__)
inline V4::V abs4(V4::V a) {
    V4::V r;
    for (int q = 0; q < 4; q++) r[q] = std::fabs(a[q]);
    return r;
}
#endif


#if defined(__GNUC__) || defined(__clang__)
// Four ratios |num| / |den| as held ratios: a lane whose |den| is at most 1
// keeps the ratio before it (r, which leaves with the last lane's ratio).
inline V4::V held_ratios(const float* num, const float* den, float& r) {
    const V4::V w = abs4(V4::loadu(den));
    const V4::V q = abs4(V4::loadu(num)) / w;
    // Lane by lane in registers (a lane written into the vector and read
    // back through memory would stall every group on the store).
    const float r0 = w[0] > 1.0f ? q[0] : r;
    const float r1 = w[1] > 1.0f ? q[1] : r0;
    const float r2 = w[2] > 1.0f ? q[2] : r1;
    const float r3 = w[3] > 1.0f ? q[3] : r2;
    r = r3;
    return V4::V{r0, r1, r2, r3};
}
#endif

// The same for one sample.
inline float held_ratio(float num, float den, float& r) {
    const float w = std::fabs(den);
    if (w > 1.0f) r = std::fabs(num) / w;
    return r;
}

// The LF limiter's ratio of a block: the per-sample ratio min(r, 1) of the
// full signal's detector output s1 to the weighted copy's s2 (r held where
// |s2| <= 1, from 1 at the first float), averaged over the block's `n` pairs
// with each pair weighted by the block window (1 without one).
float lf_block_ratio(const float* s1, const float* s2, int32_t n, const float* window) {
    float r = 1.0f;
    double sum = 0.0, weights = 0.0;
    for (int32_t i = 0; i < n; i++) {
        const double w = window ? window[i] : 1.0f;
        const float d0 = std::min(held_ratio(s1[2 * i], s2[2 * i], r), 1.0f);
        const float d1 = std::min(held_ratio(s1[2 * i + 1], s2[2 * i + 1], r), 1.0f);
        sum += w * (static_cast<double>(d0) + static_cast<double>(d1));
        weights += 2.0 * w;
    }
    return weights > 0.0 ? static_cast<float>(sum / weights) : 1.0f;
}

// The LF ratio at pair i of a block whose ratio is g at its centre: the
// straight line of `slope` per pair through it (the change from the last
// block's ratio over one hop), so that two overlapping blocks give the same
// ratio at the same instant while the ratio moves steadily.
inline float lf_ramp(float g, float slope, float centre, int32_t i) {
    return std::clamp(g + slope * (static_cast<float>(i) - centre), 0.0f, 1.0f);
}

// The LF blend over the block's `n` pairs: the ratio d of lf_ramp pulls the
// block toward the weighted copy s3 (coupling c), both channels alike.
void lf_blend(float* pairs, const float* s3, int32_t n, float c, float g, float slope) {
    const float centre = 0.5f * static_cast<float>(n);
    int32_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
    if (optimised_path()) {
        const V4::V cv = V4::set1(c), kc = V4::set1(1.0f - c);
        for (; i + 2 <= n; i += 2) {
            const float d0 = lf_ramp(g, slope, centre, i), d1 = lf_ramp(g, slope, centre, i + 1);
            const V4::V d = V4::V{d0, d0, d1, d1};
            const V4::V x = V4::loadu(pairs + 2 * i), f = V4::loadu(s3 + 2 * i);
            V4::storeu(pairs + 2 * i, d * cv * x + kc * (f + d * (x - f)));
        }
    }
#endif
    for (; i < n; i++) {
        const float d = lf_ramp(g, slope, centre, i);
        for (int32_t ch = 0; ch < 2; ch++) {
            const float x = pairs[2 * i + ch];
            const float f = s3[2 * i + ch];
            pairs[2 * i + ch] = d * c * x + (1.0f - c) * (f + d * (x - f));
        }
    }
}

// The HF blend over `count` floats: toward the pre-emphasised block e5 by the
// ratio h of the emphasis detector's output e3 to the plain one's e2, held
// where |e2| <= 1. Returns the last ratio.
float hf_blend(float* pairs, const float* e2, const float* e3, const float* e5, int32_t count) {
    float h = 1.0f;
    int32_t i = 0;
#if defined(__GNUC__) || defined(__clang__)
    if (optimised_path()) {
        for (; i + 4 <= count; i += 4) {
            const V4::V hv = held_ratios(e3 + i, e2 + i, h);
            const V4::V x = V4::loadu(pairs + i);
            V4::storeu(pairs + i, x + hv * (V4::loadu(e5 + i) - x));
        }
    }
#endif
    for (; i < count; i++) {
        pairs[i] = pairs[i] + held_ratio(e3[i], e2[i], h) * (e5[i] - pairs[i]);
    }
    return h;
}

// Interleaved pairs to two channels and back.
void split_pairs(const float* pairs, float* c0, float* c1, int32_t n) { simd4_deinterleave(pairs, c0, c1, n); }

void join_pairs(const float* c0, const float* c1, float* pairs, int32_t n) { simd4_interleave(c0, c1, pairs, n); }

// The compatibility weighting: the block with its spectrum below `corner` Hz
// ramped out linearly from 0 at DC. The 2N interleaved floats are transformed
// as one 2N-point signal; bin k carries the channel sum and bin N - k the
// channel difference at the same frequency, so giving both the same gain gives
// both channels the same response. `work` holds 2N floats. Returns false
// (nothing written) when no transform of 2N points is set up.
}  // namespace

bool bs412_bass_ramp(const float* pairs, float* out, int32_t N, float rate, float corner,
                    float* work) {
    int32_t log2n2 = 0;
    while ((int32_t{1} << log2n2) < 2 * N) log2n2++;
    if ((int32_t{1} << log2n2) != 2 * N || log2n2 < kFftSetupFirstLog2 ||
        log2n2 > kFftSetupLastLog2 || !(rate > 0.0f))
        return false;
    const RealFftSetup* setup = fft_setups[log2n2];
    if (!setup) return false;
    RealFftSetup::Forward(setup, pairs, out, work);
    out[2 * N] = out[1];
    out[1] = 0.0f;
    out[2 * N + 1] = 0.0f;
    const float R = static_cast<float>(N) / rate * corner;
    const int32_t top = std::min(static_cast<int32_t>(R), N / 2);
    const float m = 1.0f / (std::trunc(R) + 0.00001f);
    for (int32_t k = 0; k < top; k++) {
        const float g = m * static_cast<float>(k);
        out[2 * k] *= g;
        out[2 * k + 1] *= g;
        out[2 * (N - k)] *= g;
        out[2 * (N - k) + 1] *= g;
    }
    out[N] = out[N + 1] = 0.0f;  // bin N/2
    out[1] = out[2 * N];
    RealFftSetup::Inverse(setup, out, out, work);
    scale_samples(out, 2 * N);
    return true;
}

// Bass-weighted copy of the block into `out` (interleaved pairs); `s4` holds
// the two channels while they are filtered.
//
// The block carries the framing's window, and the weighting would shape the
// window's edges along with the programme: the window's own sidebands are
// weighted unequally, so the blocks no longer add up to the weighted
// programme when they are joined and a steady low tone comes out with lines
// at the block rate. The weighting therefore runs on the programme with the
// window taken out, and the window goes back on afterwards: where this block
// overlaps the previous one the two are added (the windows' edges sum to 1
// there), the rest is divided by the block window, floored at kUnwindowFloor.
// The floor is kept low on purpose: the weighting's ramp reaches across a few
// hundred samples, so a copy read through a window that leaves the programme
// short near the block's end (as the level window does, its floor at 0.025)
// carries that shortfall into the part the window keeps, and it comes back at
// the block rate. Below the floor the programme is still lowered, but only
// over the last 2 % of the block's length, where the window puts it back at
// under 0.3 % anyway; the floor bounds what the division can lift (333 times;
// a block that carries the window is lifted no higher than the programme).
// Without the framing's windows the block is weighted as it is.
constexpr float kUnwindowFloor = 0.003f;

void Bs412Controller::WeightedCopy(const BlockFormat& info, int32_t log2n, const float* pairs, float* out,
                                   float* s4) {
    const int32_t N = info.length;
    const BlockAnalyzer* analysis = static_cast<const BlockAnalyzer*>(info.analyzer);
    const float* window = analysis ? analysis->Window(4) : nullptr;
    const int32_t o = std::clamp(info.overlap, 0, N);
    const bool unwindow = window && N <= kMaxTail && o < N;
    const float* source = pairs;
    if (unwindow) {
        // Only an overlap of at most half the block is joined: with more, the
        // edges of two blocks do not sum to 1 and the whole block is divided.
        const int32_t joined = 2 * o <= N ? o : 0;
        const int32_t hop = N - o;
        if (hop != lfTailHop) {
            lfTailHop = hop;
            for (float* t : lfTail) std::fill(t, t + kMaxTail, 0.0f);
        }
        for (int32_t ch = 0; ch < 2; ch++) {
            const float* t = lfTail[ch];
            for (int32_t k = 0; k < joined; k++) out[2 * k + ch] = t[k] + pairs[2 * k + ch];
        }
        // Both channels of a pair divided by its window value (at least the
        // floor), four pairs at a time on the optimised path.
        int32_t k = joined;
#if defined(__GNUC__) || defined(__clang__)
        if (optimised_path()) {
            const V4::V floor_v = V4::set1(kUnwindowFloor);
            for (; k + 4 <= N; k += 4) {
                const V4::V raw = V4::loadu(window + k);
                const V4::V w = raw < floor_v ? floor_v : raw;
                V4::V lo, hi;
                V4::interleave(w, w, lo, hi);
                V4::storeu(out + 2 * k, V4::loadu(pairs + 2 * k) / lo);
                V4::storeu(out + 2 * k + 4, V4::loadu(pairs + 2 * k + 4) / hi);
            }
        }
#endif
        for (; k < N; k++) {
            const float w = std::max(window[k], kUnwindowFloor);
            out[2 * k] = pairs[2 * k] / w;
            out[2 * k + 1] = pairs[2 * k + 1] / w;
        }
        for (int32_t ch = 0; ch < 2; ch++) {
            float* t = lfTail[ch];
            for (int32_t j = 0; j < joined; j++) t[j] = pairs[2 * (hop + j) + ch];
        }
        source = out;
    }
    if (!(params_.record.bassWeightingCompat && bs412_bass_ramp(source, out, N, info.rate, 300.0f, s4))) {
        float* c0 = s4;
        float* c1 = s4 + kChannelStride;
        split_pairs(source, c0, c1, N);
        // The weighting runs only on whole power-of-two blocks; otherwise the
        // copy stays unweighted (the blend then scales the whole signal).
        if (weightingFilter && (int32_t{1} << log2n) == N) {
            weightingFilter->rate = info.rate;
            weightingFilter->SetFftSize(log2n);
            if (weightingFilter->Process(nullptr) >= 0) {
                weightingFilter->ApplyToChannel(c0);
                weightingFilter->ApplyToChannel(c1);
            }
        }
        join_pairs(c0, c1, out, N);
    }
    if (unwindow) {
        int32_t k = 0;
#if defined(__GNUC__) || defined(__clang__)
        if (optimised_path()) {
            for (; k + 4 <= N; k += 4) {
                const V4::V w = V4::loadu(window + k);
                V4::V lo, hi;
                V4::interleave(w, w, lo, hi);
                V4::storeu(out + 2 * k, V4::loadu(out + 2 * k) * lo);
                V4::storeu(out + 2 * k + 4, V4::loadu(out + 2 * k + 4) * hi);
            }
        }
#endif
        for (; k < N; k++) {
            out[2 * k] *= window[k];
            out[2 * k + 1] *= window[k];
        }
    }
}

// out = `in` through the emphasis filter f, with the chain's stereo FFT.
void Bs412Controller::ApplyEmphasis(const FftBufferPair* ctx, EmphasisFilter* f,
                                    const BlockFormat& info, float* work, const float* in,
                                    float* out) {
    f->AttachFftBuffers(ctx);
    f->rate = info.rate;
    f->SetFftSize(info.log2_size);
    f->ForwardFft(work, info.log2_size, in);
    f->ProcessInto(work, nullptr);
    f->InverseFft(work, info.log2_size, out);
}

void Bs412Prepared::ReleaseSets() { release_sets(pool, lf, lf_count); }

// The drive, the weighted copy and the LF detectors' detection: what they
// read (the settings, the block, lfTail, the weighting filter and the two
// detectors' detection history) no gain law writes, and only the limiting
// pass writes them. The sets are claimed just where Limit would claim them
// (the hot compressor, which comes between, is off when they are), so every
// pass gets the same sets with the same contents.
void Bs412Controller::PrepareBlock(const BlockFormat& info, float* pairs, Bs412Prepared& prepared) {
    prepared.ReleaseSets();
    prepared.ready = 0;
    if (info.length < 1) return;
    TakeOwnerRecord(false);
    const Bs412Settings& st = params_.record;
    const int32_t N = info.length;
    const float tg = std::pow(2.0f, std::clamp(st.targetLevel, -100.0f, 100.0f) * 0.16666667f);
    // The input gain (-18 .. +6 dB on its page) within 0 .. +60 dB: a gain a
    // settings file holds far beyond it would overflow the block.
    const float amplification = std::clamp(st.amplification, 0.0f, 1000.0f);
    float A = amplification;
    if (st.amplificationAutoAdjust) A = amplification * st.driveCorrection * tg;
    prepared.tg = tg;
    prepared.hot = hotCompressor && params_.hot_compressor && info.pool && N <= kChannelStride;
    prepared.ready = 1;

    const float drive = 2.0f * A;
    scale_samples_by(pairs, 2 * N, drive);

    // The weighted copy needs the block's own size (Limit sets log2_size
    // from it); without one, or with the hot compressor before it, Limit
    // makes the copy itself.
    const bool engines = safetyLimiter && hfLimiter && hfPlainDetector && hfEmphasisDetector &&
                         lfFullDetector && lfWeightedDetector;
    if (prepared.hot || !engines || N > FftDynamics::kMaxCount || info.log2_size <= 0 || !info.pool) return;
    prepared.pool = info.pool;
    prepared.lf_count = claim_sets(info.pool, prepared.lf, 4);
    if (prepared.lf_count < 4) return;
    WeightedCopy(info, info.log2_size, pairs, prepared.lf[2], prepared.lf[3]);
    // The LF detectors' detection: the driven block and its weighted copy.
    for (FftDynamics* e : {lfFullDetector, lfWeightedDetector}) e->mpxPowerHalfGain = 1;
    lfFullDetector->Measure(info, pairs, N);
    lfWeightedDetector->Measure(info, prepared.lf[2], N);
}


void Bs412Controller::Limit(const FftBufferPair* ctx, float* aux, const BlockFormat& info,
                            float* work, float* pairs, EmphasisFilter* preEmphasis,
                            EmphasisFilter* deEmphasis, Bs412Prepared& prepared, ChannelJobs* jobs) {
    (void)aux;
    prepared.lf_done = prepared.hf_done = 0;
    if (!prepared.ready) return;
    const Bs412Settings& st = params_.record;
    const int32_t N = info.length;

    blockRate = info.rate;
    if (info.log2_size != fft_.log2_size && info.log2_size > 0) SetBlockSizeLog2(info.log2_size);
    const float up = st.upSpeed;
    const float down = std::max(st.downSpeed, 0.0f);
    const float upC = cubed_speed(up);
    const float downC = cubed_speed(down);
    const float allowance = st.removePeaksAbove;
    const bool engines = safetyLimiter && hfLimiter && hfPlainDetector && hfEmphasisDetector &&
                         lfFullDetector && lfWeightedDetector;
    prepared.engines = engines;
    if (engines) {
        for (FftDynamics* e : {safetyLimiter, hfLimiter, hfPlainDetector, hfEmphasisDetector,
                               lfFullDetector, lfWeightedDetector})
            e->mpxPowerHalfGain = 1;
    }

    // Limiter level factor.
    float ah = std::pow(levelFactor, 2.0f * st.attackShape);
    ah = std::max(ah - 0.02f * std::clamp(20.0f * (outputLevel60 - 0.95f), 0.0f, 1.0f), 0.0001f);
    limiterFactor = ah;
    prepared.ah = ah;

    if (prepared.hot) HotCompress(info, pairs, prepared.tg);

    // The day meters show the safety limiter's gain as the previous block left it.
    if (engines) prepared.safety_gain = safetyLimiter->combinedGain[0];

    if (!engines || N > FftDynamics::kMaxCount) {
        prepared.ReleaseSets();
        return;
    }

    // The detector runs the channel thread may take. While waits poll (a
    // processor for every thread), the 412-1 stage has woken the channel
    // thread ahead of the limiting, so the job goes out now and the thread
    // takes the LF run. Else every run stays here: the thread's wake-up would
    // outlast the LF run, and handed the two HF runs once both are offered
    // it saved no time either - its share, on data this thread made, took
    // longer than the runs do here, and the processor time of the job and
    // of the two wake-ups came on top.
    Bs412DetectorRuns runs;
    if (spin_waits()) runs.Post(jobs);

    // Targets of the safety limiter and the LF detectors.
    LimitPass pass;
    pass.ctx = ctx;
    pass.info = &info;
    pass.pairs = pairs;
    pass.prepared = &prepared;
    pass.runs = &runs;
    pass.N = N;
    pass.t1 = ah * 3.012f * st.dynamicsLevel;
    pass.up = up;
    pass.allowance = allowance;
    set_targets(safetyLimiter, pass.t1, up, down, allowance);
    set_targets(lfFullDetector, pass.t1 * st.lfFactor, upC, downC, allowance);
    set_targets(lfWeightedDetector, pass.t1 * st.lfFactor, upC, downC, allowance);

    const float aj = LimitLowFrequencies(pass);
    runs.Withdraw(0);  // no LF run without its sets
    prepared.ReleaseSets();  // before the HF limiter claims its own, as the LF step releases

    // HF limiter: needs the chain's FFT context and both emphasis filters.
    const bool hf = deEsserOn && ctx && work && preEmphasis && deEmphasis &&
                    (int32_t{1} << info.log2_size) == N;
    const bool hfDone = hf && LimitHighFrequencies(pass, work, preEmphasis);

    runs.WithdrawRest();  // the job ends with Limit, after the safety limiter

    // Safety limiter on the whole block.
    safetyLimiter->gateLevel = st.limiterLevel * 3.012f * aj;
    safetyLimiter->riseLimitEnabled = st.riseLimit;
    safetyLimiter->Process(ctx, info, pairs, pairs, pairs, N, 0.0f, 0);

    if (hfDone) ApplyEmphasis(ctx, deEmphasis, info, work, pairs, pairs);
}

// Hot compressor on the signal normalised by the controller's gain (and the
// target level tg); without a set the step is skipped.
void Bs412Controller::HotCompress(const BlockFormat& info, float* pairs, float tg) {
    const int32_t N = info.length;
    const float k = gain.load(std::memory_order_relaxed) * tg;
    float* set = (k > 0.0f && std::isfinite(k)) ? claim_ss(info.pool, "bs412_hot") : nullptr;
    if (!set) return;
    float* c0 = set;
    float* c1 = set + kChannelStride;
    const float inv = 1.0f / k;
    for (int32_t i = 0; i < N; i++) {
        c0[i] = pairs[2 * i] * inv;
        c1[i] = pairs[2 * i + 1] * inv;
    }
    uint8_t order = 0;
    hotCompressor->ProcessBlock(info, set, 2, &order);
    for (int32_t i = 0; i < N; i++) {
        pairs[2 * i] = c0[i] * k;
        pairs[2 * i + 1] = c1[i] * k;
    }
    release_ss(info.pool, set);
}

// LF limiter: the full signal's gain against the bass-weighted copy's. The
// square of its ratio (1 when the step could not run: no sets) scales the
// safety limiter's gate.
float Bs412Controller::LimitLowFrequencies(LimitPass& pass) {
    const Bs412Settings& st = params_.record;
    const BlockFormat& info = *pass.info;
    Bs412Prepared& prepared = *pass.prepared;
    float* pairs = pass.pairs;
    const int32_t N = pass.N;
    // The sets, the weighted copy and the detection Prepare made, or made here.
    const bool weighted = prepared.lf_count == 4;
    Sets sets(weighted ? nullptr : info.pool, 4);
    float* const* s = weighted ? prepared.lf : sets.s;
    if (!weighted && !sets.ok()) return 1.0f;
    float* s1 = s[0];
    float* s2 = s[1];
    float* s3 = s[2];
    if (!weighted) {
        WeightedCopy(info, fft_.log2_size, pairs, s3, s[3]);
        lfFullDetector->Measure(info, pairs, N);
        lfWeightedDetector->Measure(info, s3, N);
    }
    // The two detectors' gain passes: distinct engines, both reading the
    // block, each writing its own set.
    pass.runs->Offer(0, Bs412DetectorRun{lfWeightedDetector, pass.ctx, &info, nullptr, pairs, s2, N});
    lfFullDetector->ProcessMeasured(pass.ctx, info, pairs, s1, N, 0.0f, 0);
    pass.runs->Finish(0);
    // The ratio moves along a straight line from the last block's ratio to
    // this one's rather than sample by sample with the detectors' gains:
    // those fall where the block's crests lie, so a steady low tone, whose
    // crests fall elsewhere in each block, would take a gain that beats with
    // the block grid.
    const BlockAnalyzer* analysis = static_cast<const BlockAnalyzer*>(info.analyzer);
    const float g = lf_block_ratio(s1, s2, N, analysis ? analysis->Window(4) : nullptr);
    const int32_t overlap = std::clamp(info.overlap, 0, N);
    const int32_t hop = overlap < N ? N - overlap : N;
    const float slope = (g - lfBlockRatio) / static_cast<float>(hop);
    lfBlockRatio = g;
    const float c = std::clamp(st.bassCoupling, 0.0f, 1.0f);
    lf_blend(pairs, s3, N, c, g, slope);
    lfRatio = g;
    prepared.lf_ratio = g;
    prepared.lf_done = 1;
    return g * g;
}

// HF limiter: blend toward the pre-emphasised signal as far as its own
// detector allows; the de-emphasis at the end of Limit turns the blend into
// an HF reduction. False when its sets could not be had.
bool Bs412Controller::LimitHighFrequencies(LimitPass& pass, float* work, EmphasisFilter* preEmphasis) {
    const Bs412Settings& st = params_.record;
    const BlockFormat& info = *pass.info;
    const FftBufferPair* ctx = pass.ctx;
    float* pairs = pass.pairs;
    const int32_t N = pass.N;
    Bs412DetectorRuns& runs = *pass.runs;
    Sets sets(info.pool, 4);
    if (!sets.ok()) return false;
    float* e1 = sets.s[0];
    float* e2 = sets.s[1];
    float* e3 = sets.s[2];
    float* e4 = sets.s[3];
    set_targets(hfLimiter, pass.t1, pass.up, st.downSpeed, pass.allowance);
    safetyLimiter->downSpeed = st.downSpeed;
    hfLimiter->Process(ctx, info, pairs, pairs, e1, N, 0.0f, 0);
    const float th = pass.t1 * st.hfFactor * 0.5f;
    const float upC = cubed_speed(pass.up);
    set_targets(hfPlainDetector, th, upC, cubed_speed(st.downSpeed), pass.allowance);
    set_targets(hfEmphasisDetector, th, upC, cubed_speed(st.downSpeed), pass.allowance);
    // The plain detector on e1 beside the pre-emphasis of e1 into e4 and the
    // emphasis detector's detection of e4; then that detector's gain pass
    // (which reads e1 only) beside the pre-emphasis of the block into e4's
    // set. Both transforms use the one filter and `work`, so they stay here.
    runs.Offer(1, Bs412DetectorRun{hfPlainDetector, ctx, &info, e1, e1, e2, N});
    ApplyEmphasis(ctx, preEmphasis, info, work, e1, e4);
    hfEmphasisDetector->Measure(info, e4, N);
    runs.Offer(2, Bs412DetectorRun{hfEmphasisDetector, ctx, &info, nullptr, e1, e3, N});
    float* e5 = e4;  // the pre-emphasised block reuses e4's set
    ApplyEmphasis(ctx, preEmphasis, info, work, pairs, e5);
    runs.Finish(1);
    runs.Finish(2);
    const float h = hf_blend(pairs, e2, e3, e5, 2 * N);
    hfRatio = h;
    pass.prepared->hf_ratio = h;
    pass.prepared->hf_done = 1;
    return true;
}

// The day meters, in the order one pass writes them: the controller's
// figures of the block, the collected peak, then the LF and the HF limiter's
// ratios. They read the gain of the previous block's statistics and the peak
// its history feed collected.
void Bs412Controller::Meter(const BlockFormat& info, const Bs412Prepared& prepared) {
    if (!prepared.ready || !dayReady) return;
    const int32_t N = info.length;
    const float ah = prepared.ah;
    const float g = gain.load(std::memory_order_relaxed);
    // The safety limiter's gain relative to its cap of 0.5, times the
    // controller gain.
    const float sm = prepared.engines ? std::min(prepared.safety_gain, 0.005f) * 200.0f * g : g;
    const auto put = [this](int32_t a, int32_t i, float v) { day_store(dayHistory[a], i, DayCode(v, DayKey(a))); };
    const auto get = [this](int32_t a, int32_t i) { return DayCode(dayHistory[a][i], DayKey(a)); };
    int32_t idx = dayIndex;
    if (dayTick >= 0.0f) {
        put(3, idx, std::min(get(3, idx), sm));
        put(4, idx, std::max(get(4, idx), sm));
    }
    dayTick += static_cast<float>(N - std::max(info.overlap, 0));
    const float quarter = blockRate / 4.0f;
    if (quarter > 0.0f && dayTick >= quarter) {
        dayTick -= quarter;
        idx += 1;
        if (idx >= kDayEntries) {
            idx = 0;
            std::atomic_ref<int32_t>(dayWraps).fetch_add(1, std::memory_order_relaxed);
        }
        put(0, idx, ah);
        put(1, idx, std::max(outputLevel60, 1e-11f));
        put(2, idx, g);
        put(3, idx, sm);
        put(4, idx, sm);
        put(5, idx, 100.0f);
        put(6, idx, 0.0f);
        put(7, idx, 100.0f);
        put(8, idx, 0.0f);
        put(9, idx, 0.0f);
        // The display reads the index with acquire ordering: the new
        // entry's start values are in place before it sees the entry.
        std::atomic_ref<int32_t>(dayIndex).store(idx, std::memory_order_release);
    }
    put(0, idx, std::min(get(0, idx), ah));
    put(1, idx, std::max(get(1, idx), outputLevel60));
    put(2, idx, std::min(get(2, idx), g));
    put(3, idx, std::min(get(3, idx), sm));
    put(4, idx, std::max(get(4, idx), sm));
    // The collected peak since the last block joins the current entry.
    put(9, idx, std::max(get(9, idx), collectedPeak.exchange(0.0f, std::memory_order_relaxed)));
    if (prepared.lf_done) {
        put(7, idx, std::min(get(7, idx), prepared.lf_ratio));
        put(8, idx, std::max(get(8, idx), prepared.lf_ratio));
    }
    if (prepared.hf_done) {
        put(5, idx, std::min(get(5, idx), prepared.hf_ratio));
        put(6, idx, std::max(get(6, idx), prepared.hf_ratio));
    }
}
