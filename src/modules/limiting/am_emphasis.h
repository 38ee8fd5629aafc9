// NRSC emphasis of the AM programme ("AM modified 75us Pre-emphasis").
//
// The AM broadcast standard's pre-emphasis is a 75 us first-order boost whose
// rise is stopped by a pole at 8.7 kHz (18.29 us):
//
//     |H(f)| = sqrt(1 + (2 pi f 75us)^2) / sqrt(1 + (2 pi f 18.29us)^2)
//
// about +0.8 dB at 1 kHz, +6.9 dB at 5 kHz and +10 dB at 10 kHz, levelling off
// at +12.3 dB. AmPreemphasis applies it before the final clippers, so that
// they bound the programme the transmitter radiates; AmDeemphasis takes the
// clipped programme back to flat afterwards, for a transmitter that applies
// the curve itself. Both are zero-phase responses designed per FFT bin by the
// emphasis filters of dsp/filters (their fixed 8.7 kHz shelf curve) and
// applied inside the block's FFT, one channel after the other, with the
// spectrum and FFT work areas from the processing thread's scratch pool. One
// module of each per processing thread.
#pragma once

#include <cstdint>

#include "dsp/core/module.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/emphasis_settings.h"
#include "modules/limiting/am_emphasis_settings.h"

class AmEmphasis : public Module<AmEmphasisSettings> {
public:
    ~AmEmphasis() override;
    AmEmphasis(const AmEmphasis&) = delete;
    AmEmphasis& operator=(const AmEmphasis&) = delete;

    bool ok() const { return filter_ != nullptr; }

    // Takes the framing and designs the response; false for an incomplete
    // module, no FFT buffers or a framing the filters cannot take.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    void SetParams(const Params& params) override { params_ = params; }
    // The response on each channel of the block while the switch is on.
    void Process(StereoBlock& block) override;
    void Reset() override {}

    // The filter as designed for the framing (null before a design).
    const EmphasisFilter* Filter() const { return designed_ ? filter_ : nullptr; }

protected:
    // direction 1: pre-emphasis (boost), 0: de-emphasis (cut).
    explicit AmEmphasis(uint8_t direction);

private:
    Params params_;
    int32_t log2_size_ = 0;
    bool designed_ = false;
    EmphasisSettings* emphasis_ = nullptr;  // no FM emphasis: only the fixed shelf acts
    EmphasisFilter* filter_ = nullptr;
};

// Before the clippers.
class AmPreemphasis final : public AmEmphasis {
public:
    AmPreemphasis() : AmEmphasis(1) {}
    void SetParams(const Params& params) override { AmEmphasis::SetParams(params); }
    void Process(StereoBlock& block) override { AmEmphasis::Process(block); }
};

// After the clippers, back to flat.
class AmDeemphasis final : public AmEmphasis {
public:
    AmDeemphasis() : AmEmphasis(0) {}
    void SetParams(const Params& params) override { AmEmphasis::SetParams(params); }
    void Process(StereoBlock& block) override { AmEmphasis::Process(block); }
};
