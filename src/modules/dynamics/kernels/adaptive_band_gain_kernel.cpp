// Adaptive band-gain kernels: state construction and reset, the state guard,
// the meter reader, the commit step, the plain lane path and the run-time-flag
// reference build.
#include <cstring>

#include "modules/dynamics/kernels/adaptive_band_gain_kernel.h"

// Word numbers start at 1. Word 53 lies beyond the 11 to 52 range that the guard and the commit
// step walk, so neither of them restores the 1.0 it gets here.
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

// Running records, the 16-sample period, the coupling and the fallback counts keep their values. A
// call with start 0 loads the committed record, so the old running words are not resumed there,
// but the period goes on from its old count.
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
    // Raised after all the loads. The next commit then starts from the neutral value: after a
    // reading of 0.4, a gate weight of 0.9 gives min(1, 0.9) = 0.9, where the held minimum would
    // have stayed at 0.4. The coupled sudden-drop meter shares the sudden-drop flag.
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
        // NaN fails the comparisons and takes the reset value, as does 4e27 or more in magnitude.
        // The negative side is also clipped: -3.95e27 becomes -3.9e27, while 3.95e27 passes
        // unchanged.
        s.word(n) = (x > -4e27f && x < 4e27f) ? (x > -3.9e27f ? x : -3.9e27f) : AdaptiveWordResetValue(n);
    }
}

namespace adaptive_detail {

void update_lanes_generic(AdaptiveGainState& s, const float* c, const float* c1, float x, float p, float dsv,
                          float ratio[4]) {
    update_lanes<Simd4Generic>(s, c, c1, x, p, dsv, ratio);
}

// Runs between the kernel's two sample loops, so s and last describe the final sample before the
// commit point. With a start of 0, a commit point of 64 and an end of 96 control samples, samples
// 0 to 63 reach the committed record and 64 to 95 only the running one; the next call with start 0
// resumes after sample 63.
void AdaptiveCommitStep(AdaptiveKernelState& st, int ch, const AdaptiveGainState& s, const SampleOut& last,
                        float coupling, float zz, float green_line_gate, float vI) {
    AdaptiveGainState& c = st.committed[ch];
    for (int n = 11; n <= 52; n++) {
        // Words 19 and 20 keep what the committed record held; the kernel's closing copy into the
        // running record skips the same two.
        if (n == 19 || n == 20) continue;
        c.word(n) = s.word(n);
    }
    const float closed = 1.0f - last.w3;
    st.gate_closedness[ch] = closed;
    auto restart = [](std::atomic<uint8_t>& b) { return (b.load(std::memory_order_acquire) & 1) != 0; };
    const bool rg = restart(st.gate_weight_restart[ch]);
    const bool rs = restart(st.sudden_drop_restart[ch]);
    const bool rt = restart(st.target_gain_restart[ch]);
    const bool ri = restart(st.intellilimit_activity_restart[ch]);
    auto ld = [](std::atomic<float>& m) { return m.load(std::memory_order_relaxed); };
    auto stv = [](std::atomic<float>& m, float v) { m.store(v, std::memory_order_relaxed); };
    stv(st.gate_weight_meter[ch], min_num(rg ? 1.0f : ld(st.gate_weight_meter[ch]), last.p));
    stv(st.sudden_drop_meter[ch], max_num(rs ? 0.0f : ld(st.sudden_drop_meter[ch]), closed));
    stv(st.sudden_drop_coupled_meter[ch],
        max_num(rs ? 0.0f : ld(st.sudden_drop_coupled_meter[ch]), min_num(coupling, closed)));
    // With gTgt 0.3, a green line of 0.5 and a fast gain of 1.0 the new value is 0.6, and a held
    // 0.8 drops to it. Routes without the fast gain carry 1.0 there.
    const float tg = min_num(rt ? 1.0f : ld(st.target_gain_meter[ch]),
                             min_num(last.gTgt / (green_line_gate * s.word(kAwFastGain)), 1.0f));
    stv(st.target_gain_meter[ch], tg);
    // tg already contains the held minimum, so this meter needs no restart flag of its own.
    stv(st.zizidu_meter[ch], max_num((1.0f - s.word(kAwGateAverage)) * zz, tg));
    const float prevI = ri ? 0.0f : ld(st.intellilimit_activity[ch]);
    stv(st.intellilimit_activity[ch], max_num(vI, prevI));
    st.gate_weight_restart[ch].store(0, std::memory_order_relaxed);
    st.sudden_drop_restart[ch].store(0, std::memory_order_relaxed);
    st.target_gain_restart[ch].store(0, std::memory_order_relaxed);
    st.intellilimit_activity_restart[ch].store(0, std::memory_order_relaxed);
}

}  // namespace adaptive_detail

// The family's axes are worked out once from flags, then the same template body as the compiled
// members runs, so a change to a law reaches both.
void AdaptiveBandGainReferenceKernel(const AdaptiveFlags& flags, const AdaptiveKernelParams& params,
                                     AdaptiveKernelState& state, const float* level_in, int channel,
                                     const float* weight_in, int start, int end) {
    const AdaptiveRuntimeFlags fl(flags);
    AdaptiveBandGainKernelRun(fl, params, state, level_in, channel, weight_in, start, end);
}
