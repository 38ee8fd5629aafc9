// The settings record for code that holds it by pointer only.
// The store sequence: a store raises the sequence to an odd number before it
// writes and to the next even one after, and the blocks derive nothing from
// the record while it is odd (DspSettings::BeginStore and EndStore).
// The record's life and its page fields: what DspSettings::Create, Destroy
// and page_fields give, without the whole record and its module headers.
#pragma once

struct DspSettings;
struct ProcessingFields;

void begin_settings_store(DspSettings& settings);
void end_settings_store(DspSettings& settings);

DspSettings* create_settings_record();
void destroy_settings_record(DspSettings* settings);
ProcessingFields& settings_page_fields(DspSettings& settings);
