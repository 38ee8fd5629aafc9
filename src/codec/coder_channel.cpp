/*
 * Codes blocks of three sample planes into symbols, with the two long channels running in
 * parallel. EncodeBlock hands channel 1 to a worker thread through job_, codes channel 0 itself,
 * waits on done_, and then codes the third channel with steps derived from those of the other two.
 * Predictors, histories and quantiser states carry over from block to block, so blocks must be
 * coded one at a time and in order. Restart sets the rates, and RateControl adjusts a channel's
 * quantiser state from its bit counts.
 */
#include "codec/coder_channel.h"

#include <cmath>
#include <cstring>
#include <system_error>

#include "codec/codec_log.h"
#include "codec/legacy_encoder.h"
#include "runtime/aligned_alloc.h"
#include "runtime/thread_tuning.h"

namespace nimbrel {

template <typename T, int Variant>
Codec<T, Variant>::Codec(NimbrelContext* context) : context_(context), quantizer2_(context) {
    predictor0_.Init();
    predictor1_.Init();
    predictor2_.Init();
    std::memset(&prefilter0_, 0, sizeof prefilter0_);
    std::memset(&prefilter1_, 0, sizeof prefilter1_);
    quantizer0_ = MakeQuantizer<T>(context);
    // The second quantiser is tried only if the first was made; a null pointer left here is what
    // complete() has to catch.
    if (quantizer0_) quantizer1_ = MakeQuantizer<T>(context);
}

template <typename T, int Variant>
Codec<T, Variant>::~Codec() {
    quantizer1_.reset();
    quantizer0_.reset();
}

// Every failure caught here (no memory, no thread, no quantisers) comes back as a null pointer, so
// callers need a single check.
template <typename T, int Variant>
std::shared_ptr<Encoder<T, Variant>> Encoder<T, Variant>::Create(NimbrelContext* context) {
    Encoder* encoder = nullptr;
    try {
        // The nothrow form covers only the allocation of the object itself; the constructor can
        // still throw, for instance when std::thread cannot start.
        encoder = new (std::nothrow) Encoder(context);
    } catch (const std::system_error&) {
        return nullptr;  // the worker thread could not be started; the block is freed
    }
    if (encoder == nullptr) return nullptr;
    if (!encoder->complete()) {
        delete encoder;
        return nullptr;
    }
    try {
        // If the control block cannot be allocated, shared_ptr deletes the encoder before it
        // throws, so a delete in the handler would free it twice.
        return std::shared_ptr<Encoder>(encoder);
    } catch (const std::bad_alloc&) {
        return nullptr;  // the encoder has been deleted
    }
}

template <typename T, int Variant>
Encoder<T, Variant>::Encoder(NimbrelContext* context) : Base(context) {
    for (QuantizerState<T>& s : qstate_) s = QuantizerState<T>{};
    clear_history(history0_);
    clear_history(history1_);
    clear_history(history2_);
    std::memset(worker_buffer_, 0, sizeof worker_buffer_);
    std::memset(symbols0_, 0, sizeof symbols0_);
    std::memset(symbols1_, 0, sizeof symbols1_);
    std::memset(step0_, 0, sizeof step0_);
    std::memset(step1_, 0, sizeof step1_);
    // Without its quantisers the coder cannot run: no worker, and Create
    // refuses it.
    if (!this->complete()) {
        running_.store(false);
        return;
    }
    // The worker starts last, when the buffers and states it uses have been set up.
    worker_ = std::thread(&Encoder::WorkerThread, this);
    const pthread_t handle = worker_.native_handle();
    LinuxThreadWaitForStartup(handle);
    if (context != nullptr) {
        // Only the low 32 bits of the mask count: 0x10000000F becomes 0xF, and a mask with only
        // higher bits set becomes 0 and leaves the affinity alone.
        const uint64_t mask = context->cpu_mask & 0xFFFFFFFFull;
        if (mask != 0) {
            bool state = false;
            set_thread_affinity_mask(handle, mask, &state);
        }
        LinuxThreadSetPriority(handle, context->thread_priority);
    }
}

// running_ is cleared before the stops, so a thread released from either wait sees that it must
// leave. The join has to finish before the members go, because the worker uses the predictors and
// quantisers of the base class.
template <typename T, int Variant>
Encoder<T, Variant>::~Encoder() {
    running_.store(false);
    job_.Stop();
    done_.Stop();
    if (worker_.joinable()) worker_.join();
}

// Filters x in place, then codes it in a closed loop and returns the sum of squares of the rebuilt
// samples, which is 0 for n = 0. Each prediction needs the sample rebuilt just before it, so the
// loop cannot be split; the parallel work is by channel instead.
template <typename T, int Variant>
float Encoder<T, Variant>::CodeLongChannel(PrefilterState& prefilter, LpcPredictor<kLong>& predictor,
                                           SampleHistory<kLong>& history, const Quantizer<T, true>& quantizer,
                                           QuantizerState<T>& state, float* x, T* steps, int32_t* symbols,
                                           uint64_t n) {
    nimbrel_adaptive_filter(&prefilter, x, n);
    float power = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
        const T prediction = predictor.Predict(history);
        T residual = static_cast<T>(x[i]) - prediction;
        symbols[i] = quantizer.QuantizeAdaptive(residual, steps[i], state);
        // The residual is taken as the quantiser left it. With x = 100 and a prediction of 90 the
        // residual is 10; if it comes back as 8, the history receives 98, not 100, so the next
        // prediction includes the quantising error.
        const T rebuilt = prediction + residual;
        history.Push(rebuilt);
        if constexpr (sizeof(T) == 8) {
            power = static_cast<float>(std::fma(rebuilt, rebuilt, static_cast<double>(power)));
        } else {
            power = std::fma(rebuilt, rebuilt, power);
        }
    }
    return power;
}

template <typename T, int Variant>
void Encoder<T, Variant>::WorkerThread() {
    LinuxThreadAllowNice();
    codec_log(this->context_, NimbrelLogger::kLevelTrace, "Starting encoder worker thread");
    while (running_.load()) {
        job_.Wait();
        // A stop also ends the wait, so the flag is tested again before a block that was never
        // handed over is coded.
        if (!running_.load()) break;
        worker_power_ = CodeLongChannel(this->prefilter1_, this->predictor1_, history1_, *this->quantizer1_,
                                        qstate_[1], worker_buffer_, step1_, symbols1_, job_size_);
        done_.Notify();
    }
    codec_log(this->context_, NimbrelLogger::kLevelTrace, "Encoder worker thread stopped");
    LinuxThreadForget();
}

// Returns whether all symbols of the third channel are zero. The planes lie kChannelPlaneSize
// apart whatever n is, and a larger n is cut to that size. If the encoder is stopped meanwhile, it
// returns true and leaves power and value_count unset.
template <typename T, int Variant>
bool Encoder<T, Variant>::EncodeBlock(float* values, int32_t* symbols, uint64_t n, float* power,
                                      uint64_t* value_count) {
    if (n > kChannelPlaneSize) n = kChannelPlaneSize;
    float* x0 = values;
    float* x1 = values + kChannelPlaneSize;
    const float* x2 = values + 2 * kChannelPlaneSize;
    // An empty block still goes through the hand-over, so both prefilters are called and
    // worker_power_ becomes 0; no symbols are written.
    if (n == 0) {
        job_size_ = 0;
        job_.Notify();
        nimbrel_adaptive_filter(&this->prefilter0_, x0, 0);
        done_.Wait();
        if (!running_.load()) return true;
        *power = worker_power_;
        *value_count = 0;
        return true;
    }
    // Averaging comes before the copy for the worker, so both channels code the same signal: 1000
    // and 600 both become 800.
    if (averaging_) {
        for (uint64_t i = 0; i < n; ++i) {
            const float mean = (x0[i] + x1[i]) * 0.5f;
            x0[i] = mean;
            x1[i] = mean;
        }
    }
    std::memcpy(worker_buffer_, x1, n * sizeof(float));
    // The size and the samples must be in place before the notify, as the worker may start at
    // once.
    job_size_ = n;
    job_.Notify();
    const float p0 = CodeLongChannel(this->prefilter0_, this->predictor0_, history0_, *this->quantizer0_, qstate_[0],
                                     x0, step0_, symbols0_, n);
    // Past this wait the worker's symbols, steps and power are complete; the third channel reads
    // step1_ and so cannot start sooner.
    done_.Wait();
    if (!running_.load()) return true;

    std::memcpy(symbols, symbols0_, n * sizeof(int32_t));
    std::memcpy(symbols + kChannelPlaneSize, symbols1_, n * sizeof(int32_t));
    int32_t* s2 = symbols + 2 * kChannelPlaneSize;
    bool all_zero = true;
    for (uint64_t i = 0; i < n; ++i) {
        const T prediction = this->predictor2_.Predict(history2_);
        T residual = static_cast<T>(x2[i]) - prediction;
        T step = ThirdChannelStep(step0_[i], step1_[i]);
        const int32_t symbol = this->quantizer2_.QuantizeWithStep(residual, step, qstate_[2]);
        history2_.Push(prediction + residual);
        s2[i] = symbol;
        // The symbol is computed before this test, so the history and quantiser state advance for
        // every sample, whatever the result.
        all_zero = all_zero && symbol == 0;
    }
    *power = worker_power_ + p0;
    *value_count = 2 * n;
    return all_zero;
}

// Raises the lower factor to at most twice its value, capped at the higher one, and gives the
// result to all three channels: 3 and 10 give 6, while 6 and 8 give 8. Equal factors return false
// and change nothing, the outputs included.
template <typename T, int Variant>
bool Encoder<T, Variant>::EqualiseQualityFactors(double* old0, double* old1, double* now) {
    const T f0 = qstate_[0].factor;
    const T f1 = qstate_[1].factor;
    if (f0 == f1) return false;
    const T low = f0 < f1 ? f0 : f1;
    const T high = f0 < f1 ? f1 : f0;
    const T twice = T(2) * low;
    const T f = twice < high ? twice : high;
    for (QuantizerState<T>& s : qstate_) s.factor = f;
    *old0 = f0;
    *old1 = f1;
    *now = f;
    return true;
}

template <typename T, int Variant>
void Encoder<T, Variant>::WriteHistoryState(int channel, uint8_t* out) {
    // Clearing first leaves zeros in any byte the snapshot does not write; out must hold
    // kHistoryStateBytes.
    std::memset(out, 0, kHistoryStateBytes);
    if (channel == 0) {
        this->predictor0_.Snapshot(history0_, out);
    } else {
        this->predictor1_.Snapshot(history1_, out);
    }
}

template <typename T, int Variant>
void Encoder<T, Variant>::WriteQuantiserState(int channel, uint8_t* out) {
    qstate_[channel == 0 ? 0 : 1].Snapshot(out);
}

template <typename T, int Variant>
void Encoder<T, Variant>::ClearShortHistory() {
    this->predictor2_.ClearShort(history2_);
}

// Must run between blocks, since it changes the quantiser state the worker uses. Predictors and
// sample histories are not cleared here.
template <typename T, int Variant>
int32_t Encoder<T, Variant>::Restart(const EncoderRestart& settings) {
    auto limit = [](int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
    rate_ = EncoderRateState{};
    rate_.mode = settings.version;
    if constexpr (sizeof(T) == 8) {
        option_ = 0;
        step_setting_ = 1;
        // A mono stream carries channel 0 alone and the receiver takes channel
        // 1 from it, so both long channels code the mean: otherwise the stream
        // holds the left side only and channel 1's state leaves channel 0's.
        // The rates stay those of the pair.
        averaging_ = settings.mono ? 1 : 0;
        rate_.rate = limit(settings.bit_rate, 320, 576);
        rate_.variable_rate = rate_.rate;
        this->quantizer0_->ConfigureRate(rate_.rate, qstate_[0]);
        this->quantizer1_->ConfigureRate(rate_.rate, qstate_[1]);
    } else {
        option_ = settings.option;
        step_setting_ = settings.step_setting;
        averaging_ = (settings.averaging || settings.mono) ? 1 : 0;
        // A mono stream codes the mean (see above). With averaging both long channels carry the same signal, so each
        // may go down to half the floor; the quantisers are set up for the
        // rate of the pair.
        const int32_t share = averaging_ ? 2 : 1;
        // With plus and averaging the floor is 160 / 2 = 80; a bit rate of 60 is raised to 80, and
        // the quantisers are set up for 80 * 2 = 160.
        const int32_t floor = (settings.plus ? 160 : 320) / share;
        rate_.rate = limit(settings.bit_rate, floor, 1000);
        rate_.variable = settings.variable;
        rate_.variable_rate =
            limit(settings.variable_max_rate > 0 ? settings.variable_max_rate : settings.bit_rate, floor, 1000);
        const int32_t quantiser_rate = rate_.rate * share;
        this->quantizer0_->ConfigureRate(quantiser_rate, option_ != 0, step_setting_, qstate_[0]);
        this->quantizer1_->ConfigureRate(quantiser_rate, option_ != 0, step_setting_, qstate_[1]);
    }
    // Read after the configuration, because the row bits are taken from the state just set up.
    escape_bits_ = this->quantizer0_->RowBits(qstate_[0]);
    return escape_bits_;
}

template <typename T, int Variant>
void Encoder<T, Variant>::RateControl(int channel, int64_t effective_bits, int64_t budget_bits, int32_t values,
                                      float rms) {
    const int c = channel == 0 ? 0 : 1;
    const Quantizer<T, true>& q = c == 0 ? *this->quantizer0_ : *this->quantizer1_;
    // A negative count is passed as 0, since converting it to unsigned would give a huge number.
    q.RateControl(effective_bits, budget_bits, values > 0 ? static_cast<uint64_t>(values) : 0u, qstate_[c], rms);
}

// The member templates are defined in this source file, so other type and variant pairs need their
// own line here to link.
template class Codec<double, 0>;
template class Codec<float, 4>;
template class Encoder<double, 0>;
template class Encoder<float, 4>;

// Versions 1 and 2 share one encoder class and differ only in the mode that Restart records. An
// unknown version gives null, just as a failed creation does.
std::shared_ptr<ChannelEncoder> make_channel_encoder(int32_t version, NimbrelContext* context) {
    switch (version) {
        case 0:
            return LegacyEncoder::Create(context);
        case 1:
        case 2:
            return DoubleEncoder::Create(context);
        case 3:
            return FloatEncoder::Create(context);
        default:
            return nullptr;
    }
}

}  // namespace nimbrel
