// Cached parametric response curves.
//
// A ResponseCurve turns a set of thirteen bands (gain in dB, frequency in Hz,
// width as a quality factor) into a response in dB at 256 points of a
// logarithmic frequency axis (point p at 10 x 2400^(p / 256) Hz: 10 Hz at
// point 0, 24 kHz at point 256), and from that into a per-bin gain table in dB
// for an FFT of a given size and sample rate.
//
// Both steps are cached. The 256-point curve is recomputed only when the band
// parameters change (`version` then grows by one). Every user of a curve owns a
// numbered slot (0 .. 204) that remembers the size, rate, curve version, owner
// and extra key of the table it last filled, so a table is rebuilt only when
// one of them changed.
//
// Bands 0 to 9 are peaking bands, band 10 a low shelf, band 11 a high shelf and
// band 12 a second low shelf (filter-like mode only; its width is extra / 6).
//
// A curve is updated by the one thread that reads its tables; there is no lock.
#pragma once

#include <cstdint>

constexpr int32_t kCurvePoints = 256;
constexpr int32_t kCurveBands = 13;
constexpr int32_t kCurveSlots = 205;
constexpr int32_t kCurveParamFloats = 3 * kCurveBands + 1;  // gains, frequencies, widths, extra

// The band parameters of a curve.
struct CurveParams {
    int32_t enabled = 0;           // 0: nothing is computed and the old curve stays
    uint8_t mode = 0;              // bit 0 set: bell shapes (band 12 unused); clear: filter-like
    float gain[kCurveBands] = {};  // dB
    float freq[kCurveBands] = {10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 16, 16000, 10};  // Hz
    float width[kCurveBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5f, 0.5f, 1};         // quality factor
    float extra = 6.0f;            // band 12 takes the width extra / 6
};

struct ResponseCurve {
    float curve[kCurvePoints] = {};  // dB at each axis point
    uint32_t version = 0;            // grows by one with every recomputation of `curve`
    float extra_key = 0.0f;          // further key of the slot caches (compared and stored only)
    int32_t owner_value = 9;         // belongs to the owner; not read here
    uint8_t owner_flag = 0;          // belongs to the owner; not read here
    int32_t lookup_points = kCurvePoints;  // curve points used by the table stage
    float clamp_floor = 0.0f;        // lower limit of UpdateC with the clamp bit
    int32_t combine = -2;            // -1: min(average, centre); 1: max(average, centre); else average

    int32_t cached_enabled = 0;
    uint32_t cached_version = 0;
    float cached_params[kCurveParamFloats] = {};
    uint8_t cached_mode = 0;

    int32_t slot_points[kCurveSlots];    // size of the last filled table, -1: never filled
    float slot_rate[kCurveSlots] = {};
    uint32_t slot_version[kCurveSlots] = {};
    const ResponseCurve* slot_owner[kCurveSlots] = {};
    float slot_extra[kCurveSlots] = {};

    CurveParams own_params;
    CurveParams* params;  // the band parameters in use; points at own_params by default

    ResponseCurve();
    // A copy reads its own parameter record when the source read its own; a
    // foreign record stays shared.
    ResponseCurve(const ResponseCurve& other);
    ResponseCurve& operator=(const ResponseCurve& other);

    // Brings the curve up to date and fills out[0 .. N/2] with one gain in dB
    // per FFT bin (bin spacing rate / N; for N below 2 one gain and a copy).
    // Returns 1 when the table was written, 0 when the slot was already up to
    // date (only when bit 0 of `force` is clear).
    int32_t Update(int32_t n, float* out, int32_t slot, int32_t force, float rate);

    // Update with N = 16,384 (8,193 values), slot 113 and no force.
    int32_t UpdateB(float* out, float rate);

    // As Update; with bit 0 of `clamp` set every value is raised to at least
    // clamp_floor and the slope limit between neighbouring bins is left out.
    int32_t UpdateC(int32_t n, float* out, int32_t clamp, int32_t slot, int32_t force, float rate);

    // Follows a curve given from outside: with `parametric`, its bands
    // (computed at the next Update); otherwise the points of `drawn`
    // (kCurvePoints dB values), taken as the curve itself (a new version
    // only when they differ from the curve's).
    void Follow(const float* drawn, const CurveParams* parametric);

    // Compares the parameters with the cached copy and recomputes `curve` when
    // they changed. True when they changed.
    bool CheckParams();

    // Recomputes `curve` from `params` (no cache handling).
    void ComputeCurve();

private:
    int32_t FillTable(int32_t n, float* out, int32_t slot, int32_t force, float rate, bool clamp);
};
