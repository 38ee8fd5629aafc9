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

    // The next n values, as n calls of Next() would give them. The state
    // is walked in runs that reach neither end of the ring, so the loop
    // inside a run has no wrap tests.
    void Fill(int32_t* out, int32_t n) {
        while (n > 0) {
            const int32_t to_end = kDegree - (front_ > rear_ ? front_ : rear_);
            const int32_t run = n < to_end ? n : to_end;
            uint32_t* front = state_ + front_;
            const uint32_t* rear = state_ + rear_;
            for (int32_t k = 0; k < run; ++k) out[k] = static_cast<int32_t>((front[k] += rear[k]) >> 1);
            out += run;
            n -= run;
            front_ += run;
            rear_ += run;
            if (front_ == kDegree) front_ = 0;
            if (rear_ == kDegree) rear_ = 0;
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
