// The stream's implementer's choices: the few places where the stream format
// leaves a decision to whoever builds the sender, and where every receiver
// must take the same decision to decode it. The sender (src/codec) and the
// independent test receiver (tests/stream_receiver) both take them from here;
// this header is all they share. It holds nothing else: no field arithmetic,
// no wire constants, no coder formula.
#pragma once

#include <cstdint>

namespace stream_choices {

// Recovery code rows. Row 0 of the code is all ones. For m >= 2 recovery
// blocks, row r >= 1 has the element 1 / (x[r - 1] ^ y[i]) at data column i
// (a Cauchy matrix over the stream's field). Only the first entries of row 1
// are fixed by the format (for m = 2..6: eight entries); the points that give
// them, y[i] = 1 / entry, come in as fixed_y (the caller inverts in its own
// field). The choice made here: x[0] = 0 (so row 1 is 1 / y[i]); the other y
// points (up to 256 - m data columns) and then x[1..m-2] take the smallest
// field elements not used yet, in ascending order. x and y then never meet,
// so every element is defined and every square submatrix is invertible.
inline void recovery_points(int m, const uint8_t* fixed_y, int fixed_count, uint8_t* x, uint8_t* y) {
    bool used[256] = {};
    x[0] = 0;
    used[0] = true;
    int filled = 0;
    for (; filled < fixed_count; ++filled) {
        y[filled] = fixed_y[filled];
        used[y[filled]] = true;
    }
    int next = 1;
    auto take = [&]() {
        while (used[next]) ++next;
        used[next] = true;
        return uint8_t(next);
    };
    for (; filled < 256 - m; ++filled) y[filled] = take();
    for (int r = 1; r < m - 1; ++r) x[r] = take();
}

// Summation order of the predictors' lag sums (autocorrelation r[k], the
// float long predictor's interior and edge parts, and the Levinson inner
// sums). The format fixes the precision and the split of each sum; the order
// chosen here: every sum runs over the window places in ascending order of
// the lower place of each product pair (for r[k]: i = first valid place ..
// end, the product w[i] * w[i + k]); the edge part of the float long
// predictor adds its low places (below the interior) first, then its high
// places (308 and up), each ascending; the Levinson inner sum runs i = 1 ..
// j - 1 ascending. One accumulator per lag, started at +0.
enum class LagSumOrder { kAscendingPlace };
inline constexpr LagSumOrder kLagSumOrder = LagSumOrder::kAscendingPlace;

}  // namespace stream_choices
