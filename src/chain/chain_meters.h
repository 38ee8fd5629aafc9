// The chain's meter readings for the engine's meter step: every module whose
// stage runs reports into the sink, so that the engine reads no module's
// fields.
#pragma once

class ChainContext;
class MeterSink;

// The modules under the module contract (report_module_meters), then those
// whose stages are still written by hand, each while its stage runs.
void report_chain_meters(ChainContext& context, MeterSink& sink);
