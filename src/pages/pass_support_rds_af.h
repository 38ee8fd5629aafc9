// Pass rules of data/pages/rds_af.tsv (alternative frequencies).
#pragma once

#include "pages/rds_pages.h"

struct rds_af_pass_locals {
    // The highest method-A entry holding a frequency (-1: none), taken before
    // the entries are walked.
    int32_t last = -1;
};

// Method-A entry n is shown under method A up to one empty entry after the
// last one in use.
inline bool rds_af_entry_visible(PassContext& ctx, int32_t n) {
    return ctx.C.rds.mirror.af_method == 0 && n <= ctx.Locals<rds_af_pass_locals>().last + 1;
}
