// RDS data carried in the packets: recovers the data bits of one RDS
// baseband signal (differential biphase symbols at 1187.5 bit/s) from the
// input records and writes them, with the bit-clock phase, into a section of
// the packet payload.
//
// Section (MSB first): bit 0 one half-symbol decision carried to the next
// packet, bit 1 phase-wrap flag, bits 2-7 data bits mod 64, then the
// bit-clock phase at the end of the block (16 bits, 10 in the short form,
// fraction of a bit), then one bit per RDS data bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel {

struct NimbrelContext;

constexpr int kRdsMaxDecisions = 4096;
constexpr int kRdsRecordFloats = 9;  // floats per input record; stream s is float 5 + s

class RdsExtractor {
public:
    void Init(NimbrelContext* context);

    // Bit-clock step: 1187.5 divided by the input sample rate; set before
    // every call.
    void SetStep(float step) { step_ = step; }

    // Processes n records for stream s (0..3) and writes the section into
    // out (at most capacity bytes; bits beyond it are dropped). Returns the
    // bytes written; *present receives the RDS detection.
    size_t Process(const float* records, uint32_t n, int s, uint8_t* out, size_t capacity, uint8_t* present,
                   bool short_form);

    bool present() const { return present_; }
    float power() const { return power_; }
    int32_t score() const { return score_; }
    bool warnings_suppressed() const { return warnings_suppressed_; }

private:
    struct Loop {
        float i = 0, q = 0;
        bool wrap = false;
        float phase = 0;
        float sum_i = 0, sum_q = 0;
        float ring_i[64] = {}, ring_q[64] = {};
        int index = 0;
        void Step(float x, float step);
    };
    void PutBit(uint8_t* out, size_t capacity, int bit);

    NimbrelContext* context_ = nullptr;
    float power_ = 0;
    Loop bit_loop_, symbol_loop_;
    float step_ = 0;
    float previous_shape_ = 0;
    int32_t decisions_[kRdsMaxDecisions] = {};
    int32_t decision_count_ = 0;
    int32_t alignment_ = 0;
    int32_t odd_alignment_count_ = 0;
    float correlator_ = 0;
    int32_t score_ = 0;
    bool present_ = true;
    bool detected_ = false;  // the score reached its top since the reset
    float magnitudes_[32] = {};
    int magnitude_index_ = 0;
    int32_t warning_counter_ = 0;
    bool warnings_suppressed_ = false;
    size_t bit_position_ = 0;
};

}  // namespace nimbrel
