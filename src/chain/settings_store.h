// The store sequence of the settings record for code that holds the record by
// pointer only: a store raises the sequence to an odd number before it writes
// and to the next even one after, and the blocks derive nothing from the
// record while it is odd (DspSettings::BeginStore and EndStore).
#pragma once

struct DspSettings;

void begin_settings_store(DspSettings& settings);
void end_settings_store(DspSettings& settings);
