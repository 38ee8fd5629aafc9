// Selector and entry of the band-envelope kernels.
#include <array>

#include "modules/dynamics/kernels/band_envelope_select.h"

// Maps one block's parameters to the flag tuple that picks a kernel. A NaN feedback or
// continuous_release equals neither 0 nor 1, so it lands on the mixed form.
BandEnvelopeFlags SelectBandEnvelopeFlags(const BandEnvelopeKernelParams& prm, uint8_t staging_request) {
    BandEnvelopeFlags f;
    // Exact comparisons: 0.9999 is a mix, not the pure form.
    if (prm.feedback == 0.0f) {
        f.detector = EnvDetector::Ff;
    } else if (prm.feedback == 1.0f) {
        f.detector = EnvDetector::Fb;
    } else {
        f.detector = EnvDetector::FbMix;
    }
    if (prm.continuous_release == 0.0f) {
        f.law = EnvReleaseLaw::ProgRel;
    } else if (prm.continuous_release == 1.0f) {
        f.law = EnvReleaseLaw::FixedRel;
    } else {
        f.law = EnvReleaseLaw::MixRel;
    }
    // Any one of the three conditions is enough. A tiny lookahead still selects a staged member:
    // 0.01 ms at 48 kHz gives a hold of 0 samples (0.48 + 0.5, truncated), which runs the staged
    // path without a hold.
    f.staged = staging_request != 0 || prm.lookahead > 0.0f || (prm.force_staging & 1) != 0;
    f.dual = (prm.fast_attack_on & 1) != 0;
    // PureProg needs both limits met; pull 0.02 with weight 0.97 already gives BlendRel, and so
    // does a NaN in either.
    f.blend_rel = !(prm.release_blend_pull <= 0.02f && prm.release_blend_weight >= 0.98f);
    f.clamp = (prm.limit_before_compress & 1) != 0;
    return f;
}

namespace {

struct MemberIndex {
    std::array<BandEnvelopeKernelFn, kBandEnvelopeKeyCount> fn{};
    std::array<const char*, kBandEnvelopeKeyCount> name{};
    MemberIndex() {
        using Group = const BandEnvelopeMember* (*)(size_t&);
        for (Group group : {&BandEnvelopeDirectMembers, &BandEnvelopeStagedFbMixMembers, &BandEnvelopeStagedFfMembers,
                            &BandEnvelopeStagedFbMembers}) {
            size_t n = 0;
            const BandEnvelopeMember* m = group(n);
            for (size_t i = 0; i < n; i++) {
                // Keys index the arrays unchecked, so each must stay below kBandEnvelopeKeyCount.
                // If two groups list the same key, the later group wins; keys no group lists stay
                // null.
                fn[m[i].key] = m[i].fn;
                name[m[i].key] = m[i].name;
            }
        }
    }
};

const MemberIndex& Index() {
    // Built on the first call and only read afterwards; the language makes this initialisation
    // thread-safe.
    static const MemberIndex index;
    return index;
}

}  // namespace

// Null means either a key out of range or a tuple without a compiled member, so callers must test
// the result.
BandEnvelopeKernelFn FindBandEnvelopeMember(uint32_t key) {
    return key < kBandEnvelopeKeyCount ? Index().fn[key] : nullptr;
}

const char* BandEnvelopeMemberName(uint32_t key) {
    return key < kBandEnvelopeKeyCount ? Index().name[key] : nullptr;
}

void BandEnvelopeDispatch(const BandEnvelopeKernelParams& params, BandEnvelopeKernelState& state, int channel,
                          uint8_t staging_request) {
    const BandEnvelopeFlags flags = SelectBandEnvelopeFlags(params, staging_request);
    // The byte test that chose the staged member is also its caller_applies.
    const uint8_t caller_applies = staging_request != 0 ? 1 : 0;
    const BandEnvelopeKernelFn fn = FindBandEnvelopeMember(PackBandEnvelopeFlags(flags));
    if (fn != nullptr) {
        // A compiled member takes its flags from its key and ignores this argument; the reference
        // build reads it.
        fn(flags, params, state, channel, caller_applies);
        return;
    }
    // No group compiles this tuple: run the reference build and count it.
    state.channel[channel].reference_fallbacks++;
    BandEnvelopeReferenceKernel(flags, params, state, channel, caller_applies);
}
