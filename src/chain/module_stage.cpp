/*
 * Turns a chain call into the two things a module's PrepareFor takes: the framing, read from the
 * chain's descriptor and the call, and the processing thread's services. The stage bodies leave
 * the block as it is when the framing is refused.
 */
#include "chain/module_stage_body.h"

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/block_descriptor.h"

namespace {

constexpr int32_t kMaxLog2 = 12;  // a channel buffer holds N <= 4,096
constexpr int32_t kInputWindow = 4;  // the block analysis's window b of the block body's input

}  // namespace

bool chain_block_spec(const ChainCall& c, BlockSpec* spec) {
    const BlockFormat* info = c.chain ? c.chain->descriptor : nullptr;
    // Accepts block sizes of 32 to 4,096 (log2 5 to 12). The negated comparison also turns away a
    // NaN rate, and a refused call leaves `spec` untouched.
    if (!info || info->log2_size < 5 || info->log2_size > kMaxLog2 || !(info->rate > 0.0f) || info->length < 1 ||
        info->length > 4096)
        return false;
    spec->rate = info->rate;
    spec->log2_size = info->log2_size;
    spec->length = c.length;
    spec->overlap = c.overlap;
    spec->channels = c.channels;
    const auto* analysis = static_cast<const BlockAnalyzer*>(info->analyzer);
    spec->window = analysis ? analysis->Window(kInputWindow) : nullptr;
    return true;
}

ModuleServices chain_services(const ChainCall& c) {
    ModuleServices services;
    services.pool = c.chain->pool;
    services.jobs = c.chain;
    services.fft = &c.chain->am[0];
    services.channel_fft = &c.chain->work_b;
    const BlockFormat* info = c.chain->descriptor;
    if (info && info->analyzer) {
        // Without an analyzer both fields keep their ModuleServices defaults.
        services.analysis = static_cast<const BlockAnalyzer*>(info->analyzer);
        services.windows = services.analysis->Windows();
    }
    return services;
}
