// What the sender's adaptive pre-filter makes of coder channels 0 and 1
// before they are coded: the receiver cannot undo it, so the coder's own
// noise is judged against the pre-filtered programme.
#pragma once

#include <vector>

namespace stream_rx {

std::vector<float> prefiltered(const std::vector<float>& in);

}  // namespace stream_rx
