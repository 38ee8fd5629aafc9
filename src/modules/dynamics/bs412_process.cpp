// The limiting side of the multiplex-power controller: input drive, the hot
// compressor (on the signal normalised to the target level) and the 24-hour
// meter history, one entry per quarter second.
#include <algorithm>
#include <cmath>

#include "modules/dynamics/band_gain_engine.h"
#include "modules/dynamics/bs412_controller.h"
#include "modules/dynamics/level_control_settings.h"
#include "runtime/scratch_pool.h"

void Bs412Controller::Process(const BlockFormat& info, float* pairs) {
    if (!settings || info.length < 1) return;
    const Bs412Settings& st = *settings;
    const int32_t N = info.length;
    const float tg = std::pow(2.0f, st.targetLevel * 0.16666667f);
    float A = st.amplification;
    if (st.amplificationAutoAdjust) A = st.amplification * st.driveCorrection * tg;

    blockRate = info.rate;
    if (info.log2_size != log2_size && info.log2_size > 0) SetBlockSizeLog2(info.log2_size);

    const float drive = 2.0f * A;
    for (int32_t i = 0; i < 2 * N; i++) pairs[i] *= drive;

    // Limiter level factor.
    float ah = std::pow(levelFactor, 2.0f * st.attackShape);
    ah = std::max(ah - 0.02f * std::clamp(20.0f * (outputLevel60 - 0.95f), 0.0f, 1.0f), 0.0001f);
    limiterFactor = ah;

    const float g = gain.load(std::memory_order_relaxed);
    // Hot compressor on the signal normalised by the controller's gain.
    if (hotCompressor && st.hotLevelSettings && st.hotLevelSettings->on && info.pool &&
        N <= 4224) {
        const float k = g * tg;
        float* set = (k > 0.0f && std::isfinite(k)) ? claim_ss(info.pool, "bs412_hot") : nullptr;
        if (set) {  // no set: the stage is skipped
            float* c0 = set;
            float* c1 = set + 4224;
            const float inv = 1.0f / k;
            for (int32_t i = 0; i < N; i++) {
                c0[i] = pairs[2 * i] * inv;
                c1[i] = pairs[2 * i + 1] * inv;
            }
            uint8_t order = 0;
            hotCompressor->Process(info, set, 2, &order);
            for (int32_t i = 0; i < N; i++) {
                pairs[2 * i] = c0[i] * k;
                pairs[2 * i + 1] = c1[i] * k;
            }
            release_ss(info.pool, set);
        }
    }

    // Meters. Without the limiter engines the safety-limiter meter is the
    // controller gain relative to unity.
    if (dayReady) {
        const float sm = g;
        int32_t idx = dayIndex;
        if (dayTick >= 0.0f) {
            dayHistory[3][idx] = std::min(dayHistory[3][idx], sm);
            dayHistory[4][idx] = std::max(dayHistory[4][idx], sm);
        }
        dayTick += static_cast<float>(N - std::max(info.overlap, 0));
        const float quarter = blockRate / 4.0f;
        if (quarter > 0.0f && dayTick >= quarter) {
            dayTick -= quarter;
            idx += 1;
            if (idx >= kDayEntries) {
                idx = 0;
                dayWraps++;
            }
            dayHistory[0][idx] = ah;
            dayHistory[1][idx] = std::max(outputLevel60, 1e-11f);
            dayHistory[2][idx] = g;
            dayHistory[3][idx] = sm;
            dayHistory[4][idx] = sm;
            dayHistory[5][idx] = 100.0f;
            dayHistory[6][idx] = 0.0f;
            dayHistory[7][idx] = 100.0f;
            dayHistory[8][idx] = 0.0f;
            dayHistory[9][idx] = 0.0f;
            dayIndex = idx;
        }
        dayHistory[0][idx] = std::min(dayHistory[0][idx], ah);
        dayHistory[1][idx] = std::max(dayHistory[1][idx], outputLevel60);
        dayHistory[2][idx] = std::min(dayHistory[2][idx], g);
        dayHistory[3][idx] = std::min(dayHistory[3][idx], sm);
        dayHistory[4][idx] = std::max(dayHistory[4][idx], sm);
        // The collected peak since the last block joins the current entry.
        dayHistory[9][idx] = std::max(dayHistory[9][idx], collectedPeak.exchange(0.0f, std::memory_order_relaxed));
    }
}
