// Cost of the RDS side of the composite per block: the carriers of one block
// at the composite rate (four times 48 kHz) with the RDS encoder and its bit
// clock, every carrier read from the RDS object's tables (rds:1), against the
// same block with the stereo carriers alone, computed from the phase (rds:0);
// and the encoder with the bit clock alone (the table lookups and one bit per
// 16 pilot cycles, a new group every 104 bits).
//
// A block is 2,048 frames at 48 kHz with half of it overlapping the next, as
// the chain frames it: 4,096 new composite samples per block.
//
// Counters: xRealtime (new frames per second of processing over 48,000) and
// allocs (heap allocations per block inside the timed loop).
#include <benchmark/benchmark.h>

#include <memory>

#include "alloc_counter.h"
#include "modules/composite/composite_settings.h"
#include "chain/composite_output.h"
#include "rds/fm_rds.h"

namespace {

constexpr float kCompositeRate = 192000.0f;
constexpr int32_t kLength = 8192;
constexpr int32_t kOverlap = 4096;

std::unique_ptr<FmRds> station() {
    auto r = std::make_unique<FmRds>();
    r->SetDefaults();
    r->SetTextTemplate(0, "2:KELV/2:ORA/1:<<<<<<zorvik.example");
    r->SetTextTemplate(1, "Kelvora FM - the morning show");
    r->encoder->SetPi(0x5A21);
    r->encoder->SetAf(0, 1);
    r->encoder->SetAf(1, 146);
    return r;
}

void BM_CompositeCarriersBlock(benchmark::State& state) {
    const bool rds_on = state.range(0) != 0;
    auto carriers = std::make_unique<CompositeCarriers>();
    auto rds = station();
    CompositeCarrierSettings settings;
    const CompositeSwitchSet sw{1, 1, static_cast<uint8_t>(rds_on)};
    carriers->Advance(sw, settings, kCompositeRate, kLength, kOverlap, nullptr, rds.get());
    AllocWatch watch;
    for (auto _ : state) {
        carriers->Advance(sw, settings, kCompositeRate, kLength, kOverlap, nullptr, rds.get());
        benchmark::DoNotOptimize(carriers->array(CompositeCarriers::kAux)[kLength - 1]);
    }
    watch.Finish(state, (kLength - kOverlap) / 4);
}
BENCHMARK(BM_CompositeCarriersBlock)->Arg(0)->Arg(1)->ArgName("rds");

void BM_RdsBitClockBlock(benchmark::State& state) {
    auto rds = station();
    rds->UpdateCarrierTables(kCompositeRate);
    const int32_t period = rds->table_period;
    int32_t index = 0;
    float sink = 0.0f;
    AllocWatch watch;
    for (auto _ : state) {
        for (int32_t i = 0; i < kLength - kOverlap; ++i) {
            if (const int32_t ticks = rds->cycle_ticks[index]) rds->AdvanceBitClock(ticks);
            sink += rds->rds_carrier_table[index] * rds->SymbolValue(0);
            rds->AdvanceSymbols();
            if (++index == period) index = 0;
        }
        benchmark::DoNotOptimize(sink);
    }
    watch.Finish(state, (kLength - kOverlap) / 4);
}
BENCHMARK(BM_RdsBitClockBlock);

}  // namespace
