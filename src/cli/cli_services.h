// The file processor's own values that the parameter set does not carry
// (ConsoleParSetFields), and the program's handle on its instance's ParSet.
//
// The settings operations the program calls with its instance live with the
// instance (instance/instance_settings.h), the presets with the settings
// (settings/preset_store.h), the web server in web/http_server.h. Loading the
// program installs the instance's settings writer (AutoSave and the final
// save).
#pragma once

#include <cstdint>

class ParSet;

// Values of the parameter set that the file processor reads and that the
// parameter set does not carry yet.
struct ConsoleParSetFields {
    float input_gain[2] = {1.0f, 1.0f};  // input gain with the balance applied
    float progress_countdown = 0.0f;
    float progress_step = 0.05f;
    // Peak levels on the +-32768 scale: input left, input right, output left,
    // output right; negative while no new value has arrived.
    float levels[4] = {-1.0f, -1.0f, -1.0f, -1.0f};
    float r128_gain = 1.0f;
};

// The ParSet of the program's instance (null before it is built); the progress
// line reads the level meters through it.
extern ParSet* console_parset;
// The file processor's values (see ConsoleParSetFields): points at the one
// object of the program from load on.
extern ConsoleParSetFields* console_fields;
// Gives that object its defaults again (for a new instance).
void console_fields_reset();
