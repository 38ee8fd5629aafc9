// The two-channel road of the final clipper is in two_channel_road.cpp.
// (The per-channel road is in channel_processing.cpp.)
#include <cstring>

#include "modules/clipper/clip_objects.h"

// Clip2Ch::ProcessStereo, the two-channel road, is in two_channel_road.cpp.
