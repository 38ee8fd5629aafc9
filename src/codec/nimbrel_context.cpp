/*
 * Posts status messages into a fixed set of slots, each claimed by an atomic exchange instead of a
 * lock.
 */
#include "codec/nimbrel_context.h"

#include <cstdio>

#include "runtime/nimbrel_logger.h"

namespace nimbrel {

namespace {
// A slot being written.
constexpr int32_t kMessageBusy = -1;
}  // namespace

void NimbrelContext::PostMessage(int32_t severity, const char* text) {
    for (StatusMessage& slot : messages) {
        int32_t expected = kMessageFree;
        if (!slot.severity.compare_exchange_strong(expected, kMessageBusy, std::memory_order_acquire)) continue;
        std::snprintf(slot.text, sizeof slot.text, "%s", text);
        slot.time_ns = NimbrelLogger::wall_clock_ns();
        // Released last, so a reader that acquires this severity also sees the finished text and
        // time.
        slot.severity.store(severity, std::memory_order_release);
        return;
    }
}

}  // namespace nimbrel
