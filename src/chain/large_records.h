// A record that a stage's derivation builds from the settings record and
// hands to its module through a large mailbox (LargeParamsMailbox,
// chain/module_params.h), for a stage body written by hand: the body takes
// the current copy at the block edge and adds only what the block itself
// decides.
//
//   Box   the mailbox, a member of ModuleParamsBoxes
//   Fill  void(const DspSettings&, Params&): the record from the settings
//         record, read while no store pass writes it
//   On    uint8_t(const DspSettings&): the switch published with it, the
//         stage's own as its derivation gives it
#pragma once

#include <cstdint>
#include <cstring>

#include "chain/chain_context.h"
#include "chain/derive.h"
#include "chain/module_params.h"

template <auto Box, auto Fill, auto On>
struct LargeRecord {
    // Staged with the derivation's other writes: the commit builds the
    // record in the mailbox's draft and publishes it.
    static void Stage(DeriveContext& d) {
        if (d.chain.module_params) d.w.SetLargeParams<Fill>((*d.chain.module_params).*Box, On(d.s), d.s);
    }
    // Published at once, for a caller that sets the chain's blocks up
    // without the derivation.
    static void Publish(const DspSettings& s, ModuleParamsBoxes& boxes) {
        auto& box = boxes.*Box;
        Fill(s, box.Draft());
        box.PublishDraft(On(s));
    }
};

// A record copied as its module takes it, byte for byte (a band-gain engine
// finds a changed record by comparing its bytes, padding included).
template <class P>
void copy_record(const P& from, P& to) {
    std::memcpy(static_cast<void*>(&to), &from, sizeof(P));
}
