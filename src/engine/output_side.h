// The block body's two entries into the chain (chain/chain_hq.h and
// chain/composite_output.h do the work): each hands the chain what the
// processing thread, its FrameWork and the parameter set hold for the block.
#pragma once

#include <cstdint>

class ProcessingChain;
class ProcessingThread;

// The block down the chain: the front chain, the block's multiplex carriers
// with the composite tables of the thread's chain, and the main chain, on the
// thread's block buffer. The ready bytes say which output buffer the main
// chain filled.
void RunChain(ProcessingThread* thread, ProcessingChain* chain, uint8_t* ready_a, uint8_t* ready_b);

// After the main chain (once the previous outputs are collected): planes 1
// and 2 of the thread's wide outputs, only when the block's multiplex-output
// or second output flag is set; otherwise the planes are not touched. Plane 1
// is the block brought to the decimated-over framing (resampled when the
// lengths differ); a block that does not reach the codec feed breaks the
// stream the feed carries from block to block.
void RunOutputSide(ProcessingThread* thread);
