// The walk of an RDS text template shared by the RDS fuzz targets: segment
// after segment, expanded on a fixed day and cut into display items, every
// result checked against its bounds.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

#include "fuzz_check.h"
#include "rds/rds_text.h"

namespace kvfuzz {

// Fetches at most `most` segments (fewer when the template is used up) and
// cuts each into the buffer; returns how many were fetched.
inline int32_t walk_template(RdsTemplate& source, RdsTextBuffer& buffer, bool ps, int32_t most) {
    static char timing[256], out[kRdsTemplateChars + 1];
    std::tm now{};
    now.tm_year = 126;
    now.tm_mday = 1;
    int32_t scroll = 0, split = 0, segments = 0;
    for (; segments < most && source.Fetch(now, timing, out, &scroll, &split); ++segments) {
        check(std::strlen(timing) < sizeof timing && std::strlen(out) <= kRdsTemplateChars);
        rds_cut_segment(buffer, ps, out, timing, scroll, split, source.static_text(), ps ? 3.0f : 30.0f);
        check(buffer.count >= 0 && buffer.count <= RdsTextBuffer::kMaxItems);
    }
    return segments;
}

}  // namespace kvfuzz
