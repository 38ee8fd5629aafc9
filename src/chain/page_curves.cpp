/*
 * Copies a page's parametric values into a curve's band record, reading each one through rd(). Two
 * templates fill the parts the pages share, matching fields by member name, and each overload then
 * sets the switch and the bell form where its page differs.
 */
#include "chain/page_curves.h"

#include <cstring>

#include "chain/derive.h"
#include "chain/processing_fields.h"

namespace {

// Bands 0 to 5 and the two shelves, which every parametric page has.
template <class Fields>
CurveParams bells_and_shelves(const Fields& p) {
    // Bands 6 to 9 are not assigned and keep the CurveParams defaults, as does band 12 unless
    // bands_of() fills it.
    CurveParams c;
    c.enabled = 1;
    for (int32_t k = 0; k < 6; k++) {
        c.gain[k] = rd(p.gain[k]);
        c.freq[k] = rd(p.frequency[k]);
        c.width[k] = rd(p.q[k]);
    }
    c.gain[10] = rd(p.gain_lf);
    c.freq[10] = rd(p.frequency_lf);
    c.width[10] = rd(p.q_lf);
    c.gain[11] = rd(p.gain_hf);
    c.freq[11] = rd(p.frequency_hf);
    c.width[11] = rd(p.q_hf);
    return c;
}

// The above and the low slope.
template <class Fields>
CurveParams bands_of(const Fields& p) {
    CurveParams c = bells_and_shelves(p);
    c.gain[12] = rd(p.gain_lf_slope);
    c.freq[12] = rd(p.frequency_lf_slope);
    c.extra = rd(p.slope_lf);
    return c;
}

}  // namespace

CurveParams parametric_curve_params(const ParametricEqFields& p) {
    CurveParams c = bands_of(p);
    c.mode = rd(p.legacy) & 1;
    return c;
}

CurveParams parametric_curve_params(const ReverbParametricFields& p) {
    CurveParams c = bands_of(p);
    c.mode = 0;
    return c;
}

CurveParams parametric_curve_params(const LlbParametricFields& p) {
    CurveParams c = bells_and_shelves(p);
    // Replaces the 1 that bells_and_shelves() set: any value but 1, such as 2, leaves the curve
    // off.
    c.enabled = rd(p.on) == 1 ? 1 : 0;
    c.mode = rd(p.legacy) & 1;
    return c;
}

CurveParams parametric_curve_params(const AgcSideChainFields& p) {
    CurveParams c = bands_of(p);
    c.enabled = rd(p.parametric) == 1 ? 1 : 0;
    c.mode = rd(p.legacy) & 1;
    return c;
}
