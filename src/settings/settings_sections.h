// The section records of the settings files: every setting belongs to one
// section, named in files by its record's settings-file name when it has one,
// else by its display text. Several records share one section in files
// ("Common", "BS412", ...); within one section in files the long names of all
// settings are distinct.
#pragma once

#include <cstdint>

#include "model/text_record.h"

constexpr int32_t kSectionRecordCount = 88;

// All section records in their fixed order (built once, on first use; safe
// to call from any thread).
const TextRecord* section_records();

// The record whose display text is `text`, the `nth` such record (0 first;
// some display texts have two or three records); null when there is none.
const TextRecord* find_section_record(const char* text, int32_t nth = 0);

// Fills `records` (kSectionRecordCount of them) in their fixed order.
void init_section_records(TextRecord* records);
