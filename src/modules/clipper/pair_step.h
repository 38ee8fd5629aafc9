// Spectral pair step of the final clipper (ChannelClipper::SpectralPairStep,
// declared in clip_objects.h).
//
// After a clip: the clip residue (clipped - unclipped) is cleaned spectrally
// (only bins standing out above half of its spectral peak level are kept),
// the unclipped block is added back, and each bin of the clipped block is
// replaced by this cleaned version where the cleaned version is strictly
// louder. clipped and difference hold N + 2 floats, unclipped N floats,
// scratch N/2 + 2 floats. unclipped is only read; difference and scratch are
// overwritten. Nothing is allocated.
#pragma once

#include "modules/clipper/clip_objects.h"
