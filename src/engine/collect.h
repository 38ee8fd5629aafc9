// The collect routine: one finished block of a processing thread into the
// output rings. The collect thread (collect_thread.cpp) runs it for every slot
// in block order; inline processing runs it right after the block body.
//
// Each finished block leaves four outputs in its processing thread's wide
// buffers. They are overlap-added into the four output rings of the FrameWork:
// the first `overlap` frames of an output are added onto the tail that the
// previous block left, the remaining `length - overlap` frames replace what the
// ring held (the last `overlap` of them are the tail for the next block). The
// read position handed back is the write position before the block, so the
// `hop` frames from there on are complete once the block is in.
//
// Rings 1 and 2 (composite output and its analysis version) are collected only
// when the block's composite switches are on; ring 3 is the second output
// stream, ring 4 the audio output.
//
// Threaded, the routine posts the thread's output_released and collected as
// soon as the block is in the rings and runs the measurements after that on
// what it took from the block beforehand.
//
// After the rings come the measurements that need the delay-aligned signal.
// This edition writes the sample histories and feeds the loudness meter; the
// spectrum analysis, the BS.412 and RMS feeds and the level-meter timing are
// hooks that their own issues fill (see the hook_ functions in collect.cpp).
#pragma once

class FrameWork;
class ProcessingThread;

// Collects the finished block of processing thread `thread` (nothing for a
// null thread). A block dropped for want of a chain context is only passed on.
// threaded = false touches no semaphore.
void collect_slot(FrameWork* framework, ProcessingThread* thread, bool threaded);
