// Flag selection and member tables of the band-gain kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "modules/dynamics/kernels/band_gain_kernel.h"

// Class of a detection type (type 9 splits by the symmetry flag).
constexpr GainClass BandGainClassOf(int32_t detection_type, bool symmetry) {
    if (detection_type == 0 || detection_type == 7) return GainClass::M07;
    if (detection_type == 10) return GainClass::M10;
    if (detection_type == 5 || detection_type == 6) return GainClass::M569;
    if (detection_type == 9) return symmetry ? GainClass::M9x : GainClass::M569;
    return GainClass::MX;
}

// Drops what a tuple's member cannot have: Unit outside M10/M9x, Rms outside
// M569/M9x, Tc outside M569 and unit-scale M9x, Tc under LimFirst (LimFirst is
// decided first), and the peak stage under Tc (the Tc forms have none).
constexpr uint32_t NormalizeBandGainKey(uint32_t key) {
    BandGainFlags f = UnpackBandGainFlags(key);
    const bool energy = f.cls == GainClass::M10 || f.cls == GainClass::M9x;
    if (!energy) f.unit = false;
    if (f.cls != GainClass::M569 && f.cls != GainClass::M9x) f.rms = false;
    if (!(f.cls == GainClass::M569 || (f.cls == GainClass::M9x && f.unit))) f.tc = false;
    if (f.lim_first) f.tc = false;
    // The non-linear-release groups have neither Unit members (those members
    // test the unit scale themselves) nor Tc members.
    if (f.nl_rel) f.unit = f.tc = false;
    if (f.tc) f.no_peak = false;
    return PackBandGainFlags(f);
}

// The whole flag tuple for one call, computed once, in the order the
// dispatchers decide it.
BandGainFlags SelectBandGainFlags(const BandGainKernelParams& prm, int band, int param_band, float release_scale);

// Compiled member of a flag word, or null when no group built so far has it.
BandGainKernelFn FindBandGainMember(uint32_t normalized_key);

// Member tables of the groups (one translation unit each). Groups: 1 no
// speed terms; 2 RelThr; 3 AtkThr; 4 AtkThr+RelThr; 5 NlRel; 6 RelThr+NlRel;
// 7 AtkThr+NlRel; 8 AtkThr+RelThr+NlRel.
const BandGainMember* BandGainGroup1Members(size_t& count);
const BandGainMember* BandGainGroup2Members(size_t& count);
const BandGainMember* BandGainGroup3Members(size_t& count);
const BandGainMember* BandGainGroup4Members(size_t& count);
const BandGainMember* BandGainGroup5Members(size_t& count);
const BandGainMember* BandGainGroup6Members(size_t& count);
const BandGainMember* BandGainGroup7Members(size_t& count);
const BandGainMember* BandGainGroup8Members(size_t& count);

// Group flag bits (AtkThr, RelThr, NlRel) of group 1 .. 8.
constexpr uint32_t BandGainGroupBits(int group) {
    constexpr uint32_t kBits[9] = {0,
                                   0,
                                   kBgRelThr,
                                   kBgAtkThr,
                                   kBgAtkThr | kBgRelThr,
                                   kBgNlRel,
                                   kBgRelThr | kBgNlRel,
                                   kBgAtkThr | kBgNlRel,
                                   kBgAtkThr | kBgRelThr | kBgNlRel};
    return group >= 1 && group <= 8 ? kBits[group] : 0u;
}

// Group (1 .. 8) of a flag word.
constexpr int BandGainGroupOf(uint32_t key) {
    const uint32_t g = key & (kBgAtkThr | kBgRelThr | kBgNlRel);
    for (int n = 1; n <= 8; n++) {
        if (BandGainGroupBits(n) == g) return n;
    }
    return 0;
}
// Speed-threshold groups: 2 RelThr, 3 AtkThr, 4 both.
const BandGainMember* BandGainGroup2Members(size_t& count);
const BandGainMember* BandGainGroup3Members(size_t& count);
const BandGainMember* BandGainGroup4Members(size_t& count);

// ---- Building a group's member table from its data file -------------------
namespace band_gain_table {

enum Tri : uint8_t { N = 0, Y = 1, X = 2, R = 3 };
using GainClass::M07, GainClass::M10, GainClass::M569, GainClass::M9x, GainClass::MX;

struct MemberRow {
    const char* name;
    GainClass cls;
    Tri unit, rms, tc, no_peak, gate, lim_first;
};

struct DispatchRow {
    GainClass cls;
    Tri unit, rms, no_peak, gate, lim_first, tc;
    const char* member;
};

// Every normalised flag word a member serves (run-time flags take both values);
// group_bits are the group's AtkThr/RelThr/NlRel bits.
template <size_t M>
constexpr size_t ExpandMembers(const std::array<MemberRow, M>& rows, uint32_t* out, size_t cap,
                               uint32_t group_bits = 0) {
    size_t n = 0;
    for (const MemberRow& r : rows) {
        for (uint32_t combo = 0; combo < 8; combo++) {
            auto pick = [&](Tri t, int bit) -> int { return t == R ? ((combo >> bit) & 1) : (t == Y ? 1 : 0); };
            bool skip = false;
            if (r.gate != R && (combo & 1)) skip = true;
            if (r.lim_first != R && (combo & 2)) skip = true;
            if (r.tc != R && (combo & 4)) skip = true;
            if (skip) continue;
            BandGainFlags f;
            f.cls = r.cls;
            f.unit = r.unit == Y;
            f.rms = r.rms == Y;
            f.no_peak = r.no_peak == Y;
            f.gate = pick(r.gate, 0);
            f.lim_first = pick(r.lim_first, 1);
            f.tc = pick(r.tc, 2);
            const uint32_t key = NormalizeBandGainKey(PackBandGainFlags(f) | group_bits);
            bool seen = false;
            for (size_t j = 0; j < n; j++) seen = seen || out[j] == key;
            if (!seen && n < cap) out[n++] = key;
        }
    }
    return n;
}

}  // namespace band_gain_table
