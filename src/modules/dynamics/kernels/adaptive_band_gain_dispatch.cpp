// Selector and entry of the adaptive band-gain kernels.
#include <array>

#include "modules/dynamics/kernels/adaptive_band_gain_select.h"

// The on/off switches count by bit 0 alone, so an intellilimit_on of 2 reads as off and 3 as on,
// while adaptive_peak and square_window_mode are compared as whole values. Route a is tested
// first, so it wins when both route bits are set.
AdaptiveFlags SelectAdaptiveFlags(const AdaptiveKernelParams& p) {
    using F = AdaptiveFamily;
    AdaptiveFlags f;
    const bool il = p.intellilimit_on & 1;
    const bool ilp = il && (p.intellilimit_peak & 1);
    if (p.adaptive_route_a & 1) {
        // Route a with the peak-weighted intellilimit lands in the same family as route b with
        // peak 0, so the family alone does not tell the route, and this case runs the squared laws
        // instead of route a's linear ones.
        f.family = ilp ? F::SharedIlPeak : (il ? F::A1Il : F::A1NoIl);
    } else if (!(p.adaptive_route_b & 1)) {
        if (p.adaptive_peak == 0) {
            f.family = ilp ? F::B0Peak0IlPeak : (il ? F::B0Peak0Il : F::B0Peak0NoIl);
        } else {
            // Every other peak value is the peak route; the intellilimit
            // peak mode is not read here.
            f.family = il ? F::B0PeakNzIlX : F::B0PeakNzNoIl;
        }
    } else if (p.adaptive_peak == 1) {
        // ilp is not read for peak 1 or 2: the IlX families use the plain ratio test whether or
        // not the intellilimit peak bit is set.
        f.family = il ? F::B1Peak1IlX : F::B1Peak1NoIl;
    } else if (p.adaptive_peak == 2) {
        f.family = il ? F::B1Peak2IlX : F::B1Peak2NoIl;
    } else {
        // Peak 0, and the values no option list offers (which would
        // otherwise run no member and leave the gain row stale): the RMS
        // members of route B1.
        f.family = ilp ? F::SharedIlPeak : (il ? F::B1Peak0Il : F::B1Peak0NoIl);
    }
    f.window = p.square_window_mode == 1 ? AdaptiveWindow::Win1
                                         : (p.square_window_mode != 0 ? AdaptiveWindow::Win23 : AdaptiveWindow::Win0);
    f.odd = p.square_window_odd & 1;
    f.prog = p.progressive_release & 1;
    f.rate2 = p.rate2_on & 1;
    return f;
}

namespace {

constexpr AdaptiveMemberRow kRows[] = {
#define KV_AD_MEMBER(name, fam, win, odd, prog, rate2, tu, ra, rb, pk, il, ilp, swm, sws, reach)           \
    {name, AdaptiveFamily::fam, AdaptiveWindow::win, odd, prog, rate2, tu, ra, rb, pk, il, ilp, swm, sws, \
     reach},
#include <kernels/adaptive_members.def>
#undef KV_AD_MEMBER
};

struct MemberIndex {
    // Value-initialised to null, so a key that no group fills makes RunAdaptiveMember take the
    // reference kernel.
    std::array<AdaptiveMemberFnPtr, kAdaptiveKeyCount> fn{};
    MemberIndex() {
        for (auto group : {&AdaptiveGroup0Members, &AdaptiveGroup1Members, &AdaptiveGroup2Members,
                           &AdaptiveGroup3Members, &AdaptiveGroup4Members, &AdaptiveGroup5Members,
                           &AdaptiveGroup6Members}) {
            size_t n = 0;
            const AdaptiveMember* m = group(n);
            for (size_t i = 0; i < n; i++) fn[m[i].key] = m[i].fn;
        }
    }
};

const MemberIndex& Index() {
    // Built by the first lookup, with the thread-safe initialisation C++ gives local statics;
    // later lookups only read it.
    static const MemberIndex index;
    return index;
}

}  // namespace

const AdaptiveMemberRow* AdaptiveMemberRows(size_t& count) {
    count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}

AdaptiveMemberFnPtr FindAdaptiveMember(int key) {
    return key >= 0 && key < kAdaptiveKeyCount ? Index().fn[key] : nullptr;
}

int LastAdaptiveKey(const AdaptiveKernelState& state, int channel) { return state.last_key[channel]; }

void AdaptiveBandGainDispatch(const AdaptiveKernelParams& params, AdaptiveKernelState& state, const float* level_in,
                              int channel, const float* weight_in, int start, int end) {
    // Must come before the kernel runs, which copies this same record (committed for start 0,
    // otherwise running) as it starts.
    GuardAdaptiveState(state, channel, start);
    const AdaptiveFlags flags = SelectAdaptiveFlags(params);
    const int key = PackAdaptiveFlags(flags);
    state.last_key[channel] = key;
    if (!RunAdaptiveMember(flags, params, state, level_in, channel, weight_in, start, end)) {
        state.reference_fallbacks[channel]++;
    }
}

bool RunAdaptiveMember(const AdaptiveFlags& flags, const AdaptiveKernelParams& params, AdaptiveKernelState& state,
                       const float* level_in, int channel, const float* weight_in, int start, int end) {
    const AdaptiveMemberFnPtr fn = FindAdaptiveMember(PackAdaptiveFlags(flags));
    if (fn != nullptr) {
        fn(params, state, level_in, channel, weight_in, start, end);
        return true;
    }
    // The samples are still processed in full here; false only reports that no compiled member
    // ran, which the dispatcher counts per channel.
    AdaptiveBandGainReferenceKernel(flags, params, state, level_in, channel, weight_in, start, end);
    return false;
}
