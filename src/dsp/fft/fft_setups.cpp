#include "dsp/fft/fft_setups.h"

#include <mutex>

#include "runtime/aligned_alloc.h"

namespace {
// Acquisitions and releases of the instance build's two sides may meet.
std::mutex& fft_setups_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

RealFftSetup* fft_setups[kFftSetupEntries] = {};
int32_t fft_setups_refcount = 0;

void fft_setups_acquire() {
    const std::lock_guard<std::mutex> hold(fft_setups_lock());
    if (fft_setups_refcount == 0) {
        for (int32_t k = 1; k < kFftSetupFirstLog2; k++) fft_setups[k] = nullptr;
        for (int32_t k = kFftSetupFirstLog2; k <= kFftSetupLastLog2; k++) {
            fft_setups[k] = RealFftSetup::Create(int32_t{1} << k);
        }
        set_fft_work_size(kFftWorkBytes);
    }
    fft_setups_refcount++;
}

void fft_setups_release() {
    const std::lock_guard<std::mutex> hold(fft_setups_lock());
    // A release without an acquisition is ignored: the count must never go
    // negative, or the next acquisition would not build the table.
    if (fft_setups_refcount <= 0) return;
    fft_setups_refcount--;
    if (fft_setups_refcount == 0) {
        for (int32_t k = 1; k < kFftSetupEntries; k++) {
            RealFftSetup::Destroy(fft_setups[k]);  // twiddle block, then the record
            fft_setups[k] = nullptr;
        }
    }
}
