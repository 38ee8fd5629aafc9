// Model-wide derived settings and status texts: the status texts refreshed from
// the running system, the band layouts of the multiband sections with their
// default crossover frequencies, the transmitter-filter test and the
// normalisation of the hear (monitor) selection.
//
// The computations are free functions on plain values so that they can be
// checked without a running system; the Model operations feed them from the
// widgets and from a StatusSource (the running instance, or a fake).
#pragma once

#include <cstddef>
#include <cstdint>

class Model;

// ---------------------------------------------------------------------------
// Hear selection

constexpr int kHearPointCount = 67;
constexpr int kPlacementCount = 6;
constexpr int32_t kNoHearPoint = 99;

// The hear (monitor) selection that the processing chain reads: one flag per
// hear point; hear points whose place in the chain depends on a placement
// setting have a base point (set by the interface) and one derived point per
// position.
struct HearSelection {
    uint8_t hear[kHearPointCount] = {};
    int32_t first_active = kNoHearPoint;  // lowest point in use; 99 none
    int32_t last_choice = kNoHearPoint;   // point chosen by the previous Update; 99 none
    uint8_t flag = 0;
    // PARAM_NCME_BASS_after_mb1, PARAM_biyf_before_mb, PARAM_bassboost_before_mb,
    // PARAM_BassClipper_Location, PARAM_BassBrasko_place, PARAM_HE_place.
    int32_t placement[kPlacementCount] = {};

    // Keeps one hear point (the newest one when several are set), recomputes
    // the derived points from the placements and `first_active`. True when
    // `first_active` changed or points were cleared.
    bool Update();
};

// ---------------------------------------------------------------------------
// Status texts

// "%d day%s, %d:%02d:%02d" of an uptime in whole seconds.
void format_uptime(int64_t seconds, char* out, size_t size);

// The RDS2 logo status text for a logo-transfer state; false (text untouched)
// for an unknown state.
bool format_logo_status(int32_t state, int32_t number, int32_t version, int32_t bytes, char* out, size_t size);

// Highest frequency of the MPX display: 80000 with the RDS2 encoder on, else
// 62000, while the FM transmitter is on; 24000 otherwise.
int32_t mpx_max_frequency(bool fm_on, bool rds2_on);

// The time-stamp text of the time-pulse status: the pulse time when pulse second
// `pulse` and stamp second `stamp` of the day lie less than 5 s apart (no wrap at
// midnight) or the pulse is below 5 s with time stamps present, otherwise the
// stamp time with " (not matched to pulse)".
void format_pulse_time(uint32_t pulse, uint32_t stamp, bool has_stamps, char* out, size_t size);

// The stamper's sample offset text "%.1f samples": offset x ratio, times 5 when
// that lies strictly between 38300 and 38500.
void format_sample_offset(double offset, double ratio, char* out, size_t size);

// What the status texts read of the running system. The instance implements
// it; the defaults describe an instance without codec, RDS or chain.
class StatusSource {
public:
    virtual ~StatusSource() = default;
    // Seconds since the first status request of this program run.
    virtual int64_t UptimeSeconds();
    // Logo transfer state of the RDS encoder; false without an encoder.
    virtual bool LogoTransferStatus(int32_t& state, int32_t& number, int32_t& version, int32_t& bytes) {
        (void)state, (void)number, (void)version, (void)bytes;
        return false;
    }
    // The time-pulse record of the codec output; false without a codec sender.
    struct PulseRecord {
        int32_t state = 0;  // 1 = GPS lock
        uint8_t has_time_stamps = 0;
        uint8_t status[3] = {};
        uint32_t pulse_second = 0;  // second of the day
        uint32_t stamp_second = 0;
        double encoder_offset = 0;  // seconds
        double sample_offset = 0;
    };
    virtual bool PulseStatus(PulseRecord& record) {
        (void)record;
        return false;
    }
    // Output rate scaled by the ratio of the processing rates (1 when unknown).
    virtual double SampleOffsetRatio() { return 1.0; }
    // Hands the MPX display its highest frequency (MpxWidget::SetMaxFrequency).
    virtual void SetMpxMaxFrequency(int32_t hertz) { (void)hertz; }
    // The normal chain context's transmitter-filter flag.
    virtual bool TransmitterFilterFlag() { return false; }
};

// Refreshes the status widgets (uptime, logo status, MPX range, time pulse);
// widgets that are missing are left out.
void update_status_texts(Model& model, StatusSource& source);

// The transmitter-filter test: false for request 0; true while neither the FM
// nor the AM transmitter is on; else the chain's flag and output choice 6.
bool is_transmitter_filter_handled(const Model& model, StatusSource& source, int32_t request);

// ---------------------------------------------------------------------------
// Band layouts

constexpr int kBandSettingCount = 9;

// The computed defaults of one band layout.
struct BandLayout {
    float frequency[kBandSettingCount] = {};
    float rms_block_size[kBandSettingCount] = {};      // kind 0 only
    float attack_distortion[kBandSettingCount] = {};   // kind 0, bands below the count
};

// The default band frequency table for `bands` (1..9) of a kind (0, 2..5),
// with the kind overrides; returns the number of values (bands + 1), 0 when
// there is none.
int default_band_frequencies(int kind, int bands, float* out);

// Computes the band layout for a band count: from the default table when
// `load_defaults`, else from the `current` frequencies of the first bands.
void compute_band_layout(int kind, int bands, bool load_defaults, const float* current, BandLayout& out);

// Model::UpdateBandCount: recomputes the band frequency defaults of one section
// (kinds 0, 2, 3, 4, 5; anything else does nothing). Widgets that the model does
// not hold are left out.
void update_band_count(Model& model, int kind, bool load_defaults, bool keep_current);
