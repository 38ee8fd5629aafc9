// The two-channel road of the final clipper (Clip2Ch::ProcessStereo): analysis
// of both channels, the joint block pass, the pre-limiter, the band gains, the
// pass pairs whose two results are mixed across 2,400 .. 4,800 Hz, the final
// joint pass (ProcessStereoA) and the output with its block gains.
//
// Work rows: channel_rows[r] = (channel 0 buffer, channel 1 buffer) of the same
// role, rebound from the channel objects on every call (see BindRows).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dsp/filters/windows.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/spectral_toolkit.h"
#include "modules/clipper/stereo_passes.h"
#include "modules/mpx/nimbrel_feed.h"

using clip_spectral::ForwardWorking;
using clip_spectral::InverseWorking;
using clip_spectral::MakeSpectralView;
using clip_spectral::SpectralView;

namespace {

// 1 + sum of squares, four interleaved partial sums.
float block_energy(const float* x, int32_t n) {
    float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (int32_t l = 0; l < 4; l++) p[l] = std::fma(x[i + l], x[i + l], p[l]);
    }
    for (; i < n; i++) p[i & 3] = std::fma(x[i], x[i], p[i & 3]);
    return 1.0f + ((p[0] + p[1]) + (p[2] + p[3]));
}

void bind_rows(Clip2Ch& s) {
    for (int32_t c = 0; c < 2; c++) {
        ChannelClipper* ch = s.channel_clipper[c];
        auto& r = s.channel_rows;
        r[0][c] = ch->block_copy;
        r[1][c] = ch->alt_block;
        r[2][c] = ch->high_block;
        r[4][c] = ch->spare_block;
        r[5][c] = ch->low_block;
        r[6][c] = ch->mid_block;
        r[7][c] = ch->presence_block;
        r[8][c] = ch->aux_block_b;
        r[9][c] = ch->aux_spectrum_a;
        r[10][c] = ch->aux_spectrum_b;
        r[11][c] = ch->aux_block_c;
        r[12][c] = ch->aux_block_a;
        r[13][c] = ch->chunk_gain;
        r[14][c] = ch->chunk_energy;
        r[15][c] = ch->bin_limit;
        r[16][c] = ch->clip_env;
        r[17][c] = nullptr;
        r[19][c] = ch->scratch_spectrum;
        r[20][c] = ch->presence_clamped;
        r[21][c] = ch->low_check;
        r[22][c] = ch->low_limited;
        s.orig_rows[c] = ch->input_copy;
    }
    s.channel_rows[3][0] = s.work_a;
    s.channel_rows[3][1] = s.work_b;
}

// Channel 1's analysis as job 80 (channel 0's runs here).
struct AnalyseJob {
    Clip2Ch* self;
    const float* block[2];
    const float* level[2];
    int32_t mid_overlap[2], short_overlap[2], pass_count[2], pass_level[2];
    float energy[2];
};

void analyse_step(void* user, int32_t c) {
    auto* a = static_cast<AnalyseJob*>(user);
    float* spectrum = c == 0 ? a->self->work_a : a->self->work_b;
    a->self->channel_clipper[c]->AnalyseBlock(spectrum, a->block[c], a->level[c], &a->mid_overlap[c],
                                              &a->short_overlap[c], &a->pass_count[c], &a->pass_level[c],
                                              &a->energy[c]);
}

// Geometry of the pass pairs.
struct PairGeometry {
    int32_t F, b48, e48, b24;
    float dS, dQ;
};

PairGeometry pair_geometry(int32_t n, float fs) {
    PairGeometry g{};
    g.F = ((n / 64) + 7) & ~7;
    g.dS = g.F <= 0 ? 1.0f : 1.0f / static_cast<float>(g.F);
    const float inv = 1.0f / fs;
    const int32_t k48 = static_cast<int32_t>(std::floor(static_cast<float>(n * 4800) * inv));
    g.b48 = (std::max(std::min(n - g.F, k48), 0) + 7) & ~7;
    g.e48 = g.b48 + g.F;
    const int32_t k24 = static_cast<int32_t>(std::floor(static_cast<float>(n * 2400) * inv));
    g.b24 = (std::min(k24, n - 1) + 7) & ~7;
    g.dQ = 1.0f / static_cast<float>(g.b48 - g.b24 + 1);
    return g;
}

// Low-pass of a working-layout spectrum in place: fade over F bins from b48,
// floats 2 e48 .. N - 1 cleared (the Nyquist slot N kept).
void lp_spectrum(float* s, int32_t n, const PairGeometry& g) {
    for (int32_t j = 0; j < g.F; j++) {
        const int32_t k = g.b48 + j;
        if (2 * k + 1 > n + 1) break;
        const float w = 1.0f - g.dS * 0.5f - static_cast<float>(j) * g.dS;
        s[2 * k] *= w;
        s[2 * k + 1] *= w;
    }
    for (int32_t i = std::max(2 * g.e48, 0); i < n; i++) s[i] = 0.0f;
}

float norm(const float* x, int32_t n) { return std::sqrt(block_energy(x, n)); }

}  // namespace

// Both channels' analysis (on the channel thread when it runs), or, when the
// per-channel road analysed them already, what it found.
Clip2Ch::StereoAnalysis Clip2Ch::AnalyseStereo(float* spectrum, const float* in, const float* level) {
    ChannelClipper* c0 = channel_clipper[0];
    ChannelClipper* c1 = channel_clipper[1];
    StereoAnalysis a;
    if (analyse_here) {
        AnalyseJob job{};
        job.self = this;
        for (int32_t c = 0; c < 2; c++) {
            job.block[c] = in + c * kBlockChannelStride;
            job.level[c] = level + c * kBlockChannelStride;
        }
        if (channel_thread_on) {
            RunChannelPair(clip_jobs::kAnalyseChannel, &analyse_step, &job);
        } else {
            c0->AnalyseBlock(spectrum, job.block[0], job.level[0], &job.mid_overlap[0], &job.short_overlap[0],
                             &job.pass_count[0], &job.pass_level[0], &job.energy[0]);
            c1->AnalyseBlock(spectrum, job.block[1], job.level[1], &job.mid_overlap[1], &job.short_overlap[1],
                             &job.pass_count[1], &job.pass_level[1], &job.energy[1]);
        }
        a.mid_overlap = job.mid_overlap[0];
        a.short_overlap = job.short_overlap[0];
        a.pass_count = job.pass_count[0];
        a.pass_level = job.pass_level[0];
        a.energy[0] = job.energy[0];
        a.energy[1] = job.energy[1];
        return a;
    }
    a.mid_overlap = c0->last_mid_overlap;
    a.short_overlap = c0->last_short_overlap;
    a.pass_count = c0->last_pass_count;
    a.pass_level = static_cast<int32_t>(c0->last_pass_level);
    a.energy[0] = c0->last_energy;
    a.energy[1] = c1->last_energy;
    if (prelimiter_bands != c0->cache_long_order) {
        c0->cache_long_order = prelimiter_bands;
        const int32_t length = std::max(std::min(1 << std::min(std::max(prelimiter_bands, 0), 12), 4096), 0);
        make_overlap_window(c0->long_window, length, length / 2);
        for (int32_t i = 0; i < length; i++) c0->long_window[i] = std::sqrt(c0->long_window[i]);
        for (int32_t i = length; i < 4096; i++) c0->long_window[i] = 0.0f;
    }
    // The per-channel road left each block in block_copy already.
    return a;
}

// The pre-limiter's bands of one channel's block: the whole block into
// low_block, below 4,500 .. 5,500 Hz into mid_block, and of that the part
// above 400 .. 800 Hz into presence_block.
void Clip2Ch::SplitPrelimiterBands(int32_t c) {
    const int32_t n = size;
    const float fs = rate;
    const int32_t h = n / 2;
    ChannelClipper* ch = channel_clipper[c];
    const SpectralView v = MakeSpectralView(*ch);
    float* x = channel_rows[0][c];
    if (prelimiter_flags[2] && orig_rows[c]) std::memcpy(orig_rows[c], x, sizeof(float) * n);
    std::memcpy(ch->low_block, x, sizeof(float) * n);
    float* s = ch->lookahead_spectrum;
    ForwardWorking(v, x, s);
    const int32_t k1 = static_cast<int32_t>(static_cast<float>(n) / fs * 4500.0f);
    const int32_t k2 = static_cast<int32_t>(static_cast<float>(n) / fs * 5500.0f);
    if (k1 < h) {
        const int32_t e = std::min(k2 + 1, h);
        const int32_t cnt = e - k1 - 1;
        for (int32_t j = 1; j <= cnt; j++) {
            const float w = 1.0f - static_cast<float>(j) / static_cast<float>(cnt + 1);
            s[2 * (k1 + j)] *= w;
            s[2 * (k1 + j) + 1] *= w;
        }
        for (int32_t k = e; k <= h; k++) s[2 * k] = s[2 * k + 1] = 0.0f;
    } else {
        s[2 * h] = s[2 * h + 1] = 0.0f;
    }
    std::memcpy(ch->mid_block, s, sizeof(float) * (n + 2));
    InverseWorking(v, ch->mid_block);
    const int32_t k400 = std::max(std::min(static_cast<int32_t>(static_cast<float>(n) / fs * 400.0f), h), 0);
    const int32_t k800 = std::max(std::min(static_cast<int32_t>(static_cast<float>(n) / fs * 800.0f), h), 0);
    for (int32_t k = 0; k < k400; k++) s[2 * k] = s[2 * k + 1] = 0.0f;
    for (int32_t j = 0; j < k800 - k400; j++) {
        const float w = static_cast<float>(j + 1) / static_cast<float>(k800 - k400 + 1);
        s[2 * (k400 + j)] *= w;
        s[2 * (k400 + j) + 1] *= w;
    }
    std::memcpy(ch->presence_block, s, sizeof(float) * (n + 2));
    InverseWorking(v, ch->presence_block);
}

// The pre-limiter: full, low and middle band limited jointly, then the
// look-ahead step per channel. Returns true when its result (or its
// difference to the input) is the output and the road ends here.
bool Clip2Ch::RunPrelimiter(float* spectrum, float* out, const float (&energy)[2]) {
    const int32_t n = size;
    for (int32_t c = 0; c < 2; c++) SplitPrelimiterBands(c);
    const float limit = prelimiter_level_clip * 32768.0f;
    RunLimitPass(channel_rows[5], stereo_env, env_buf, levels_reduced, limit);
    RunLimitPass(channel_rows[6], stereo_env, env_buf, levels_reduced, limit);
    RunLimitPass(channel_rows[7], stereo_env, env_buf, levels_reduced, limit);
    const int32_t length = std::max(std::min(1 << std::min(std::max(prelimiter_bands, 0), 12), 4096), 0);
    for (int32_t c = 0; c < 2; c++) {
        ChannelClipper* ch = channel_clipper[c];
        float* x = channel_rows[0][c];
        if (prelimiter_bands < log2_size) {
            ch->ProcessLookahead(spectrum, prelimiter_bands, length, n, length / 2, ch->low_block, ch->mid_block,
                                 prelimiter_level_clip, ch->presence_block, x, channel_rows[1][c], ch->long_window,
                                 ch->fft_work);
            std::memcpy(x, channel_rows[1][c], sizeof(float) * n);
        }
        // prelimiter_bands >= the block order: the spectral peak route is
        // not wired here yet; the block goes on unchanged.
    }
    if (!prelimiter_flags[1] && !prelimiter_flags[2]) return false;
    for (int32_t c = 0; c < 2; c++) {
        float* o = out + c * kBlockChannelStride;
        std::memcpy(o, channel_rows[0][c], sizeof(float) * n);
        ChannelClipper* k = channel_clipper[c];
        if (k->gain_measure_on) k->block_gain = std::sqrt(block_energy(o, n) / energy[c]);
    }
    if (prelimiter_flags[2]) {
        for (int32_t c = 0; c < 2; c++) {
            float* o = out + c * kBlockChannelStride;
            if (orig_rows[c])
                for (int32_t i = 0; i < n; i++) o[i] -= orig_rows[c][i];
        }
    }
    return true;
}

// The pass pairs, whose two results are mixed across 2,400 .. 4,800 Hz;
// writes each channel's weight of the unpaired block into `weight` and
// returns the pair count.
int32_t Clip2Ch::RunPassPairs(float* spectrum, const StereoAnalysis& a, float (&weight)[2]) {
    const int32_t n = size;
    int32_t counts[8] = {};
    const int32_t pairs = clip_stereo::PairSchedule(gap_protection_mode, gap_full_quality, counts, 8);
    pair_count_run = pairs;
    if (pairs <= 0) return pairs;
    const PairGeometry geo = pair_geometry(n, rate);
    const bool oversample = settings && settings->preclip_oversample_x16 && legacy_mode == 1 && stereo_mode <= 0;
    const SpectralView v[2] = {MakeSpectralView(*channel_clipper[0]), MakeSpectralView(*channel_clipper[1])};
    auto copy_row = [&](int32_t dst, int32_t src) {
        for (int32_t c = 0; c < 2; c++) std::memcpy(channel_rows[dst][c], channel_rows[src][c], sizeof(float) * n);
    };
    auto lp_row = [&](int32_t row) {
        for (int32_t c = 0; c < 2; c++) {
            float* x = channel_rows[row][c];
            ForwardWorking(v[c], x, x);
            lp_spectrum(x, n, geo);
            InverseWorking(v[c], x);
        }
    };
    // Mix of rows r and 22: both to spectra, r keeps its bins from b48 up,
    // takes row 22 below b24 and a linear crossfade between; r back in place.
    auto mix = [&](int32_t r) {
        for (int32_t c = 0; c < 2; c++) {
            float* x = channel_rows[r][c];
            float* y = channel_rows[22][c];
            ForwardWorking(v[c], x, x);
            ForwardWorking(v[c], y, y);
            std::memcpy(x, y, sizeof(float) * static_cast<size_t>(std::min(2 * geo.b24, n + 2)));
            for (int32_t j = 0; j < geo.b48 - geo.b24; j++) {
                const int32_t k = geo.b24 + j;
                if (2 * k + 1 > n + 1) break;
                const float q = geo.dQ * (static_cast<float>(j) + 0.5f);
                x[2 * k] = y[2 * k] * (1.0f - q) + x[2 * k] * q;
                x[2 * k + 1] = y[2 * k + 1] * (1.0f - q) + x[2 * k + 1] * q;
            }
            InverseWorking(v[c], x);
        }
    };
    auto run_pair = [&](int32_t passes) -> int32_t {
        copy_row(20, 0);
        lp_row(0);
        const int32_t first = ProcessStereoB(spectrum, false, a.short_overlap, a.mid_overlap, passes, 0) & 1;
        copy_row(22, first);
        copy_row(0, 20);
        const int32_t second = ProcessStereoB(spectrum, oversample, a.short_overlap, a.mid_overlap, passes, 1) & 1;
        if (second != first) copy_row(first, second);
        return first;
    };
    for (int32_t t = 0; t < pairs; t++) {
        const int32_t passes = (t == 2) ? 1 : 3;
        if (t < 8) pair_passes_run[t] = passes;
        const int32_t r = run_pair(passes);
        if (t == 0) {
            for (int32_t c = 0; c < 2; c++) {
                float* lpr = channel_rows[21][c];
                ForwardWorking(v[c], channel_rows[r][c], lpr);
                lp_spectrum(lpr, n, geo);
                InverseWorking(v[c], lpr);
                const float q = norm(lpr, n) / norm(channel_rows[22][c], n);
                const float g = q * std::sqrt(std::sqrt(q));
                weight[c] = clip_stereo::PairWeight(g);
            }
            mix(r);
            if (r != 0) copy_row(0, r);
        } else {
            mix(r);
            for (int32_t c = 0; c < 2; c++) {
                float* x0 = channel_rows[0][c];
                const float* xr = channel_rows[r][c];
                const float* x20 = channel_rows[20][c];
                for (int32_t i = 0; i < n; i++) x0[i] = xr[i] * (1.0f - weight[c]) + x20[i] * weight[c];
            }
        }
    }
    return pairs;
}

void Clip2Ch::ProcessStereo(float* spectrum, const float* in, const float* level, float* out,
                            bool reduced_ceiling, NimbrelFeedModule* feed) {
    const int32_t n = size;
    ChannelClipper* c0 = channel_clipper[0];
    ChannelClipper* c1 = channel_clipper[1];

    feed_module = feed;
    const float cutoff = c0->top_cut_on ? static_cast<float>(c0->top_cut_hz) : 16000.0f;
    if (feed) feed->quadratureCutoff = cutoff;
    mask_legacy_on = settings && settings->vardekmask_before902_legacy_mode ? legacy_mode != 0 : false;
    quadrature_on = settings && settings->composite_add_quadrature && feed ? (feed->mono & 1) == 0 : false;
    bind_rows(*this);
    const StereoAnalysis a = AnalyseStereo(spectrum, in, level);

    // The joint block pass runs before the pre-limiter when the pre-limiter
    // asks for it, else after it.
    const bool before_prelimiter = prelimiter_flags[0];
    const uint8_t headroom = reduced_ceiling ? 1 : 0;
    if (bass_clip_enabled && before_prelimiter) ProcessBlockTwoChannel(channel_rows[0], headroom);
    if (prelimiter_on && (analyse_here || (bass_clip_enabled && before_prelimiter))) {
        if (RunPrelimiter(spectrum, out, a.energy)) return;
    }
    if (bass_clip_enabled && !before_prelimiter) ProcessBlockTwoChannel(channel_rows[0], headroom);

    c0->BuildBandGainCurve(a.short_overlap, a.mid_overlap);
    c1->BuildBandGainCurve(a.short_overlap, a.mid_overlap);
    float weight[2] = {0.0f, 0.0f};
    const int32_t pairs = RunPassPairs(spectrum, a, weight);
    pair_weight[0] = weight[0];
    pair_weight[1] = weight[1];

    // The final joint pass, then the output with its block gains.
    const bool ssb_on = feed && (feed->ssbOn & 1);
    const bool ssb_allowed = feed && (feed->ssbAllowed & 1);
    const float scale0 = pairs > 0 ? 1.0f - weight[0] : 0.0f;
    const float scale1 = pairs > 0 ? 1.0f - weight[1] : 0.0f;
    const int32_t slot = ProcessStereoA(spectrum, reduced_ceiling, a.short_overlap, a.mid_overlap, a.pass_count,
                                        a.pass_level, a.pass_count, scale0, scale1, ssb_on, !ssb_on && ssb_allowed,
                                        false, quadrature_on) &
                         1;
    for (int32_t c = 0; c < 2; c++) {
        float* o = out + c * kBlockChannelStride;
        std::memcpy(o, channel_rows[slot][c], sizeof(float) * n);
        ChannelClipper* k = channel_clipper[c];
        if (k->gain_measure_on) k->block_gain = std::sqrt(block_energy(o, n) / a.energy[c]);
    }

    // The feed's quadrature low-pass at the cut-off chosen above.
    if (feed) feed->TransformChannel(3);
}

// Clip2Ch::ProcessBlockTwoChannel and its steps: two_channel_block.cpp.
