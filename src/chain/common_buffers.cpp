/*
 * Allocates shared scratch buffers on demand and frees them together; the allocators fill only
 * null pointers, so a repeated call keeps existing buffers and retries failed ones.
 */
#include "chain/common_buffers.h"

#include "runtime/aligned_alloc.h"

void Common::AllocWorkBuffers() {
    for (FftBufferPair& record : am) {
        // A buffer already held keeps its old size, so a changed FFT work size reaches it only
        // after Free.
        if (!record.fft_work) record.fft_work = static_cast<float*>(fft_work_alloc());
    }
}

void Common::AllocStaticBuffer() {
    if (!staticBuffer) staticBuffer = aligned_malloc(kCommonStaticBufferBytes, 64, "Common::staticBuffer");
}

void Common::AllocBlockMemory() {
    if (!am[0].block_of_memory)
        am[0].block_of_memory =
            static_cast<float*>(aligned_calloc(kBlockMemoryBytes, "Common::am[0].block_of_memory"));
}

void Common::Free() {
    aligned_free(staticBuffer);
    staticBuffer = nullptr;
    for (FftBufferPair& record : am) {
        // Records 1 to 5 get no block from the methods here, so aligned_free has to accept null.
        aligned_free(record.block_of_memory);
        aligned_free(record.fft_work);
        // A stale pointer would pass the allocators' null tests and be freed twice by a second
        // Free.
        record.block_of_memory = nullptr;
        record.fft_work = nullptr;
    }
}
