// The output side of the block body: the composite planes of a block run
// through the FrameWork.
#include "engine/output_side.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chain/chain_context.h"
#include "engine/block_format.h"
#include "engine/framework.h"
#include "engine/processing_thread.h"

// The file's own namespace: its names stay its own when the build compiles
// it in one unit with the program's other files.
namespace output_side_test {

// Through the FrameWork: with neither composite output flag planes 1 and 2
// stay as they were; with the multiplex output the block lands in plane 1
// (the input of an unchanged chain, through both windows) and plane 2 is cleared.
TEST(OutputSide, PlanesOnlyWithACompositeOutput) {
    for (bool composite : {false, true}) {
        SCOPED_TRACE(composite);
        auto context = std::make_unique<ChainContext>();
        auto fw = std::make_unique<FrameWork>(nullptr);
        ASSERT_TRUE(fw->ok());
        ASSERT_NE(fw->output_side, nullptr);
        fw->chain_context.store(context.get());
        Framing f;
        f.thread_count = 0;
        f.block_exponent = 8;
        f.input_length = f.length = f.base_length = 256;
        f.input_overlap = f.overlap = f.base_overlap = 128;
        f.input_rate = f.processing_rate = f.decimated_rate = f.base_rate = 44100.0f;
        f.decimation = 1;
        f.oversampling = 1;
        fw->pending = f;
        fw->active = f;
        BlockSwitches switches;
        switches.mpx_output = composite ? 1 : 0;
        context->switch_record.Store(switches);
        ProcessingThread* t = fw->threads[0];
        for (int32_t w : {kWideComposite, kWideAnalysis})
            std::fill(t->output_wide[w], t->output_wide[w] + ProcessingThread::kWideBufferFloats, 7.0f);
        for (int32_t n = 0; n < 4 * 128; ++n) {
            float frame[2] = {1000.0f, -1000.0f};
            fw->PushFrame(frame);
        }
        ASSERT_GT(t->blocks_processed.load(), 1);
        const float* p1 = t->output_wide[kWideComposite];
        const float* p2 = t->output_wide[kWideAnalysis];
        if (!composite) {
            for (int32_t i = 0; i < 256; ++i) {
                ASSERT_EQ(p1[i], 7.0f);
                ASSERT_EQ(p2[i], 7.0f);
            }
        } else {
            // Input window (input preparation) times output window.
            const float* in_window = block_input_window(*t->formats[kInputFormat]);
            const float* window = block_output_window(*t->formats[kDecimatedOverFormat]);
            for (int32_t i = 0; i < 256; ++i) {
                const float w = in_window[i] * window[i];
                ASSERT_NEAR(p1[i], 1000.0f * w, 0.05f) << i;
                ASSERT_NEAR(p1[kWideChannelStride + i], -1000.0f * w, 0.05f) << i;
                ASSERT_EQ(p2[i], 0.0f);
            }
        }
    }
}

}  // namespace output_side_test
