// The current channel coders: Encoder<double, 0> (stream versions 1 and 2) and
// Encoder<float, 4> (version 3).
//
// A backward-adaptive predictive coder: every sample is predicted from the
// signal already reconstructed, the prediction error is quantised with a step
// that follows the recent power of the reconstructed error, and the
// reconstruction (prediction plus dequantised error) goes back into the
// history. A decoder running the same predictor and quantiser on the symbols
// rebuilds the same signal, so only the symbols travel, with a small snapshot
// of the state in reset packets.
//
// Three channels per block: 0 and 1 (the stereo pair, pre-filtered) and 2 (the
// third component, coded with a step taken from channels 0 and 1). Channel 1
// is coded by the coder's own worker thread while the calling thread codes
// channel 0.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "codec/channel_encoder_api.h"
#include "codec/counted_condition.h"
#include "codec/predictor_lpc.h"
#include "codec/prefilter_adaptive.h"
#include "codec/quantiser.h"
#include "runtime/aligned_alloc.h"

namespace nimbrel {

// 64-byte aligned allocation for the coders (they hold a quantiser of 128 or
// 256 KiB as a member and must live on the heap, never on a thread's stack).
// The nothrow form yields null (after the allocator's message) when memory
// runs out.
template <typename Derived>
struct AlignedNew {
    static void* operator new(std::size_t size) {
        void* block = aligned_malloc(static_cast<int32_t>(size), 64, "CLASS");
        if (block == nullptr) throw std::bad_alloc();
        return block;
    }
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
        return aligned_malloc(static_cast<int32_t>(size), 64, "CLASS");
    }
    static void operator delete(void* block) noexcept { aligned_free(block); }
    static void operator delete(void* block, const std::nothrow_t&) noexcept { aligned_free(block); }
};

template <typename T, int Variant>
struct CoderTraits;
template <>
struct CoderTraits<double, 0> {
    static constexpr LpcVariant kLong = LpcVariant::kDoubleLong;
    static constexpr LpcVariant kShort = LpcVariant::kDoubleShort;
};
template <>
struct CoderTraits<float, 4> {
    static constexpr LpcVariant kLong = LpcVariant::kFloatLong;
    static constexpr LpcVariant kShort = LpcVariant::kFloatShort;
};

// Predictors, quantisers and pre-filters of the three channels.
template <typename T, int Variant>
class Codec {
public:
    static constexpr LpcVariant kLong = CoderTraits<T, Variant>::kLong;
    static constexpr LpcVariant kShort = CoderTraits<T, Variant>::kShort;

    explicit Codec(NimbrelContext* context);
    ~Codec();
    Codec(const Codec&) = delete;
    Codec& operator=(const Codec&) = delete;

    // False when a quantiser's block could not be had.
    bool complete() const { return quantizer0_ && quantizer1_; }

protected:
    NimbrelContext* context_;
    LpcPredictor<kLong> predictor0_;
    LpcPredictor<kLong> predictor1_;
    LpcPredictor<kShort> predictor2_;
    std::shared_ptr<Quantizer<T, true>> quantizer0_;
    std::shared_ptr<Quantizer<T, true>> quantizer1_;
    Quantizer<T, true> quantizer2_;
    PrefilterState prefilter0_;
    PrefilterState prefilter1_;
};

template <typename T, int Variant>
class Encoder final : public AlignedNew<Encoder<T, Variant>>, public Codec<T, Variant>, public ChannelEncoder {
public:
    using Base = Codec<T, Variant>;
    static constexpr LpcVariant kLong = Base::kLong;
    static constexpr LpcVariant kShort = Base::kShort;

    // A coder with its worker running, or null when memory runs out.
    static std::shared_ptr<Encoder> Create(NimbrelContext* context);

    explicit Encoder(NimbrelContext* context);
    ~Encoder() override;

    uint64_t BlockLimit() const override { return kChannelPlaneSize; }
    // n above the limit is coded as the limit (value_count tells the caller).
    bool EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power, uint64_t* value_count) override;
    bool EqualiseQualityFactors(double* old0, double* old1, double* now) override;
    void WriteHistoryState(int channel, uint8_t* out) override;
    void WriteQuantiserState(int channel, uint8_t* out) override;
    void ClearShortHistory() override;
    int32_t Restart(const EncoderRestart& settings) override;
    int32_t EscapeBits() const override { return escape_bits_; }
    EncoderRateState& rate_state() override { return rate_; }
    void RateControl(int channel, int64_t effective_bits, int64_t budget_bits, int32_t values, float rms) override;

    // State a decoder mirrors (tests and the reset path read it).
    const QuantizerState<T>& quantizer_state(int channel) const { return qstate_[channel]; }
    const Quantizer<T, true>& quantizer(int channel) const {
        return channel == 0 ? *this->quantizer0_ : channel == 1 ? *this->quantizer1_ : this->quantizer2_;
    }
    bool averaging() const { return averaging_ != 0; }
    const SampleHistory<kLong>& long_history(int channel) const { return channel == 0 ? history0_ : history1_; }
    const SampleHistory<kShort>& short_history() const { return history2_; }

private:
    // Codes one long channel: pre-filter in place, then predict, quantise and
    // reconstruct every sample. Returns the sum of squared reconstructions.
    float CodeLongChannel(PrefilterState& prefilter, LpcPredictor<kLong>& predictor, SampleHistory<kLong>& history,
                          const Quantizer<T, true>& quantizer, QuantizerState<T>& state, float* x, T* steps,
                          int32_t* symbols, uint64_t n);
    void WorkerThread();

    QuantizerState<T> qstate_[3];
    SampleHistory<kLong> history0_;
    SampleHistory<kLong> history1_;
    SampleHistory<kShort> history2_;

    // Rate settings of the last reset.
    uint8_t option_ = 0;
    int32_t step_setting_ = 1;
    uint8_t averaging_ = 0;
    EncoderRateState rate_;
    int32_t escape_bits_ = 0;

    CountedCondition job_;
    CountedCondition done_;
    std::atomic<bool> running_{true};
    uint64_t job_size_ = 0;
    float worker_power_ = 0.0f;

    alignas(64) float worker_buffer_[kChannelPlaneSize];
    alignas(64) int32_t symbols0_[kChannelPlaneSize];
    alignas(64) int32_t symbols1_[kChannelPlaneSize];
    alignas(64) T step0_[kChannelPlaneSize];
    alignas(64) T step1_[kChannelPlaneSize];

    std::thread worker_;
};

using DoubleEncoder = Encoder<double, 0>;
using FloatEncoder = Encoder<float, 4>;

}  // namespace nimbrel
