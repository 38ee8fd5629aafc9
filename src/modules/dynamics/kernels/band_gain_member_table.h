// Builds a group's compiled member table from its data file rows. A group's
// translation unit defines `constexpr MemberRow kRows[]` from its .def file
// (inside an anonymous namespace, with band_gain_table in scope) and then
// expands KV_BG_MEMBER_TABLE(group, FunctionName): every flag word
// the rows serve, with the group's flags added, is instantiated once (a key
// that two rows would both produce is kept once), and
// `const BandGainMember* FunctionName(size_t& count)` hands out the table.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "modules/dynamics/kernels/band_gain_select.h"

#define KV_BG_MEMBER_TABLE(Group, FunctionName)                                                          \
    namespace {                                                                                          \
    using namespace band_gain_table;                                                                     \
    constexpr uint32_t kGroupBits = BandGainGroupBits(Group);                                            \
    constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);                                       \
    constexpr std::array<MemberRow, kRowCount> RowArray() {                                              \
        std::array<MemberRow, kRowCount> a{};                                                            \
        for (size_t i = 0; i < kRowCount; i++) a[i] = kRows[i];                                          \
        return a;                                                                                        \
    }                                                                                                    \
    constexpr size_t kKeyCount = [] {                                                                    \
        uint32_t tmp[kBandGainKeyCount] = {};                                                            \
        return ExpandMembers(RowArray(), tmp, kBandGainKeyCount, kGroupBits);                            \
    }();                                                                                                 \
    constexpr std::array<uint32_t, kKeyCount> kKeys = [] {                                               \
        uint32_t tmp[kBandGainKeyCount] = {};                                                            \
        ExpandMembers(RowArray(), tmp, kBandGainKeyCount, kGroupBits);                                   \
        std::array<uint32_t, kKeyCount> a{};                                                             \
        for (size_t i = 0; i < kKeyCount; i++) a[i] = tmp[i];                                            \
        return a;                                                                                        \
    }();                                                                                                 \
    template <size_t... I>                                                                               \
    constexpr std::array<BandGainMember, sizeof...(I)> MakeTable(std::index_sequence<I...>) {            \
        return {{{kKeys[I], &BandGainMemberEntry<kKeys[I]>}...}};                                        \
    }                                                                                                    \
    constexpr std::array<BandGainMember, kKeyCount> kMembers =                                           \
        MakeTable(std::make_index_sequence<kKeyCount>{});                                                \
    }                                                                                                    \
    const BandGainMember* FunctionName(size_t& count) {                                                  \
        count = kMembers.size();                                                                         \
        return kMembers.data();                                                                          \
    }
