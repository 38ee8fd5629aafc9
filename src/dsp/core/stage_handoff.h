// Stage hand-off between processing threads.
//
// Consecutive blocks run on different processing threads at the same time, but
// most stages keep state from one block to the next. The hand-off makes every
// stateful stage of block b wait until block b-1 has left that stage, so that
// each stage sees its state in block order while different stages of different
// blocks still overlap in time.
//
// A block slot is the block's sequence number modulo 8; the predecessor of slot
// s is (s + 7) mod 8. Each slot has a counter per lane: the last stage number the
// slot's block has passed on that lane (99 = block finished). Lanes 0 and 1 are
// two independent orderings. Stage numbers used by the engine: 1 (block started)
// and 99 (block end) on lane 0 by the block body, 4 to 12 the front chain, 14 to
// 45 the main chain, 97 and 98 the codec feed; on lane 1, 50 and 51 the
// multiplex-power controller's limiting pass, 52 its statistics' levels and
// 99 the block end.
//
// Slot reuse: when block b passes 99 it resets its predecessor's counter on that
// lane to 0, so that block b+8 (which waits on the slot of block b+7, the slot of
// block b-1) does not see the stale 99 of block b-1. This relies on block ends
// being passed in block order on each lane: a caller whose blocks may reach their
// end out of order passes the end with WaitAndPass(threadIndex, 98, 99, lane).
//
// The counters are atomic 32-bit values: a slot's counter is written by the
// thread that processes the slot's block (and reset by the thread of the next
// slot at its block end) and read by the thread of the next slot. Every counter
// change that a waiter needs is followed by a post of the slot's semaphore: a
// waiter that is about to sleep first records the stage it waits for in the
// slot's `waiting_for`, and a pass posts only when it takes the counter above
// that stage, so a sleeper is woken once, when its stage is passed, not by
// every stage of the block before that comes short of it. Only the next
// slot's thread waits on a slot's lane, so one record per slot and lane is
// enough. The waiter re-reads the counter after every wake, so surplus posts
// only cost one more check, and each wait takes the posts left once it
// returns, so that their count stays small however long the program runs.
// While polls pay (runtime/spin_wait.h) a wait first polls the counter for a
// little while before it sleeps. There is no mutex and no time-out: a stage
// that never finishes holds every later block.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

class StageHandOff {
public:
    static constexpr int32_t kSlots = 8;
    static constexpr int32_t kLanes = 2;
    static constexpr int32_t kThreads = 7;  // processing-thread indices 0 .. 6
    static constexpr int32_t kStageStarted = 1;
    static constexpr int32_t kStageFinished = 99;

    // Initial state: every counter -1 except slot 7, which holds 99 on both lanes
    // with one pending post each, so that the block in slot 0 (the first block)
    // finds its predecessor finished; every thread is in slot 0.
    StageHandOff();
    ~StageHandOff();
    StageHandOff(const StageHandOff&) = delete;
    StageHandOff& operator=(const StageHandOff&) = delete;

    static constexpr int32_t Previous(int32_t slot) { return (slot + kSlots - 1) % kSlots; }

    // Records the slot of the block that the thread has just started.
    void SetThreadSlot(int32_t threadIndex, int32_t slot) {
        thread_slot[threadIndex].store(slot, std::memory_order_relaxed);
    }
    int32_t ThreadSlot(int32_t threadIndex) const {
        return thread_slot[threadIndex].load(std::memory_order_relaxed);
    }
    int32_t Stage(int32_t slot, int32_t lane) const {
        return slot_stage[slot][lane].load(std::memory_order_acquire);
    }
    // How many block ends (stage 99) the thread has passed on `lane` so far:
    // a block body compares it with the count at its start to learn whether
    // the chain ended the lane itself.
    uint32_t EndsPassed(int32_t threadIndex, int32_t lane) const {
        return ends_passed[threadIndex][lane].load(std::memory_order_relaxed);
    }

    // Records that the thread's block has reached `stage` on `lane` and wakes the
    // next slot's waiter. With stage 99 the predecessor's counter on that lane is
    // first reset to 0.
    void Pass(int32_t threadIndex, int32_t stage, int32_t lane);

    // Waits until the previous block's counter on `lane` is above waitStage (no
    // wait when it already is), then Pass(threadIndex, nextStage, lane). Equal
    // numbers: wait until the previous block has left that stage, then take it.
    // A wait interrupted by a signal is resumed silently; any other failed wait
    // prints "sem_wait returned -1, errno = %d\n" and waits again.
    void WaitAndPass(int32_t threadIndex, int32_t waitStage, int32_t nextStage, int32_t lane);

    // Waits as WaitAndPass does, but passes nothing: for a stage that must see
    // what the previous block did up to a later stage before it reads shared
    // state, while its own counter stays where it is.
    void Wait(int32_t threadIndex, int32_t waitStage, int32_t lane);

    // Copies the caller's own counter from one lane to the other; nothing is
    // posted, so a waiter on toLane sees the value only after its next post.
    void CopyLane(int32_t threadIndex, int32_t fromLane, int32_t toLane);

    // Shutdown: every counter of both lanes becomes 99 and every semaphore is
    // posted once, which releases every thread waiting in WaitAndPass.
    void ReleaseAll() { ReleaseAllBut(0); }
    // As ReleaseAll, but the slots whose bit is set in `kept_slots` keep their
    // counters: the blocks in those slots are still running and pass their
    // stages themselves, so the block behind each of them keeps waiting for
    // it instead of entering its ordered stages beside it.
    void ReleaseAllBut(uint32_t kept_slots);

    sem_t slot_sem[kSlots][kLanes];
    std::atomic<int32_t> slot_stage[kSlots][kLanes];
    // The stage the slot's sleeping waiter waits for on each lane (it sleeps
    // until the counter is above it); kNobodyWaits while none sleeps.
    static constexpr int32_t kNobodyWaits = 0x7FFFFFFF;
    std::atomic<int32_t> waiting_for[kSlots][kLanes];
    std::atomic<int32_t> thread_slot[kThreads];
    std::atomic<uint32_t> ends_passed[kThreads][kLanes] = {};
};

// A value that a stage late in the chain leaves for a stage early in the chain
// of later blocks (a gain the early stage must allow for). The late stage of
// block b publishes it in b's slot; the early stage of block b reads the slot
// of block b-7, which every thread count (1 .. 7) has finished by then, so the
// value is the same for every number of processing threads and no early stage
// reads what a late stage of another block is writing. 1.0 before any block.
class SlotHandOver {
public:
    void Publish(int32_t slot, float value) {
        values[slot & (StageHandOff::kSlots - 1)].store(value, std::memory_order_release);
    }
    // The value block `slot` may use: the one of the block seven before it.
    float SevenBefore(int32_t slot) const {
        return values[(slot + 1) & (StageHandOff::kSlots - 1)].load(std::memory_order_acquire);
    }

private:
    std::atomic<float> values[StageHandOff::kSlots] = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
};
