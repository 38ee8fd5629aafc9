/*
 * Fills the level-control settings with defaults and carries a response curve between its live
 * form, which reaches its parameters through a pointer, and a self-contained value. Of takes the
 * value, ApplyTo writes it back, and Same compares two values. The cached state travels with the
 * points and the version, so a restored curve gets all of them back together.
 */
#include "modules/dynamics/level_control_settings.h"

#include <algorithm>
#include <cstring>

void LevelControlSettings::SetDefaults() {
    on = 0;
    diff = 0;
    limit_before_compress = 1;
    level_flag3 = 0;
    Type12 = type_default;
    aux_mode = 2;
    DensityDrive = 1.0f;
    TotalMultiplier = 1.0f;
    downspeed_scale = 1.0f;
    upspeed_scale = 1.0f;
    amplification = 1.0f;
    amplification_out = 1.0f;
    amplification_out_extra = 1.0f;
    threshold = 8192.0f;
    knee = 0.5f;
    downspeed = 30.0f;
    upspeed = 75.0f;
    DetectionType = 0;
    feedback = 0.0f;
    ratio = 1000.0f;
    channel_separation = 1.0f;
    itu1770 = 0;
    itu1770_head = 0;
    itu1770_bass = 0;
    peq_on = 0;
    clip = kClipOff;
    gate = 512.0f;
    gate_aux = 512.0f;
    window = 0.0f;
    // The count of points in use may have been written by the owner; the
    // curve holds at most kCurvePoints values.
    const int32_t n = std::min(peq.lookup_points, kCurvePoints);
    // A zero or negative count clears nothing; points from n on keep their old values, and the
    // count itself stays as it is.
    if (n > 0) std::fill(peq.curve, peq.curve + n, 0.0f);
    peq.version++;  // the curve's users rebuild it
}

SideChainCurve SideChainCurve::Of(const ResponseCurve& c) {
    SideChainCurve s;
    std::copy(std::begin(c.curve), std::end(c.curve), s.curve);
    s.version = c.version;
    s.extra_key = c.extra_key;
    s.lookup_points = c.lookup_points;
    s.clamp_floor = c.clamp_floor;
    s.combine = c.combine;
    s.cached_enabled = c.cached_enabled;
    s.cached_version = c.cached_version;
    std::copy(std::begin(c.cached_params), std::end(c.cached_params), s.cached_params);
    s.cached_mode = c.cached_mode;
    // A curve without parameters leaves s.params as constructed.
    if (c.params) s.params = *c.params;
    return s;
}

void SideChainCurve::ApplyTo(ResponseCurve& c) const {
    std::copy(std::begin(curve), std::end(curve), c.curve);
    c.version = version;
    c.extra_key = extra_key;
    c.lookup_points = lookup_points;
    c.clamp_floor = clamp_floor;
    c.combine = combine;
    c.cached_enabled = cached_enabled;
    c.cached_version = cached_version;
    std::copy(std::begin(cached_params), std::end(cached_params), c.cached_params);
    c.cached_mode = cached_mode;
    // The parameters are copied into the curve before the pointer is turned to that copy, so the
    // curve doesn't depend on this object's lifetime; a block it pointed to elsewhere is no longer
    // followed.
    c.own_params = params;
    c.params = &c.own_params;
}

namespace {

template <class T>
bool same_bits(const T& a, const T& b) {
    // Compares bits, not values: a NaN matches an identical NaN, while 0.0f and -0.0f differ. For
    // an array, T is the whole array, so sizeof covers every element.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

bool SideChainCurve::Same(const SideChainCurve& o) const {
    const CurveParams& p = params;
    const CurveParams& q = o.params;
    // Curve points past lookup_points count too. The parameters are compared field by field, which
    // keeps any padding in the struct out of the result.
    return same_bits(curve, o.curve) && version == o.version && same_bits(extra_key, o.extra_key) &&
           lookup_points == o.lookup_points && same_bits(clamp_floor, o.clamp_floor) && combine == o.combine &&
           cached_enabled == o.cached_enabled && cached_version == o.cached_version &&
           same_bits(cached_params, o.cached_params) && cached_mode == o.cached_mode && p.enabled == q.enabled &&
           p.mode == q.mode && same_bits(p.gain, q.gain) && same_bits(p.freq, q.freq) && same_bits(p.width, q.width) &&
           same_bits(p.extra, q.extra);
}
