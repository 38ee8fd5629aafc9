// Split passes over the channel thread, their crossfades and the
// channel-thread jobs of the two-channel clipper (see split_passes.h).
#include "modules/clipper/split_passes.h"

#include <algorithm>
#include <cmath>

#include "dsp/fft/fft_setups.h"
#include "dsp/fft/real_fft.h"
#include "dsp/fft/spectrum_layout.h"
#include "modules/clipper/clamp_kernels.h"
#include "modules/clipper/clip_objects.h"
#include "modules/clipper/clipper_settings.h"
#include "modules/clipper/soft_clip.h"
#include "modules/clipper/spectral_toolkit.h"
#include "modules/mpx/nimbrel_feed.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// g must not be negative. The outer min would then return g for every x, which is why the callers
// here pass the absolute value of level times envelope.
inline float clampf(float x, float g) { return std::min(std::max(x, -g), g); }

// Orders the half passes support: the half block has a shared FFT set-up and
// the 8x transform (4n points) does too.
inline bool half_pass_order(int32_t order) { return order >= kFftSetupFirstLog2 + 1 && order <= kClipMaxOrder; }

// One restored edge sample pair (a, b) against the limit G: scaled so that the
// composite sum of its four 4x samples stays within the clamped sum, then
// clamped per channel.
inline void restore_edge(float a, float b, const float* pilot, const float* sub, float G, float* out0,
                         float* out1) {
    // The pair is held constant over its four 4x samples while the pilot and subcarrier values
    // move. A missing table counts as zero, which reduces the composite to a + b.
    float sum = 0.0f;
    float clamped = 0.0f;
    for (int32_t m = 0; m < 4; m++) {
        const float p = pilot ? pilot[m] : 0.0f;
        const float s = sub ? sub[m] : 0.0f;
        const float c = ((a + b) + 4.0f * p) + (a - b) * s;
        sum += c;
        clamped += clampf(c, G);
    }
    const float S = std::fabs(sum);
    // The floor keeps the scale factor above zero when the clamped sum vanishes. S is above K
    // inside the branch, so the division never meets a zero.
    const float K = std::max(std::fabs(clamped), 1e-8f);
    if (S > K) {
        // With a = b = 1, no tables and G = 1.5, each composite sample is 2, the sums are 8 and 6,
        // and r = 0.75 brings a + b down to 1.5.
        const float r = K / S;
        a *= r;
        b *= r;
    }
    *out0 = clampf(a, G);
    *out1 = clampf(b, G);
}

// Joins the two processed halves of x (length `len`, midpoint len/2) with the
// raised-cosine table T of 2Q values.
inline void join_halves(float* x, int32_t len, const float* T, int32_t Q) {
    // After the preparation the start of x holds the first half's version of the samples past the
    // midpoint, and the end holds the second half's version of those before it. Both loops blend
    // these copies in, with equal weights at the midpoint because T[Q] is 0.5. Q must be at most
    // len/4, so that no loop overwrites what it or the other still reads.
    const int32_t h = len / 2;
    for (int32_t i = 0; i < Q; i++) x[h - Q + i] = T[i] * x[h - Q + i] + (1.0f - T[i]) * x[len - Q + i];
    for (int32_t i = 0; i < Q; i++) x[h + i] = (1.0f - T[Q + i]) * x[h + i] + T[Q + i] * x[i];
}

// Without settings the decode step falls back to a level of 0.1.
float quadrature_clip_level(const ClipperValues* s) {
    return s ? s->composite_add_quadrature_cliplevel : 0.1f;
}

}  // namespace

// Blocks of up to 512 samples use the first pair of rows, 1,024 the second and larger ones the
// third, with wider edges while SSB is on. In every row the lead-in equals the half width of the
// middle crossfade, so join_halves reads edge samples whose preparation weight was still 1. The
// fall then ends at the edge length, as in 16 + 16 = 32 or 4 + 12 = 16.
CrossfadeGeometry CrossfadeGeometryFor(int32_t order, bool ssb_on) {
    if (order <= 9) return ssb_on ? CrossfadeGeometry{32, 16, 1.0f / 16, 16} : CrossfadeGeometry{16, 4, 1.0f / 12, 4};
    if (order == 10)
        return ssb_on ? CrossfadeGeometry{48, 24, 1.0f / 24, 24} : CrossfadeGeometry{24, 6, 1.0f / 18, 6};
    return ssb_on ? CrossfadeGeometry{64, 32, 1.0f / 32, 32} : CrossfadeGeometry{32, 8, 1.0f / 24, 8};
}

// ---------------------------------------------------------------------------
// Split protocol

bool Clip2Ch::PostSplitJob(int32_t code) {
    // The code is stored before anything is posted, since the job reads it on the other thread. It
    // is also stored when false is returned, because AwaitSplitJob then runs the same job itself.
    // The job_ and split fields have to be filled before this call.
    helper_job = code;
    if (!channel_thread_on || !channel_thread) return false;
    channel_thread->PostJob(channel_job, &Clip2Ch::HelperJobEntry, this);
    return true;
}

// Takes the result of PostSplitJob and must follow it before the second half or channel is used.
// Without the thread the job runs here, after the caller's own share, so the passes work either
// way.
void Clip2Ch::AwaitSplitJob(bool posted) {
    if (posted)
        channel_thread->WaitJob();
    else
        HelperJob();
}

// The channel number is ignored, because the work is described by helper_job and the fields of the
// object passed as clipper.
void Clip2Ch::HelperJobEntry(void* clipper, int32_t /*channel*/) { static_cast<Clip2Ch*>(clipper)->HelperJob(); }

// The caller's thread takes channel 0 while the job takes channel 1, possibly at the same time, so
// step must not write state common to both. The code has to be one of the five channel codes in
// HelperJob, otherwise channel 1 is not processed.
void Clip2Ch::RunChannelPair(int32_t code, ChannelWork step, void* user) {
    if (!step) return;
    split.channel_step = step;
    split.channel_step_user = user;
    const bool posted = PostSplitJob(code);
    step(user, 0);
    AwaitSplitJob(posted);
}

// Runs the second share of a pass, part 2 of the block or channel 1, from the fields the driver
// filled. The driver must leave those fields alone until AwaitSplitJob returns.
void Clip2Ch::HelperJob() {
    using namespace clip_jobs;
    switch (helper_job) {
        case kLimitHalf:
            LimitPassHalf(2, job_buffers, job_aux, job_flag ? 1 : 0, job_scale);
            break;
        case kEnvelopeHalf:
            EnvelopePassHalf(2, job_buffers, env_buf, job_flag ? 1 : 0, job_scale);
            break;
        case kClipHalf:
            ClipPassHalf(2, job_buffers, job_aux, job_ints[0], job_flag ? 1 : 0, job_scale, job_floats[0],
                         job_floats[1]);
            break;
        case kUpsampledClipHalf:
            UpsampledClipPassHalf(2, job_buffers, env_buf, job_ints[0], job_flag ? 1 : 0,
                                  static_cast<uint8_t>(job_ints[1] & 1), job_scale, job_floats[0], job_floats[1]);
            break;
        case kVardekClipHalf:
            // job_ints[1] packs three flags that are unpacked out of order: a value of 5 passes 0
            // for bit 1, then 1 for bit 2, and 1 for bit 0 as the last argument. Without job_aux
            // the pass follows env_buf.
            VardekClipPassHalf(2, job_buffers, job_aux ? job_aux : env_buf, job_ints[0], job_ints[2], job_ints[3],
                               static_cast<uint8_t>((job_ints[1] >> 1) & 1), job_scale, job_floats[0],
                               job_floats[1], static_cast<uint8_t>((job_ints[1] >> 2) & 1), job_flag ? 1 : 0,
                               static_cast<uint8_t>(job_ints[1] & 1));
            break;
        case kSpectralFade: {
            const float* limits = split.fade_limits;
            const float* reference = split.fade_reference;
            float* buffer = split.fade_buffer;
            // A missing buffer or limit table skips this channel alone; the other one is checked
            // separately in RunSpectralFadePair.
            if (!buffer || !limits) break;
            const RealFftSetup* setup =
                (log2_size >= kFftSetupFirstLog2 && log2_size <= kFftSetupLastLog2) ? fft_setups[log2_size]
                                                                                    : nullptr;
            if (!setup) break;
            // Channel 0 may be in its own transform at this moment, so this side needs a different
            // work buffer. The fallbacks differ as well, own_work[1] here and own_work[0] there.
            float* work = channel_fft_work ? channel_fft_work : composite_resample.own_work[1];
            RealFftSetup::Forward(setup, buffer, buffer, work);
            move_nyquist_up(buffer, size);
            clip_spectral::SpectralFadeWindowedA(buffer, limits, reference, split.fade_count, split.fade_keep_dc);
            buffer[1] = buffer[size];
            RealFftSetup::Inverse(setup, buffer, buffer, work);
            scale_samples(buffer, size);
            break;
        }
        case kShapeChannel:
        case kAnalyseChannel:
        case kPeakLimitChannel:
        case kBandPassChannel:
        case kClampChannel:
            if (split.channel_step) split.channel_step(split.channel_step_user, 1);
            break;
        default:
            break;  // a code without a job runs nothing
    }
}

// ---------------------------------------------------------------------------
// Crossfades

void Clip2Ch::CrossfadePrepare(float* ch0, float* ch1, uint8_t quadrature_flag) {
    // Makes the two ends of each half fit together, so that a half can be processed alone. The
    // block start is blended into the samples after the midpoint, and the block end into those
    // before it. The original edges are saved for CrossfadeFinish, or for RunUpsampledClipPass
    // when the channels are to stay unchanged.
    const int32_t n = size;
    const int32_t h = n / 2;
    const bool ssb = feed_module && (feed_module->ssbOn & 1);
    const CrossfadeGeometry geo = CrossfadeGeometryFor(log2_size, ssb);
    // Limited to half the block so that the start and end regions cannot overlap.
    const int32_t L = std::min(geo.edge, h);
    const int32_t U = geo.lead_in;
    SplitPassState& st = split;
    // The table is kept between blocks and rebuilt when the length or lead-in changes, which
    // happens with another block size or when SSB is switched.
    if (L != st.prepare_length || U != st.prepare_lead_in) {
        for (int32_t i = 0; i < L; i++) {
            // The weight stays 1 through the lead-in and then falls as a raised cosine. With a
            // lead-in of 16 and a step of 1/16 it is 1 at i = 16, 0.5 at i = 24 and about 0.01 at
            // i = 31.
            const double f = std::min(std::max((i - U) * static_cast<double>(geo.fall_step), 0.0), 1.0);
            st.prepare_table[i] = static_cast<float>((std::cos(f * kPi) + 1.0) / 2.0);
        }
        st.prepare_length = L;
        st.prepare_lead_in = U;
        st.prepare_table_builds++;
    }
    const float* W = st.prepare_table;
    float* channels[2] = {ch0, ch1};
    for (int32_t c = 0; c < 2; c++) {
        float* x = channels[c];
        float* save = st.edge_saves[c];
        for (int32_t i = 0; i < L; i++) {
            // The sample must be saved before the next line blends it, as the finish step rebuilds
            // the edge from this copy.
            save[i] = x[i];
            x[i] = W[i] * x[h + i] + (1.0f - W[i]) * x[i];
        }
    }
    // The quadrature signal runs at four times the rate, so its midpoint is 2n and its end 4n. It
    // is touched only with the flag set, and the finish call must get the same flag, since
    // otherwise saves 4 and 5 hold old data.
    float* q = (quadrature_flag & 1) && feed_module ? feed_module->quadratureSignal : nullptr;
    if (q) {
        float* save = st.edge_saves[4];
        for (int32_t i = 0; i < L; i++) {
            save[i] = q[i];
            q[i] = W[i] * q[2 * n + i] + (1.0f - W[i]) * q[i];
        }
    }
    for (int32_t c = 0; c < 2; c++) {
        float* x = channels[c];
        float* save = st.edge_saves[2 + c];
        for (int32_t k = 0; k < L; k++) {
            // Saved from the outside in: entry k belongs to sample n - 1 - k, and the finish step
            // reads it back in that order.
            save[k] = x[n - 1 - k];
            x[n - 1 - k] = W[k] * x[h - 1 - k] + (1.0f - W[k]) * x[n - 1 - k];
        }
    }
    if (q) {
        float* save = st.edge_saves[5];
        for (int32_t k = 0; k < L; k++) {
            save[k] = q[4 * n - 1 - k];
            q[4 * n - 1 - k] = W[k] * q[2 * n - 1 - k] + (1.0f - W[k]) * q[4 * n - 1 - k];
        }
    }
}

// Joins the processed halves at the midpoint and then rebuilds the block edges from the saved
// samples, limited to the envelope. Both halves must be complete before the call. The geometry is
// derived again from log2_size and ssbOn, so neither may change after CrossfadePrepare.
void Clip2Ch::CrossfadeFinish(float* ch0, float* ch1, const float* envelope, uint8_t quadrature_flag,
                              float level) {
    const int32_t n = size;
    const bool ssb = feed_module && (feed_module->ssbOn & 1);
    const CrossfadeGeometry geo = CrossfadeGeometryFor(log2_size, ssb);
    const int32_t L = std::min(geo.edge, n / 2);
    const int32_t Q = std::min(geo.mid_half, n / 4);
    SplitPassState& st = split;
    if (L != st.finish_length || Q != st.finish_half) {
        // The table has 2Q values falling from 1 at index 0 through 0.5 at index Q towards 0.
        st.finish_table[0] = 1.0f;
        for (int32_t j = 1; j < 2 * Q; j++)
            st.finish_table[j] = static_cast<float>((std::cos(j * kPi / (2.0 * Q)) + 1.0) / 2.0);
        st.finish_length = L;
        st.finish_half = Q;
        st.finish_table_builds++;
    }
    const float* T = st.finish_table;
    // The joins have to come before the edges are restored, because they read the wrapped samples
    // at the block ends that the loops below overwrite.
    join_halves(ch0, n, T, Q);
    join_halves(ch1, n, T, Q);

    const float* pilot = feed_module ? feed_module->pilotTableWhole : nullptr;
    const float* sub = feed_module ? feed_module->subcarrierTableWhole : nullptr;
    auto at = [](const float* table, int32_t i) { return table ? table + 4 * i : nullptr; };
    // Block start.
    for (int32_t i = 0; i < L; i++) {
        // The absolute value keeps the limit valid for clampf whatever the sign of level or
        // envelope.
        const float G = std::fabs(level * envelope[i]);
        restore_edge(st.edge_saves[0][i], st.edge_saves[1][i], at(pilot, i), at(sub, i), G, ch0 + i, ch1 + i);
    }
    // Block end, each sample against its own envelope value.
    for (int32_t k = 0; k < L; k++) {
        const int32_t j = n - 1 - k;
        const float G = std::fabs(level * envelope[j]);
        restore_edge(st.edge_saves[2][k], st.edge_saves[3][k], at(pilot, j), at(sub, j), G, ch0 + j, ch1 + j);
    }
    if ((quadrature_flag & 1) && feed_module) {
        float* q = feed_module->quadratureSignal;
        // The same table and half width are applied around the 4x midpoint 2n, so this crossfade
        // lasts a quarter of the channels' time.
        join_halves(q, 4 * n, T, Q);
        for (int32_t i = 0; i < L; i++) q[i] = clampf(st.edge_saves[4][i], std::fabs(level * envelope[i]));
        for (int32_t k = 0; k < L; k++)
            q[4 * n - 1 - k] = clampf(st.edge_saves[5][k], std::fabs(level * envelope[n - 1 - k]));
    }
}

// ---------------------------------------------------------------------------
// Drivers

void Clip2Ch::RunLimitPass(float* const* pair, const float* envelope, const float* aux, bool direct, float level) {
    // The direct path limits whole channels at the block's own rate. It needs no halves, no
    // crossfade and no job, and aux is not used.
    if (direct) {
        for (int32_t c = 0; c < 2; c++) {
            ChannelClipper* cc = channel_clipper[c];
            if (!cc || !pair[c]) continue;
            // Soft clipping needs both the mode and the enable switch; with either off the channel
            // gets the hard clamp.
            if (cc->soft_clip_mode && cc->soft_clip_enable)
                clip_kernels::SoftClipToEnvelope(*cc, pair[c], envelope, 1, level);
            else if (use_optimized_kernels())
                clip_kernels::ClampToEnvelopeVec(cc->size, pair[c], envelope, level, cc->clamp_upper, cc->clamp_lower);
            else
                clip_kernels::ClampToEnvelope(cc->size, pair[c], envelope, level, cc->clamp_upper, cc->clamp_lower);
        }
        return;
    }
    CrossfadePrepare(pair[0], pair[1], 0);
    // These fields are the helper's only view of the arguments, so they are set before the post
    // and must match what part 1 is called with.
    job_buffers = const_cast<float**>(pair);
    job_aux = const_cast<float*>(aux);
    job_flag = false;
    job_scale = level;
    const bool posted = PostSplitJob(clip_jobs::kLimitHalf);
    LimitPassHalf(1, pair, aux, 0, level);
    AwaitSplitJob(posted);
    // The join reads output of both halves, so it cannot start before AwaitSplitJob has returned.
    CrossfadeFinish(pair[0], pair[1], envelope, 0, level);
}

void Clip2Ch::RunEnvelopePass(float* const* pair, const float* envelope) {
    constexpr float kHalfLevel = 8192.0f;
    CrossfadePrepare(pair[0], pair[1], 0);
    job_buffers = const_cast<float**>(pair);
    // The job fields outlive a pass. A true left by an earlier clip pass would make the helper
    // encode the second half with the quadrature flag while the first half runs without it.
    job_flag = false;
    job_scale = kHalfLevel;
    const bool posted = PostSplitJob(clip_jobs::kEnvelopeHalf);
    // Both halves follow env_buf, and the envelope argument only limits the restored edges in
    // CrossfadeFinish.
    EnvelopePassHalf(1, pair, env_buf, 0, kHalfLevel);
    AwaitSplitJob(posted);
    CrossfadeFinish(pair[0], pair[1], envelope, 0, 32768.0f);
}

// Two curves are involved: g steers the clip kernel in both halves, while seam_envelope limits the
// edge samples restored afterwards. Edge samples bypass the kernel's result, so they depend on
// seam_envelope and x alone.
void Clip2Ch::RunClipPass(float* const* pair, const float* seam_envelope, const float* g, int32_t type,
                          uint8_t flag, float x, float strength, float slope) {
    CrossfadePrepare(pair[0], pair[1], flag);
    job_buffers = const_cast<float**>(pair);
    job_aux = const_cast<float*>(g);
    job_ints[0] = type;
    job_flag = flag & 1;
    job_scale = x;
    job_floats[0] = strength;
    job_floats[1] = slope;
    const bool posted = PostSplitJob(clip_jobs::kClipHalf);
    ClipPassHalf(1, pair, g, type, flag, x, strength, slope);
    AwaitSplitJob(posted);
    CrossfadeFinish(pair[0], pair[1], seam_envelope, flag, x);
}

void Clip2Ch::RunUpsampledClipPass(float* const* pair, const float* envelope, int32_t clip_type,
                                   uint8_t quadrature_flag, uint8_t quadrature_only, float level, float reflect,
                                   float amount) {
    CrossfadePrepare(pair[0], pair[1], quadrature_flag);
    job_buffers = const_cast<float**>(pair);
    job_ints[0] = clip_type;
    // The helper unpacks this flag from bit 0 of job_ints[1], a field that kVardekClipHalf reads
    // with further bits, so the whole value is replaced here.
    job_ints[1] = quadrature_only & 1;
    job_flag = quadrature_flag & 1;
    job_scale = level;
    job_floats[0] = reflect;
    job_floats[1] = amount;
    const bool posted = PostSplitJob(clip_jobs::kUpsampledClipHalf);
    UpsampledClipPassHalf(1, pair, env_buf, clip_type, quadrature_flag, quadrature_only, level, reflect, amount);
    AwaitSplitJob(posted);
    if (!(quadrature_only & 1)) {
        // The edges are limited at twice the level given to the half passes.
        CrossfadeFinish(pair[0], pair[1], envelope, quadrature_flag, 2.0f * level);
        return;
    }
    // Only the quadrature component was renewed: the channels get back the
    // edge samples the preparation blended, so they leave the pass unchanged.
    const int32_t n = size;
    // prepare_length is the length the edges were saved with, so it is used here rather than a
    // newly derived geometry.
    const int32_t L = split.prepare_length;
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t i = 0; i < L; i++) pair[c][i] = split.edge_saves[c][i];
        for (int32_t k = 0; k < L; k++) pair[c][n - 1 - k] = split.edge_saves[2 + c][k];
    }
}

// Splits the work by channel instead of by block half, so whole blocks are transformed and no
// crossfade is needed. Each buffer needs size + 2 floats for the unpacked Nyquist value.
void Clip2Ch::RunSpectralFadePair(float* const* pair, const float* const* limit_tables,
                                  const float* const* references, int32_t count, bool keep_dc) {
    const RealFftSetup* setup =
        (log2_size >= kFftSetupFirstLog2 && log2_size <= kFftSetupLastLog2) ? fft_setups[log2_size] : nullptr;
    // Leaves before anything is posted, so no job is left waiting and both channels stay as they
    // were.
    if (!setup || !pair || !limit_tables) return;
    split.fade_buffer = pair[1];
    split.fade_limits = limit_tables[1];
    split.fade_reference = references ? references[1] : nullptr;
    split.fade_count = count;
    split.fade_keep_dc = keep_dc;
    const bool posted = PostSplitJob(clip_jobs::kSpectralFade);
    // Channel 0 can be skipped on its own; the job for channel 1 is already posted and does its
    // own check.
    if (pair[0] && limit_tables[0]) {
        float* x = pair[0];
        float* work = fft_work ? fft_work : composite_resample.own_work[0];
        RealFftSetup::Forward(setup, x, x, work);
        move_nyquist_up(x, size);
        clip_spectral::SpectralFadeWindowedA(x, limit_tables[0], references ? references[0] : nullptr, count,
                                             keep_dc);
        x[1] = x[size];
        RealFftSetup::Inverse(setup, x, x, work);
        scale_samples(x, size);
    }
    // Reached even when channel 0 was skipped, since the job may still be writing to pair[1].
    AwaitSplitJob(posted);
}

// ---------------------------------------------------------------------------
// Half passes at 4x and 16x

void Clip2Ch::LimitPassHalf(int32_t part, float* const* pair, const float* g, uint8_t flag, float x) {
    if (!feed_module || !half_pass_order(log2_size) || !pair) return;
    // Any value other than 2 counts as the first half, which keeps the ranges below inside the
    // block.
    part = part == 2 ? 2 : 1;
    const int32_t n = size;
    UpsampleHalf(part, pair[0], pair[1], ring_a, ring_b);
    feed_module->EncodeComposite(part, ring_a, ring_b, n, flag);
    // For n = 4,096 part 1 covers 0 .. 2,047 and part 2 covers 2,048 .. 4,095. The ranges meet
    // without overlapping, which lets two threads clamp the shared ring_a at once.
    const int32_t first = part == 1 ? 0 : n / 2;
    const int32_t end = part == 1 ? n / 2 : n;
    if (use_optimized_kernels())
        clip_kernels::ClampTrackHalfVec(ring_a, g, first, end, 0.5f * x);
    else
        clip_kernels::ClampTrackHalf(ring_a, g, first, end, 0.5f * x);
    feed_module->DecodeComposite(part, ring_a, ring_b, n, flag, 0, quadrature_clip_level(settings));
    float* work_pair[2] = {ring_a, ring_b};
    // The result goes back into the buffers the half was read from, ready for the join in
    // CrossfadeFinish.
    DownsampleHalf(part, work_pair, pair[0], pair[1]);
}

void Clip2Ch::ClipPassHalf(int32_t part, float* const* pair, const float* g, int32_t type, uint8_t flag, float x,
                           float strength, float slope) {
    // vardek is required as well, because the kernel call below uses its side_buffer.
    if (!feed_module || !half_pass_order(log2_size) || !pair || !vardek) return;
    part = part == 2 ? 2 : 1;
    const int32_t n = size;
    UpsampleHalf(part, pair[0], pair[1], ring_a, ring_b);
    feed_module->EncodeComposite(part, ring_a, ring_b, n, flag);
    const int32_t first = part == 1 ? 0 : n / 2;
    const int32_t end = part == 1 ? n / 2 : n;
    // The kernel sits between encoding and decoding, so it clips the composite in ring_a and not
    // the two channels. It gets half of x, as the limit pass does.
    clip_kernels::RunClipKernel(use_optimized_kernels(), clip_mode, type, ring_a, vardek->side_buffer, g, first, end,
                                4, 0.5f * x, strength, slope);
    feed_module->DecodeComposite(part, ring_a, ring_b, n, flag, 0, quadrature_clip_level(settings));
    float* work_pair[2] = {ring_a, ring_b};
    DownsampleHalf(part, work_pair, pair[0], pair[1]);
}

void Clip2Ch::EnvelopePassHalf(int32_t part, float* const* pair, const float* envelope, uint8_t quadrature_flag,
                               float level) {
    if (!feed_module || !half_pass_order(log2_size) || !pair || !vardek) return;
    part = part == 2 ? 2 : 1;
    const int32_t n = size;
    UpsampleHalf(part, pair[0], pair[1], ring_a, ring_b);
    feed_module->EncodeComposite(part, ring_a, ring_b, n, quadrature_flag);
    // Only the composite goes up to 16x; ring_b waits at 4x. The clipped composite must be back in
    // ring_a before DecodeComposite, which takes the two rings together.
    UpsampleCompositeHalf(part, ring_a, vardek->composite_x16);
    const int32_t first = part == 1 ? 0 : n / 2;
    const int32_t end = part == 1 ? n / 2 : n;
    if (use_optimized_kernels())
        clip_kernels::EnvelopeKernelVec(vardek->composite_x16, envelope, first, end, 0.5f * level);
    else
        clip_kernels::EnvelopeKernel(vardek->composite_x16, envelope, first, end, 0.5f * level);
    DownsampleCompositeHalf(part, vardek->composite_x16, ring_a);
    feed_module->DecodeComposite(part, ring_a, ring_b, n, quadrature_flag, 0, quadrature_clip_level(settings));
    float* work_pair[2] = {ring_a, ring_b};
    DownsampleHalf(part, work_pair, pair[0], pair[1]);
}
