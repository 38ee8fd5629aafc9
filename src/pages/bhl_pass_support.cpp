// Condition helpers of the limiting and clipping pages that read the settings
// record (see bhl_pass_support.h).
#include "pages/bhl_pass_support.h"

#include "chain/settings_record.h"

namespace bhl_pass {

bool bass_clipper_switch_allowed(const PassContext& ctx) {
    const int32_t location = pass_fields::read(ctx.S.bass_clip_hear_selector);
    return ctx.hear_gate(bass_clipper_hear_threshold(location)) && ctx.block_size() > 7;
}

}  // namespace bhl_pass
