// Real FFT set-up: validation, factor list and twiddle tables.
//
// The transforms themselves live in real_fft_kernels.h and are built twice
// there (four-lane vectors and lane-by-lane); this file picks one by the
// program-wide optimised-path flag.
#include "dsp/fft/real_fft.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dsp/fft/real_fft_kernels.h"
#include "runtime/simd4.h"

namespace {

constexpr int kMaxFactors = 13;  // factors[2 .. 14]

// System block of `bytes` + 64 bytes; returns the first 64-byte boundary
// strictly above the system pointer and keeps that pointer just before it.
float* alloc_twiddle_block(size_t bytes) {
    void* raw = std::malloc(bytes + 64);
    if (raw == nullptr) return nullptr;
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 64) & ~static_cast<uintptr_t>(63);
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &raw, sizeof(void*));
    return reinterpret_cast<float*>(aligned);
}

void free_twiddle_block(float* block) {
    if (block == nullptr) return;
    void* raw;
    std::memcpy(&raw, reinterpret_cast<char*>(block) - sizeof(void*), sizeof(void*));
    std::free(raw);
}

// Factor list of n: divisors 4, 2, 3 and 5 in this order, each as long as it
// divides what is left; a 2 found after other factors goes to the front.
// Returns false when n has another prime factor or the list would overflow.
bool factorize(int32_t n, int32_t* factors) {
    static const int32_t kTry[4] = {4, 2, 3, 5};
    int32_t left = n;
    int32_t count = 0;
    for (int32_t p : kTry) {
        while (left % p == 0) {
            if (count == kMaxFactors) return false;
            ++count;
            factors[count + 1] = p;
            left /= p;
            if (p == 2 && count != 1) {
                for (int32_t i = count; i >= 2; --i) factors[i + 1] = factors[i];
                factors[2] = 2;
            }
        }
    }
    factors[0] = n;
    factors[1] = count;
    int64_t product = 1;
    for (int32_t i = 0; i < count; ++i) product *= factors[i + 2];
    return count > 0 && left == 1 && product == n;
}

// Combination twiddles: for sub-bin k = 4i + j and m = 1..3,
// E[24i + 8(m-1) + j] = cos(-2 pi m k / N), E[24i + 8(m-1) + 4 + j] = sin(...).
void fill_finalize_twiddles(int32_t length, int32_t ncvec, float* e) {
    static const float kStep[3] = {-6.2831855f, -12.566371f, -18.849556f};
    for (int32_t k = 0; k < ncvec; ++k) {
        int32_t i = k / 4;
        int32_t j = k % 4;
        for (int32_t m = 1; m <= 3; ++m) {
            float a = kStep[m - 1] * static_cast<float>(k) / static_cast<float>(length);
            e[24 * i + 8 * (m - 1) + j] = static_cast<float>(std::cos(static_cast<double>(a)));
            e[24 * i + 8 * (m - 1) + 4 + j] = static_cast<float>(std::sin(static_cast<double>(a)));
        }
    }
}

// Twiddles of the radix passes (every factor but the last), laid out pass
// after pass as the passes read them.
void fill_pass_twiddles(int32_t n, const int32_t* factors, float* t) {
    const int32_t nf = factors[1];
    const float argh = 6.2831855f / static_cast<float>(n);
    int32_t is = 0;
    int32_t l1 = 1;
    for (int32_t k1 = 0; k1 < nf - 1; ++k1) {
        const int32_t p = factors[k1 + 2];
        const int32_t l2 = l1 * p;
        const int32_t ido = n / l2;
        int32_t ld = 0;
        for (int32_t j = 1; j < p; ++j) {
            ld += l1;
            const float arg = static_cast<float>(ld) * argh;
            for (int32_t fi = 1; fi <= (ido - 1) / 2; ++fi) {
                const float x = static_cast<float>(fi) * arg;
                t[is + 2 * fi - 2] = static_cast<float>(std::cos(static_cast<double>(x)));
                t[is + 2 * fi - 1] = static_cast<float>(std::sin(static_cast<double>(x)));
            }
            is += ido;
        }
        l1 = l2;
    }
}

}  // namespace

RealFftSetup* RealFftSetup::Create(int32_t n) {
    if (n <= 0 || n % 32 != 0) return nullptr;
    int32_t factors[15] = {};
    if (!factorize(n / 4, factors)) return nullptr;

    auto* setup = static_cast<RealFftSetup*>(std::calloc(1, sizeof(RealFftSetup)));
    if (setup == nullptr) return nullptr;
    setup->length = n;
    setup->ncvec = n / 8;
    setup->kind = 0;
    std::memcpy(setup->factors, factors, sizeof factors);
    setup->twiddle_block = alloc_twiddle_block(static_cast<size_t>(n) * sizeof(float));
    if (setup->twiddle_block == nullptr) {
        std::free(setup);
        return nullptr;
    }
    std::memset(setup->twiddle_block, 0, static_cast<size_t>(n) * sizeof(float));
    setup->finalize_twiddles = setup->twiddle_block;
    setup->pass_twiddles = setup->twiddle_block + 6 * setup->ncvec;
    fill_finalize_twiddles(n, setup->ncvec, setup->finalize_twiddles);
    fill_pass_twiddles(n / 4, setup->factors, setup->pass_twiddles);
    return setup;
}

void RealFftSetup::Destroy(RealFftSetup* setup) {
    if (setup == nullptr) return;
    free_twiddle_block(setup->twiddle_block);
    std::free(setup);
}

namespace {

// Work area of the calls that pass none. Small transforms take it from the
// stack; larger ones (more than 16 KiB of floats) would risk overflowing the
// small stacks of some threads, so they take a heap block for the call.
// Real-time callers pass their own work area and never reach this path.
constexpr int32_t kStackWorkFloats = 4096;

template <bool kForward>
__attribute__((noinline)) void run_with_stack_work(const RealFftSetup* s, const float* in, float* out) {
    alignas(64) float work[kStackWorkFloats];
    if (kForward) {
        RealFftSetup::Forward(s, in, out, work);
    } else {
        RealFftSetup::Inverse(s, in, out, work);
    }
}

template <bool kForward>
__attribute__((noinline)) void run_with_heap_work(const RealFftSetup* s, const float* in, float* out) {
    float* work = alloc_twiddle_block(static_cast<size_t>(s->length) * sizeof(float));
    if (work == nullptr) {
        std::fprintf(stderr, "Memory allocation of size %d failed.\n", s->length * 4 + 64);
        return;
    }
    if (kForward) {
        RealFftSetup::Forward(s, in, out, work);
    } else {
        RealFftSetup::Inverse(s, in, out, work);
    }
    free_twiddle_block(work);
}

}  // namespace

void RealFftSetup::Forward(const RealFftSetup* setup, const float* in, float* out, float* work) {
    if (work == nullptr) {
        if (setup->length <= kStackWorkFloats) {
            run_with_stack_work<true>(setup, in, out);
        } else {
            run_with_heap_work<true>(setup, in, out);
        }
        return;
    }
    if (optimised_path()) {
        real_fft_kernels::forward<Simd4Native>(setup, in, out, work);
    } else {
        real_fft_kernels::forward<Simd4Generic>(setup, in, out, work);
    }
}

void RealFftSetup::Inverse(const RealFftSetup* setup, const float* in, float* out, float* work) {
    if (work == nullptr) {
        if (setup->length <= kStackWorkFloats) {
            run_with_stack_work<false>(setup, in, out);
        } else {
            run_with_heap_work<false>(setup, in, out);
        }
        return;
    }
    if (optimised_path()) {
        real_fft_kernels::inverse<Simd4Native>(setup, in, out, work);
    } else {
        real_fft_kernels::inverse<Simd4Generic>(setup, in, out, work);
    }
}
