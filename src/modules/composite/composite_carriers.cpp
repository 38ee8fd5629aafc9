// The multiplex carriers of a block (see composite_carriers.h).
#include "modules/composite/composite_carriers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rds/fm_rds.h"
#include "runtime/aligned_alloc.h"

namespace {

// Generates the multiplex carriers sample by sample and keeps two blocks of them, so that an
// overlapping block can reuse the end of the one before. Advance shifts the arrays, settles the
// switches and the RDS source, then for each new sample stores the current values, moves the phase
// and clocks, and has ComputeCarriers work out the next ones. Phase, table index and sample count
// carry over between blocks, so blocks must arrive in order. A change of rate or pilot restarts
// all three.
constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kPilotHz = 19000.0;
constexpr double kPolarPilotHz = 31250.0;

}  // namespace

CarrierEnables carrier_enables_for_rate(float rate) {
    CarrierEnables e;
    // Each comparison is strict: exactly 114,000 Hz still has no stereo subcarrier, and 128,000 Hz
    // carries RDS but not RDS2.
    e.pilot = rate > 38000.0f ? 1.0f : 0.0f;
    e.stereo = rate > 114000.0f ? 1.0f : 0.0f;
    e.rds = rate > 120000.0f ? 1.0f : 0.0f;
    e.rds2 = rate > 160000.0f ? 1.0f : 0.0f;
    return e;
}

int32_t CompositeCarriers::DataPeriod(float rate) {
    // At 192,000 Hz this is 161.68, rounded to 162. The floor of 1 keeps very low rates from
    // giving a period of zero.
    const long p = std::lround(16.0 * static_cast<double>(rate) / kPilotHz);
    return static_cast<int32_t>(std::max(1L, p));
}

CompositeCarriers::CompositeCarriers() {
    const int32_t floats = 2 * kArrayCount * kMaxLength;
    // One zeroed allocation holds all arrays, the current block's first and then the previous
    // block's. If it fails the pointers stay null, and Prepare and Advance refuse to work.
    memory_ = static_cast<float*>(aligned_calloc(floats * static_cast<int32_t>(sizeof(float)),
                                                 "CompositeCarriers::arrays"));
    if (!memory_) return;
    for (int32_t a = 0; a < kArrayCount; ++a) {
        current_[a] = memory_ + a * kMaxLength;
        previous_[a] = memory_ + (kArrayCount + a) * kMaxLength;
    }
}

CompositeCarriers::~CompositeCarriers() { aligned_free(memory_); }

void CompositeCarriers::ComputeCarriers(const CarrierEnables& e, bool rds_on, bool rds2_on) {
    const FmRds* r = rds_on ? rds_ : nullptr;
    // The caller must keep table_index_ below table_period, as it is not checked here.
    if (r && r->table_period > 0) {
        // Table mode: every carrier from the RDS object's one-period tables at
        // the table index, which runs with the phase (both restart together).
        const int32_t i = table_index_;
        pilot_ = r->pilot_table[i] * e.pilot;
        sine38_ = r->stereo_sin_table[i] * e.stereo;
        cosine38_ = r->stereo_cos_table[i] * e.stereo;
        rds57_ = r->rds_carrier_table[i] * e.rds;
        for (int32_t k = 0; k < 3; ++k) rds2_[k] = r->rds2_carrier_tables[k][i] * e.rds2;
    } else {
        // Direct mode: the carriers from the phase.
        const double t = kTwoPi * phase_;
        // The phase wraps at four pilot periods because that is a whole number of cycles for every
        // carrier here: 3.5 x 4 = 14 and 3.75 x 4 = 15. Wrapping after one period would make those
        // two jump.
        pilot_ = static_cast<float>(std::sin(t)) * e.pilot;
        const double s = polar_ ? t : 2.0 * t;
        sine38_ = static_cast<float>(std::sin(s)) * e.stereo;
        cosine38_ = static_cast<float>(std::cos(s)) * e.stereo;
        if (r) {
            const double o = r->carrier_phase_offset;
            rds57_ = static_cast<float>(std::sin(3.0 * t + o)) * e.rds;
            rds2_[0] = static_cast<float>(std::sin(3.5 * t + o)) * e.rds2;
            rds2_[1] = static_cast<float>(std::sin(3.75 * t + o)) * e.rds2;
            rds2_[2] = static_cast<float>(std::sin(4.0 * t + o)) * e.rds2;
        } else {
            // RDS off, or no RDS source: no RDS carriers.
            rds57_ = 0.0f;
            std::fill(rds2_, rds2_ + 3, 0.0f);
        }
    }
    if (r) {
        // The data values are sampled together with the carriers, so the clocks must already have
        // moved to this sample.
        data_[0] = r->SymbolValue(0) * e.rds;
        for (int32_t k = 1; k < kStreams; ++k) data_[k] = rds2_on ? r->SymbolValue(k) * e.rds2 : 0.0f;
    } else {
        std::fill(data_, data_ + kStreams, 0.0f);
    }
}

bool CompositeCarriers::Prepare(const BlockSpec& spec, const ModuleServices&) {
    spec_ = spec;
    return memory_ && spec.length > 0 && spec.length <= kMaxLength && spec.rate > 0.0f;
}

// The framing, the parameters and the quadrature setting survive, so a prepared object can carry
// on without another Prepare.
void CompositeCarriers::Reset() {
    if (memory_) std::memset(memory_, 0, sizeof(float) * static_cast<size_t>(2 * kArrayCount * kMaxLength));
    phase_ = 0.0;
    pilot_ = 0.0f;
    sine38_ = 0.0f;
    cosine38_ = 1.0f;
    polar_ = false;
    rds57_ = 0.0f;
    std::fill(rds2_, rds2_ + 3, 0.0f);
    std::fill(data_, data_ + kStreams, 0.0f);
    // Negative means no earlier block: the next one starts at its full pilot level instead of
    // ramping up.
    pilot_level_previous_ = -1.0f;
    pilot_phase_end_ = 0.0;
    bit_clock_ = 0;
    output_on_ = 0;
    rds_ = nullptr;
    sample_count_ = 0;
    table_index_ = 0;
    // No valid rate matches this, so the next Advance restarts the phase.
    phase_rate_ = -1.0f;
}

void CompositeCarriers::Process(WideBlock& block) {
    // Has to come before Advance, which hands the quadrature choice to the RDS source.
    SetRdsQuadrature(params_.rds_quadrature & 1);
    Advance(params_.switches, params_.settings, spec_.rate, block.length(), spec_.overlap, block.window(),
            block.services().rds);
}

void CompositeCarriers::Advance(const CompositeSwitchSet& switches, const CompositeCarrierSettings& settings,
                                float rate, int32_t length, int32_t overlap, const float* window, FmRds* rds) {
    // A refused block leaves the arrays, the phase and output_on_ as they were.
    if (!memory_ || length <= 0 || length > kMaxLength || !(rate > 0.0f)) return;
    // Leaves at least one new sample, so the hop is never zero.
    overlap = std::clamp(overlap, 0, length - 1);
    const int32_t hop = length - overlap;
    output_on_ = 1;

    // The previous block's arrays; the overlap continues them from one hop on.
    for (int32_t a = 0; a < kArrayCount; ++a) {
        std::memcpy(previous_[a], current_[a], sizeof(float) * static_cast<size_t>(length));
        // With length 1,024 and overlap 256, samples 768 to 1,023 become 0 to 255. Copying from
        // previous_ avoids a memcpy within one array, whose ranges would overlap once the overlap
        // exceeds the hop.
        std::memcpy(current_[a], previous_[a] + hop, sizeof(float) * static_cast<size_t>(overlap));
    }

    const bool stereo_on = switches.stereo_on & 1;
    const bool rds_on = switches.rds_on & 1;
    const bool rds2_on = rds_on && (settings.rds2_on & 1);
    CarrierEnables e = carrier_enables_for_rate(rate);
    // The pilot goes off together with stereo. The enables act as factors, so a carrier switched
    // off becomes zero while its phase runs on.
    if (!stereo_on) e.pilot = e.stereo = 0.0f;
    if (!rds_on) e.rds = 0.0f;
    if (!rds2_on) e.rds2 = 0.0f;
    const bool polar = switches.polar & 1;
    if (rate != phase_rate_ || polar != polar_) {
        // A new rate or pilot: the phase and the table index start again
        // together (each sample's table entry is the phase's).
        phase_rate_ = rate;
        phase_ = 0.0;
        sample_count_ = 0;
    }
    polar_ = polar;
    rds_ = rds_on ? rds : nullptr;
    // The mode and phase choice are set before the tables are updated, and the period is read only
    // afterwards, since the update may change it.
    if (rds_) {
        rds_->SetPilotMode(polar_ ? 1 : 0);
        rds_->SetCarrierPhase(phase_offset_ != 0.0f);
        rds_->UpdateCarrierTables(rate);
    }
    const int32_t period = rds_ ? rds_->table_period : 0;
    // Derived from the running count rather than carried over, so the index fits whatever period
    // this block's tables have.
    table_index_ = period > 0 ? static_cast<int32_t>(sample_count_ % period) : 0;
    // The carrier values at the block's first new sample, with this block's
    // enables (the phase carries over from the previous block).
    ComputeCarriers(e, rds_on, rds2_on);

    // Pilot level ramp over the new samples.
    const float level = (settings.pilot_off & 1) ? 0.0f : settings.pilot_level;
    const float from = pilot_level_previous_ < 0.0f ? level : pilot_level_previous_;
    // The last new sample lands exactly on the target: from 8 to 10 over a hop of 4 gives 8.5, 9,
    // 9.5 and 10. Switching the pilot off therefore fades it over one block. Only the aux sum
    // follows the ramp; the pilot array stays at unit level.
    const float step = (level - from) / static_cast<float>(std::max(hop, 1));
    const float rds_level = settings.rds_level;
    const float rds2_level = settings.rds2_level;
    const double phase_step = (polar_ ? kPolarPilotHz : kPilotHz) / static_cast<double>(rate);

    float* pilot = current_[kPilot];
    float* sine38 = current_[kSine38];
    float* cosine38 = current_[kCosine38];
    float* aux_out = current_[kAux];
    for (int32_t i = overlap; i < length; ++i) {
        pilot[i] = pilot_;
        sine38[i] = sine38_;
        cosine38[i] = cosine38_;
        float aux = 0.0f;
        float s[kStreams] = {0.0f, 0.0f, 0.0f, 0.0f};
        if (rds_on) {
            s[0] = data_[0];
            aux = rds_level * rds57_ * s[0] * kRdsAuxScale;
            if (rds2_on) {
                s[1] = data_[1];
                s[2] = data_[2];
                s[3] = data_[3];
                aux += rds2_level * kRdsAuxScale * (s[1] * rds2_[0] + s[2] * rds2_[1] + s[3] * rds2_[2]);
            }
        }
        const float ramped = from + step * static_cast<float>(i - overlap + 1);
        aux += ramped * pilot_ * kPilotAuxScale;
        aux_out[i] = aux;
        current_[kMonitor0][i] = s[0] * rds_level * kRdsMonitorScale;
        for (int32_t k = 1; k < kStreams; ++k) current_[kMonitor0 + k][i] = s[k] * rds2_level * kRdsMonitorScale;
        const float w = window ? window[i] : 1.0f;
        current_[kWindowedA][i] = w * 0.5f * aux;
        current_[kWindowedB][i] = w * 0.5f * aux;

        // With both switches off the phase and the counts stand still, and later blocks resume
        // from there.
        if (stereo_on || rds_on) {
            // Advance one sample; the RDS bit clock moves at every whole pilot
            // period (four per bit).
            const double before = phase_;
            phase_ += phase_step;
            // Counted before the wrap below, which would make the difference negative. A phase
            // going from 0.95 to 1.049 counts one cycle.
            const int64_t cycles = static_cast<int64_t>(std::floor(phase_)) - static_cast<int64_t>(std::floor(before));
            bit_clock_ += cycles;
            if (phase_ >= 4.0) phase_ -= 4.0;
            ++sample_count_;
            if (rds_) {
                rds_->AdvanceSymbols();
                int32_t ticks = static_cast<int32_t>(cycles);
                if (period > 0) {
                    if (++table_index_ == period) table_index_ = 0;
                    // In table mode the ticks belong to the table entry just reached, so the bit
                    // clock follows the tables instead of the accumulated phase.
                    ticks = rds_->cycle_ticks[table_index_];
                }
                if (ticks) rds_->AdvanceBitClock(ticks);
            }
            // Prepares the next sample. After the last one the members hold the values for the
            // next block's first new sample, which Advance recomputes under that block's switches.
            ComputeCarriers(e, rds_on, rds2_on);
        }
    }
    pilot_level_previous_ = level;
    pilot_phase_end_ = phase_;
}
