// Who uses each member of the chain's module set (chain/module_list.def), as
// declared data: the members each stage body works with, the users outside
// the stage bodies, and the members no stage uses with the reason. A test
// (tests/chain) checks that every row of the module list is named here, so a
// module that is built but reached by nothing stands out.
#pragma once

#include <span>

#include "chain/stage_table.h"

// The module-set members one stage body uses (directly or through the
// helpers it calls), by their member names.
struct StageUses {
    StageBody body;
    std::span<const char* const> members;
};

// A member reached from outside the stage bodies, or reached by nothing.
struct ModuleUser {
    const char* member;
    const char* user;    // who reaches it ("none" when nothing does)
    const char* reason;  // why it is not a stage body's
};

// One entry per body of the stage tables.
extern const std::span<const StageUses> kStageUses;
// Members that code outside the stage bodies uses (the engine, the instance,
// the shared emphasis banks, other modules at build).
extern const std::span<const ModuleUser> kOutsideModuleUsers;
// Members no stage and no outside user reaches yet.
extern const std::span<const ModuleUser> kModuleExemptions;
