// The block body's two output-side steps (chain/composite_output.h does the
// work): each hands the chain what the processing thread, its FrameWork and
// the parameter set hold for the block.
#pragma once

class ProcessingChain;
class ProcessingThread;

// Between the front and the main chain: the block's multiplex carriers and
// the composite tables of the thread's chain.
void PrepareCompositeCarriers(ProcessingThread* thread, ProcessingChain* chain);

// After the main chain (once the previous outputs are collected): planes 1
// and 2 of the thread's wide outputs, only when the block's multiplex-output
// or second output flag is set; otherwise the planes are not touched. Plane 1
// is the block brought to the decimated-over framing (resampled when the
// lengths differ); a block that does not reach the codec feed breaks the
// stream the feed carries from block to block.
void RunOutputSide(ProcessingThread* thread);
