// One part of the settings record (chain/settings_record.h), for code that
// touches only that part: it includes this and the part's own settings header
// instead of the whole record, so an edit of an unrelated module's settings
// leaves it alone. The parts are listed in chain/record_parts.def; a part that
// is an array is reached through its first element.
#pragma once

#include <atomic>
#include <cstdint>

struct DspSettings;

#define KV_PART(Type, member) struct Type;
#define KV_ARRAY_PART(Type, member) struct Type;
#include "chain/record_parts.def"

namespace record_parts {

// DspSettings::Create, DspSettings::Destroy and DspSettings::SetDefaults.
DspSettings* create();
void destroy(DspSettings* s);
void set_defaults(DspSettings& s);

// The store sequence counter (DspSettings::store_sequence).
const std::atomic<uint32_t>& store_sequence(const DspSettings& s);

// The status group, the snapshot's replacement flag and the bass clipper's
// hear selector.
uint8_t* status_group(DspSettings& s);
const uint8_t* status_group(const DspSettings& s);
uint8_t& status_alt_flag(DspSettings& s);
const uint8_t& status_alt_flag(const DspSettings& s);
int32_t& bass_clip_hear_selector(DspSettings& s);
const int32_t& bass_clip_hear_selector(const DspSettings& s);

#define KV_PART(Type, member) \
    Type& member(DspSettings& s);  \
    const Type& member(const DspSettings& s);
#define KV_ARRAY_PART(Type, member) \
    Type* member(DspSettings& s);        \
    const Type* member(const DspSettings& s);
#include "chain/record_parts.def"

}  // namespace record_parts
