// Band-gain selection over groups 1 to 8: every listed member is compiled
// exactly once, every dispatch row reaches its member, and every flag tuple
// the settings can reach has a compiled member (no reference fallback).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "modules/dynamics/kernels/band_gain_select.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace band_gain_select_test {

namespace {

using band_gain_table::Tri;

// One entry of a group's member list. In gate and lim_first, R marks a flag the member tests while
// running, so the one entry stands for several compiled keys. KeyOf does not read unit or tc.
struct Member {
    const char* name;
    GainClass cls;
    Tri unit, rms, tc, no_peak, gate, lim_first;
};
// One dispatch rule. X in a flag means the rule holds for both values of that input, and member is
// matched by text against Member::name.
struct Row {
    GainClass cls;
    Tri unit, rms, no_peak, gate, lim_first, tc;
    const char* member;
};

namespace rows {
using namespace band_gain_table;
// The entries are plain aggregate initializers, so the order here must match the fields of Member:
// name comes first and tc sits before no_peak.
#define KV_BG_MEMBER(name, cls, unit, rms, tc, np, gate, lf) {name, cls, unit, rms, tc, np, gate, lf},
#define KV_BG_ROW(cls, unit, rms, np, gate, lf, tc, member) {cls, unit, rms, np, gate, lf, tc, member},
const Member kM5[] = {
#undef KV_BG_ROW
#include <kernels/band_gain_group5.def>
};
const Member kM6[] = {
#include <kernels/band_gain_group6.def>
};
const Member kM7[] = {
#include <kernels/band_gain_group7.def>
};
const Member kM8[] = {
#include <kernels/band_gain_group8.def>
};
#undef KV_BG_MEMBER
// For this second pass over the same lists the member macro is gone and only rows expand. The
// order follows Row, where tc comes after lim_first, unlike in Member; a swap between Tri fields
// would still compile.
#define KV_BG_ROW(cls, unit, rms, np, gate, lf, tc, member) {cls, unit, rms, np, gate, lf, tc, member},
const Row kR5[] = {
#include <kernels/band_gain_group5.def>
};
const Row kR6[] = {
#include <kernels/band_gain_group6.def>
};
const Row kR7[] = {
#include <kernels/band_gain_group7.def>
};
const Row kR8[] = {
#include <kernels/band_gain_group8.def>
};
#undef KV_BG_ROW
}  // namespace rows

struct Group {
    int number;
    const Member* members;
    size_t member_count;
    const Row* rows;
    size_t row_count;
};

// Only groups 5 to 8 have their lists expanded here. Group 5 has non-linear release alone, 6 adds
// the release threshold, 7 adds the attack threshold instead, and 8 has both.
const Group kGroups[] = {
    {5, rows::kM5, std::size(rows::kM5), rows::kR5, std::size(rows::kR5)},
    {6, rows::kM6, std::size(rows::kM6), rows::kR6, std::size(rows::kR6)},
    {7, rows::kM7, std::size(rows::kM7), rows::kR7, std::size(rows::kR7)},
    {8, rows::kM8, std::size(rows::kM8), rows::kR8, std::size(rows::kR8)},
};

// Returns the compiled table of group g and its length through n. Any number outside 1 to 7 yields
// group 8, so callers must stay within 1 to 8.
const BandGainMember* GroupTable(int g, size_t& n) {
    switch (g) {
        case 1: return BandGainGroup1Members(n);
        case 2: return BandGainGroup2Members(n);
        case 3: return BandGainGroup3Members(n);
        case 4: return BandGainGroup4Members(n);
        case 5: return BandGainGroup5Members(n);
        case 6: return BandGainGroup6Members(n);
        case 7: return BandGainGroup7Members(n);
        default: return BandGainGroup8Members(n);
    }
}

// Builds the key a listed member should be compiled under. The gate and lf arguments count only
// where the member holds R; a fixed Y or N overrides them. The group bits are added separately
// because the flags set here do not include them, and the result is normalized so it can be
// compared with table keys.
uint32_t KeyOf(const Member& m, int group, bool gate, bool lf) {
    BandGainFlags f;
    f.cls = m.cls;
    f.rms = m.rms == band_gain_table::Y;
    f.no_peak = m.no_peak == band_gain_table::Y;
    f.gate = m.gate == band_gain_table::R ? gate : m.gate == band_gain_table::Y;
    f.lim_first = m.lim_first == band_gain_table::R ? lf : m.lim_first == band_gain_table::Y;
    return NormalizeBandGainKey(PackBandGainFlags(f) | BandGainGroupBits(group));
}

// The group flags of each member name agree with the group its file is.
bool NameHasGroupFlags(const std::string& name, int group) {
    // The leading comma makes the text match only as a later entry in the name's flag list. All
    // three flags are compared at once, so an extra flag fails just as a missing one does.
    const bool atk = name.find(",AtkThr") != std::string::npos;
    const bool rel = name.find(",RelThr") != std::string::npos;
    const bool nl = name.find(",NlRel") != std::string::npos;
    return BandGainGroupBits(group) ==
           ((atk ? kBgAtkThr : 0u) | (rel ? kBgRelThr : 0u) | (nl ? kBgNlRel : 0u));
}

// Counts the member lists state: 106 members with non-linear release and
// no attack threshold (50 + 56), 112 with both (56 + 56).
TEST(BandGainSelectCoverage, MemberCountsAndNames) {
    std::map<int, size_t> want = {{5, 50}, {6, 56}, {7, 56}, {8, 56}};
    for (const Group& g : kGroups) {
        EXPECT_EQ(g.member_count, want[g.number]) << "group " << g.number;
        for (size_t i = 0; i < g.member_count; i++) {
            EXPECT_TRUE(NameHasGroupFlags(g.members[i].name, g.number)) << g.members[i].name;
        }
        // One instantiation per member and flag word: a member that tests
        // Gate and LimFirst itself serves four words.
        size_t words = 0;
        // Two run-time flags give 2 x 2 = 4 words. Testing gate alone assumes that a member with R
        // there has R in lim_first too. A list of 50 with 10 such members would need 40 + 40 = 80
        // table entries.
        for (size_t i = 0; i < g.member_count; i++) words += g.members[i].gate == band_gain_table::R ? 4 : 1;
        size_t n = 0;
        GroupTable(g.number, n);
        EXPECT_EQ(n, words) << "group " << g.number;
    }
}

// Reverse test: the compiled keys of all eight groups are distinct, each is
// of its own group, and each key of groups 5-8 belongs to a listed member.
TEST(BandGainSelectCoverage, EveryKeyCompiledOnceAndListed) {
    // Indexed by key, holding the group that claimed it. Zero can mean unclaimed because groups
    // count from 1, so a repeat is caught both within one group and across two.
    std::vector<int> owner(kBandGainKeyCount, 0);
    for (int g = 1; g <= 8; g++) {
        size_t n = 0;
        const BandGainMember* t = GroupTable(g, n);
        ASSERT_GT(n, 0u) << "group " << g;
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(owner[t[i].key], 0) << "key " << t[i].key << " in groups " << owner[t[i].key] << " and " << g;
            owner[t[i].key] = g;
            EXPECT_EQ(BandGainGroupOf(t[i].key), g);
            // A stored key must already be in normalized form; otherwise it could never equal the
            // normalized keys built by KeyOf.
            EXPECT_EQ(NormalizeBandGainKey(t[i].key), t[i].key);
            EXPECT_EQ(FindBandGainMember(t[i].key), t[i].fn);
        }
    }
    for (const Group& g : kGroups) {
        std::vector<bool> listed(kBandGainKeyCount, false);
        for (size_t i = 0; i < g.member_count; i++) {
            // The four combinations give four different gate and limit inputs for a member with R
            // in both; for a member with fixed flags they mark the same key again, which does no
            // harm.
            for (int combo = 0; combo < 4; combo++) listed[KeyOf(g.members[i], g.number, combo & 1, combo & 2)] = true;
        }
        size_t n = 0;
        const BandGainMember* t = GroupTable(g.number, n);
        for (size_t i = 0; i < n; i++) EXPECT_TRUE(listed[t[i].key]) << "unlisted key " << t[i].key;
    }
}

// Settings that reach a row: class, peak, gate, limit and group inputs.
BandGainKernelParams ParamsFor(GainClass cls, int group, bool alt, bool rms, bool np, bool gate, bool lf) {
    BandGainKernelParams p;
    switch (cls) {
        // The alt argument picks a second detection type, or for M10 the other symmetry, that must
        // land in the same class. Type 9 belongs to M569 only while symmetry is even, so that case
        // relies on the default value.
        case GainClass::M07: p.detection_type = alt ? 7 : 0; break;
        case GainClass::MX: p.detection_type = alt ? -1 : 8; break;
        case GainClass::M10: p.detection_type = 10; p.symmetry = alt; break;
        case GainClass::M569: p.detection_type = alt ? 9 : 5; break;
        case GainClass::M9x: p.detection_type = 9; p.symmetry = 1; break;
    }
    p.rms_length = rms ? 1 : 0;
    // The peak limits are strict: exactly 1.01 and 0.01 still count as no peak. When np is false,
    // 1.0101 alone turns the peak path on, since the speedup is then 0.
    p.peak_factor = np ? 1.01f : 1.0101f;
    p.peak_attack_speedup = np ? 0.01f : 0.0f;
    // Index 2 is the band EveryRowSelectsItsMember passes to the selector. At 1.0 this input does
    // not ask for the peak path, so np alone decides.
    p.band_peak_gate[2] = 1.0f;
    p.gate_active = gate;
    // Held on so that limit_active by itself decides LimFirst.
    p.limit_before_compress = 1;
    p.limit_active = lf;
    const uint32_t bits = BandGainGroupBits(group);
    // A threshold is active only below 49, so 48.999 and 49.0 sit on either side of the split.
    p.attack_speed_threshold = (bits & kBgAtkThr) ? 48.999f : 49.0f;
    p.release_speed_threshold = (bits & kBgRelThr) ? 48.999f : 49.0f;
    // Negative zero compares equal to zero and therefore has to read as off.
    p.nonlinear_release = (bits & kBgNlRel) ? 0.5f : -0.0f;
    return p;
}

// Forward test: each row, with the untested inputs both ways (and release
// scale 1.0 and just below, Tc on and off), selects its member's key.
TEST(BandGainSelectCoverage, EveryRowSelectsItsMember) {
    using band_gain_table::X;
    using band_gain_table::Y;
    for (const Group& g : kGroups) {
        for (size_t r = 0; r < g.row_count; r++) {
            const Row& row = g.rows[r];
            const Member* m = nullptr;
            for (size_t i = 0; i < g.member_count; i++) {
                if (std::strcmp(g.members[i].name, row.member) == 0) m = &g.members[i];
            }
            // Stops here when a row names no listed member, because m is dereferenced below.
            ASSERT_NE(m, nullptr) << row.member;
            // Five bits: 0 to 2 feed rms, gate and limit where the row has X, 3 switches the
            // alternate type and the scale, 4 switches Tc. Combo 13 (binary 01101) sets rms and
            // limit if they are X, clears an X gate, and uses the alternate type with scale 1.0
            // and no Tc.
            for (int combo = 0; combo < 32; combo++) {
                auto val = [&](Tri t, int bit) { return t == X ? ((combo >> bit) & 1) != 0 : t == Y; };
                const bool rms = val(row.rms, 0), gate = val(row.gate, 1), lf = val(row.lim_first, 2);
                BandGainKernelParams p = ParamsFor(row.cls, g.number, combo & 8, rms, row.no_peak == Y, gate, lf);
                p.extra_tc_coef = (combo & 16) ? 0.25f : 0.0f;
                const float scale = (combo & 8) ? 1.0f : 0.99999994f;
                const BandGainFlags f = SelectBandGainFlags(p, 2, 2, scale);
                // The selector's packed flags are compared without normalizing them, so the
                // selector itself must drop inputs its class ignores, such as rms for M07.
                EXPECT_EQ(PackBandGainFlags(f), KeyOf(*m, g.number, gate, lf)) << row.member << " combo " << combo;
            }
        }
    }
}

// An independent reading of the selection rules for the non-linear-release
// groups: class, Rms, NoPeak (NaN leaves NoPeak), side band, Gate, LimFirst.
BandGainFlags Expected(const BandGainKernelParams& p, int band, int pb) {
    BandGainFlags f;
    // Written as a negated equality so that NaN counts as on, while both zeros count as off. The
    // threshold tests below go the other way: NaN fails the comparison and reads as off.
    f.nl_rel = !(p.nonlinear_release == 0.0f);
    f.atk_thr = p.attack_speed_threshold < 49.0f;
    f.rel_thr = p.release_speed_threshold < 49.0f;
    const int t = p.detection_type;
    // Order matters for type 9: even symmetry is taken by M569 first, and what is left falls to
    // M9x.
    f.cls = (t == 0 || t == 7) ? GainClass::M07
            : t == 10          ? GainClass::M10
            : (t == 5 || t == 6 || (t == 9 && !(p.symmetry & 1))) ? GainClass::M569
            : t == 9 ? GainClass::M9x
                     : GainClass::MX;
    f.rms = (f.cls == GainClass::M569 || f.cls == GainClass::M9x) && static_cast<float>(p.rms_length) > 0.0f;
    f.no_peak = !(p.peak_factor > 1.01f || p.peak_attack_speedup > 0.01f || p.band_peak_gate[pb] < 1.0f);
    // A side band lies inside the combined group but is not its centre. With group_bands 3 the
    // centre is (3 - 1) / 2 = 1, so bands 0 and 2 are side bands and band 3 is outside the group.
    const bool side = (p.combine_bands & 1) && band < p.group_bands && band != (p.group_bands - 1) / 2;
    // Either external gate switches the flag off altogether. Being a side band cancels only
    // gate_active; gate_flag_b still turns the gate on there.
    f.gate = !(p.external_gate_a & 1) && !(p.external_gate_b & 1) &&
             (((p.gate_active & 1) && !side) || (p.gate_flag_b & 1));
    f.lim_first = !(p.adaptive_mode & 1) && (p.limit_before_compress & 1) && (p.limit_active & 1);
    return f;
}

// Cross-product over the selector's inputs for groups 5-8: the selected
// tuple is the independent one, and it always has a compiled member. Every
// member of groups 5-8 is reached.
TEST(BandGainSelectCoverage, CrossProductReachesOnlyCompiledMembers) {
    const int types[] = {0, 7, 10, 5, 6, 9, 1, 4, 8, 2, 3, 11, -1};
    const float peaks[] = {1.0f, 1.0100001f, NAN};
    const float speedups[] = {0.0f, 0.0100001f, NAN};
    const float brakes[] = {1.0f, 0.9999999f};
    std::vector<bool> reached(kBandGainKeyCount, false);
    BandGainKernelState st;
    st.Reset();
    for (int group = 5; group <= 8; group++) {
        for (int t : types) {
            for (int sym = 0; sym < 2; sym++) {
                for (int rms = 0; rms < 2; rms++) {
                    for (float pk : peaks) {
                        for (float su : speedups) {
                            for (float br : brakes) {
                                for (int gates = 0; gates < 64; gates++) {
                                    // The band position matters only when bands are combined, so
                                    // all six are walked then and just 0 and 5 otherwise. That
                                    // makes 32 x 6 + 32 x 2 = 256 cases per setting, and 958,464
                                    // selections over the whole test.
                                    for (int band = 0; band < 6; band += (gates & 1) ? 1 : 5) {
                                        // Supplies the group's thresholds and
                                        // limit_before_compress; the class, peak and gate inputs
                                        // are overwritten below.
                                        BandGainKernelParams p = ParamsFor(GainClass::M07, group, false, false, false, false, false);
                                        p.detection_type = t;
                                        p.symmetry = sym;
                                        // A negative length must read as no rms, just like zero.
                                        p.rms_length = rms ? 3 : -2;
                                        p.peak_factor = pk;
                                        p.peak_attack_speedup = su;
                                        p.band_peak_gate[band] = br;
                                        p.combine_bands = gates & 1;
                                        p.group_bands = (gates & 2) ? 5 : 3;
                                        p.gate_active = (gates >> 2) & 1;
                                        p.gate_flag_b = (gates >> 3) & 1;
                                        p.external_gate_a = (gates >> 4) & 1;
                                        p.limit_active = (gates >> 5) & 1;
                                        // Tc and the scale reuse gate bits instead of adding
                                        // loops. Expected never sets unit or tc, so a selector
                                        // that let either into the key would fail the comparison.
                                        p.extra_tc_coef = (gates & 4) ? 0.01f : 0.0f;
                                        const float scale = (gates & 8) ? 1.0f : 0.5f;
                                        const BandGainFlags f = SelectBandGainFlags(p, band, band, scale);
                                        const uint32_t key = PackBandGainFlags(f);
                                        // ASSERT ends the test at the first mismatch, and the
                                        // lookup below also relies on the key being the expected
                                        // one.
                                        ASSERT_EQ(key, PackBandGainFlags(Expected(p, band, band)))
                                            << "type " << t << " band " << band << " gates " << gates;
                                        ASSERT_NE(FindBandGainMember(key), nullptr) << "key " << key;
                                        reached[key] = true;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    for (int g = 5; g <= 8; g++) {
        size_t n = 0;
        const BandGainMember* t = GroupTable(g, n);
        for (size_t i = 0; i < n; i++) EXPECT_TRUE(reached[t[i].key]) << "unreached key " << t[i].key;
    }
}

// Boundaries of the group split and of the class and peak tests.
TEST(BandGainSelectCoverage, BoundaryTable) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*edit)(BandGainKernelParams&);
        int group;
        GainClass cls;
    };
    const Case cases[] = {
        {"release threshold 49 is off", [](BandGainKernelParams& p) { p.release_speed_threshold = 49.0f; }, 5, GainClass::M07},
        {"release threshold 48.999 is on", [](BandGainKernelParams& p) { p.release_speed_threshold = 48.999f; }, 6, GainClass::M07},
        {"release threshold NaN is off", [](BandGainKernelParams& p) { p.release_speed_threshold = NAN; }, 5, GainClass::M07},
        {"attack threshold 48.999 is on", [](BandGainKernelParams& p) { p.attack_speed_threshold = 48.999f; }, 7, GainClass::M07},
        {"both thresholds on", [](BandGainKernelParams& p) { p.attack_speed_threshold = p.release_speed_threshold = 0.0f; }, 8, GainClass::M07},
        {"non-linear release -0 is off", [](BandGainKernelParams& p) { p.nonlinear_release = -0.0f; }, 1, GainClass::M07},
        {"negative non-linear release is on", [](BandGainKernelParams& p) { p.nonlinear_release = -0.25f; }, 5, GainClass::M07},
        {"type 9 without symmetry is M569", [](BandGainKernelParams& p) { p.detection_type = 9; }, 5, GainClass::M569},
        {"type 9 with symmetry is M9x", [](BandGainKernelParams& p) { p.detection_type = 9; p.symmetry = 1; }, 5, GainClass::M9x},
        {"type 8 is MX", [](BandGainKernelParams& p) { p.detection_type = 8; }, 5, GainClass::MX},
        {"type -1 is MX", [](BandGainKernelParams& p) { p.detection_type = -1; }, 5, GainClass::MX},
        {"type 7 is M07", [](BandGainKernelParams& p) { p.detection_type = 7; }, 5, GainClass::M07},
    };
    for (const Case& c : cases) {
        BandGainKernelParams p;
        // This base puts a case in group 5 unless its edit changes a threshold or the release
        // value. It must be set before the edit, or the -0 case could not bring the selection back
        // to group 1.
        p.nonlinear_release = 0.5f;
        c.edit(p);
        const BandGainFlags f = SelectBandGainFlags(p, 0, 0, 1.0f);
        EXPECT_EQ(BandGainGroupOf(PackBandGainFlags(f)), c.group) << c.what;
        EXPECT_EQ(f.cls, c.cls) << c.what;
        EXPECT_NE(FindBandGainMember(PackBandGainFlags(f)), nullptr) << c.what;
    }
    // Unit scale and Tc never reach the non-linear-release members.
    BandGainKernelParams p;
    p.nonlinear_release = 1.0f;
    p.detection_type = 9;
    p.symmetry = 1;
    p.extra_tc_coef = 0.5f;
    // Keeps the band's peak gate from asking for the peak path, so that the checks at the end
    // depend on peak_factor alone.
    p.band_peak_gate[0] = 1.0f;
    const BandGainFlags f = SelectBandGainFlags(p, 0, 0, 1.0f);
    EXPECT_FALSE(f.unit);
    EXPECT_FALSE(f.tc);
    // A NaN peak control leaves NoPeak; one past its limit does not.
    p.peak_factor = NAN;
    EXPECT_TRUE(SelectBandGainFlags(p, 0, 0, 1.0f).no_peak);
    p.peak_factor = 1.0100001f;
    EXPECT_FALSE(SelectBandGainFlags(p, 0, 0, 1.0f).no_peak);
}

}  // namespace

}  // namespace band_gain_select_test
