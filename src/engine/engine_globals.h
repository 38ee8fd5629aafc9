// Process-wide pieces of the engine around the one instance: the
// reference-counted engine globals and the edition flags. (The preset
// scheduler of the application object is the instance's:
// instance/preset_scheduler.h.)
#pragma once

#include <cstdint>

#include "runtime/assert_handler.h"  // set_last_error_text, clear_last_error_text

// ---------------------------------------------------------------------------
// Engine globals

// First of the program: counts the user, marks the engine started, acquires
// the real-FFT set-ups (made on the first call) and fills the CPU presets.
void engine_globals_acquire();
// Last of the program: releases the real-FFT set-ups (the last user frees
// them) and counts the user off. A release without an acquire does nothing.
void engine_globals_release();
// Current number of users.
int32_t engine_globals_users();

// ---------------------------------------------------------------------------
// Edition flags (set before `main` from the marker files ".kv.vek",
// ".kv.dulm2" and ".kv.dulm4" in the working folder; read_edition_flags is
// the program start-up's)

extern bool edition_vek;
extern bool edition_dulm;   // either Dulm edition
extern bool edition_dulm2;
extern bool edition_dulm4;
extern bool edition_plain;
