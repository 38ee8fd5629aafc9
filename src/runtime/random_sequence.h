// The program's pseudo-random sequence for the dither, the dither table and
// the loudness histogram's spreading: the additive feedback generator of
// degree 31 (r[i] = r[i-3] + r[i-31], the top 31 bits returned), its state
// filled from the seed by the minimal-standard multiplicative generator and
// its first 310 values discarded. This is glibc's rand() sequence after
// srand(seed), so output written with it matches output written before it
// replaced rand(), bit for bit.
//
// Each thread draws from its own state, without the lock that rand() takes on
// every call (the output writer draws once per sample). A thread that never
// seeds starts as after seed 1, as rand() does.
#pragma once

#include <cstdint>
#include <cstring>

class RandomSequence {
public:
    static constexpr int32_t kDegree = 31;
    static constexpr int32_t kSeparation = 3;

    explicit RandomSequence(uint32_t seed = 1) { Seed(seed); }

    void Seed(uint32_t seed) {
        if (seed == 0) seed = 1;
        state_[0] = seed;
        // The seed as a signed 32-bit word (seeds from 2^31 up start
        // negative), then word = 16807 * word mod (2^31 - 1) without overflow.
        int32_t word = static_cast<int32_t>(seed);
        for (int32_t i = 1; i < kDegree; ++i) {
            const int32_t hi = word / 127773;
            const int32_t lo = word % 127773;
            word = 16807 * lo - 2836 * hi;
            if (word < 0) word += 2147483647;
            state_[i] = static_cast<uint32_t>(word);
        }
        front_ = kSeparation;
        rear_ = 0;
        for (int32_t i = 0; i < kDegree * 10; ++i) Next();
    }

    // 0 .. 2^31 - 1.
    int32_t Next() {
        const uint32_t value = state_[front_] += state_[rear_];
        if (++front_ == kDegree) {
            front_ = 0;
            ++rear_;
        } else if (++rear_ == kDegree) {
            rear_ = 0;
        }
        return static_cast<int32_t>(value >> 1);
    }

    // The next n values, as n calls of Next() would give them. The ring is
    // laid out oldest value first in a line, where each new value is the one
    // 31 back plus the one 3 back: three running sums in registers take the
    // values 3 back, so the work of one value waits only on the sum three
    // values earlier and not on a store and load through the ring. The
    // newest 31 values go back into the ring after each run.
    void Fill(int32_t* out, int32_t n) {
        constexpr int32_t kRun = 96;
        uint32_t line[kDegree + kRun];
        while (n > 0) {
            const int32_t run = n < kRun ? n : kRun;
            // The slot at front_ holds the value 31 back, the one at rear_
            // (28 slots on) the value 3 back.
            const int32_t to_end = kDegree - front_;
            std::memcpy(line, state_ + front_, sizeof(uint32_t) * static_cast<size_t>(to_end));
            std::memcpy(line + to_end, state_, sizeof(uint32_t) * static_cast<size_t>(front_));
            uint32_t a = line[kDegree - 3];
            uint32_t b = line[kDegree - 2];
            uint32_t c = line[kDegree - 1];
            int32_t k = 0;
            for (; k + 3 <= run; k += 3) {
                a += line[k];
                b += line[k + 1];
                c += line[k + 2];
                line[kDegree + k] = a;
                line[kDegree + k + 1] = b;
                line[kDegree + k + 2] = c;
                out[k] = static_cast<int32_t>(a >> 1);
                out[k + 1] = static_cast<int32_t>(b >> 1);
                out[k + 2] = static_cast<int32_t>(c >> 1);
            }
            for (; k < run; ++k) {
                line[kDegree + k] = line[k] + line[kDegree + k - kSeparation];
                out[k] = static_cast<int32_t>(line[kDegree + k] >> 1);
            }
            front_ = (front_ + run) % kDegree;
            rear_ = (rear_ + run) % kDegree;
            const int32_t new_to_end = kDegree - front_;
            std::memcpy(state_ + front_, line + run, sizeof(uint32_t) * static_cast<size_t>(new_to_end));
            std::memcpy(state_, line + run + new_to_end, sizeof(uint32_t) * static_cast<size_t>(front_));
            out += run;
            n -= run;
        }
    }

private:
    uint32_t state_[kDegree];
    int32_t front_ = kSeparation;
    int32_t rear_ = 0;
};

// The calling thread's sequence.
inline RandomSequence& thread_random() {
    thread_local RandomSequence sequence;
    return sequence;
}
inline void random_seed(uint32_t seed) { thread_random().Seed(seed); }
inline int32_t random_next() { return thread_random().Next(); }
