#include "engine/parset.h"

#include <cstdio>

#include "engine/framework.h"
#include "runtime/timed_locks.h"

ParSet::ParSet() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&action_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

ParSet::~ParSet() {
    // The processing and collect threads stop taking blocks before anything
    // they read goes away.
    if (framework) framework->Stop();
    pthread_mutex_destroy(&action_mutex);
    if (framework) {
        framework->Stop();
        delete framework;
        framework = nullptr;
    }
}

bool ParSet::LockAction() {
    if (mutex_lock_ms(&action_mutex, 1000)) return true;
    std::fputs("Did not wait for higher level action mutex", stderr);
    return false;
}

void ParSet::UnlockAction() { pthread_mutex_unlock(&action_mutex); }

void ParSet::CommitThreadSettings() {
    // Sample-history settings.
    history_switch_active = history_switch_pending;
    history_count_active = static_cast<int32_t>(history_count_pending + 0.5f);

    for (int32_t k = 0; k < kThreadSettingCount; ++k) active_thread_settings[k] = pending_thread_settings[k];

    thread_count_setting = PARAM_cpu_nof_threads;
    thread_count_setting_lqll = PARAM_cpu_nof_threads_LQLL;
    multicore_active = multicore_pending;
    thread_settings_counter = 0;
    // Last: the frame work applies everything above once it sees the flag.
    thread_settings_update.store(1, std::memory_order_release);
}
