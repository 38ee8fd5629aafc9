#include "dsp/core/module_resets.h"

#include <cstring>

#include "runtime/aligned_alloc.h"

void reset_module_fields(DspModule* module) { module->DspModule::Reset(); }

void SpectralHole::Reset() {
    DspModule::Reset();
    primed = 1;
    levels[0] = 1000000.0f;
    levels[1] = -1.0f;
    levels[2] = -1.0f;
    levels[3] = -1.0f;
    level_count = 0;
    gains[0] = 1.0f;
    gains[1] = 1.0f;
    bin_range[0] = 0.0f;
    bin_range[1] = 512.0f;
    range_count = 0;
}

Dehummer::Dehummer() : counters{0, 0}, current_index(-1), position(0), data_block(nullptr) {
    for (float*& b : buffers) b = nullptr;
}

Dehummer::~Dehummer() {
    for (float*& b : buffers) {
        aligned_free(b);
        b = nullptr;
    }
    aligned_free(data_block);
    data_block = nullptr;
}

void Dehummer::Reset() {
    DspModule::Reset();
    counters[0] = 0;
    counters[1] = 0;
    current_index = -1;
    if (data_block != nullptr) {
        data_block[kSecondFlagByte] = 0;
        data_block[kFlagBase + position] = 0;
    }
}

void SpectrumHistory::Reset() {
    DspModule::Reset();
    std::memset(counters, 0, sizeof counters);
    std::memset(ring_entries, 0, sizeof ring_entries);
    std::memset(table, 0, sizeof table);
    ready = 0;
}

int32_t no_network_interfaces() { return 0; }

NetworkInterfaceRecord empty_interface_record() { return NetworkInterfaceRecord{"", "", "", -1}; }
