#include "codec/rds_extractor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/codec_log.h"
#include "codec/nimbrel_context.h"

namespace nimbrel {

namespace {
constexpr float kTwoPi = 6.28318530717958647692f;
constexpr float kLoopGain = 1.0f / 262144.0f;  // 2^-18 periods per sample at full error
constexpr char kNonRdsWarning[] = "There appears to be non-RDS data in the RDS frequency range";
}  // namespace

void RdsExtractor::Init(NimbrelContext* context) {
    *this = RdsExtractor();
    context_ = context;
    present_ = true;
}

// One phase loop: mixes with the oscillator over one period, folds the sign
// (the data sign is unknown), keeps the sums of the last 64 periods and
// steers the phase so that the cosine product averages to zero.
void RdsExtractor::Loop::Step(float x, float step) {
    phase += step;
    i += std::sin(kTwoPi * phase) * x;
    q += std::cos(kTwoPi * phase) * x;
    if (wrap) {
        wrap = false;
        if (i < 0) {
            i = -i;
            q = -q;
        }
        sum_i += i - ring_i[index];
        sum_q += q - ring_q[index];
        ring_i[index] = i;
        ring_q[index] = q;
        index = (index + 1) & 63;
        i = q = 0;
    }
    phase += kLoopGain * sum_q / (std::sqrt(sum_i * sum_i + sum_q * sum_q) + 1e-6f);
    if (phase >= 1.0f) {
        phase -= 1.0f;
        wrap = true;
    }
}

void RdsExtractor::PutBit(uint8_t* out, size_t capacity, int bit) {
    const size_t byte = bit_position_ >> 3;
    if (byte >= capacity) return;
    if ((bit_position_ & 7) == 0) out[byte] = 0;
    if (bit) out[byte] |= uint8_t(0x80u >> (bit_position_ & 7));
    ++bit_position_;
}

size_t RdsExtractor::Process(const float* records, uint32_t n, int s, uint8_t* out, size_t capacity,
                             uint8_t* present, bool short_form) {
    bit_position_ = 0;
    const int phase_bits = short_form ? 10 : 16;
    for (int b = 0; b < 8 + phase_bits; ++b) PutBit(out, capacity, 0);
    const float threshold = s == 0 ? 1.25e-05f : 6.25e-06f;

    float psi = 0.0f;
    for (uint32_t k = 0; k < n; ++k) {
        const float x = records[size_t(k) * kRdsRecordFloats + 5 + s];
        power_ = 0.9999f * power_ + 0.0001f * x * x;
        bit_loop_.Step(x, step_);
        symbol_loop_.Step(x * x, 2.0f * step_);
        const float half_symbol = (symbol_loop_.phase + 0.75f) / 2.0f;
        psi = std::floor(4.0f * ((bit_loop_.phase + 1.125f) - half_symbol)) / 4.0f + half_symbol;
        psi -= std::floor(psi);
        if (power_ >= threshold) {
            const float w = std::sin(kTwoPi * psi);
            if ((w < 0.0f) != (previous_shape_ < 0.0f)) {
                // The decision buffer holds a block's decisions; beyond it they
                // are dropped (the count test then fails the block).
                if (decision_count_ < kRdsMaxDecisions) decisions_[decision_count_++] = correlator_ > 0.0f ? 1 : 0;
                magnitudes_[magnitude_index_] = std::fabs(correlator_);
                magnitude_index_ = (magnitude_index_ + 1) & 31;
                correlator_ = 0.0f;
            }
            previous_shape_ = w;
            correlator_ += w * x;
        }
    }

    // Detection: the number of decisions and how even their strength is.
    const float expected = 2.0f * float(n) * step_;
    const int32_t c = decision_count_;
    float mean = 0.0f;
    for (float m : magnitudes_) mean += m;
    mean /= 32.0f;
    float deviation = 0.0f;
    for (float m : magnitudes_) deviation += std::fabs(m - mean);
    const float spread = deviation / 32.0f / std::max(mean, 0.01f);
    const bool pass = c >= int32_t(expected - 1.5f) && c <= int32_t(expected + 4.5f) && spread < 0.577f;
    score_ += pass ? 1 : -4;
    if (score_ >= 192) {
        score_ = 192;
        present_ = true;
        detected_ = true;
    } else if (score_ <= -192) {
        score_ = -192;
        present_ = false;
    }

    if (c >= 2) {
        int even = 0, odd = 0;
        for (int32_t i = 0; i + 1 < c; i += 2) even += decisions_[i] == decisions_[i + 1];
        for (int32_t i = 1; i + 1 < c; i += 2) odd += decisions_[i] == decisions_[i + 1];
        if (odd > even) alignment_ = 1;
        else if (odd < even) alignment_ = 0;
        if (alignment_ == 1 && ++odd_alignment_count_ >= 7) {
            if (present_) {
                codec_log(context_, NimbrelLogger::kLevelWarning, "RDS encoder: bits shifted");
            }
        }
        if (!present_ && !pass && power_ > 1.25e-05f && !warnings_suppressed_) {
            warning_counter_ += 100;
            if (warning_counter_ > 30000) {
                codec_log(context_, NimbrelLogger::kLevelWarning,
                          "There appears to be non-RDS data in the RDS frequency range. Too many warnings shown, "
                          "suppressing this for some time.");
                warnings_suppressed_ = true;
            } else {
                codec_log(context_, NimbrelLogger::kLevelWarning, kNonRdsWarning);
            }
        }
        if (warning_counter_ > 0 && --warning_counter_ == 0) warnings_suppressed_ = false;
    }

    // Output: the first decision of each complete pair.
    int32_t bits = 0;
    int32_t next = alignment_;
    if (present_) {
        for (; next + 1 < c; next += 2) {
            PutBit(out, capacity, decisions_[next]);
            ++bits;
        }
    } else {
        while (next + 1 < c) next += 2;
    }
    const bool carried = next < c && c - next == 1;
    if (carried) {
        decisions_[0] = decisions_[next];
        decision_count_ = 1;
    } else {
        decision_count_ = 0;
    }

    const float scale = short_form ? 1024.0f : 65536.0f;
    float fraction = psi + step_;
    fraction -= std::floor(fraction);
    const uint32_t v = std::min(uint32_t(std::lround(scale * std::min(std::max(fraction, 0.0f), 1.0f))),
                                uint32_t(scale) - 1);
    const float ratio = float(v) / scale;
    const int wrap = (ratio <= 0.2f && psi >= 0.8f) ? 1 : ((psi < 0.5f && ratio >= 0.5f) ? 1 : 0);

    if (capacity >= 1) out[0] = uint8_t((carried ? 0x80 : 0) | (wrap ? 0x40 : 0) | (bits & 63));
    if (short_form) {
        if (capacity >= 2) out[1] = uint8_t(v >> 2);
        if (capacity >= 3) out[2] = uint8_t((out[2] & 0x3F) | ((v & 3) << 6));
    } else {
        if (capacity >= 2) out[1] = uint8_t(v >> 8);
        if (capacity >= 3) out[2] = uint8_t(v);
    }
    // The main stream counts as present from the start (its bits go out at
    // once); a further stream only once its signal was detected: counted
    // from the start, an absent one would mark a reset packet sent in the
    // stream's first half second (a reset after an overflow) as one of the
    // extended RDS layout, which receivers of the standard layout cannot read.
    *present = (present_ && (s == 0 || detected_)) ? 1 : 0;
    return std::min(capacity, (bit_position_ + 7) / 8);
}

}  // namespace nimbrel
