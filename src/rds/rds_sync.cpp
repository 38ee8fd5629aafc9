// The RDS synchronisation thread (see rds_sync.h).
#include "rds/rds_sync.h"

#include <errno.h>
#include <pthread.h>

#include <cstdio>

RdsSync::RdsSync(ParSet* owner_, const CpuAffinitySetting* affinity)
    : KV_Thread(0, "RdsSync", [this] { LocalThreadFunction(); }, /*restart_on_exception=*/true,
                /*allow_nice=*/true, /*normal_stack=*/false),
      owner(owner_) {
    affinity_setting = affinity;
    sem_init(&result, 0, 0);
    sem_post(&result);
    sem_init(&wake, 0, 0);
}

RdsSync::~RdsSync() {
    if (handle.load() != pthread_t{}) Stop();
    sem_destroy(&wake);
    sem_destroy(&result);
}

void RdsSync::Wake() { sem_post(&wake); }

void RdsSync::LocalThreadFunction() {
    while (!StopRequested()) {
        while (sem_wait(&wake) == -1) std::fprintf(stderr, "sem_wait returned -1, errno = %d\n", errno);
        if (StopRequested()) return;
        // One synchronisation pass over a bit period; the clock tracker joins
        // with the RDS encoder.
        passes.fetch_add(1, std::memory_order_relaxed);
        sem_post(&result);
    }
}
