// Engine globals and edition flags (see engine_globals.h).
#include "engine/engine_globals.h"

#include "dsp/fft/fft_setups.h"
#include "runtime/cpu_presets.h"

// ---------------------------------------------------------------------------
// Engine globals

namespace {
// Acquired and released on the main thread only.
int32_t g_engine_users = 0;
}  // namespace

void engine_globals_acquire() {
    ++g_engine_users;
    engine_globals_mark_started();
    fft_setups_acquire();
    init_cpu_presets();
}

void engine_globals_release() {
    if (g_engine_users <= 0) return;
    fft_setups_release();
    --g_engine_users;
}

int32_t engine_globals_users() { return g_engine_users; }

// ---------------------------------------------------------------------------
// Edition flags

bool edition_vek = false;
bool edition_dulm = false;
bool edition_dulm2 = false;
bool edition_dulm4 = false;
bool edition_plain = false;
