// A named ring between one writing and one reading thread. Counters run from
// the start and never wrap in practice (64 bits); an element's place is
// counter modulo the ring size. The writer publishes its counter with a
// release store, the reader takes it with an acquire load, so the ring needs
// no lock.
//
// The ring size is chosen per ring by its owner (a template argument): each
// ring must hold what its writer can be ahead of its reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "codec/codec_log.h"

namespace nimbrel {

// The most elements one Read moves out.
constexpr uint64_t kSlidingReadLimit = 8192;

template <typename T, uint64_t N>
class SlidingBuffer {
    static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as bytes");
    static_assert(N > 0, "a ring holds at least one element");

public:
    SlidingBuffer(const NimbrelContext* context, const char* name) : context_(context), name_(name) {
        std::memset(static_cast<void*>(ring_), 0, sizeof ring_);
    }
    SlidingBuffer(const SlidingBuffer&) = delete;
    SlidingBuffer& operator=(const SlidingBuffer&) = delete;

    static constexpr uint64_t size() { return N; }
    const char* name() const { return name_; }

    // Elements written and not yet read.
    uint64_t available() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_relaxed);
    }

    // Moves out what is waiting, at most kSlidingReadLimit elements; out has
    // room for kSlidingReadLimit. When a second look at the write counter finds
    // fewer than the first one promised, logs the shortfall and zero-fills the
    // rest of what was promised. Returns the count moved.
    uint64_t Read(T* out) {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        const uint64_t first = write_.load(std::memory_order_relaxed);
        const uint64_t requested = std::min(first - std::min(read, first), kSlidingReadLimit);
        const uint64_t second = write_.load(std::memory_order_acquire);
        const uint64_t n = std::min(requested, second - std::min(read, second));
        CopyOut(read, out, n);
        read_.fetch_add(n, std::memory_order_release);
        if (n < requested) {
            codec_logf(context_, NimbrelLogger::kLevelError, kBufferEmptyFormat, unsigned(requested), name_,
                       unsigned(n), unsigned(requested));
            std::memset(static_cast<void*>(out + n), 0, (requested - n) * sizeof(T));
        }
        return n;
    }

    // Moves out up to count waiting elements, without logging; returns the
    // count moved.
    uint64_t Take(T* out, uint64_t count) {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        const uint64_t n = std::min(count, write_.load(std::memory_order_acquire) - read);
        CopyOut(read, out, n);
        read_.store(read + n, std::memory_order_release);
        return n;
    }

    // Appends count elements. What does not fit beside the unread elements is
    // dropped with a log line; returns the count written.
    uint64_t Write(const T* in, uint64_t count) {
        const uint64_t write = write_.load(std::memory_order_relaxed);
        const uint64_t used = write - read_.load(std::memory_order_acquire);
        const uint64_t n = std::min(count, N - std::min(used, N));
        if (n < count)
            codec_logf(context_, NimbrelLogger::kLevelError, kBufferTooFullFormat, unsigned(count), name_,
                       unsigned(n));
        const uint64_t at = write % N;
        const uint64_t head = std::min(n, N - at);
        std::memcpy(static_cast<void*>(ring_ + at), in, head * sizeof(T));
        std::memcpy(static_cast<void*>(ring_), in + head, (n - head) * sizeof(T));
        write_.store(write + n, std::memory_order_release);
        return n;
    }

    // Copies up to count waiting elements without moving the read counter;
    // returns the count copied.
    uint64_t Peek(T* out, uint64_t count) const {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        const uint64_t n = std::min(count, write_.load(std::memory_order_acquire) - read);
        CopyOut(read, out, n);
        return n;
    }
    // Moves the read counter on by n (at most what is waiting).
    void Consume(uint64_t n) {
        const uint64_t read = read_.load(std::memory_order_relaxed);
        const uint64_t waiting = write_.load(std::memory_order_acquire) - read;
        read_.store(read + std::min(n, waiting), std::memory_order_release);
    }

    // Writer side, for writers that build their data in place: the element
    // at a counter value (beyond the write counter for elements not yet
    // published) and the publication of n more elements.
    T& at(uint64_t counter) { return ring_[counter % N]; }
    void Publish(uint64_t n) { write_.store(write_.load(std::memory_order_relaxed) + n, std::memory_order_release); }

    // Empties the ring (both counters to 0); the contents stay.
    void ResetCounters() {
        read_.store(0, std::memory_order_release);
        write_.store(0, std::memory_order_release);
    }

    uint64_t read_count() const { return read_.load(std::memory_order_acquire); }
    uint64_t write_count() const { return write_.load(std::memory_order_acquire); }

private:
    void CopyOut(uint64_t read, T* out, uint64_t n) const {
        const uint64_t at = read % N;
        const uint64_t head = std::min(n, N - at);
        std::memcpy(static_cast<void*>(out), ring_ + at, head * sizeof(T));
        std::memcpy(static_cast<void*>(out + head), ring_, (n - head) * sizeof(T));
    }

    const NimbrelContext* context_;
    const char* name_;
    std::atomic<uint64_t> read_{0};
    std::atomic<uint64_t> write_{0};
    T ring_[N];
};

}  // namespace nimbrel
