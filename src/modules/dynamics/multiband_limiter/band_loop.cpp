// The multiband limiter's block work and its per-sample band loop: the
// values one block's loops read, and the band loop of one channel or of both
// side by side (with the stereo enhancer, which joins the channels, always
// both), written once over the lane types of runtime/simd4.h: the widest
// form of the build, or one lane at a time off the optimised path.
#include "modules/dynamics/multiband_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "dsp/fft/fft_setups.h"
#include "modules/dynamics/multiband_limiter/band_loop_steps.h"

float* Multiband::BandSignal(int32_t offset, int32_t c, int32_t k) const {
    return work_ + offset + (c * kLimiterBands + k) * kBandRow;
}

// Stereo enhancer of band k (bands 3 .. 10): mid and side gains of its own,
// the side scaled by their ratio; replaces the band's raw pair r and the
// pair `own` the limiter works on.
void Multiband::StereoBoost(const BandLoopTerms& t, int32_t k, float x0, float x1, float& r0, float& r1, float own[2],
                             float u, float u6) {
    const MultibandLimiterSettings& st = *t.st;
    const float strength = t.strength;
    const float v = applied_ceiling[k];
    const float up = st.upspeed[k + 1], down = st.downspeed[k + 1];
    const float L = r0, R = r1;
    const float Ld = x0 * u6, Rd = x1 * u6;
    const float mid = (L + R) * 0.5f, side = (L - R) * 0.5f;
    const float mid_d = (Ld + Rd) * 0.5f, side_d = (Ld - Rd) * 0.5f;
    const float level = (std::fabs(Ld) + std::fabs(Rd)) * 0.5f;
    float& A = run.mid_level[k];
    A = std::max({(1.0f - up) * A, 1e-7f, level});
    gain_law(run.mid_gain[k], run.mid_ramp[k],
             (std::fabs(strength * level * 32768.0f / A) + v) * run.mid_gain[k], v, down, up);
    gain_law(run.side_gain[k], run.side_ramp[k],
             (std::fabs(strength * side_d * 32768.0f / A) + v) * run.side_gain[k], v, down, up);
    float ratio = run.mid_gain[k] > 1e-20f ? run.side_gain[k] / run.mid_gain[k] : 1.0f;
    if (st.stereo_max_increase >= 0.0f) ratio = std::min(ratio, st.stereo_max_increase);
    float fs = st.stereo_multiply * ratio;
    if (st.not_below_original && std::fabs(fs * side) < std::fabs(side)) fs = 1.0f;
    r0 = mid + fs * side;
    r1 = mid - fs * side;
    own[0] = (mid_d + fs * side_d) * u;
    own[1] = (mid_d - fs * side_d) * u;
    const double terms[3] = {level, std::fabs(side), std::fabs(fs * side)};
    for (int32_t copy = 0; copy < 2; copy++) {
        for (int32_t t = 0; t < 3; t++)
            stereo_sums[copy][t] = stereo_first[copy] ? terms[t] : stereo_sums[copy][t] + terms[t];
        stereo_terms[copy] = stereo_first[copy] ? 1 : stereo_terms[copy] + 1;
        stereo_first[copy] = 0;
    }
}

// The band loop of one channel (kChannels 1) or of both in one pass
// (kChannels 2, channel `first` + ch in place ch): the ten bands as one row
// of 12 (lanes 10 and 11 unused), in `lanes`: three four-lane vectors
// (Simd4Lanes) or, where the build has eight lanes, one eight-lane and one
// four-lane vector (Simd12Row), which takes two instructions per operation
// instead of three; off the optimised path ten one-lane vectors (Simd1Lanes),
// the loop's scalar form. Each channel's state runs in its own locals and
// goes back to the run state (and, at the start of the next block's overlap,
// to the saved state) of that channel only, so that while the channels do
// not interact they can run on two threads. In one pass the two channels'
// steps of a sample stand side by side: their chains of dependent operations
// are independent, and the processor overlaps them where one channel's chain
// alone leaves it waiting. With kBoost (both channels) the stereo enhancer
// joins the channels band by band before the limiter: it replaces each
// band's raw pair and the pair the limiter reads as the band's own, and its
// state runs in the run state. Every lane does the same operations for its
// band in the same order in every form (bit-identical results).
template <int32_t kChannels, bool kBoost, class LaneSet>
void Multiband::BandLoopChannels(const BandLoopTerms& t, LaneSet lanes, int32_t first) {
    static_assert(kChannels == 1 || kChannels == 2, "one channel or both");
    static_assert(!kBoost || kChannels == 2, "the stereo enhancer works on both channels");
    const MultibandLimiterSettings& st = *t.st;
    using Lanes = decltype(lanes);
    using V = typename Lanes::V;
    constexpr int32_t kW = Lanes::kWidth;
    using Row = BandLanes<Lanes, kChannelRow>;
    constexpr int32_t kRowVectors = Row::kVectors;
    const Row L(st, applied_ceiling, t.voice, t.voice_first, t.voice_last, t.clipping);
    // Both channels run the steepness counter alike from the block's start.
    // (The loops over the channels are unrolled, so that each channel's
    // state stays in registers or fixed slots rather than in arrays indexed
    // at run time.)
    int32_t counter = t.share_counter;
    ChannelLoopRows state[kChannels];
    ChannelClips meters[kChannels];
    // The one-lane form moves its samples lane by lane too.
    ChannelSampleRows<std::conditional_t<kW == 1, Simd4Generic, Simd4Native>> rows[kChannels];
    // The running state in vectors across samples.
    V G[kChannels][kRowVectors], H[kChannels][kRowVectors], U[kChannels][kRowVectors], S[kChannels][kRowVectors],
        SS[kChannels][kRowVectors];
    V CAP[kChannels][kRowVectors] = {};  // the gains at the save point
    _Pragma("GCC unroll 2")
    for (int32_t ch = 0; ch < kChannels; ch++) {
        const int32_t c = first + ch;
        state[ch] = ChannelLoopRows(run, c, t.eq_pos, t.F);
        meters[ch] = ChannelClips(clip_max, clip_read[c], c, t.clipping);
        const int32_t row0 = c * kLimiterBands;
        rows[ch].raw = work_ + kRawOffset + row0 * kBandRow;
        rows[ch].input = work_ + kDetOffset + row0 * kBandRow;  // the limiter's input of LimiterInput
        rows[ch].out = work_ + kOutOffset + row0 * kBandRow;
        rows[ch].zeros = work_ + kZeroOffset;
        _Pragma("GCC unroll 4")
        for (int32_t v = 0; v < kRowVectors; v++) {
            G[ch][v] = Lanes::loadu(state[ch].gain + kW * v);
            H[ch][v] = Lanes::loadu(state[ch].ramp + kW * v);
            U[ch][v] = Lanes::loadu(state[ch].used + kW * v);
            S[ch][v] = Lanes::loadu(state[ch].steep + kW * v);
            SS[ch][v] = Lanes::loadu(state[ch].steep_step + kW * v);
        }
    }
    auto store_state = [&](int32_t ch) {
        _Pragma("GCC unroll 4")
        for (int32_t v = 0; v < kRowVectors; v++) {
            Lanes::storeu(state[ch].gain + kW * v, G[ch][v]);
            Lanes::storeu(state[ch].ramp + kW * v, H[ch][v]);
            Lanes::storeu(state[ch].used + kW * v, U[ch][v]);
            Lanes::storeu(state[ch].steep + kW * v, S[ch][v]);
            Lanes::storeu(state[ch].steep_step + kW * v, SS[ch][v]);
        }
    };
    // The state at the start of the next block's overlap, and the gain histogram.
    // (Out of line: it runs once a block. Inlined, with the clip meters'
    // Clip called out of line, the two-channel pass ran 4 to 5 % slower.)
    auto save = [&](int32_t ch) __attribute__((noinline)) {
        const int32_t c = first + ch;
        state[ch].Put(saved, c, counter);
        for (int32_t k = 0; k < kLimiterBands; k++) histogram[c][k][band_histogram_bucket(state[ch].gain[k])]++;
        if (c == 0) histogram_entries++;
        if constexpr (kBoost) {
            if (ch == 1) {  // the enhancer's state, which runs in the run state
                std::memcpy(saved.mid_gain, run.mid_gain, sizeof saved.mid_gain);
                std::memcpy(saved.side_gain, run.side_gain, sizeof saved.side_gain);
                std::memcpy(saved.mid_ramp, run.mid_ramp, sizeof saved.mid_ramp);
                std::memcpy(saved.side_ramp, run.side_ramp, sizeof saved.side_ramp);
                std::memcpy(saved.mid_level, run.mid_level, sizeof saved.mid_level);
            }
        }
    };

    // The loop's settings as locals: read through the captured references
    // they would be loaded again every sample (the loop's stores might
    // reach them, as far as the compiler knows).
    const int32_t count = t.n, ovl = t.m_overlap, save_i = t.save_at;
    const bool steep_l = t.steep_on, clip_l = t.clipping;
    const bool voice_l_on = t.voice > 1.05f && t.voice_first <= t.voice_last;
    const float lock_l = t.lock, share_l = t.share, voice_l = t.voice;
    const Simd4Native::V lock_kg = Simd4Native::set(1.0f - t.lock / 2, t.lock / 2, t.lock / 2, 1.0f - t.lock / 2);
    const float* const w4_table = weight4;
    const float* const w5_table = weight5;
    const float* const w6_table = weight6;
    for (int32_t i = 0; i < count; i++) {
        const int32_t slot = i & 3;
        if (slot == 0) {
            _Pragma("GCC unroll 2")
            for (int32_t ch = 0; ch < kChannels; ch++) rows[ch].Gather(i, count, ovl);
        }
        if (i == save_i) {
            _Pragma("GCC unroll 2")
            for (int32_t ch = 0; ch < kChannels; ch++) {
                store_state(ch);
                save(ch);
                _Pragma("GCC unroll 4")
                for (int32_t v = 0; v < kRowVectors; v++) CAP[ch][v] = G[ch][v];
            }
        }
        const bool tail = i >= save_i;
        const bool in_overlap = i < ovl;
        const float u = in_overlap ? 1.0f : table_at(w4_table, i);
        const float w4 = table_at(w4_table, i), w5 = table_at(w5_table, i);

        if (steep_l) {
            // New increments of the factors Q (the steepness update of
            // the scalar loop for each channel).
            if (counter == 0) {
                _Pragma("GCC unroll 2")
                for (int32_t ch = 0; ch < kChannels; ch++)
                    steep_increments_lanes<Lanes>(L, U[ch], state[ch].eq, state[ch].F, state[ch].env_up_hi,
                                                  state[ch].env_up_lo, state[ch].env_down_hi, state[ch].env_down_lo,
                                                  S[ch], SS[ch]);
            }
            counter = (counter + 1) & 15;
            _Pragma("GCC unroll 2")
            for (int32_t ch = 0; ch < kChannels; ch++) {
                _Pragma("GCC unroll 4")
                for (int32_t v = 0; v < kRowVectors; v++) S[ch][v] = S[ch][v] + SS[ch][v];
            }
        }

        // The band's own value of each channel, as the limiter reads it:
        // the limiter's input, or with the enhancer the pair it makes of it
        // (which also replaces the raw pair).
        alignas(16) float own[kChannels][kChannelRow];
        if constexpr (kBoost) {
            const float u6 = in_overlap ? 1.0f : table_at(w6_table, i);
            for (int32_t ch = 0; ch < kChannels; ch++) std::memcpy(own[ch], rows[ch].x[slot] + 1, sizeof own[ch]);
            for (int32_t k = 2; k < kLimiterBands; k++) {
                float pair[2];
                StereoBoost(t, k, rows[0].x[slot][1 + k], rows[1].x[slot][1 + k], rows[0].r[slot][k],
                            rows[1].r[slot][k], pair, u, u6);
                own[0][k] = pair[0];
                own[1][k] = pair[1];
            }
        }
        V gs[kChannels][kRowVectors], ln[kChannels][kRowVectors], lo[kChannels][kRowVectors];
        uint32_t over_bits[kChannels];
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++)
            channel_limiter_step<Lanes>(L, rows[ch].x[slot], kBoost ? own[ch] : rows[ch].x[slot] + 1, u, share_l,
                                        tail, G[ch], H[ch], CAP[ch], gs[ch]);
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++)
            channel_linked_gains<Lanes>(G[ch], gs[ch], lock_l, lock_kg, ln[ch], lo[ch]);
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++)
            over_bits[ch] = channel_outputs<Lanes>(L, ln[ch], lo[ch], gs[ch], voice_l_on, voice_l, S[ch],
                                                   rows[ch].r[slot], clip_l, w4, U[ch], rows[ch].y[slot]);
        _Pragma("GCC unroll 2")
        for (int32_t ch = 0; ch < kChannels; ch++) {
            if (clip_l && (meters[ch].any_read || over_bits[ch] != 0))
                meters[ch].Clip(L, st, applied_ceiling, w4, w5, over_bits[ch], rows[ch].y[slot]);
            if (slot == 3 || i == count - 1) rows[ch].Scatter(i - slot, slot + 1);
        }
    }
    _Pragma("GCC unroll 2")
    for (int32_t ch = 0; ch < kChannels; ch++) {
        const int32_t c = first + ch;
        store_state(ch);
        if (save_i == count) save(ch);
        state[ch].Put(run, c, counter);
        meters[ch].Put(clip_max, channel_clips_[c], c);
    }
}

void Multiband::ProcessChannels(float* channels, uint8_t diff, ChannelJobs* jobs) {
    const int32_t n = fft_.size;
    if (!work_ || !weights_ || !channels || n > kMultibandMaxBlock || n < 32 || fft_.log2_size < kFftSetupFirstLog2 ||
        fft_.log2_size > kFftSetupLastLog2)
        return;
    const RealFftSetup* fft = fft_setups[fft_.log2_size];
    if (!fft) return;
    const int32_t m_overlap = std::clamp(fft_.overlap, 0, n);
    share_.ch[0] = channels;
    share_.ch[1] = channels + kBlockChannelStride;
    share_.fft = fft;
    share_.overlap = m_overlap;
    share_.diff = diff;
    UpdateRewindow();
    stream_active_ = StreamSplitRuns(n, m_overlap);

    // 5, 6. Analysis (spectra with the Nyquist value at slot N), band split
    // and the overlap-added band signals, channel by channel.
    for (int32_t k = 0; k < kLimiterBands; k++) clip_count[k] = 0;

    // Load the state saved at the start of this block's overlap.
    run = saved;
    run.Sanitize();

    // 7 - 9. Per sample: steepness protection, stereo enhancer, band
    // limiter; then 10 - 12, final limiter, post filter and sum, output.
    const BandLoopTerms terms = LoopTerms(m_overlap);
#if defined(KV_SIMD8)
    using Lanes = Simd12Row;
#else
    using Lanes = Simd4Lanes<Simd4Native>;
#endif
    if (optimised_path()) RunChannelLoops<Lanes>(terms, jobs);
    else RunChannelLoops<Simd1Lanes>(terms, jobs);
}

Multiband::BandLoopTerms Multiband::LoopTerms(int32_t m_overlap) const {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = fft_.size;
    BandLoopTerms terms;
    terms.st = &st;
    terms.n = n;
    terms.m_overlap = m_overlap;
    terms.steep_on = st.steepness_on != 0;
    terms.boost = st.stereo_boost_active != 0;
    terms.lock = st.lock_bands_1_2;
    terms.share = st.limiter_share;
    terms.voice = st.voice_protection;
    terms.voice_first = std::clamp(st.voice_first_band, 1, kLimiterBands) - 1;
    terms.voice_last = std::clamp(st.voice_last_band, 1, kLimiterBands) - 1;
    terms.clipping = st.clipping_on != 0;
    terms.strength = std::max(st.stereo_strength, 0.001f);
    // The samples from the save point on are passed again by the next block,
    // from the state saved there and with the band's own signal across the
    // overlap; this block's pass over them only shapes its fading tail. There
    // the limiter reads the windowed band signal against the windowed
    // target, and a narrow band's windowed signal does not follow the window
    // exactly: a steady band read low in the tail's first half, the gain
    // recovered above the value the next pass gives the same samples, and a
    // held bass note came out with lines at the block rate. From the save
    // point on the gain therefore follows its law but stays at most the gain
    // of the save point: it falls for a level that rises there and recovers
    // between the crests of a steady one, and its rise past the save point is
    // left to the next block's pass.
    terms.save_at = n - m_overlap;
    terms.share_counter = run.steep_counter;
    for (int32_t k = 0; k < kLimiterBands; k++) {
        terms.eq_pos[k] = st.equalizer_on ? st.equalize[k + 1] : 1.0f;
        terms.F[k] = 1.0f + crossover_width[k] * st.steepness;
    }
    return terms;
}

// Each channel's whole share per thread: split, band loop and, with flat
// response, the sum. That sum runs before the block's clip counts are in
// (they are known only when both loops are done) and reads them as the
// block's start left them, 0; of its bands only the stream split's joining
// band reads them (see SumChannel), so with flat response that band is
// faded above its crossover for the post filter alone, not for clipping.
// Where channel 1's shares run on this thread anyway (shares kept on the
// poster, or no jobs), or the stereo enhancer joins the channels, both
// channels are split, then go through one band loop together, then are
// summed - without the enhancer and with flat response also before the clip
// counts are in: the channels' shares touch only their own band rows and
// state, so every value is the one the per-channel order gives.
template <class LaneSet>
void Multiband::RunChannelLoops(const BandLoopTerms& terms, ChannelJobs* jobs) {
    saved = run;  // the fields that no channel loop writes
    std::memset(channel_clips_, 0, sizeof channel_clips_);
    // With the stereo enhancer on the channels interact: one band loop takes
    // both, and only the split and the sum are handed out.
    const bool paired = terms.boost || !jobs || jobs->SharesOnPoster();
    const bool fused = !terms.boost && params_.flat_response != 0;
    ChannelJobs* const paired_jobs = terms.boost ? jobs : nullptr;
    if (paired) {
        RunShares(kShareSplit, paired_jobs);
        if (terms.boost) {
            BandLoopChannels<2, true>(terms, LaneSet{}, 0);
        } else {
            BandLoopChannels<2, false>(terms, LaneSet{}, 0);
            if (fused) RunShares(kShareSum, nullptr);
        }
    } else {
        auto loop_of = [&](int32_t c) { BandLoopChannels<1, false>(terms, LaneSet{}, c); };
        share_.loop = [](void* user, int32_t c) { (*static_cast<decltype(loop_of)*>(user))(c); };
        share_.loop_user = &loop_of;
        RunShares(kShareSplit | kShareLoop | (fused ? kShareSum : 0), jobs);
        share_.loop = nullptr;
        share_.loop_user = nullptr;
    }
    for (int32_t k = 0; k < kLimiterBands; k++) clip_count[k] = channel_clips_[0][k] + channel_clips_[1][k];
    if (!fused) RunShares(kShareSum, paired ? paired_jobs : jobs);
    processed = 1;
    NoteMeters();
}
