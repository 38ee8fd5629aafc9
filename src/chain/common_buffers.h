// The instance-wide scratch memory of the modules.
//
// Held by value in the parameter set; kept apart from the settings record so
// that the parameter set's users do not depend on the module settings.
#pragma once

#include <cstdint>

#include "dsp/core/dsp_module.h"

constexpr int32_t kCommonRecords = 6;
constexpr int32_t kCommonStaticBufferBytes = 262144;

// One static buffer and six allocation records (block of memory, FFT work
// buffer) that modules attach to with DspModule::AttachFftBuffers. A failed
// allocation is reported by the allocator and leaves its pointer null.
struct Common {
    void* staticBuffer = nullptr;
    FftBufferPair am[kCommonRecords] = {};

    // One FFT work buffer of the global FFT work size for each record (null
    // while that size is 0); the blocks of memory stay null.
    void AllocWorkBuffers();
    // "Common::staticBuffer", 262,144 bytes.
    void AllocStaticBuffer();
    // "Common::am[0].block_of_memory", kBlockMemoryBytes (1,052,800), cleared.
    void AllocBlockMemory();
    // Frees every buffer and clears the pointers; may be called again.
    void Free();
};
