// "Copy Multiband 1 settings to Multiband 2": every setting of Multiband
// Compressor 1 onto its Multiband Compressor 2 counterpart.
#pragma once

#include <cstdint>

class Model;

// Sets the Multiband Compressor 2 type to 7 when the Multiband Compressor 1
// type is 3 (adaptive), else to 2, then copies every saved setting of the
// "Multiband Compressor 1" section (section text) onto the setting of the
// "Multiband Compressor 2" section with the same long name (all its value entries, in
// settings-file form, so the two sides may differ in widget class). Settings
// without a counterpart are left alone. Returns the number of settings copied.
// The caller brings the processing up to date afterwards (a button press does).
int32_t copy_multiband_settings(Model& model);
