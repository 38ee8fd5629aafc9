// An example module that stands in the chain through one row only: a
// polarity inverter with one setting. It lives with the tests; its row
// (example_rows.def) is expanded by the same macros as the chain's own rows
// (chain/contract_modules.def), so the contract test and the chain test run
// it exactly as the chain runs a module of its table.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"

struct ExampleInverterSettings {
    uint8_t on = 0;
};

class ExampleInverter final : public Module<ExampleInverterSettings> {
public:
    bool Prepare(const BlockSpec& spec, const ModuleServices&) override {
        length_ = spec.length;
        return length_ >= 1;
    }
    void SetParams(const Params& params) override { params_ = params; }
    void Process(StereoBlock& block) override {
        if (!(params_.on & 1)) return;
        const int32_t length = block.length() < length_ ? block.length() : length_;
        for (int32_t c = 0; c < block.channels(); c++) {
            float* x = block.channel(c);
            for (int32_t i = 0; i < length; i++) x[i] = -x[i];
        }
    }
    void Reset() override {}

private:
    Params params_;
    int32_t length_ = 0;
};

