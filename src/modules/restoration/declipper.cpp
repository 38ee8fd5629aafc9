#include "modules/restoration/declipper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/block_descriptor.h"
#include "dsp/core/channel_jobs.h"
#include "modules/restoration/restore_block.h"
#include "runtime/aligned_alloc.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kStride = kBlockChannelStride;

// The declipper's equivalent of binding a channel work object to an FFT buffer
// pair: the object takes the pair's block memory and FFT work buffer.
void bind_buffers(DspModule* module, const FftBufferPair* pair) { module->AttachFftBuffers(pair); }

}  // namespace

// ---------------------------------------------------------------------------
// Window set

void DeclipperWindowSet::Build(const float* z, int32_t n, float floor_u, float r) {
    n = std::clamp(n, 0, kDeclipperMaxSize);
    length = n;
    level_floor = r;
    double sum = 0.0;
    for (int32_t i = 0; i < n; i++) {
        const float wi = floor_u + (1.0f - floor_u) * z[i];
        const float vi = 0.04f + 0.96f * z[i];
        w[i] = wi;
        v[i] = vi;
        w_companion[i] = 1.0f / (r + (1.0f - r) * wi);
        v_companion[i] = 1.0f / (r + (1.0f - r) * vi);
        w_over_v[i] = wi / vi;
        v_over_w[i] = vi / std::max(wi, 1e-10f);
        w_unwindow[i] = 1.0f / (0.9999f * wi + 1e-4f);
        v_unwindow[i] = 1.0f / std::max(vi, 1e-10f);
        weight[i] = (i < 32 || i >= n - 32) ? 0.0f : w_companion[i];
        sum += wi;
    }
    window_sum = static_cast<float>(sum);
}

DeclipperCaps declipper_caps(int32_t level) {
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
// DeclipperWork

DeclipperWork::DeclipperWork() {
    cpu_limit_level = 0;
    std::memset(shaped_w, 0, sizeof shaped_w);
    std::memset(shaped_companion, 0, sizeof shaped_companion);
    std::memset(shaped_unwindow, 0, sizeof shaped_unwindow);
    Reset();
}

void DeclipperWork::Reset() {
    DspModule::Reset();
    channel_thread = 1;
    alternative_window = 0;
    std::memset(meters, 0, sizeof meters);
    meters_updated = 0;
    scope_length = 2;
    std::memset(scopes, 0, sizeof scopes);
    std::memset(new_data, 0, sizeof new_data);
    scope_offset = 0;
    hum_remover = 0;
    cpu_limit_level = 0;
    restart_meters = 1;
}

void DeclipperWork::SetFftSize(int32_t log2n) { SetSizeFields(log2n); }

// ---------------------------------------------------------------------------
// Declipper

Declipper::Declipper(const DeclipperSettings* settings_record, int32_t code)
    : job_code(code), settings(settings_record) {
    cores[0] = &core_storage_[0];
    cores[1] = &core_storage_[1];
    if (log2_size < 5 || log2_size > 12) log2_size = 11;
    // Reset, where the cores' histories stay as their constructors cleared
    // them, and the channel buffers cleared likewise without touching their
    // pages: a declipper that is built but runs few blocks faults in little.
    ResetSizes(false);
    input_copy = scratch2 = scratch3 = nullptr;
    overlap1 = overlap2 = 0;
    clear_untouched_tables(detect, reconstructed, raw);
    std::memset(kept, 1, sizeof kept);
}

void Declipper::Reset() { ResetSizes(true); }

void Declipper::ResetSizes(bool clear_histories) {
    DspModule::Reset();
    channel_thread_flag = 1;
    cpu_limit_level = 0;
    SetSizes(log2_size, clear_histories);
}

void Declipper::SetFftSize(int32_t log2n) { SetSizes(log2n, true); }

void Declipper::SetSizes(int32_t log2n, bool clear_histories) {
    for (DeclipperCore* core : cores) {
        core->SetSizeFields(log2n);
        core->history_length = core->size >= 512 ? 65536 / core->size : 128;
        if (clear_histories) core->ClearHistory();
    }
    SetSizeFields(log2n);
}

int32_t Declipper::StepCount(const DeclipperSettings& s, int32_t level) {
    const DeclipperCaps caps = declipper_caps(level);
    int32_t q = static_cast<int32_t>(s.declipper_quality);
    q -= q % 2;
    int32_t base = std::min(q, caps.step_base);
    float d = std::max(s.declipper_maxdistortion, 0.01f);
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
    const float k = static_cast<float>(std::log(static_cast<double>(r)) * -5.198264602161067);
    const float ratio = static_cast<float>(base) / k;
    long steps = std::isfinite(ratio) ? std::lround(ratio) : 8;
    return static_cast<int32_t>(std::max<long>(steps, 8));
}

float Declipper::EdgeFloor(const float* channels, int32_t count, int32_t n) {
    float e = 0.0f;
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
    for (int32_t j = 1; j <= n - 2; j++) {
        if (clip[j] == 0) continue;
        ok[j] = 0;
        const float t = u[j] * m;
        const bool top = u[j] > 0.0f;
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
    static_cast<Declipper*>(user)->RunChannel(channel);
}

void Declipper::Process(DeclipperWork* work, const FftBufferPair* fft_pairs, ChannelJobs* jobs,
                        const BlockFormat& format, const DeclipperWindowSet& windows,
                        float* common, float* channels, Declipper* d, int32_t count) {
    count = std::clamp(count, 1, 2);
    const DeclipperSettings& s = *d->settings;
    // 1. Framing.
    work->AttachFftBuffers(&fft_pairs[0]);
    if (work->log2_size != format.log2_size) work->SetFftSize(format.log2_size);
    if (d->log2_size != work->log2_size) d->SetFftSize(work->log2_size);
    work->rate = format.rate;
    d->rate = format.rate;
    const int32_t n = d->size;

    // 2. Window set.
    const bool alt = work->alternative_window & 1;
    const float* w = alt ? windows.v : windows.w;
    const float* companion = alt ? windows.v_companion : windows.w_companion;
    const float* unwindow = alt ? windows.v_unwindow : windows.w_unwindow;
    // 3. With the hum remover the window gets a floor that follows the level at
    // the block's ends.
    if (work->hum_remover & 1) {
        const float floor_s = EdgeFloor(channels, count, n);
        const float r = windows.level_floor;
        for (int32_t i = 0; i < n; i++) {
            const float ws = floor_s + (1.0f - floor_s) * w[i];
            work->shaped_w[i] = ws;
            work->shaped_companion[i] = 1.0f / (r + (1.0f - r) * ws);
            work->shaped_unwindow[i] = 1.0f / std::max(ws, 1e-10f);
        }
        w = work->shaped_w;
        companion = work->shaped_companion;
        unwindow = work->shaped_unwindow;
    }
    // 4. Unprocessed input.
    ScratchPool* pool = format.pool;
    float* input_copy = claim_ss(pool);
    if (!input_copy) return;
    for (int32_t c = 0; c < count; c++) std::memcpy(input_copy + c * kStride, channels + c * kStride, n * sizeof(float));
    // 5. Alternative window.
    if (alt) {
        for (int32_t c = 0; c < count; c++)
            for (int32_t i = 0; i < n; i++) channels[c * kStride + i] *= windows.v_over_w[i];
    }
    // 6. Pointers and the other three sets.
    d->window_w = w;
    d->window_companion = companion;
    d->window_unwindow = unwindow;
    d->window_weight = windows.weight;
    d->window_sum = windows.window_sum;
    d->channel_thread_flag = work->channel_thread;
    float* output = claim_ss(pool);
    float* s2 = claim_ss(pool);
    float* s3 = claim_ss(pool);
    if (!output || !s2 || !s3) {
        if (s3) release_ss(pool, s3);
        if (s2) release_ss(pool, s2);
        if (output) release_ss(pool, output);
        if (alt) {
            for (int32_t c = 0; c < count; c++)
                std::memcpy(channels + c * kStride, input_copy + c * kStride, n * sizeof(float));
        }
        release_ss(pool, input_copy);
        return;
    }
    // 7.
    d->cpu_limit_level = work->cpu_limit_level;
    d->jobs = jobs;
    bind_buffers(d->cores[0], &fft_pairs[0]);
    bind_buffers(d->cores[1], &fft_pairs[1]);
    d->AttachFftBuffers(&fft_pairs[0]);
    d->input_copy = input_copy;
    d->scratch2 = s2;
    d->scratch3 = s3;
    d->channel_buffers_ptr = channels;
    d->overlap1 = format.overlap;
    d->overlap2 = format.overlap2;
    d->common = common;
    // 8, 9. Caps and settings copies.
    const DeclipperCaps caps = declipper_caps(d->cpu_limit_level);
    for (int32_t c = 0; c < count; c++) {
        DeclipperCoreSettings& cfg = d->cores[c]->cfg;
        cfg.s = s;
        cfg.sample_rate = format.rate > 0.0f ? format.rate : 44100.0f;
        d->cores[c]->rate = cfg.sample_rate;
        cfg.step_reduction = std::min(caps.step_reduction, s.declipper_stepreduction);
        cfg.distortion = std::max(std::min(caps.distortion, s.declipper_maxdistortion), 0.01f);
        const bool lossy = s.declipper_mp3 & 1;
        cfg.lossy_margin = lossy ? s.declipper_mp3_margin : 1.0f;
        cfg.lossy_samples = lossy ? std::clamp(s.declipper_mp3_margin_samples, 0, 10) : 0;
        cfg.cpu_limit_level = d->cpu_limit_level;
        cfg.window = w;
        cfg.companion = companion;
        cfg.unwindow = unwindow;
        cfg.weight = windows.weight;
    }
    // 10. Detection and raw arrays.
    for (int32_t c = 0; c < count; c++) {
        const float* x = channels + c * kStride;
        float pk = 0.0f;
        for (int32_t i = 0; i < n; i++) {
            const float u = x[i] * unwindow[i];
            d->detect[c][i] = u;
            d->raw[c][i] = x[i];
            pk = std::max(pk, std::fabs(u));
        }
        d->peak[c] = pk;
        d->cap[c] = 0.0f;
    }
    // 11, 12.
    d->steps = StepCount(s, d->cpu_limit_level);
    if ((work->channel_thread & 1) && count == 2 && jobs) {
        jobs->PostJob(d->job_code, &Declipper::RunChannelJob, d);
        d->RunChannel(0);
        jobs->WaitJob();
    } else {
        for (int32_t c = 0; c < count; c++) d->RunChannel(c);
    }
    // 13. Outputs and kept-sample flags.
    for (int32_t c = 0; c < count; c++) {
        float* o = output + c * kStride;
        if (d->accepted[c]) {
            std::memcpy(o, d->reconstructed[c], n * sizeof(float));
            for (int32_t i = 0; i < n; i++) d->kept[c][i] = d->reconstructed[c][i] == d->raw[c][i];
        } else {
            std::memcpy(o, d->raw[c], n * sizeof(float));
            std::memcpy(d->kept[c], d->cores[c]->usable, static_cast<size_t>(n));
        }
        d->previous_cap[c] = d->cap[c];
    }
    release_ss(pool, s3);
    release_ss(pool, s2);
    // 14. Scopes.
    const int32_t len = std::min(n, kDeclipperScopeLength) & ~7;
    const int32_t mid = std::min(n, 1216) & ~7;
    work->scope_length = len;
    work->scope_offset = len - mid;
    for (int32_t c = 0; c < count; c++) {
        const DeclipperCore* core = d->cores[c];
        for (int32_t i = 0; i < len; i++) {
            const int32_t j = i + (n - len) / 2;
            work->scopes[0][c][i] = channels[c * kStride + j] * unwindow[j];
            work->scopes[1][c][i] = core->tilted[j];
            work->scopes[2][c][i] = core->veil_upper[j];
            work->scopes[3][c][i] = core->veil_lower[j];
            work->scopes[4][c][i] = output[c * kStride + j] * unwindow[j];
            work->scopes[5][c][i] = d->kept[c][j] == 0 ? 1.0f : 0.0f;
        }
    }
    // 15. Undo the alternative window.
    if (alt) {
        for (int32_t c = 0; c < count; c++)
            for (int32_t i = 0; i < n; i++) output[c * kStride + i] *= windows.w_over_v[i];
    }
    // 16.
    release_ss(pool, input_copy);
    // 17. Meters.
    for (int32_t c = 0; c < 2; c++) {
        const float in = c < count ? d->cores[c]->input_measure : 0.0f;
        const float out = c < count ? d->cores[c]->output_measure : 0.0f;
        if (work->restart_meters) {
            work->meters[c] = in;
            work->meters[2 + c] = out;
        } else {
            work->meters[c] = std::max(work->meters[c], in);
            work->meters[2 + c] = std::max(work->meters[2 + c], out);
        }
        work->meter.Note(c, in, out);
    }
    work->meters_updated = 1;
    work->restart_meters = 0;
    std::memset(work->new_data, 1, sizeof work->new_data);
    // 18.
    std::memcpy(channels, output, n * sizeof(float));
    if (count == 2) std::memcpy(channels + kStride, output + kStride, n * sizeof(float));
    release_ss(pool, output);
}
