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
    if (f.tc) f.no_peak = false;
    return PackBandGainFlags(f);
}

// The whole flag tuple for one call, computed once, in the order the
// dispatchers decide it.
BandGainFlags SelectBandGainFlags(const BandGainKernelParams& prm, int band, int param_band, float release_scale);

// Compiled member of a flag word, or null when no group built so far has it.
BandGainKernelFn FindBandGainMember(uint32_t normalized_key);

// Member tables of the groups (one translation unit each).
const BandGainMember* BandGainGroup1Members(size_t& count);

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

// Every normalised flag word a member serves (run-time flags take both values).
template <size_t M>
constexpr size_t ExpandMembers(const std::array<MemberRow, M>& rows, uint32_t* out, size_t cap) {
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
            const uint32_t key = NormalizeBandGainKey(PackBandGainFlags(f));
            bool seen = false;
            for (size_t j = 0; j < n; j++) seen = seen || out[j] == key;
            if (!seen && n < cap) out[n++] = key;
        }
    }
    return n;
}

}  // namespace band_gain_table
