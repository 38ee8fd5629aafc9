// The band records of the equaliser curves the pages drive, from the
// parametric values of each page.
#pragma once

#include "dsp/filters/response_curve.h"

struct ParametricEqFields;
struct ReverbParametricFields;
struct LlbParametricFields;
struct AgcSideChainFields;

// The curve's band record from the parametric values: bands 0 to 5, the low
// shelf in band 10, the high shelf in band 11 and the low slope in band 12
// (its steepness as the record's extra value). `bell` chooses the bell shapes
// of the legacy form, which leave the low slope out.
CurveParams parametric_curve_params(const ParametricEqFields& p);
CurveParams parametric_curve_params(const ReverbParametricFields& p);
// The low level boost's side-chain curve: on while "Use parametric settings"
// (1) is chosen, the legacy choice giving the bell shapes; bands 0 to 5 and
// the shelves (10, 11), bands 6 to 9 and the low slope (12) stay flat.
CurveParams parametric_curve_params(const LlbParametricFields& p);
// The AGC's side-chain curve: on while "Use parametric settings" (1) is
// chosen, the legacy choice giving the bell shapes; bands 0 to 5, the shelves
// (10, 11) and the low slope (12).
CurveParams parametric_curve_params(const AgcSideChainFields& p);
