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
// This edition writes the sample histories (through OldSamples::Write, with
// the block marks), feeds the loudness meter and the RMS meter (the ring-1
// span, or the ring-3 span when ring 1 is not collected), and after the block
// sets the display delays and advances the history bank (PushSample). The
// spectrum analysis is a hook that its own issue fills (hook_ in collect.cpp);
// the BS.412 input power, which would take the RMS meter's place for the
// composite, is not fed yet.
#pragma once

class FrameWork;
class ProcessingThread;

// Collects the finished block of processing thread `thread` (nothing for a
// null thread). A block dropped for want of a chain context is only passed on.
// threaded = false touches no semaphore.
void collect_slot(FrameWork* framework, ProcessingThread* thread, bool threaded);
