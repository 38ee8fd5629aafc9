// Resets and teardown of small module classes that share the DspModule
// layout, and the stand-in network-interface listing used when the parameter
// set has no network context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "dsp/core/dsp_module.h"
#include "runtime/aligned_alloc.h"

// The reset of modules that keep no running state of their own beyond the
// base's (bass protection, delossifier, phase rotator, FM hiss, de-esser and
// its slope, the block pipeline's buffer holder): the base reset only.
void reset_module_fields(DspModule* module);

// Delay line of kDelayFloats floats with its work buffer.
template <int32_t kDelayFloats, int32_t kWorkFloats>
class DelayLine : public DspModule {
public:
    // A delay line is always built on the heap through this operator new,
    // which hands out zeroed memory (calloc: pages fresh from the system are
    // not touched until used), so the constructor leaves both buffers as they
    // came, zero, and sets the other fields only.
    static void* operator new(std::size_t bytes) noexcept {
        return aligned_calloc(static_cast<int32_t>(bytes), "CLASS");
    }
    static void operator delete(void* block) noexcept { aligned_free(block); }

    DelayLine() { ResetFields(); }
    ~DelayLine() override = default;
    // Zeroes both buffers, counter 0, both positions -1 (empty).
    void Reset() override {
        std::memset(delay_buffer, 0, sizeof delay_buffer);
        std::memset(work_buffer, 0, sizeof work_buffer);
        ResetFields();
    }

    float delay_buffer[kDelayFloats];
    int32_t counter;
    float work_buffer[kWorkFloats];
    int32_t read_position;
    int32_t write_position;
    const void* settings = nullptr;

private:
    void ResetFields() {
        DspModule::Reset();
        counter = 0;
        read_position = -1;
        write_position = -1;
    }
};

// Delay line of 16,384 floats with its 4,224-float work buffer.
using DelayLine64k = DelayLine<16384, 4224>;
// Delay line of 1,048,576 floats with a two-channel work buffer.
using DelayLine4M = DelayLine<1048576, 2 * 4224>;

// The spectral hole filler is src/modules/restoration/spectral_hole.h.

// The hum remover (Dehummer) and the spectrum history (SpectrumHistory) live
// in modules/restoration (dehummer.h, spectrum_history.h).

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
