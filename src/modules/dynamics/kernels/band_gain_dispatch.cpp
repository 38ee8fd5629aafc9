// Selector and entry of the band-gain kernels.
#include <array>
#include <cstdint>

#include "modules/dynamics/kernels/band_gain_select.h"

BandGainFlags SelectBandGainFlags(const BandGainKernelParams& prm, int band, int param_band, float release_scale) {
    BandGainFlags f;
    // Top split: non-linear release, attack and release speed thresholds
    // ("less than 49": 49 itself and NaN mean off).
    f.nl_rel = prm.nonlinear_release != 0.0f;
    f.atk_thr = prm.attack_speed_threshold < 49.0f;
    f.rel_thr = prm.release_speed_threshold < 49.0f;
    // Mode class, then Unit and Rms where the class has them.
    f.cls = BandGainClassOf(prm.detection_type, (prm.symmetry & 1) != 0);
    const bool energy = f.cls == GainClass::M10 || f.cls == GainClass::M9x;
    f.unit = energy && release_scale == 1.0f;
    f.rms = (f.cls == GainClass::M569 || f.cls == GainClass::M9x) && prm.rms_length > 0;
    // Peak stage: the peak forms are taken only when a peak control is
    // actually past its limit, so a NaN control leaves NoPeak. The group
    // descriptions disagree on a NaN control (some write the test as
    // "at most 1.01 / 0.01, at least 1.0", which sends NaN to the peak forms,
    // some as "above / below", which sends it to NoPeak, one mixes the two);
    // one predicate serves every group, in the second form.
    f.no_peak = !(prm.peak_factor > 1.01f) && !(prm.peak_attack_speedup > 0.01f) &&
                !(prm.band_peak_gate[param_band] < 1.0f);
    // Side member of a combined group, then Gate.
    const bool side = (prm.combine_bands & 1) && band < prm.group_bands && band != ((prm.group_bands - 1) >> 1);
    f.gate = !(prm.external_gate_a & 1) && !(prm.external_gate_b & 1) &&
             (((prm.gate_active & 1) && !side) || (prm.gate_flag_b & 1));
    // LimFirst, then Tc.
    f.lim_first = !(prm.adaptive_mode & 1) && (prm.limit_before_compress & 1) && (prm.limit_active & 1);
    f.tc = prm.extra_tc_coef > 0.0f;
    return UnpackBandGainFlags(NormalizeBandGainKey(PackBandGainFlags(f)));
}

namespace {

struct MemberIndex {
    std::array<BandGainKernelFn, kBandGainKeyCount> fn{};
    MemberIndex() {
        size_t n = 0;
        const BandGainMember* m = BandGainGroup1Members(n);
        for (size_t i = 0; i < n; i++) fn[m[i].key] = m[i].fn;
        for (auto group : {&BandGainGroup2Members, &BandGainGroup3Members, &BandGainGroup4Members,
                           &BandGainGroup5Members, &BandGainGroup6Members, &BandGainGroup7Members,
                           &BandGainGroup8Members}) {
            const BandGainMember* g = group(n);
            for (size_t i = 0; i < n; i++) fn[g[i].key] = g[i].fn;
        }
    }
};

const MemberIndex& Index() {
    static const MemberIndex index;
    return index;
}

}  // namespace

BandGainKernelFn FindBandGainMember(uint32_t normalized_key) {
    return normalized_key < kBandGainKeyCount ? Index().fn[normalized_key] : nullptr;
}

void BandGainDispatch(const BandGainKernelParams& params, BandGainKernelState& state, const float* band_signal,
                      int channel, const float* control, int start, int end, int band, int param_band,
                      float release_scale) {
    const BandGainFlags flags = SelectBandGainFlags(params, band, param_band, release_scale);
    const BandGainKernelFn fn = FindBandGainMember(PackBandGainFlags(flags));
    if (fn != nullptr) {
        fn(flags, params, state, band_signal, channel, control, start, end, band, param_band, release_scale);
        return;
    }
    // No group built so far compiles this tuple: run the reference build and
    // count it.
    state.reference_fallbacks[channel]++;
    BandGainReferenceKernel(flags, params, state, band_signal, channel, control, start, end, band, param_band,
                            release_scale);
}

namespace {

using BandGainGroupFn = void (*)(const BandGainFlags&, const BandGainLane*, int, int, int, float);

// The side-by-side loop of a flag word for n lanes: the fixed-flag words have
// one for two and for three, those with the lane form also for four and five.
BandGainGroupFn FindBandGainGroup(uint32_t key, int n) {
    if (n == 2 || n == 3) {
        switch (key) {
#define KV_BG_GROUP_CASE(k) \
    case k:                 \
        return n == 2 ? &BandGainKernelGroup<StaticBandGainFlags<k>, 2> : &BandGainKernelGroup<StaticBandGainFlags<k>, 3>;
            KV_BAND_GAIN_FIXED_KEYS(KV_BG_GROUP_CASE)
#undef KV_BG_GROUP_CASE
            default:
                return nullptr;
        }
    }
#if defined(KV_BG_LANES)
    if (n == 4 || n == 5) {
        switch (key) {
#define KV_BG_WIDE_CASE(k) \
    case k:                \
        return n == 4 ? &BandGainKernelGroup<StaticBandGainFlags<k>, 4> : &BandGainKernelGroup<StaticBandGainFlags<k>, 5>;
            KV_BAND_GAIN_LANE_KEYS(KV_BG_WIDE_CASE)
#undef KV_BG_WIDE_CASE
            default:
                return nullptr;
        }
    }
#endif
    return nullptr;
}

// Whether floats lo .. hi - 1 of the rows at a and b share no address.
bool Apart(const float* a, const float* b, int lo, int hi) {
    const uintptr_t a0 = reinterpret_cast<uintptr_t>(a + lo), a1 = reinterpret_cast<uintptr_t>(a + hi);
    const uintptr_t b0 = reinterpret_cast<uintptr_t>(b + lo), b1 = reinterpret_cast<uintptr_t>(b + hi);
    return a1 <= b0 || b1 <= a0;
}

// Whether n lanes can run side by side over [start, end): one fixed-flag
// loop for all (same flag word, save point, release and rate-2 forms), no
// band of one state twice, and no gain row over another or over anything a
// lane reads (each row is written while the other bands read their inputs).
BandGainGroupFn GroupLoop(const BandGainLane* lanes, int n, int channel, int start, int end, float release_scale,
                          BandGainFlags& flags) {
    if (start >= end) return nullptr;
    const BandGainLane& a = lanes[0];
    flags = SelectBandGainFlags(*a.prm, a.band, a.param_band, release_scale);
    const uint32_t key = PackBandGainFlags(flags);
    const float* out[kMaxSideBySide];
    for (int k = 0; k < n; k++) {
        const BandGainLane& l = lanes[k];
        if (k > 0 && (l.prm->new_samples != a.prm->new_samples ||
                      (l.prm->release_variant & 1) != (a.prm->release_variant & 1) ||
                      (l.prm->rate2_active & 1) != (a.prm->rate2_active & 1) ||
                      key != PackBandGainFlags(SelectBandGainFlags(*l.prm, l.band, l.param_band, release_scale)))) {
            return nullptr;
        }
        for (int j = 0; j < k; j++) {
            if (l.st == lanes[j].st && l.band == lanes[j].band) return nullptr;
        }
        out[k] = l.prm->band_gain_buffers[l.band] + channel * kBandStride;
    }
    // Four or five go together only in the lane form (the group would run
    // them as two and three otherwise).
    if (n > 3 && ((a.prm->release_variant & 1) != 0 || (flags.gate && (a.prm->rate2_active & 1) != 0) ||
                  !optimised_path())) {
        return nullptr;
    }
    const BandGainGroupFn fn = FindBandGainGroup(key, n);
    if (fn == nullptr) return nullptr;
    for (int k = 0; k < n; k++) {
        for (int j = 0; j < k; j++) {
            if (!Apart(out[k], out[j], start, end)) return nullptr;
        }
        for (int j = 0; j < n; j++) {
            const BandGainLane& l = lanes[j];
            if (!Apart(out[k], l.band_signal + channel * kBandStride, start, end) ||
                !Apart(out[k], l.control, start, end) || !Apart(out[k], l.prm->rate_weights, start, end)) {
                return nullptr;
            }
        }
    }
    return fn;
}

}  // namespace

bool BandGainDispatchGroup(const BandGainLane* lanes, int n, int channel, int start, int end,
                           float release_scale) {
    bool together = true;
    while (n > 0) {
        // Five at the most; four or five only where they can go together,
        // otherwise as two and three at a time (four as two pairs).
        int m = n > kMaxSideBySide ? kMaxSideBySide : n;
        BandGainFlags flags;
        BandGainGroupFn fn = m >= 2 ? GroupLoop(lanes, m, channel, start, end, release_scale, flags) : nullptr;
        if (fn == nullptr && m > 3) {
            m = m == 4 ? 2 : 3;
            fn = GroupLoop(lanes, m, channel, start, end, release_scale, flags);
        }
        if (fn != nullptr) {
            fn(flags, lanes, channel, start, end, release_scale);
        } else {
            for (int k = 0; k < m; k++) {
                const BandGainLane& l = lanes[k];
                BandGainDispatch(*l.prm, *l.st, l.band_signal, channel, l.control, start, end, l.band, l.param_band,
                                 release_scale);
            }
            together = together && m < 2;
        }
        lanes += m;
        n -= m;
    }
    return together;
}

namespace {

using BandGainChannelPairFn = void (*)(const BandGainFlags&, const BandGainLane*, int, int, float);

// The loop over both channels of a power-class flag word with the lane form,
// for n (four or five) bands a channel; null for the other words.
BandGainChannelPairFn FindBandGainChannelPair(uint32_t key, int n) {
#if defined(KV_BG_LANES)
    switch (key) {
#define KV_BG_CHANNEL_PAIR_CASE(k)                                                   \
    case k:                                                                          \
        return n == 4 ? &BandGainKernelChannelPair<StaticBandGainFlags<k>, 4>        \
                      : &BandGainKernelChannelPair<StaticBandGainFlags<k>, 5>;
        KV_BAND_GAIN_CHANNEL_PAIR_KEYS(KV_BG_CHANNEL_PAIR_CASE)
#undef KV_BG_CHANNEL_PAIR_CASE
        default:
            return nullptr;
    }
#else
    (void)key;
    (void)n;
    return nullptr;
#endif
}

// Whether no gain row of one channel's lanes lies over a gain row or an input
// of the other channel's lanes over [start, end).
bool ChannelsApart(const BandGainLane* lanes, int n, int start, int end) {
    for (int c = 0; c < 2; c++) {
        const BandGainLane* own = lanes + c * n;
        const BandGainLane* other = lanes + (1 - c) * n;
        for (int k = 0; k < n; k++) {
            const float* out = own[k].prm->band_gain_buffers[own[k].band] + c * kBandStride;
            for (int j = 0; j < n; j++) {
                const BandGainLane& l = other[j];
                const int oc = 1 - c;
                if (!Apart(out, l.prm->band_gain_buffers[l.band] + oc * kBandStride, start, end) ||
                    !Apart(out, l.band_signal + oc * kBandStride, start, end) || !Apart(out, l.control, start, end) ||
                    !Apart(out, l.prm->rate_weights, start, end)) {
                    return false;
                }
            }
        }
    }
    return true;
}

}  // namespace

bool BandGainDispatchChannelPair(const BandGainLane* lanes, int n, int start, int end, float release_scale) {
    if (n == 4 || n == 5) {
        BandGainFlags f0, f1;
        const BandGainGroupFn g0 = GroupLoop(lanes, n, 0, start, end, release_scale, f0);
        const BandGainGroupFn g1 = g0 ? GroupLoop(lanes + n, n, 1, start, end, release_scale, f1) : nullptr;
        const BandGainKernelParams& a = *lanes[0].prm;
        const BandGainKernelParams& b = *lanes[n].prm;
        // The same loop for both (the same flag word: GroupLoop took the lane
        // form for both), with the same save point and forms.
        if (g0 != nullptr && g1 == g0 && a.new_samples == b.new_samples &&
            (a.release_variant & 1) == (b.release_variant & 1) && (a.rate2_active & 1) == (b.rate2_active & 1) &&
            ChannelsApart(lanes, n, start, end)) {
            if (const BandGainChannelPairFn fn = FindBandGainChannelPair(PackBandGainFlags(f0), n)) {
                fn(f0, lanes, start, end, release_scale);
                return true;
            }
        }
    }
    BandGainDispatchGroup(lanes, n, 0, start, end, release_scale);
    BandGainDispatchGroup(lanes + n, n, 1, start, end, release_scale);
    return false;
}

bool BandGainDispatchPair(const BandGainLane& a, const BandGainLane& b, int channel, int start, int end,
                          float release_scale) {
    const BandGainLane lanes[2] = {a, b};
    return BandGainDispatchGroup(lanes, 2, channel, start, end, release_scale);
}
