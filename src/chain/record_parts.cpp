/*
 * Forwards each call to one member of the complete settings record, so only this unit, not its
 * callers, needs the record's full definition.
 */
#include "chain/record_parts.h"

#include "chain/settings_record.h"

namespace record_parts {

DspSettings* create() { return DspSettings::Create(); }
void destroy(DspSettings* s) { DspSettings::Destroy(s); }
void set_defaults(DspSettings& s) { s.SetDefaults(); }
// Handed out const only: callers can test for an odd or changed count, while raising it stays with
// BeginStore and EndStore.
const std::atomic<uint32_t>& store_sequence(const DspSettings& s) { return s.store_sequence; }
uint8_t* status_group(DspSettings& s) { return s.status_group; }
const uint8_t* status_group(const DspSettings& s) { return s.status_group; }
uint8_t& status_alt_flag(DspSettings& s) { return s.status_alt_flag; }
const uint8_t& status_alt_flag(const DspSettings& s) { return s.status_alt_flag; }
int32_t& bass_clip_hear_selector(DspSettings& s) { return s.bass_clip_hear_selector; }
const int32_t& bass_clip_hear_selector(const DspSettings& s) { return s.bass_clip_hear_selector; }

// The member token names both accessor and field, so a listed Type must match the field's or the
// non-const reference fails to compile.
#define KV_PART(Type, member)                                      \
    Type& member(DspSettings& s) { return s.member; }              \
    const Type& member(const DspSettings& s) { return s.member; }
// The array decays to a pointer without its length; callers must know the element count.
#define KV_ARRAY_PART(Type, member)                                \
    Type* member(DspSettings& s) { return s.member; }              \
    const Type* member(const DspSettings& s) { return s.member; }
#include "chain/record_parts.def"

}  // namespace record_parts
