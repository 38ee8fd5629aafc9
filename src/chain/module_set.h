// What the module list (chain/module_list.def) expands into: the member type
// of a row, the arguments of a build, and the build and teardown of one member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "chain/teardown.h"

class ChainContext;
class NimbrelFeedModule;
class ProcessingChain;

// Releases the codec feed module that the instance builds beside the chains
// and clears the pointer.
void release_nimbrel_feed(NimbrelFeedModule*& feed);

// The member of a row: a pointer for count 1, an array of `count` pointers
// otherwise; null until built.
template <class T, int32_t count>
using ChainMember = std::conditional_t<count == 1, T*, T* [count]>;

// What a build function gets besides the element number.
struct ModuleBuild {
    ChainContext* context = nullptr;   // the context being built, or the chain's context
    ProcessingChain* chain = nullptr;  // per-thread rows: the chain being built; null for shared rows
    // Cleared by a build whose allocation failed (the failure is reported by
    // the allocator); a ProcessingChain with a failed build is not ok().
    bool complete = true;
    // Set by ChainContext::BuildStagesSwitchedOn: the stage of the module is
    // switched on, so a module that waits for its switch is built now.
    bool switched_on = false;
};

// The build of a row whose module does not exist yet: the member stays null.
constexpr std::nullptr_t not_built(ModuleBuild&, int32_t) { return nullptr; }

// A default-constructed module (null when the allocation fails).
template <class T>
T* new_module(ModuleBuild& build, int32_t) {
    T* module = new T();
    if (!module) build.complete = false;
    return module;
}

template <auto kBuild>
constexpr bool kIsBuilt = !std::is_null_pointer_v<decltype(kBuild(std::declval<ModuleBuild&>(), 0))>;

// Builds a member, every element of an array in order.
template <auto kBuild, class T>
void build_member(T*& member, ModuleBuild& build) {
    member = kBuild(build, 0);
}

template <auto kBuild, class T, size_t N>
void build_member(T* (&members)[N], ModuleBuild& build) {
    for (size_t i = 0; i < N; i++) members[i] = kBuild(build, static_cast<int32_t>(i));
}

// Deletes a built module (every element of an array) and clears the member. A
// member that is not built is left alone: its class may not even be defined.
template <auto kBuild, class Member>
void release_member(Member& member) {
    if constexpr (kIsBuilt<kBuild>) delete_and_clear(member);
}

// Clears a member that does not own what it points at.
template <class T>
void clear_member(T*& member) {
    member = nullptr;
}

template <class T, size_t N>
void clear_member(T* (&members)[N]) {
    for (T*& member : members) member = nullptr;
}
