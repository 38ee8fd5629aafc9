/*
 * Repairs clipped samples in one or two channels of a windowed block. Prepare derives a window set
 * from the block analysis and PrepareWithWindows installs it with the sizes; until one has
 * succeeded, Process leaves blocks alone. Process then divides the window out for detection, lets
 * one core per channel detect, mark and reconstruct, and writes back either the repair or the raw
 * block. The channel runs take their buffers, step count and overlaps from members, so these must
 * be set before RunChannels and stay unchanged until it returns.
 */
#include "modules/restoration/declipper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/analysis/block_analyzer.h"
#include "dsp/core/channel_jobs.h"
#include "modules/restoration/restore_block.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kStride = kBlockChannelStride;

constexpr int32_t kMinLog2 = 7;      // the chain's blocks: 128 samples and more
constexpr int32_t kMinCoreLog2 = 5;  // what the cores take
constexpr int32_t kMaxLog2 = 12;
constexpr int32_t kInputWindow = 4;  // the block analysis's window b of the block's input

}  // namespace

// ---------------------------------------------------------------------------
// Window set

void DeclipperWindowSet::Build(const float* z, int32_t n, float floor_u, float r) {
    // Length holds the clamped size, so a set cut short here fails the length test in
    // PrepareWithWindows.
    n = std::clamp(n, 0, kDeclipperMaxSize);
    length = n;
    level_floor = r;
    double sum = 0.0;
    for (int32_t i = 0; i < n; i++) {
        const float wi = floor_u + (1.0f - floor_u) * z[i];
        const float vi = 0.04f + 0.96f * z[i];
        w[i] = wi;
        v[i] = vi;
        // The companions run from 1 where the window is 1 up to 1 / r where it is 0.
        w_companion[i] = 1.0f / (r + (1.0f - r) * wi);
        v_companion[i] = 1.0f / (r + (1.0f - r) * vi);
        w_over_v[i] = wi / vi;
        v_over_w[i] = vi / std::max(wi, 1e-10f);
        // The small constant bounds the gain where the window reaches 0: the factor is 10,000
        // there and 1 at the window's top. The v window needs no such term, since its floor of
        // 0.04 limits the factor to 25.
        w_unwindow[i] = 1.0f / (0.9999f * wi + 1e-4f);
        v_unwindow[i] = 1.0f / std::max(vi, 1e-10f);
        // The outer 32 samples at each end carry no weight; at 64 points or fewer that is the
        // whole block.
        weight[i] = (i < 32 || i >= n - 32) ? 0.0f : w_companion[i];
        sum += wi;
    }
    window_sum = static_cast<float>(sum);
}

DeclipperCaps declipper_caps(int32_t level) {
    // All three caps shrink as the level rises, and levels above 4 share the last row.
    if (level <= 0) return {0.99f, 0.25f, 1000};
    switch (level) {
        case 1: return {0.93f, 0.12f, 40};
        case 2: return {0.87f, 0.10f, 32};
        case 3: return {0.82f, 0.09f, 29};
        case 4: return {0.78f, 0.08f, 26};
        default: return {0.71f, 0.06f, 20};
    }
}

// ---------------------------------------------------------------------------
// Declipper

Declipper::Declipper() {
    cores[0] = &core_storage_[0];
    cores[1] = &core_storage_[1];
    if (fft_.log2_size < 5 || fft_.log2_size > 12) fft_.log2_size = 11;
    // Reset, where the cores' histories stay as their constructors cleared
    // them, and the channel buffers cleared likewise without touching their
    // pages: a declipper that is built but runs few blocks faults in little.
    ResetSizes(false);
    input_copy = scratch2 = scratch3 = nullptr;
    overlap1 = overlap2 = 0;
    clear_untouched_tables(detect, reconstructed, raw);
    // Until a block has run, each sample counts as kept.
    std::memset(kept, 1, sizeof kept);
    std::memset(shaped_w_, 0, sizeof shaped_w_);
    std::memset(shaped_companion_, 0, sizeof shaped_companion_);
    std::memset(shaped_unwindow_, 0, sizeof shaped_unwindow_);
}

void Declipper::Reset() { ResetSizes(true); }

void Declipper::ResetSizes(bool clear_histories) {
    SetSizes(fft_.log2_size, clear_histories);
}

void Declipper::SetSizes(int32_t log2n, bool clear_histories) {
    for (DeclipperCore* core : cores) {
        core->SetSizeFields(log2n);
        // From 512 points up the history spans 65,536 samples, for example 32 blocks of 2,048 or
        // 16 of 4,096. Smaller blocks stay at 128 entries and so span less time.
        core->history_length = core->size >= 512 ? 65536 / core->size : 128;
        if (clear_histories) core->ClearHistory();
    }
    fft_.SetSizeFields(log2n);
}

int32_t Declipper::StepCount(const DeclipperSettings& s, int32_t level) {
    const DeclipperCaps caps = declipper_caps(level);
    int32_t q = static_cast<int32_t>(s.declipper_quality);
    // Rounds an odd quality to the even number nearer zero, 7 to 6.
    q -= q % 2;
    int32_t base = std::min(q, caps.step_base);
    // The floor also makes the second loop end: a distortion of 0 would stay 0 however often it is
    // multiplied.
    float d = std::max(s.declipper_maxdistortion, 0.01f);
    // The base moves by 2 for each factor of about 1.469 between the distortion and 0.1, and at
    // least once when they differ. 0.2 runs through 0.2 and 0.136 and adds 4; 0.05 runs through
    // 0.05 and 0.073 and takes off 4; 0.1 itself changes nothing.
    if (d > 0.1f) {
        float remembered;
        do {
            base += 2;
            remembered = d;
            d *= 0.680625f;
        } while (remembered > 0.14692379f);
    } else if (d < 0.1f) {
        float remembered;
        do {
            base -= 2;
            remembered = d;
            d *= 1.4692379f;
        } while (remembered < 0.0680625f);
    }
    const float r = std::min(caps.step_reduction, s.declipper_stepreduction);
    if (!(r > 0.0f)) return 8;  // no reduction: the passes never tighten
    // The constant is 2 / ln(1.4692379), which puts the reduction per step on the same scale as
    // the loops above. A reduction of 0.680625 gives k = 2, so a base of 32 makes 16 steps; 0.87
    // gives k of about 0.724 and 44 steps.
    const float k = static_cast<float>(std::log(static_cast<double>(r)) * -5.198264602161067);
    const float ratio = static_cast<float>(base) / k;
    long steps = std::isfinite(ratio) ? std::lround(ratio) : 8;
    // Also catches a base that the distortion loop has pushed to zero or below.
    return static_cast<int32_t>(std::max<long>(steps, 8));
}

float Declipper::EdgeFloor(const float* channels, int32_t count, int32_t n) {
    float e = 0.0f;
    // Starting the peak at 1 avoids a division by zero on silence and keeps quiet blocks from
    // raising the floor. Edges of 0.05 under a peak of 0.8 give 4 * 0.05 / 1 = 0.2. The result
    // covers all channels given, so they share one window.
    float p = 1.0f;
    for (int32_t c = 0; c < count; c++) {
        const float* x = channels + c * kStride;
        e = std::max(e, std::max(std::fabs(x[0]), std::fabs(x[n - 1])));
        for (int32_t i = 0; i < n; i++) p = std::max(p, std::fabs(x[i]));
    }
    return std::min(4.0f * e / p, 0.5f);
}

void Declipper::MarkClippedSamples(DeclipperCore* core, const float* u) {
    const int32_t n = core->size;
    uint8_t* ok = core->usable;
    const int32_t* clip = core->clip;
    std::memset(ok, 1, static_cast<size_t>(n));
    if (n <= 2) return;
    const bool lossy = core->cfg.s.declipper_mp3 & 1;
    const float m = lossy ? std::max(core->cfg.lossy_margin, 1e-7f) : 1e-7f;
    const int32_t f = lossy ? core->cfg.lossy_samples : 0;
    // The ends are left out so that both neighbours of j exist; samples 0 and n - 1 therefore stay
    // usable.
    for (int32_t j = 1; j <= n - 2; j++) {
        if (clip[j] == 0) continue;
        ok[j] = 0;
        // The threshold carries the sign of the clipped sample. With u[j] = -0.9 and a margin of
        // 0.98 it is -0.882, so a neighbour at -0.89 is dropped and one at -0.85 stays.
        const float t = u[j] * m;
        const bool top = u[j] > 0.0f;
        // Widening starts only from the first and last sample of a clipped run. It never reaches
        // samples 0 to 3 or the last three, and with f = 0 neither loop runs.
        if (clip[j - 1] == 0) {
            for (int32_t k = std::max(j - f, 4); k <= j - 1; k++) {
                if (top ? u[k] >= t : u[k] <= t) ok[k] = 0;
            }
        }
        if (clip[j + 1] == 0) {
            const int32_t end = std::min(j + f, n - 4);
            for (int32_t k = j + 1; k <= end; k++) {
                if (top ? u[k] >= t : u[k] <= t) ok[k] = 0;
            }
        }
    }
    ok[0] = 1;
    ok[n - 1] = 1;
}

bool Declipper::RunChannel(int32_t c) {
    DeclipperCore* core = cores[c];
    // The marks are made from the core's clip array after ProcessBlock and before
    // ReconstructBlock. This may run on two threads at once, so it writes only channel c's entries
    // and its own core.
    core->ProcessBlock(detect[c], peak[c]);
    MarkClippedSamples(core, detect[c]);
    const bool ok = core->ReconstructBlock(channel_buffers_ptr + c * kStride, raw[c], reconstructed[c],
                                           steps, &cap[c], input_copy + c * kStride,
                                           scratch2 + c * kStride, scratch3 + c * kStride, overlap1,
                                           overlap2);
    accepted[c] = ok ? 1 : 0;
    return ok;
}

void Declipper::RunChannelJob(void* user, int32_t channel) {
    // The job has no return value; the result reaches KeepOutputs through accepted.
    static_cast<Declipper*>(user)->RunChannel(channel);
}

bool Declipper::Prepare(const BlockSpec& spec, const ModuleServices& services) {
    const BlockAnalyzer* analysis = services.analysis;
    const float* b = analysis ? analysis->Window(kInputWindow) : nullptr;
    const int32_t n = spec.length;
    if (!b || spec.log2_size < kMinLog2 || spec.log2_size > kMaxLog2 || n != (1 << spec.log2_size)) return false;
    // The analysis's input window is b = u + (1 - u) z with the floor u of
    // the framing; the set is built from z, u and the level constant R.
    const BlockShaping shaping = block_shaping(n, std::clamp(spec.overlap, 0, n - 1));
    // Holding u at 0.999 or less keeps the divisor 1 - u away from zero. With u = 0.2 a window
    // value of 0.6 gives z = 0.5.
    const float u = std::clamp(shaping.u, 0.0f, 0.999f);
    float* z = shaped_w_;  // scratch here: a block that uses the shaped window writes it anew
    for (int32_t i = 0; i < n; i++) z[i] = std::clamp((b[i] - u) / (1.0f - u), 0.0f, 1.0f);
    own_windows_.Build(z, n, u, analysis->blockLevel);
    return PrepareWithWindows(spec, &own_windows_);
}

bool Declipper::PrepareWithWindows(const BlockSpec& spec, const DeclipperWindowSet* windows) {
    if (!windows || spec.log2_size < kMinCoreLog2 || spec.log2_size > kMaxLog2 ||
        spec.length != (1 << spec.log2_size) || windows->length != spec.length)
        return false;
    // Only a new size clears the cores' histories; a change of rate or overlap alone keeps them.
    if (fft_.log2_size != spec.log2_size) SetSizes(spec.log2_size, true);
    fft_.rate = spec.rate;
    for (DeclipperCore* core : cores) core->rate = spec.rate > 0.0f ? spec.rate : 44100.0f;
    overlap1 = overlap2 = spec.overlap;
    // Just the pointer is kept, so the caller's set has to outlive its use here.
    windows_ = windows;
    return true;
}

const uint8_t* Declipper::TakeKeptFlags() {
    // The flags can be taken once per processed block; further calls return null until KeepOutputs
    // has run again. The pointer leads into the live array, which the next block overwrites.
    if (!kept_fresh_) return nullptr;
    kept_fresh_ = false;
    return kept[0];
}

Declipper::BlockWindows Declipper::SelectWindows(const float* channels, int32_t count) {
    const DeclipperWindowSet& set = *windows_;
    const bool alt = params_.alternative_window & 1;
    BlockWindows bw{alt ? set.v : set.w, alt ? set.v_companion : set.w_companion,
                    alt ? set.v_unwindow : set.w_unwindow};
    // With the hum remover the window gets a floor that follows the level at
    // the block's ends.
    if (params_.hum_remover & 1) {
        const int32_t n = fft_.size;
        // Process calls this before it changes the window, so the edges are measured on the block
        // as it came in. A floor of 0.2 lifts a window value of 0.1 to 0.28.
        const float floor_s = EdgeFloor(channels, count, n);
        const float r = set.level_floor;
        for (int32_t i = 0; i < n; i++) {
            const float ws = floor_s + (1.0f - floor_s) * bw.w[i];
            shaped_w_[i] = ws;
            shaped_companion_[i] = 1.0f / (r + (1.0f - r) * ws);
            shaped_unwindow_[i] = 1.0f / std::max(ws, 1e-10f);
        }
        bw = {shaped_w_, shaped_companion_, shaped_unwindow_};
    }
    return bw;
}

// The caps of the CPU limit level and each core's copy of the record and of
// the block's window pointers.
void Declipper::ConfigureCores(const BlockWindows& bw, int32_t count) {
    const DeclipperSettings& s = params_.record;
    const DeclipperCaps caps = declipper_caps(params_.cpu_limit_level);
    for (int32_t c = 0; c < count; c++) {
        DeclipperCoreSettings& cfg = cores[c]->cfg;
        cfg.s = s;
        cfg.sample_rate = cores[c]->rate;
        cfg.step_reduction = std::min(caps.step_reduction, s.declipper_stepreduction);
        // The distortion ends up between 0.01 and the level's cap.
        cfg.distortion = std::max(std::min(caps.distortion, s.declipper_maxdistortion), 0.01f);
        const bool lossy = s.declipper_mp3 & 1;
        cfg.lossy_margin = lossy ? s.declipper_mp3_margin : 1.0f;
        // MarkClippedSamples reads these values, so the configuration has to precede the channel
        // runs. A count of 0 turns the widening off.
        cfg.lossy_samples = lossy ? std::clamp(s.declipper_mp3_margin_samples, 0, 10) : 0;
        cfg.cpu_limit_level = params_.cpu_limit_level;
        cfg.window = bw.w;
        cfg.companion = bw.companion;
        cfg.unwindow = bw.unwindow;
        cfg.weight = windows_->weight;
    }
}

// The un-windowed detection input, the raw block and its peak per channel.
void Declipper::FillDetectionArrays(const float* channels, const float* unwindow, int32_t count) {
    const int32_t n = fft_.size;
    for (int32_t c = 0; c < count; c++) {
        const float* x = channels + c * kStride;
        float pk = 0.0f;
        for (int32_t i = 0; i < n; i++) {
            // The factors must belong to the window the samples carry at this moment, which is why
            // Process switches windows first. The raw copy stays windowed; only detection and the
            // peak see the flat signal.
            const float u = x[i] * unwindow[i];
            detect[c][i] = u;
            raw[c][i] = x[i];
            pk = std::max(pk, std::fabs(u));
        }
        peak[c] = pk;
        cap[c] = 0.0f;
    }
}

void Declipper::RunChannels(ChannelJobs* jobs, bool channel_thread, int32_t count) {
    if (channel_thread && count == 2 && jobs) {
        jobs->PostJob(job_code, &Declipper::RunChannelJob, this);
        RunChannel(0);
        // KeepOutputs reads both channels' results, so the posted channel must have finished by
        // then.
        jobs->WaitJob();
    } else {
        for (int32_t c = 0; c < count; c++) RunChannel(c);
    }
}

// The accepted repair or the raw block into `output`, and the kept-sample
// flags.
void Declipper::KeepOutputs(float* output, int32_t count) {
    const int32_t n = fft_.size;
    for (int32_t c = 0; c < count; c++) {
        float* o = output + c * kStride;
        if (accepted[c]) {
            std::memcpy(o, reconstructed[c], n * sizeof(float));
            // Exact equality is meant: a sample counts as kept only if the repair gave back the
            // very same value.
            for (int32_t i = 0; i < n; i++) kept[c][i] = reconstructed[c][i] == raw[c][i];
        } else {
            std::memcpy(o, raw[c], n * sizeof(float));
            // The output is the raw block here, yet samples marked unusable are still reported as
            // not kept.
            std::memcpy(kept[c], cores[c]->usable, static_cast<size_t>(n));
        }
    }
    kept_fresh_ = true;
}

void Declipper::NoteMeters(int32_t count) {
    for (int32_t c = 0; c < 2; c++) {
        // A missing second channel notes zeros instead of the last reading of its idle core.
        const float in = c < count ? cores[c]->input_measure : 0.0f;
        const float out = c < count ? cores[c]->output_measure : 0.0f;
        meter_.Note(c, in, out);
    }
}

void Declipper::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    const int32_t count = std::clamp(block.channels(), 1, 2);
    const int32_t n = fft_.size;
    ScratchPool* pool = services.pool;
    float* channels = block.channel(0);
    if (!windows_ || !services.fft || !pool || block.length() != n) return;
    const BlockWindows bw = SelectWindows(channels, count);
    const bool alt = params_.alternative_window & 1;
    const DeclipperWindowSet& set = *windows_;
    // The unprocessed input, then the block under the alternative window.
    float* input = claim_ss(pool);
    if (!input) return;
    for (int32_t c = 0; c < count; c++) std::memcpy(input + c * kStride, channels + c * kStride, n * sizeof(float));
    // The block arrives under w, and multiplying by v / w puts it under v. With z = 0.5 and a
    // floor of 0.2, w is 0.6 and v is 0.52, a factor of about 0.867.
    if (alt) {
        for (int32_t c = 0; c < count; c++)
            for (int32_t i = 0; i < n; i++) channels[c * kStride + i] *= set.v_over_w[i];
    }
    float* output = claim_ss(pool);
    float* s2 = claim_ss(pool);
    float* s3 = claim_ss(pool);
    // On a failed claim the buffers already held go back to the pool and the input copy undoes the
    // window change, so the block leaves as it came.
    if (!output || !s2 || !s3) {
        if (s3) release_ss(pool, s3);
        if (s2) release_ss(pool, s2);
        if (output) release_ss(pool, output);
        if (alt) {
            for (int32_t c = 0; c < count; c++)
                std::memcpy(channels + c * kStride, input + c * kStride, n * sizeof(float));
        }
        release_ss(pool, input);
        return;
    }
    // Channel 1 runs on the channel thread only with FFT buffers of its own.
    const bool own_pair = services.channel_fft != nullptr;
    cores[0]->AttachFftBuffers(services.fft);
    cores[1]->AttachFftBuffers(own_pair ? services.channel_fft : services.fft);
    fft_.AttachFftBuffers(services.fft);
    input_copy = input;
    scratch2 = s2;
    scratch3 = s3;
    channel_buffers_ptr = channels;
    ConfigureCores(bw, count);
    FillDetectionArrays(channels, bw.unwindow, count);
    steps = StepCount(params_.record, params_.cpu_limit_level);
    RunChannels(services.jobs, own_pair && (params_.channel_thread & 1), count);
    KeepOutputs(output, count);
    release_ss(pool, s3);
    release_ss(pool, s2);
    // Returns the result to the window the block arrived with, for repaired and raw channels
    // alike.
    if (alt) {
        for (int32_t c = 0; c < count; c++)
            for (int32_t i = 0; i < n; i++) output[c * kStride + i] *= set.w_over_v[i];
    }
    release_ss(pool, input);
    NoteMeters(count);
    std::memcpy(channels, output, n * sizeof(float));
    if (count == 2) std::memcpy(channels + kStride, output + kStride, n * sizeof(float));
    release_ss(pool, output);
    // Leaves bit 0 of the order clear whichever way the block came in.
    if (block.order() & 1) block.FlipOrder();
}
