// What the web, I/O and codec stream pages and the destination list ask of
// the instance (StreamPagesHost, ListRowHost).
#include "engine/engine_globals.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "pages/stream_codec.h"

StreamCodecLink* Instance::StreamCodec() { return stream_codec; }

bool Instance::FmOutputEnabled() const { return !edition_dulm2; }

float Instance::ProcessingSampleRate() const {
    return par_set ? par_set->published_processing_rate.load(std::memory_order_relaxed) : 0.0f;
}

int32_t* Instance::CurrentScheduleEntry() { return par_set ? &par_set->schedule.current_entry : nullptr; }

void Instance::ClearTargetSlot(int32_t row) {
    if (stream_codec) stream_codec->ClearSlot(row);
}

void Instance::CopyTargetSlot(int32_t from, int32_t to) {
    if (stream_codec) stream_codec->CopySlot(from, to);
}
