/*
 * Computes what follows from other settings or from the running system: the active hear point, the
 * status texts and the frequency layout of the multiband sections. The formatters and
 * compute_band_layout work on plain values; update_status_texts and update_band_count read
 * widgets, call them and write the results back. HearSelection::Update keeps state between calls,
 * and so tells a new choice from the old one.
 */
#include "model/derived_settings.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "model/identifiers.h"
#include "model/model.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/mpx_widget.h"
#include "model/widgets/text_widget.h"

// ---------------------------------------------------------------------------
// Hear selection

namespace {

// Ties a base point to the points that stand for it. The column in derived is the placement value,
// so base 16 with placement[4] equal to 2 selects point 30.
struct PlacedPoint {
    int32_t base;
    int placement;            // index into HearSelection::placement
    int32_t derived[6];       // derived point per placement value; -1 none
};

constexpr PlacedPoint kPlacedPoints[] = {
    {28, 0, {29, 44, -1, -1, -1, -1}},
    {31, 1, {32, 46, 54, -1, -1, -1}},
    {33, 1, {34, 47, 55, -1, -1, -1}},
    {49, 2, {-1, 50, 57, -1, -1, -1}},
    {60, 3, {65, 61, -1, -1, -1, -1}},
    {16, 4, {17, 21, 30, 40, 45, 53}},
};

bool is_derived_point(int p) {
    for (const PlacedPoint& pp : kPlacedPoints)
        for (int32_t d : pp.derived)
            if (d == p) return true;
    return false;
}

bool is_base_point(int p) {
    for (const PlacedPoint& pp : kPlacedPoints)
        if (pp.base == p) return true;
    return false;
}

}  // namespace

// Picks one point among those that are not derived, rewrites the derived flags from the base
// flags, then finds the lowest point in use. The chosen base point stays set, since the next call
// reads the choice from it.
bool HearSelection::Update() {
    int set_count = 0;
    int32_t choice = kNoHearPoint;
    for (int p = 0; p < kHearPointCount; ++p) {
        if (is_derived_point(p) || !hear[p]) continue;
        ++set_count;
        // A point other than the previous choice wins. With last_choice 5 and points 5 and 9 set,
        // 9 is taken; with 3 and 5 set, it is 3. Among several new points the highest wins.
        if (choice == kNoHearPoint || p != last_choice) choice = p;
    }
    last_choice = choice;

    bool cleared = false;
    if (choice != kNoHearPoint && set_count > 1) {
        for (int p = 0; p < kHearPointCount; ++p) {
            if (p == 65) continue;  // a derived point; recomputed below
            hear[p] = 0;
        }
        hear[choice] = 1;
        cleared = true;
    }
    // Every derived flag is rewritten, so the old position is cleared when a placement changes. A
    // column holding -1 sets nothing: base 49 with placement[2] equal to 0 turns no derived point
    // on.
    for (const PlacedPoint& pp : kPlacedPoints)
        for (int k = 0; k < 6; ++k)
            if (pp.derived[k] >= 0) hear[pp.derived[k]] = (hear[pp.base] && placement[pp.placement] == k) ? 1 : 0;

    int32_t lowest = kNoHearPoint;
    for (int p = 0; p < kHearPointCount; ++p)
        if (hear[p] && !is_base_point(p)) {
            lowest = p;
            break;
        }
    const bool moved = lowest != first_active;
    first_active = lowest;
    return moved || cleared;
}

// ---------------------------------------------------------------------------
// Status texts

void format_uptime(int64_t seconds, char* out, size_t size) {
    // A negative uptime counts as zero. For example, 90061 seconds gives "1 day, 1:01:01".
    if (seconds < 0) seconds = 0;
    const int64_t days = seconds / 86400;
    std::snprintf(out, size, "%d day%s, %d:%02d:%02d", static_cast<int>(days), days == 1 ? "" : "s",
                  static_cast<int>(seconds / 3600 - days * 24), static_cast<int>(seconds / 60 - (seconds / 3600) * 60),
                  static_cast<int>(seconds % 60));
}

bool format_logo_status(int32_t state, int32_t number, int32_t version, int32_t bytes, char* out, size_t size) {
    switch (state) {
        case 0: std::snprintf(out, size, "Sending Logo %d, version %d, %d bytes", number, version, bytes); return true;
        case -1: std::snprintf(out, size, "%s", "Logo file could not be opened, sending 0's"); return true;
        case -2: std::snprintf(out, size, "%s", "Logo file too big, sending 0's"); return true;
        case -3: std::snprintf(out, size, "%s", "Sending 0's"); return true;
        case -4: std::snprintf(out, size, "%s", "Sending random bits"); return true;
        default: return false;
    }
}

int32_t mpx_max_frequency(bool fm_on, bool rds2_on) {
    if (!fm_on) return 24000;
    return rds2_on ? 80000 : 62000;
}

void format_pulse_time(uint32_t pulse, uint32_t stamp, bool has_stamps, char* out, size_t size) {
    // The difference is taken within one day: a pulse just before midnight and a
    // stamp just after it do not match.
    uint32_t diff = stamp - pulse;
    // The unsigned subtraction wraps when the stamp is earlier. Pulse 103 and stamp 100 give a
    // huge value, so 3 + 86400 is taken instead, and the remainder below brings it to 3, a match.
    if (diff >= 86401u) diff = pulse - stamp + 86400u;
    diff %= 86400u;
    // With time stamps present, a pulse in the first five seconds of the day matches any stamp, so
    // pulse 2 and stamp 86398 match.
    const bool matched = diff < 5 || (pulse < 5 && has_stamps);
    const uint32_t t = matched ? pulse : stamp;
    std::snprintf(out, size, matched ? "%d:%02d:%02d" : "%d:%02d:%02d (not matched to pulse)",
                  static_cast<int>(t / 3600), static_cast<int>(t / 60 % 60), static_cast<int>(t % 60));
}

void format_sample_offset(double offset, double ratio, char* out, size_t size) {
    double h = offset * ratio;
    // The product is tested, not the raw offset: 19200 at ratio 2 gives 38400, which prints as
    // "192000.0 samples".
    if (h > 38300.0 && h < 38500.0) h *= 5.0;
    std::snprintf(out, size, "%.1f samples", h);
}

int64_t StatusSource::UptimeSeconds() {
    // The start is taken at the first status request of the run (a function
    // static: initialised once, thread-safe).
    static const auto start = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

namespace {

// A missing widget counts as off, and so does a disabled one whatever its value.
bool on_and_enabled(const Model& model, int32_t id) {
    const Widget* w = model.GetWidget(id);
    return w && w->enabled && widget_plain_value(w) != 0.0f;
}

void set_text(Model& model, int32_t id, const char* text) {
    if (auto* w = dynamic_cast<TextValueWidget*>(model.GetWidget(id))) w->SetValue(text);
}

void set_number(Model& model, int32_t id, float v) {
    widget_set_plain_value(model.GetWidget(id), v);
}

}  // namespace

void update_status_texts(Model& model, StatusSource& source) {
    if (model.GetWidget(NOSAVEPARAM_SWUPTIME)) {
        format_uptime(source.UptimeSeconds(), model.uptime_text, sizeof model.uptime_text);
        set_text(model, NOSAVEPARAM_SWUPTIME, model.uptime_text);
    }
    if (model.GetWidget(ID_FM_Rds2LogoStatus)) {
        int32_t state = 0, number = 0, version = 0, bytes = 0;
        // Without an encoder, or with an unknown state, the buffer keeps the text of the last
        // refresh, which is then set again.
        if (source.LogoTransferStatus(state, number, version, bytes))
            format_logo_status(state, number, version, bytes, model.logo_status_text, sizeof model.logo_status_text);
        set_text(model, ID_FM_Rds2LogoStatus, model.logo_status_text);
    }
    const int32_t mpx_top = mpx_max_frequency(on_and_enabled(model, PARAM_FM_Enabled),
                                              on_and_enabled(model, PARAM_FM_Rds2Encoder));
    if (auto* mpx = dynamic_cast<MpxWidget*>(model.GetWidget(OUTPUT_FM_MPX))) mpx->SetMaxFrequency(mpx_top);
    source.SetMpxMaxFrequency(mpx_top);

    StatusSource::PulseRecord rec;
    // The instance is tested before it is used, and the source is asked for a record only after
    // that. On each of these exits model.pulse_status keeps its previous contents.
    if (!model.instance || model.instance->IsDulmEdition() || !source.PulseStatus(rec)) return;
    Model::PulseStatus& ps = model.pulse_status;
    ps.gps_lock = rec.state == 1;
    ps.has_time_stamps = rec.has_time_stamps;
    std::memcpy(ps.status, rec.status, sizeof ps.status);
    set_number(model, NOSAVEPARAM_has_nmea_timestamps, ps.has_time_stamps);
    format_pulse_time(rec.pulse_second, rec.stamp_second, ps.has_time_stamps, ps.time_stamp, sizeof ps.time_stamp);
    set_text(model, NOSAVEPARAM_has_nmea_timestamps_timestamp, ps.time_stamp);
    set_number(model, NOSAVEPARAM_has_gps_lock, ps.gps_lock);
    std::snprintf(ps.encoder_offset, sizeof ps.encoder_offset, "%.3f seconds", rec.encoder_offset);
    set_text(model, NOSAVEPARAM_has_gps_encoderOffset, ps.encoder_offset);
    // Without time stamps the text is emptied, so an offset from an earlier refresh does not
    // linger.
    if (ps.has_time_stamps)
        format_sample_offset(rec.sample_offset, source.SampleOffsetRatio(), ps.sample_offset, sizeof ps.sample_offset);
    else
        ps.sample_offset[0] = '\0';
    set_text(model, NOSAVEPARAM_gpsStatus_stamperSampleRate, ps.sample_offset);
}

bool is_transmitter_filter_handled(const Model& model, StatusSource& source, int32_t request) {
    if (request == 0) return false;
    const bool fm = on_and_enabled(model, PARAM_FM_Enabled);
    const bool am = on_and_enabled(model, PARAM_AM_Enabled);
    if (!fm && !am) return true;
    const Widget* out = model.GetWidget(PARAM_DSO_WinampOutput);
    return source.TransmitterFilterFlag() && out && widget_plain_value(out) == 6.0f;
}

// ---------------------------------------------------------------------------
// Band layouts

namespace {

// Row n - 1 serves n bands and holds n + 1 values; the rest of the row is zero. The three tables
// below also hold one value more than their band count, as the copy expects.
constexpr float kDefaultTables[9][10] = {
    {50, 15000},
    {50, 860, 15000},
    {50, 335, 2240, 15000},
    {50, 208, 864, 3600, 15000},
    {51, 158, 492, 1536, 4800, 15000},
    {50, 129, 334, 864, 2237, 5792, 15000},
    {50, 113, 255, 575, 1300, 2937, 6538, 15000},
    {49, 99, 203, 415, 850, 1742, 3570, 7318, 15000},
    {40, 90, 190, 375, 750, 1500, 3000, 6000, 11000, 15000},
};
constexpr float kNaturalDynamics8[9] = {26, 59, 131, 296, 677, 1575, 3471, 7388, 14765};
constexpr float kEqualiser4[5] = {68, 350, 1410, 4530, 10000};
constexpr float kBassEqualiser2[3] = {60, 100, 300};

struct BandKind {
    int32_t count_id;
    int32_t first_frequency_id;
    // The first multiband compressor's per-band RMS block sizes and limiter
    // attack distortions, which follow its band frequencies; ID_NONE elsewhere.
    int32_t first_block_size_id = ID_NONE;
    int32_t first_attack_distortion_id = ID_NONE;
};

// Identifiers of the sections' settings: nine consecutive identifiers from
// each first band setting.
BandKind band_kind(int kind) {
    switch (kind) {
        case 0:
            return {PARAM_Multiband3_Bands, PARAM_Multiband3_Freq_band0, PARAM_Multiband3_RMS_block_size_band0,
                    PARAM_Multiband3_limiter_attack_distortion_band0};
        case 2: return {PARAM_Multiband5_Bands, PARAM_Multiband5_Freq_band0};
        case 3: return {PARAM_NATURALDYNAMICS_Bands, PARAM_NATURALDYNAMICS_Freq_band0};
        case 4: return {PARAM_NCME_Bands, PARAM_NCME_Freq_band0};
        case 5: return {PARAM_NCME_BASS_Bands, PARAM_NCME_BASS_Freq_band0};
        default: return {ID_NONE, ID_NONE};
    }
}

}  // namespace

// The caller provides room for bands + 1 values, at most 10. Kind 5 with 2 bands writes 60, 100,
// 300 and returns 3; a count outside 1..9 leaves out untouched.
int default_band_frequencies(int kind, int bands, float* out) {
    if (bands < 1 || bands > 9) return 0;
    const float* table = kDefaultTables[bands - 1];
    if (kind == 3 && bands == 8) table = kNaturalDynamics8;
    if ((kind == 4 || kind == 5) && bands == 4) table = kEqualiser4;
    if (kind == 5 && bands == 2) table = kBassEqualiser2;
    std::copy(table, table + bands + 1, out);
    return bands + 1;
}

void compute_band_layout(int kind, int bands, bool load_defaults, const float* current, BandLayout& out) {
    const int n = std::min(bands, 10);
    float f[10] = {};
    double low, high;
    if (load_defaults) {
        if (n >= 1) default_band_frequencies(kind, n, f);
        low = 50.0;
        high = 15000.0;
    } else {
        for (int b = 0; b < std::clamp(n, 0, kBandSettingCount); ++b) f[b] = current[b];
        low = n >= 1 ? f[0] : 0.0;
        high = n >= 1 ? f[std::min(n, kBandSettingCount) - 1] : 0.0;
    }
    // With two or more bands, e becomes the mean ratio between neighbours: 4 bands from 100 to 800
    // give the cube root of 8, which is 2. The floor of 1 under low avoids a division by zero.
    double e = high / std::max(low, 1.0);
    if (n >= 2) e = std::pow(e, 1.0 / (n - 1));
    // Entries above the count climb in equal steps. Five current bands ending at 4800 give (24000
    // - 4800) / 5 = 3840, so the next entries are 8640, 12480, 16320 and 20160. The other branch
    // keeps ten bands from dividing by zero.
    const double step_above = n <= 9 ? (24000.0 - high) / (10 - n) : (24000.0 - high);
    const double j = 1.0 / std::max(e, 0.00001);
    double d = low;
    for (int b = 0; b < kBandSettingCount; ++b) {
        if (b < n) d = f[b];
        out.frequency[b] = static_cast<float>(d);
        if (kind == 0) {
            // d * j is the frequency one ratio lower. For d = 100 and e = 2, q is 1000 / 50 = 20
            // and the block size 22; from q = 38 upward it stays at 40.
            const double q = 1000.0 / std::max(d * j, 0.00001);
            out.rms_block_size[b] = static_cast<float>(q <= 38.0 ? q + 2.0 : 40.0);
            // The value grows with frequency from 0.002 up to a ceiling that is higher for the
            // first band: 50 gives 0.003125, and in a later band 640 reaches 0.04.
            if (b < n)
                out.attack_distortion[b] =
                    static_cast<float>(std::max(std::min(f[b] * 0.0000625, b == 0 ? 0.05 : 0.04), 0.002));
        }
        d = b < n - 1 ? d * e : d + step_above;
    }
}

// Reads the count and all the frequency sliders before writing, because without load_defaults the
// new layout is computed from the values that the second loop overwrites.
void update_band_count(Model& model, int kind, bool load_defaults, bool keep_current) {
    const BandKind k = band_kind(kind);
    const Widget* count = model.GetWidget(k.count_id);
    if (!count || k.first_frequency_id == ID_NONE) return;
    const int n = std::min(static_cast<int>(widget_plain_value(count)), 10);
    float current[kBandSettingCount] = {};
    // The frequencies in hertz: the sliders' own values, not their float form
    // (the value over the slider's scale).
    for (int b = 0; b < kBandSettingCount; ++b)
        if (const auto* w = dynamic_cast<const FloatWidget*>(model.GetWidget(k.first_frequency_id + b)))
            current[b] = w->value;
    BandLayout layout;
    compute_band_layout(kind, n, load_defaults, current, layout);
    for (int b = 0; b < kBandSettingCount; ++b) {
        if (auto* w = dynamic_cast<FloatWidget*>(model.GetWidget(k.first_frequency_id + b))) {
            w->SetValueChecked(layout.frequency[b]);
            // keep_current holds back this call for the frequency sliders only; the block sizes
            // and distortions below ignore it.
            if (load_defaults && !keep_current) w->SelectValue(-1, 0, false);
        }
        if (k.first_block_size_id == ID_NONE) continue;
        if (auto* w = dynamic_cast<FloatWidget*>(model.GetWidget(k.first_block_size_id + b))) {
            w->SetValueChecked(layout.rms_block_size[b]);
            if (load_defaults) w->SelectValue(-1, 0, false);
        }
        // The layout has no distortion for bands at or above the count; writing it would put the
        // initial 0 into their sliders.
        if (b >= n) continue;
        if (auto* w = dynamic_cast<FloatWidget*>(model.GetWidget(k.first_attack_distortion_id + b))) {
            w->SetValueChecked(layout.attack_distortion[b]);
            if (load_defaults) w->SelectValue(-1, 0, false);
        }
    }
}
