// The block body of a processing thread (processing_thread.h).
//
// Per block: block formats and analysis, stage 1 on lane 0, input
// preparation, the thread's ProcessingChain set-up, the front chain, the main
// chain, stage 99 on lane 0, the two output streams, and the hand-back
// (threaded: slot_done to the collect thread; inline: one pass of the collect
// routine). The thread's run loop (FrameWork::ProcessBlock) calls it once per
// block; a body that throws is unwound by FrameWork::HandleThreadFailure
// (also here), which finishes the block's protocol from the progress flags
// the body leaves in the thread record.
#pragma once

#include <cstdint>

class ProcessingThread;

constexpr int32_t kAnalysisLockWaitMs = 1001;   // block body's wait on analysis_lock

// Runs the body on the block already handed to `thread` (threaded: after its
// `go` was taken). A block without a chain context is dropped: its input is
// released and, threaded, its slot handed on. False when the FrameWork
// stopped while the body waited for its previous outputs to be collected; the
// run loop then ends at once.
bool RunBlockBody(ProcessingThread* thread, bool threaded);
