// The RDS synchronisation thread ("RdsSync"): waits for its wake semaphore,
// does one pass and posts its result semaphore. The parameter set owns it and
// the instance build starts it.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "runtime/kv_thread.h"
#include "runtime/thread_tuning.h"

class ParSet;

class RdsSync : public KV_Thread {
public:
    // `owner`: the parameter set the thread serves (not owned, not read yet);
    // `affinity`: its thread-settings record (may be null).
    RdsSync(ParSet* owner, const CpuAffinitySetting* affinity);
    ~RdsSync() override;
    // Posts the wake semaphore so that a waiting body sees the stop flag.
    void Wake() override;
    void LocalThreadFunction();

    ParSet* owner;
    sem_t wake;
    sem_t result;
    std::atomic<int64_t> passes{0};
    float work[64] = {};
};
