// One block of a multiband compressor in a test, as the chain's stages run it:
// prepared for the block's framing, its record (and the band records it
// points to) copied at the block edge with the block's values, then the
// block in place with the given pool and channel jobs.
#pragma once

#include <cstdint>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/channel_jobs.h"
#include "dsp/core/module.h"
#include "modules/dynamics/multiband_compressor.h"

namespace kvtest {

// band_input / band_output: the band link of the block (null: none).
inline void run_multiband_block(MultibandCompressor& mb, const MultibandSettings& record, const BlockFormat& format,
                                ChannelJobs* jobs, float* samples, int32_t channels,
                                const float* band_input = nullptr, float* band_output = nullptr) {
    ModuleServices services;
    services.pool = format.pool;
    services.jobs = jobs;
    mb.PrepareFor(block_spec_of(format, 2), services);
    MultibandCompressorParams params = MultibandCompressorParams::Of(record);
    params.band_input = band_input;
    params.band_output = band_output;
    mb.SetParams(params);
    StereoBlock block(samples, channels, format.length, 0, &services);
    mb.Process(block);
}

}  // namespace kvtest
