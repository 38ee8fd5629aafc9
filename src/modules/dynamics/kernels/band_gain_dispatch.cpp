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

using BandGainPairFn = void (*)(const BandGainFlags&, const BandGainLane&, const BandGainLane&, int, int, int,
                                float);

// The side-by-side loop of a flag word: the fixed-flag words have one.
BandGainPairFn FindBandGainPair(uint32_t key) {
    switch (key) {
#define KV_BG_PAIR_CASE(k) \
    case k:                \
        return &BandGainKernelPair<StaticBandGainFlags<k>>;
        KV_BAND_GAIN_FIXED_KEYS(KV_BG_PAIR_CASE)
#undef KV_BG_PAIR_CASE
        default:
            return nullptr;
    }
}

// Whether floats lo .. hi - 1 of the rows at a and b share no address.
bool Apart(const float* a, const float* b, int lo, int hi) {
    const uintptr_t a0 = reinterpret_cast<uintptr_t>(a + lo), a1 = reinterpret_cast<uintptr_t>(a + hi);
    const uintptr_t b0 = reinterpret_cast<uintptr_t>(b + lo), b1 = reinterpret_cast<uintptr_t>(b + hi);
    return a1 <= b0 || b1 <= a0;
}

}  // namespace

bool BandGainDispatchPair(const BandGainLane& a, const BandGainLane& b, int channel, int start, int end,
                          float release_scale) {
    const BandGainFlags flags = SelectBandGainFlags(*a.prm, a.band, a.param_band, release_scale);
    const uint32_t key = PackBandGainFlags(flags);
    const bool alike = (a.st != b.st || a.band != b.band) && a.prm->new_samples == b.prm->new_samples &&
                       (a.prm->release_variant & 1) == (b.prm->release_variant & 1) &&
                       (a.prm->rate2_active & 1) == (b.prm->rate2_active & 1) &&
                       key == PackBandGainFlags(SelectBandGainFlags(*b.prm, b.band, b.param_band, release_scale));
    const BandGainPairFn pair = alike ? FindBandGainPair(key) : nullptr;
    if (pair != nullptr && start < end) {
        // Each gain row is written while the other band reads its inputs, so
        // the rows must stay clear of them and of each other.
        const float* out0 = a.prm->band_gain_buffers[a.band] + channel * kBandStride;
        const float* out1 = b.prm->band_gain_buffers[b.band] + channel * kBandStride;
        bool apart = Apart(out0, out1, start, end);
        for (const float* out : {out0, out1}) {
            for (const BandGainLane* l : {&a, &b}) {
                apart = apart && Apart(out, l->band_signal + channel * kBandStride, start, end) &&
                        Apart(out, l->control, start, end) && Apart(out, l->prm->rate_weights, start, end);
            }
        }
        if (apart) {
            pair(flags, a, b, channel, start, end, release_scale);
            return true;
        }
    }
    BandGainDispatch(*a.prm, *a.st, a.band_signal, channel, a.control, start, end, a.band, a.param_band,
                     release_scale);
    BandGainDispatch(*b.prm, *b.st, b.band_signal, channel, b.control, start, end, b.band, b.param_band,
                     release_scale);
    return false;
}
