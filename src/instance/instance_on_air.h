// The preset on air: the settings file or preset whose load last set the
// processing, and whether the audio and FM settings have changed since it was
// loaded (or since they were last saved). The web pages show both on every
// page as the "unsaved changes" mark.
//
// Every load of load_settings / load_settings_text names the preset on air and
// takes the settings as they then stand as the reference; a save that keeps
// the current settings (a new preset, the settings file) takes them again
// through on_air_kept. "Changed" compares a fingerprint of every saved entry of
// the audio and FM settings with the reference's, so a change that is undone
// again is no change.
#pragma once

#include <cstdint>
#include <string>

class Instance;
class Model;

struct OnAirView {
    std::string preset;  // the name the preset's information gives, else the file name without its folder; "" none
    bool changed = false;
    int64_t since = 0;   // seconds since 1970 of the load or save (0: none)
};

// The observer of the settings loads (Instance::Instance installs it).
void install_on_air_observer();
// The state now. The comparison runs at most every half second (fingerprint of
// the settings: about a millisecond); between those it answers what it found.
OnAirView on_air_state(Instance& instance);
// The current settings are kept (saved): they become the reference; a
// non-empty `name` becomes the preset on air.
void on_air_kept(Instance& instance, const std::string& name);
// The fingerprint of the saved entries of the audio and FM settings.
uint64_t on_air_fingerprint(const Model& model);
