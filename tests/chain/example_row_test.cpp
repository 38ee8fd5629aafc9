// A module added through its row alone: the example module's row
// (example_module/example_rows.def) is expanded by the chain's own macros
// (chain/module_stage_body.h), placed by one stage row and run by run_stages
// on a rig's block, as the chain runs the modules of its table.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "chain/chain_hq.h"
#include "chain/chain_rig.h"
#include "chain/example_module/example_inverter.h"
#include "chain/module_stage_body.h"
#include "chain/stage_table.h"

// Where the example row's module and mailbox live (the owner column): the
// test's own, in place of a context member and a ModuleParamsBoxes member.
struct ExampleChain {
    ExampleInverter* inverter = nullptr;
    ParamsMailbox<ExampleInverterSettings> inverter_box;
    static ExampleChain* current;
};
ExampleChain* ExampleChain::current = nullptr;

template <>
struct RowPlace<ExampleChain> {
    static constexpr bool kShared = false;
    static ExampleChain* Of(const ChainCall&) { return ExampleChain::current; }
    static const ExampleChain* Boxes(const ChainContext&) { return ExampleChain::current; }
};

#define KV_ROW_MODULE KV_CHAIN_MODULE_ROW
#include "chain/example_module/example_rows.def"

namespace example_row_test {

namespace {

using namespace chain_rig;

// The example's stage row, at the offset removal's hear level.
constexpr StageRow kExampleStages[] = {module_row<ExampleInverter>(StagePass::kEvery, 66, nullptr)};

TEST(ExampleRow, RunsThroughTheGenericBodyOnTheBlockAndTheSecondCopy) {
    struct Case {
        const char* name;
        uint8_t published_on;  // the row's switch
        uint8_t record_on;     // the module's own setting
        int8_t variant;        // 2: the second output copy is run too
        float block_sign, output_sign;
    };
    const Case cases[] = {
        {"switched off", 0, 1, 0, 1.0f, 1.0f},
        {"on", 1, 1, 0, -1.0f, 1.0f},
        {"on, setting off", 1, 0, 0, 1.0f, 1.0f},
        {"on, variant 2", 1, 1, 2, -1.0f, -1.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ChainRig rig;
        ExampleInverter module;
        ExampleChain place;
        place.inverter = &module;
        ExampleChain::current = &place;
        place.inverter_box.Publish(k.published_on, ExampleInverterSettings{k.record_on});

        rig.BeginBlock(2);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < rig.format.length; i++) {
                rig.ch(c)[i] = static_cast<float>((i % 97) - 48 + 100 * c);
                rig.output[c * kStride + i] = rig.ch(c)[i];
            }
        {
            ChainCall call(rig.context.get(), 0, rig.Chain(), rig.block.data(), nullptr);
            call.output = rig.output.data();
            call.plan.variant = k.variant;
            run_stages(kExampleStages, call);
        }
        rig.EndBlock();
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < rig.format.length; i++) {
                const float x = static_cast<float>((i % 97) - 48 + 100 * c);
                ASSERT_EQ(rig.ch(c)[i], k.block_sign * x) << "channel " << c << " sample " << i;
                ASSERT_EQ(rig.output[c * kStride + i], k.output_sign * x) << "channel " << c << " sample " << i;
            }
        ExampleChain::current = nullptr;
    }
}

// The row's mailbox is the gate: a module left out (a null owner member) is
// skipped, as every row of the table is.
TEST(ExampleRow, AMissingModuleIsSkipped) {
    ChainRig rig;
    ExampleChain place;
    ExampleChain::current = &place;
    place.inverter_box.Publish(1, ExampleInverterSettings{1});
    rig.BeginBlock(2);
    for (int32_t i = 0; i < rig.format.length; i++) rig.ch(0)[i] = 1.0f;
    {
        ChainCall call(rig.context.get(), 0, rig.Chain(), rig.block.data(), nullptr);
        run_stages(kExampleStages, call);
    }
    rig.EndBlock();
    EXPECT_EQ(rig.ch(0)[0], 1.0f);
    ExampleChain::current = nullptr;
}

}  // namespace

}  // namespace example_row_test
