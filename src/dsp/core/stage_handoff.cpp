#include "dsp/core/stage_handoff.h"

#include <cerrno>
#include <cstdio>

#include "runtime/spin_wait.h"
#include "runtime/timed_locks.h"

StageHandOff::StageHandOff() {
    for (int32_t slot = 0; slot < kSlots; slot++) {
        for (int32_t lane = 0; lane < kLanes; lane++) {
            const bool finished = (slot == kSlots - 1);
            slot_stage[slot][lane].store(finished ? kStageFinished : -1, std::memory_order_relaxed);
            sem_init(&slot_sem[slot][lane], 0, finished ? 1u : 0u);
            waiting_for[slot][lane].store(kNobodyWaits, std::memory_order_relaxed);
        }
    }
    for (int32_t t = 0; t < kThreads; t++) thread_slot[t].store(0, std::memory_order_relaxed);
}

StageHandOff::~StageHandOff() {
    for (int32_t slot = 0; slot < kSlots; slot++) {
        for (int32_t lane = 0; lane < kLanes; lane++) sem_destroy(&slot_sem[slot][lane]);
    }
}

void StageHandOff::Pass(int32_t threadIndex, int32_t stage, int32_t lane) {
    const int32_t slot = thread_slot[threadIndex].load(std::memory_order_relaxed);
    if (stage == kStageFinished) {
        // The predecessor's slot is next used by block b+7; clear its 99 so that
        // block b+8 does not mistake it for block b+7's end.
        slot_stage[Previous(slot)][lane].store(0, std::memory_order_release);
        ends_passed[threadIndex][lane].fetch_add(1, std::memory_order_relaxed);
    }
    // The counter is stored before the waiter's record is read, and the
    // waiter records its stage before it reads the counter (both in the one
    // total order of sequentially consistent accesses): either this pass sees
    // the record and posts, or the waiter sees the counter and does not sleep.
    slot_stage[slot][lane].store(stage, std::memory_order_seq_cst);
    if (stage > waiting_for[slot][lane].load(std::memory_order_seq_cst)) sem_post(&slot_sem[slot][lane]);
}

void StageHandOff::WaitAndPass(int32_t threadIndex, int32_t waitStage, int32_t nextStage,
                               int32_t lane) {
    Wait(threadIndex, waitStage, lane);
    Pass(threadIndex, nextStage, lane);
}

void StageHandOff::Wait(int32_t threadIndex, int32_t waitStage, int32_t lane) {
    const int32_t previous = Previous(thread_slot[threadIndex].load(std::memory_order_relaxed));
    sem_t* sem = &slot_sem[previous][lane];
    const auto passed = [&] { return slot_stage[previous][lane].load(std::memory_order_seq_cst) > waitStage; };
    if (!passed() && !(spin_waits() && spin_until(passed, kHandOffPollNs))) {
        std::atomic<int32_t>& record = waiting_for[previous][lane];
        record.store(waitStage, std::memory_order_seq_cst);
        while (!passed()) {
            if (sem_wait(sem) == -1) {
                const int error = errno;
                // A signal delivered to the thread ends the wait early; that is no
                // failure, the loop simply waits again.
                if (error != EINTR) std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", error);
            }
        }
        // A pass that still reads the old record posts once more than needed;
        // the drain below and the next wait's check take care of that.
        record.store(kNobodyWaits, std::memory_order_relaxed);
    }
    // A pass that read a record just before it was cleared, and the shut-down
    // release, post without a sleeper, and a wait that finds its stage passed
    // takes no post. Take the posts this wait no longer needs: left to grow,
    // their count would reach the semaphore's ceiling in the end, and from
    // then on every wait would return at once and go round as a busy loop.
    // Only the next slot's thread waits on this semaphore, and it records its
    // stage and reads the counter before every sleep, so no post it still
    // needs is lost: a later Pass posts anew.
    sem_drain(sem);
}

void StageHandOff::CopyLane(int32_t threadIndex, int32_t fromLane, int32_t toLane) {
    const int32_t slot = thread_slot[threadIndex].load(std::memory_order_relaxed);
    slot_stage[slot][toLane].store(slot_stage[slot][fromLane].load(std::memory_order_relaxed),
                                   std::memory_order_release);
}

void StageHandOff::ReleaseAllBut(uint32_t kept_slots) {
    const auto released = [kept_slots](int32_t slot) { return ((kept_slots >> slot) & 1u) == 0; };
    for (int32_t slot = 0; slot < kSlots; slot++) {
        if (!released(slot)) continue;
        for (int32_t lane = 0; lane < kLanes; lane++) {
            slot_stage[slot][lane].store(kStageFinished, std::memory_order_release);
        }
    }
    for (int32_t slot = 0; slot < kSlots; slot++) {
        if (!released(slot)) continue;
        for (int32_t lane = 0; lane < kLanes; lane++) sem_post(&slot_sem[slot][lane]);
    }
}
