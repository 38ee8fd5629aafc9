// The collect thread: the FrameWork's "CollectThread<Normal>", which serves
// the slots strictly in turn, each after its slot_done, so a slow slot holds
// every later one (see framework.h for the protocol and collect.h for what a
// slot's collection does).
#include <pthread.h>

#include <algorithm>
#include <exception>

#include "engine/collect.h"
#include "engine/block_body.h"
#include "engine/framework.h"
#include "engine/processing_thread.h"
#include "runtime/assert_handler.h"
#include "runtime/thread_tuning.h"

void FrameWork::CollectThread(FrameWork* fw, bool threaded) {
    if (!threaded) {
        collect_slot(fw, fw->threads[0], false);
        return;
    }
    // Cycles over the slots, each opened by slot 0's block. Blocks handed out
    // before a chain context existed are served as well (passed on without
    // collection), so that every slot's protocol keeps going until the context
    // arrives.
    while (!fw->stop_requested.load(std::memory_order_acquire)) {
        sem_wait_retrying(&fw->slot_done[0]);
        if (fw->stop_requested.load(std::memory_order_acquire)) return;
        const pthread_t self = fw->collect_thread.handle.load(std::memory_order_acquire);
        if (!pthread_equal(self, pthread_t{}) && fw->collect_affinity_setting)
            apply_cpu_affinity_setting(self, fw->collect_affinity_setting, &fw->collect_thread.affinity_state);
        // Then the further slots of the cycle, strictly in order.
        fw->collect_slot_count = fw->collect_thread_count.load(std::memory_order_acquire);
        const int32_t slots = std::clamp(fw->collect_slot_count, 1, kMaxProcessingThreads);
        for (int32_t k = 0; k < slots; ++k) {
            if (k > 0) {
                sem_wait_retrying(&fw->slot_done[k]);
                if (fw->stop_requested.load(std::memory_order_acquire)) return;
            }
            ProcessingThread* t = fw->threads[k];
            if (t && t->on_collector && !RunLightBlock(fw, t)) return;
            collect_slot(fw, t, true);
        }
    }
}

bool FrameWork::RunLightBlock(FrameWork* fw, ProcessingThread* t) {
    // The slot's system thread waits for `go` and touches nothing of the
    // record until then: the slot's previous block was collected before the
    // pusher handed this one out.
    bool done = true;
    try {
        done = RunBlockBody(t, true);
    } catch (const std::exception&) {
        // As a failure of the slot's thread: the stage's text as the last
        // error, the block's hand-offs, input and outputs ended as at a
        // block end (its outputs silent). The handler's slot_done is the
        // one this thread would wait for next: it is taken back. The slot's
        // thread never left its loop, so it is not started again.
        set_last_error_text(t->Activity());
        if (!HandleThreadFailure(t)) count_error();
        sem_wait_retrying(&fw->slot_done[t->index]);
        t->failed.store(0, std::memory_order_relaxed);
        t->start_requested.store(0, std::memory_order_release);
    }
    t->on_collector = 0;
    return done;
}
