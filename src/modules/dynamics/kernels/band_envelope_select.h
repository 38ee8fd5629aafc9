// Flag selection and member tables of the band-envelope kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "modules/dynamics/kernels/band_envelope_kernel.h"

// The six flags of one call, decided in the engine's order: detector from
// `feedback` (exactly 0 / exactly 1 / other), release law from
// `continuous_release` (exactly 0 / exactly 1 / other), staging (any non-zero
// request byte, lookahead > 0 or force_staging bit 0; a non-zero request byte
// is also the member's caller_applies), paths (fast_attack_on
// bit 0), release blend (pure programme release when constant_to_1 <= 0.02 and
// dynamic_rise >= 0.98), attack clamp (limit_before_compress bit 0).
BandEnvelopeFlags SelectBandEnvelopeFlags(const BandEnvelopeKernelParams& prm, uint8_t staging_request);

// Compiled member of a flag word, or null when no group built so far has it.
BandEnvelopeKernelFn FindBandEnvelopeMember(uint32_t key);
// Name of the compiled member of a flag word, or null.
const char* BandEnvelopeMemberName(uint32_t key);

// Member tables of the groups (one translation unit each).
const BandEnvelopeMember* BandEnvelopeDirectMembers(size_t& count);
const BandEnvelopeMember* BandEnvelopeStagedFbMixMembers(size_t& count);
const BandEnvelopeMember* BandEnvelopeStagedFfMembers(size_t& count);
const BandEnvelopeMember* BandEnvelopeStagedFbMembers(size_t& count);

// ---- Building a group's member table from its data file -------------------
namespace band_envelope_table {

enum Blend : uint8_t { PureProg = 0, BlendRel = 1, AnyBlend = 2 };
enum Det : uint8_t { Ff = 0, Fb = 1, FbMix = 2 };
enum Law : uint8_t { ProgRel = 0, FixedRel = 1, MixRel = 2 };
enum Stage : uint8_t { Direct = 0, Staged = 1 };
enum Path : uint8_t { Single = 0, Dual = 1 };
enum ClampV : uint8_t { NoClamp = 0, Clamp = 1 };

struct MemberRow {
    const char* name;
    Det det;
    Law law;
    Stage staging;
    Path paths;
    Blend blend;
    ClampV clamp;
};

// Flag word of a row; an AnyBlend row is compiled once, with the PureProg word,
// and so is a FixedRel row (the release blend is read only by the programme
// release, which FixedRel leaves out: its two blend twins are the same body).
constexpr uint32_t RowKey(const MemberRow& r, bool blend_rel) {
    BandEnvelopeFlags f;
    f.detector = static_cast<EnvDetector>(r.det);
    f.law = static_cast<EnvReleaseLaw>(r.law);
    f.staged = r.staging == Staged;
    f.dual = r.paths == Dual;
    f.blend_rel = blend_rel;
    f.clamp = r.clamp == Clamp;
    return PackBandEnvelopeFlags(f);
}

constexpr uint32_t CompiledKey(const MemberRow& r) { return RowKey(r, r.blend == BlendRel && r.law != FixedRel); }

// Every flag word the rows serve (AnyBlend rows serve both blend values), with
// the index of the serving row.
template <size_t M>
constexpr size_t ExpandMembers(const std::array<MemberRow, M>& rows, uint32_t* keys, uint32_t* row_of,
                               size_t cap) {
    size_t n = 0;
    for (size_t i = 0; i < M; i++) {
        const MemberRow& r = rows[i];
        for (int b = 0; b < 2; b++) {
            if (r.blend != AnyBlend && static_cast<int>(r.blend) != b) continue;
            if (n < cap) {
                keys[n] = RowKey(r, b == 1);
                row_of[n] = static_cast<uint32_t>(i);
                n++;
            }
        }
    }
    return n;
}

}  // namespace band_envelope_table
