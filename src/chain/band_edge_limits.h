// The value of a band edge that sets no limit, apart from the bandpass record
// (chain/bandpass_settings.h) for code that only compares against it.
#pragma once

constexpr float kNoUpperEdge = 100000.0f;  // bandpass upper edge: no limit
