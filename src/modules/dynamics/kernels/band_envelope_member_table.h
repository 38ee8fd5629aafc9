// Builds a group's compiled member table from its data file rows. A group's
// translation unit defines `constexpr MemberRow kRows[]` from its .def file
// (inside an anonymous namespace, with band_envelope_table in scope) and then
// expands KV_BE_MEMBER_TABLE(FunctionName), which instantiates every row
// (AnyBlend and FixedRel rows once, serving both blend values) and defines
// `const BandEnvelopeMember* FunctionName(size_t& count)`.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "modules/dynamics/kernels/band_envelope_select.h"

// Turns the rows into a constant table at compile time, in two steps because a std::array needs
// its length as a constant: ExpandMembers first lists each served flag word with its row index,
// then MakeTable builds one entry per word. The entry's key is the served word, while its function
// is instantiated from CompiledKey of the row, so the two can differ. One AnyBlend row, for
// example, gives n = 2: two keys, one function address and one name. Expand it once per
// translation unit, since the helper names are fixed. The returned pointer refers to static
// storage, so callers never free it.
#define KV_BE_MEMBER_TABLE(FunctionName)                                                                   \
    namespace {                                                                                            \
    using namespace band_envelope_table;                                                                   \
    constexpr size_t kRowCount = sizeof(kRows) / sizeof(kRows[0]);                                         \
    constexpr std::array<MemberRow, kRowCount> RowArray() {                                                \
        std::array<MemberRow, kRowCount> a{};                                                              \
        for (size_t i = 0; i < kRowCount; i++) a[i] = kRows[i];                                            \
        return a;                                                                                          \
    }                                                                                                      \
    struct Expanded {                                                                                      \
        uint32_t keys[kBandEnvelopeKeyCount] = {};                                                         \
        uint32_t rows[kBandEnvelopeKeyCount] = {};                                                         \
        size_t n = 0;                                                                                      \
    };                                                                                                     \
    constexpr Expanded kExpanded = [] {                                                                    \
        Expanded e;                                                                                        \
        e.n = ExpandMembers(RowArray(), e.keys, e.rows, kBandEnvelopeKeyCount);                            \
        return e;                                                                                          \
    }();                                                                                                   \
    template <size_t... I>                                                                                 \
    constexpr std::array<BandEnvelopeMember, sizeof...(I)> MakeTable(std::index_sequence<I...>) {          \
        return {{{kExpanded.keys[I], &BandEnvelopeMemberEntry<CompiledKey(kRows[kExpanded.rows[I]])>,      \
                  kRows[kExpanded.rows[I]].name}...}};                                                     \
    }                                                                                                      \
    constexpr std::array<BandEnvelopeMember, kExpanded.n> kMembers =                                       \
        MakeTable(std::make_index_sequence<kExpanded.n>{});                                                \
    }                                                                                                      \
    const BandEnvelopeMember* FunctionName(size_t& count) {                                                \
        count = kMembers.size();                                                                           \
        return kMembers.data();                                                                            \
    }
