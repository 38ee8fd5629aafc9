// The multiplex-power controller's predicted minute peak: the minute's
// energy sum when its entries, oldest first, drop out one by one and each is
// replaced by the energy the coming blocks are expected to bring. The
// controller takes the highest of these running sums (and 0).
//
// Two forms give bit-identical results: the plain one runs the sums in double
// arithmetic as written; the integer one runs them in 64-bit integers when
// every entry, the start sum and the replacement are whole numbers small
// enough that each double sum would be exact, and falls back to the plain
// form otherwise. The integer sums are a short dependency chain where the
// double ones are a long one, so the integer form is several times faster.
#pragma once

#include <cstdint>

// The ring is `n` entries read as single atomic words (the collect side may
// write them meanwhile); the oldest entry is at `pos` (entries pos .. n - 1,
// then 0 .. pos - 1). `start` is the minute's sum, `add` the replacement.
double bs412_predicted_peak_plain(const int64_t* ring, int32_t n, int32_t pos, int64_t start, float add);
double bs412_predicted_peak(const int64_t* ring, int32_t n, int32_t pos, int64_t start, float add);
