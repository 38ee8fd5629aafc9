// Fuzz target: the instance's text inputs: the interface override file
// (".kv.gui_override" lines) and the preset schedule's day-and-time lines
// that ParSet::ParseNameTable turns into events. Byte 0 chooses which; for
// the schedule the rest is split at newlines into the 32 entries' texts.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/parset.h"
#include "fuzz_widgets.h"
#include "instance/instance_settings.h"
#include "instance/preset_scheduler.h"

namespace {

const std::string& override_path() {
    static const std::string path = [] {
        char name[] = "/tmp/kv_fuzz_override_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) ::close(fd);
        return std::string(name);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    ++data;
    --size;

    if ((choice & 1) == 0) {
        std::FILE* f = std::fopen(override_path().c_str(), "wb");
        if (!f) return 0;
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        static kvfuzz::WidgetSet set;
        ApplyGuiOverrideFile(set.model.get(), override_path().c_str());
        return 0;
    }

    static ParSet* par_set = new ParSet();
    PresetSchedule& schedule = par_set->schedule;
    std::memset(schedule.times, 0, sizeof schedule.times);
    int32_t entry = 0;
    size_t column = 0;
    for (size_t i = 0; i < size && entry < kScheduleEntries; ++i) {
        if (data[i] == '\n') {
            ++entry;
            column = 0;
        } else if (column < sizeof schedule.times[0]) {
            // The texts are fixed fields: a full field has no terminating zero.
            schedule.times[entry][column++] = static_cast<char>(data[i]);
        }
    }
    for (int32_t e = 0; e < kScheduleEntries; ++e)
        std::snprintf(schedule.presets[e], sizeof schedule.presets[e], "preset %d", e);
    schedule.forced_entry = (choice & 2) ? (choice >> 2) - 8 : -1;
    par_set->ParseNameTable();
    char name[257];
    schedule_current_entry(schedule, (choice >> 2) * 9973, name);
    return 0;
}
