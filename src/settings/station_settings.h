// The settings that belong to the station rather than to its sound: the stereo
// and RDS encoder switches and everything of RDS (texts, codes, alternative
// frequencies, EON, UECP), the input/output pages (the codec stream's switch,
// outputs, destinations, key and GPS), the web server and its whitelist, the
// number of processing threads and the language. A preset load - from the
// preset list, the page's Load command, the remote-control channel, an
// uploaded file or -p - neither resets nor loads them, whatever the preset
// holds and whatever pages its load selects.
#pragma once

#include <cstdint>
#include <vector>

class Model;

// One flag per creation-order position of the Model's widgets: 1 for a
// station setting (a widget inside one of the station's pages, or one of the
// single station settings on the broadcasting pages).
std::vector<uint8_t> station_setting_mask(const Model& model);
