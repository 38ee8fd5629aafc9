// Adaptive band-gain kernels: state construction and reset, the state guard,
// the meter reader and the run-time-flag reference build.
#include <cstring>

#include "modules/dynamics/kernels/adaptive_band_gain_kernel.h"

void AdaptiveKernelState::ResetRecord(AdaptiveGainState& s) {
    for (int n = 1; n <= kAdaptiveStateFloats; n++) {
        s.word(n) = AdaptiveWordGuarded(n) ? AdaptiveWordResetValue(n) : (n == 53 ? 1.0f : 0.0f);
    }
}

void AdaptiveKernelState::Construct() {
    for (int c = 0; c < kGainChannels; c++) {
        ResetRecord(committed[c]);
        ResetRecord(running[c]);
        // The first sample ticks at once (counter 15) from neutral values.
        period_counter[c] = 15;
        period_min_gain[c] = 1.0f;
        attack_boost_scale[c] = 1.0f;
        follow_scale[c] = 1.0f;
        // No owner writes the cross-band limit outside a multiband stage:
        // 1.0 lets the channel's own sudden-drop weight decide.
        sudden_drop_coupling[c] = 1.0f;
        channel_limit_ratio[c] = 1.0f;
        reference_fallbacks[c] = 0;
        last_key[c] = -1;
    }
    Reset();
}

void AdaptiveKernelState::Reset() {
    for (int c = 0; c < kGainChannels; c++) {
        ResetRecord(committed[c]);
        gate_closedness[c] = 0.0f;
        gate_weight_meter[c].store(1.0f, std::memory_order_relaxed);
        sudden_drop_meter[c].store(0.0f, std::memory_order_relaxed);
        sudden_drop_coupled_meter[c].store(0.0f, std::memory_order_relaxed);
        target_gain_meter[c].store(1.0f, std::memory_order_relaxed);
        zizidu_meter[c].store(1.0f, std::memory_order_relaxed);
        intellilimit_activity[c].store(0.0f, std::memory_order_relaxed);
        gate_weight_restart[c].store(0, std::memory_order_relaxed);
        sudden_drop_restart[c].store(0, std::memory_order_relaxed);
        target_gain_restart[c].store(0, std::memory_order_relaxed);
        intellilimit_activity_restart[c].store(0, std::memory_order_relaxed);
    }
}

AdaptiveMeterReading ReadAdaptiveMeters(AdaptiveKernelState& st, int c) {
    AdaptiveMeterReading m;
    m.gate_weight = st.gate_weight_meter[c].load(std::memory_order_relaxed);
    m.sudden_drop = st.sudden_drop_meter[c].load(std::memory_order_relaxed);
    m.sudden_drop_coupled = st.sudden_drop_coupled_meter[c].load(std::memory_order_relaxed);
    m.target_gain = st.target_gain_meter[c].load(std::memory_order_relaxed);
    m.zizidu = st.zizidu_meter[c].load(std::memory_order_relaxed);
    m.intellilimit = st.intellilimit_activity[c].load(std::memory_order_relaxed);
    st.gate_weight_restart[c].store(1, std::memory_order_release);
    st.sudden_drop_restart[c].store(1, std::memory_order_release);
    st.target_gain_restart[c].store(1, std::memory_order_release);
    st.intellilimit_activity_restart[c].store(1, std::memory_order_release);
    return m;
}

void GuardAdaptiveState(AdaptiveKernelState& st, int channel, int start) {
    AdaptiveGainState& s = start == 0 ? st.committed[channel] : st.running[channel];
    for (int n = 11; n <= 52; n++) {
        if (!AdaptiveWordGuarded(n)) continue;
        const float x = s.word(n);
        s.word(n) = (x > -4e27f && x < 4e27f) ? (x > -3.9e27f ? x : -3.9e27f) : AdaptiveWordResetValue(n);
    }
}

void AdaptiveBandGainReferenceKernel(const AdaptiveFlags& flags, const AdaptiveKernelParams& params,
                                     AdaptiveKernelState& state, const float* level_in, int channel,
                                     const float* weight_in, int start, int end) {
    const AdaptiveRuntimeFlags fl(flags);
    AdaptiveBandGainKernelRun(fl, params, state, level_in, channel, weight_in, start, end);
}
