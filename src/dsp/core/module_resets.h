// Resets and teardown of small module classes that share the DspModule
// layout, and the stand-in network-interface listing used when the parameter
// set has no network context.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "dsp/core/dsp_module.h"

// The reset of modules that keep no running state of their own beyond the
// base's (bass protection, delossifier, phase rotator, FM hiss, de-esser and
// its slope, the block pipeline's buffer holder): the base reset only.
void reset_module_fields(DspModule* module);

// Delay line of kDelayFloats floats with its work buffer.
template <int32_t kDelayFloats, int32_t kWorkFloats>
class DelayLine : public DspModule {
public:
    DelayLine() { Reset(); }
    ~DelayLine() override = default;
    // Zeroes both buffers, counter 0, both positions -1 (empty).
    void Reset() override {
        DspModule::Reset();
        std::memset(delay_buffer, 0, sizeof delay_buffer);
        counter = 0;
        std::memset(work_buffer, 0, sizeof work_buffer);
        read_position = -1;
        write_position = -1;
    }

    float delay_buffer[kDelayFloats];
    int32_t counter;
    float work_buffer[kWorkFloats];
    int32_t read_position;
    int32_t write_position;
    const void* settings = nullptr;
};

// Delay line of 16,384 floats with its 4,224-float work buffer.
using DelayLine64k = DelayLine<16384, 4224>;
// Delay line of 1,048,576 floats with a two-channel work buffer.
using DelayLine4M = DelayLine<1048576, 2 * 4224>;

// The reset state of the spectral hole filler.
class SpectralHole : public DspModule {
public:
    SpectralHole() { Reset(); }
    ~SpectralHole() override = default;
    // primed 1; levels 1,000,000, -1, -1, -1; level_count 0; gains 1, 1;
    // bin_range 0, 512; range_count 0.
    void Reset() override;

    float levels[4];
    int32_t level_count;
    float gains[2];
    float bin_range[2];
    int32_t range_count;
};

// The hum remover's buffers and the parts of its state that a reset restores.
class Dehummer : public DspModule {
public:
    static constexpr int32_t kBufferCount = 4096;
    static constexpr int32_t kSecondFlagByte = 202944;
    static constexpr int32_t kFlagBase = 48;

    Dehummer();
    // Frees every buffer of the table (entries become null), then the data block.
    ~Dehummer() override;
    // Counters 0, current index -1, and the two flag bytes of the data block
    // (entry 202,944 and entry 48 + position) cleared.
    void Reset() override;

    int32_t counters[2];
    int32_t current_index;
    int32_t position;
    float* buffers[kBufferCount];  // each owned, aligned_malloc'd
    uint8_t* data_block;           // owned, aligned_malloc'd
};

// Spectrum history: 2 x 512 reduced spectra of 528 floats, a table after it,
// four 64-bit counters and a ready byte.
class SpectrumHistory : public DspModule {
public:
    static constexpr int32_t kRingBytes = 4325376;
    static constexpr int32_t kTableBytes = 4096;

    SpectrumHistory() { Reset(); }
    ~SpectrumHistory() override = default;
    // Clears the counters, the ring, the table and the ready byte.
    void Reset() override;

    int64_t counters[4];
    float ring_entries[kRingBytes / sizeof(float)];
    float table[kTableBytes / sizeof(float)];
    uint8_t ready;
};

// A network-interface entry: name, IPv4 and IPv6 address texts, index.
struct NetworkInterfaceRecord {
    std::string name;
    std::string ipv4_address;
    std::string ipv6_address;
    int32_t index;
};

// Listing used without a network context: no interfaces, and an empty record
// (three empty texts, index -1) for any request.
int32_t no_network_interfaces();
NetworkInterfaceRecord empty_interface_record();
