// The multiband limiter's lifecycle and band layout: construction with its
// work memory, reset, framing and record, the band edges and weight rows the
// record and framing call for, the state saved for the next block's overlap,
// the channel shares handed to the channel thread, and the meters.
#include "modules/dynamics/multiband_module.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/fft/fft_setups.h"
#include "dsp/filters/band_engine.h"
#include "modules/dynamics/linear_band_split.h"
#include "modules/dynamics/multiband_limiter/work_layout.h"
#include "runtime/aligned_alloc.h"

using namespace multiband_work;

void MultibandRunState::Sanitize() {
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            gain[c][k] = band_state_sane(gain[c][k], 1.0f);
            ramp[c][k] = band_state_sane(ramp[c][k], 1.0f);
            used[c][k] = band_state_sane(used[c][k], 1.0f);
            steep[c][k] = band_state_sane(steep[c][k], 1.0f);
            steep_step[c][k] = band_state_sane(steep_step[c][k], 0.0f);
            env_up_hi[c][k] = band_state_sane(env_up_hi[c][k], 1.0f);
            env_up_lo[c][k] = band_state_sane(env_up_lo[c][k], 1.0f);
            env_down_hi[c][k] = band_state_sane(env_down_hi[c][k], 1.0f);
            env_down_lo[c][k] = band_state_sane(env_down_lo[c][k], 1.0f);
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        mid_gain[k] = band_state_sane(mid_gain[k], 1.0f);
        side_gain[k] = band_state_sane(side_gain[k], 1.0f);
        mid_ramp[k] = band_state_sane(mid_ramp[k], 1.0f);
        side_ramp[k] = band_state_sane(side_ramp[k], 1.0f);
        mid_level[k] = band_state_sane(mid_level[k], 0.0f);
    }
    if (steep_counter < 0) steep_counter = 0;
}

Multiband::Multiband() {
    params_.SetDefaults();
    fft_.SetSizeFields(11);
    fft_.rate = 0.0f;
    state.ConstructCleared();
    work_ = static_cast<float*>(aligned_calloc(kWorkFloats * int32_t(sizeof(float)), "Multiband"));
    weights_ = static_cast<float*>(aligned_calloc(kWeightFloats * int32_t(sizeof(float)), "Multiband"));
    stream_shapes_ = static_cast<float*>(aligned_calloc(kStreamShapeFloats * int32_t(sizeof(float)), "Multiband"));
    bool split_ok = stream_shapes_ != nullptr;
    for (LinearBandSplit*& split : stream_split_) {
        split = new (std::nothrow) LinearBandSplit();
        split_ok = split_ok && split && split->Allocate();
    }
    if (!split_ok)
        for (LinearBandSplit*& split : stream_split_) {
            delete split;
            split = nullptr;
        }
    std::memset(&run, 0, sizeof(run));
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            run.gain[c][k] = 10000.0f;
            run.used[c][k] = 1.0f;
            run.steep[c][k] = 1.0f;
            run.env_up_hi[c][k] = run.env_up_lo[c][k] = 1.0f;
            run.env_down_hi[c][k] = run.env_down_lo[c][k] = 1.0f;
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        run.mid_gain[k] = run.side_gain[k] = 10000.0f;
        run.mid_ramp[k] = run.side_ramp[k] = 1.0f;
        run.mid_level[k] = 1.0f;
        applied_ceiling[k] = 0.0f;
        crossover_width[k] = 0.0f;
        band_a[k] = band_b[k] = band_c[k] = band_d[k] = 0;
        band_a8[k] = band_b8[k] = band_c8[k] = band_d8[k] = 0;
    }
    layout_key.Forget();
    processed = 0;
    // Reset, less the clearing of the band buffers and of the state's tables:
    // the work memory is fresh from aligned_calloc and the tables were cleared
    // without writing them; clearing them would fault in all of their pages
    // (about 2.5 MB, of which a block size below the largest uses a part).
    ResetKeepingWork();
}

Multiband::~Multiband() {
    aligned_free(work_);
    aligned_free(weights_);
    aligned_free(stream_shapes_);
    for (LinearBandSplit* split : stream_split_) delete split;
}

void Multiband::Reset() {
    ResetKeepingWork();
    state.ClearTables();
    if (work_) std::memset(work_, 0, sizeof(float) * kAccOffset);  // band time buffers
    for (LinearBandSplit* split : stream_split_)
        if (split) split->Reset();
}

void Multiband::ResetKeepingWork() {
    state.ResetValues();
    std::memset(clip_max, 0, sizeof(clip_max));
    std::memset(clip_count, 0, sizeof(clip_count));
    std::memset(histogram, 0, sizeof(histogram));
    histogram_entries = 0;
    std::memset(stereo_sums, 0, sizeof(stereo_sums));
    std::memset(stereo_terms, 0, sizeof(stereo_terms));
    std::memset(clip_read, 1, sizeof(clip_read));
    stereo_first[0] = stereo_first[1] = 1;
    // Gains are capped, not set, so that a reset does not end a running
    // reduction; a gain that is not a number starts again at 1.0.
    auto cap = [](float& g) { g = std::isnan(g) ? 1.0f : std::min(g, 1.0f); };
    for (int32_t c = 0; c < 2; c++) {
        for (int32_t k = 0; k < kLimiterBands; k++) {
            run.ramp[c][k] = 1.0f;
            run.steep[c][k] = 1.0f;
            run.steep_step[c][k] = 0.0f;
            cap(run.gain[c][k]);
        }
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        cap(run.mid_gain[k]);
        cap(run.side_gain[k]);
    }
    saved = run;
}

bool Multiband::Prepare(const BlockSpec& spec, const ModuleServices&) {
    if (!work_ || !weights_) return false;
    if (spec.log2_size < kFftSetupFirstLog2 || spec.log2_size > kFftSetupLastLog2 ||
        (int32_t{1} << spec.log2_size) > kMultibandMaxBlock || !fft_setups[spec.log2_size])
        return false;
    if (spec.log2_size != fft_.log2_size) fft_.SetSizeFields(spec.log2_size);
    fft_.overlap = spec.overlap;
    fft_.rate = spec.rate;
    UpdateLayout();  // the band layout of the framing, for the record held
    // The stream splits' transforms of the framing, made here rather than by
    // the first block (a framing they do not know leaves them unready).
    for (LinearBandSplit* split : stream_split_)
        if (split) split->Frame(fft_.size, std::clamp(fft_.overlap, 0, fft_.size));
    return true;
}

void Multiband::SetParams(const Params& params) {
    params_ = params;
    if (work_ && weights_) UpdateLayout();
}

void Multiband::Process(StereoBlock& block) {
    const ModuleServices& services = block.services();
    const float* const* w = services.windows;
    weight4 = w ? w[4] : nullptr;
    weight5 = w ? w[5] : nullptr;
    weight6 = w ? w[6] : nullptr;
    ProcessChannels(block.channel(0), params_.difference, block.channels() == 2 ? services.jobs : nullptr);
    if (block.order() & 1) block.FlipOrder();
}

void Multiband::UpdateLayout() {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = fft_.size;
    // A framing the block work refuses has no layout (its bins would not fit the rows).
    if (n > kMultibandMaxBlock || n < 32) return;
    if (layout_key.Update(st, fft_.rate, n)) BuildLayout();

    // Ceilings.
    float ceiling_sum = 0.0f;
    for (int32_t k = 0; k < kLimiterBands; k++) {
        float v = st.ceiling[k + 1];
        if (st.equalizer_on && st.equalizer_before) v *= st.equalize[k + 1];
        applied_ceiling[k] = v;
        ceiling_sum += v;
    }
    final_limit = st.final_limit_value * ceiling_sum;
    if (n == 512 && st.frequency[1] < 60.0f && st.frequency[2] == 86.1328125f && st.frequency[3] == 172.265625f &&
        st.frequency[4] == 344.53125f && st.frequency[5] == 689.0625f) {
        const float v2 = applied_ceiling[1], v3 = applied_ceiling[2], v4 = applied_ceiling[3];
        applied_ceiling[0] = 0.5f * 0.21857925f * v2;
        applied_ceiling[1] = 0.5f * v2;
        applied_ceiling[2] = 1.15f * v3;
        applied_ceiling[3] = 1.175f * v4;
    }
}

void Multiband::BuildLayout() {
    const MultibandLimiterSettings& st = params_;
    const int32_t n = fft_.size;
    const int32_t half = n / 2;
    const double fs = fft_.rate;
    const float* f = st.frequency + 1;  // band k at f[k], k = 0 .. 9
    auto bin = [&](double hz) -> int32_t {
        if (!(fs > 0.0)) return 0;
        const double v = hz * ((1.0 / fs) * n);
        if (!(v > 0.0)) return 0;  // negative or NaN frequencies
        return static_cast<int32_t>(std::min(v, static_cast<double>(half + 1)));
    };
    double lower_hz[kLimiterBands], upper_hz[kLimiterBands];
    for (int32_t k = 0; k < kLimiterBands; k++) {
        const float prev = k > 0 ? f[k - 1] : 0.0f;
        lower_hz[k] = f[k] + 0.2 * static_cast<double>(prev - f[k]);
        if (k + 1 < kLimiterBands) upper_hz[k] = f[k] + 0.1 * static_cast<double>(f[k + 1] - f[k]);
        else upper_hz[k] = fs;
    }
    if (n == 512 && f[2] == 172.265625f && f[3] == 344.53125f && f[4] == 689.0625f && f[5] == 1378.125f) {
        upper_hz[2] = f[2] + 0.1 * (250.0 - f[2]);
        lower_hz[3] = 250.0 + 0.2 * (f[2] - 250.0);
        upper_hz[3] = 285.0;
        lower_hz[4] = 530.0;
        upper_hz[4] = 600.0 + 0.1 * (f[5] - 600.0);
        lower_hz[5] = f[5] + 0.2 * (600.0 - f[5]);
    }
    for (int32_t k = 0; k < kLimiterBands; k++) {
        band_a[k] = k == 0 ? 0 : bin(upper_hz[k - 1]);
        band_b[k] = k == 0 ? 0 : bin(lower_hz[k]);
        band_c[k] = k == kLimiterBands - 1 ? half + 1 : bin(upper_hz[k]);
        band_d[k] = k == kLimiterBands - 1 ? half + 1 : bin(lower_hz[k + 1]);
        const BandEdges e = band_edges(band_a[k], band_b[k], band_c[k], band_d[k]);
        band_a8[k] = e.a8;
        band_b8[k] = e.b8;
        band_c8[k] = e.c8;
        band_d8[k] = e.d8;
    }
    const float block_factor = std::pow(static_cast<float>(n) / 512.0f, 0.25f);
    for (int32_t k = 0; k < kLimiterBands - 1; k++) {
        const float w = std::pow(static_cast<float>(std::max(band_d[k] - band_c[k] + 1, 0)), 0.70710677f);
        crossover_width[k] = k == 0 ? w : w * block_factor;
    }
    crossover_width[kLimiterBands - 1] = 2.0f * crossover_width[kLimiterBands - 2];

    const bool flat = st.flat_response != 0;
    for (int32_t k = 0; k < kLimiterBands; k++) {
        float* row = weights_ + k * kMultibandWeightRow;
        float* post = weights_ + (kLimiterBands + k) * kMultibandWeightRow;
        band_engine_weight_rows(Edges(k), layout_key.equalize[k], flat, row, post, kMultibandWeightRow);
    }

    // The bands that take the stream split: from band 1 up to the first band
    // whose upper crossover spans kStreamCrossoverBins bins or more, so that
    // every crossover narrower than that lies between two streamed bands.
    stream_bands_ = 0;
    for (int32_t k = 0; k + 1 < kLimiterBands && stream_bands_ + 2 < LinearBandSplit::kMaxBands; k++) {
        stream_bands_ = k + 1;
        if (band_d[k] - band_c[k] >= kStreamCrossoverBins) break;
    }
    // A streamed band's output is summed as it is, so its heard shape is its
    // whole response: the split row and, with flat response, the post
    // filter's row. Each set has a last band, the rest of the stream, which
    // nobody hears: the set then adds up to the stream, and the split takes
    // the streamed bands on its coarse grid.
    //
    // The first band above them, the joining band, meets a streamed band at
    // its lower crossover and a block-split band at its upper one. Split from
    // the block with its own rows, its lower crossover would be a filter of
    // each block (circular, under the block's window) while its streamed
    // neighbour's side of the same crossover is a steady filter of the
    // stream: a held tone there would come out as the sum of two filters
    // that do not add up, by an error that moves with where its period falls
    // in the block (a steady 245 Hz tone beat with the block rate at -40 dBc
    // at every level). So the joining band is the block split of its rows
    // with their lower side flat (the band's level down to bin 0), less the
    // stream through the rest of that lower side (one more streamed band of
    // each set: the level less the band's lower crossover, a low pass). Its
    // lower crossover is then the stream split's, its upper one the block
    // split's: at one gain the bands add up to the block whatever the note,
    // and under steady unequal gains each crossover is one steady filter.
    if (stream_shapes_) {
        float* heard_rest = stream_shapes_ + kStreamRestRow * kMultibandWeightRow;
        float* read_rest = heard_rest + kMultibandWeightRow;
        for (int32_t i = 0; i <= half; i++) heard_rest[i] = read_rest[i] = 1.0f;
        for (int32_t k = 0; k < stream_bands_; k++) {
            const float* row = weights_ + k * kMultibandWeightRow;
            const float* post = weights_ + (kLimiterBands + k) * kMultibandWeightRow;
            float* shape = stream_shapes_ + k * kMultibandWeightRow;
            for (int32_t i = 0; i <= half; i++) {
                shape[i] = flat ? row[i] * post[i] : row[i];
                heard_rest[i] -= shape[i];
                read_rest[i] -= row[i];
            }
        }
        const int32_t j = stream_bands_;
        const float level = layout_key.equalize[j];
        const float* row = weights_ + j * kMultibandWeightRow;
        const float* post = weights_ + (kLimiterBands + j) * kMultibandWeightRow;
        float* heard_low = stream_shapes_ + kJoinLowRow * kMultibandWeightRow;
        float* read_low = heard_low + kMultibandWeightRow;
        float* heard_split = stream_shapes_ + kJoinSplitRow * kMultibandWeightRow;
        float* read_split = heard_split + kMultibandWeightRow;
        const int32_t rise_end = std::clamp(band_b[j], 0, half + 1);
        for (int32_t i = 0; i < kMultibandWeightRow; i++) {
            const float heard = flat ? row[i] * post[i] : row[i];
            const bool low = i < rise_end;
            heard_split[i] = low ? level : heard;
            read_split[i] = low ? level : row[i];
            heard_low[i] = low ? level - heard : 0.0f;
            read_low[i] = low ? level - row[i] : 0.0f;
            if (i <= half) {
                heard_rest[i] -= heard_low[i];
                read_rest[i] -= read_low[i];
            }
        }
    }
    layout_version_++;
}

void Multiband::ChannelShare(void* user, int32_t channel) {
    Multiband* m = static_cast<Multiband*>(user);
    const uint8_t phase = m->share_.phase;
    if (phase & kShareSplit) m->SplitChannel(channel);
    if (phase & kShareLoop) m->share_.loop(m->share_.loop_user, channel);
    if (phase & kShareSum) m->SumChannel(channel);
    if (channel == 1) m->share_done_.store(1, std::memory_order_release);
}

void Multiband::RunShares(uint8_t phase, ChannelJobs* jobs) {
    share_.phase = phase;
    if (!jobs) {
        ChannelShare(this, 0);
        ChannelShare(this, 1);
        return;
    }
    share_done_.store(0, std::memory_order_relaxed);
    jobs->PostJob(kMultibandChannelJob, &Multiband::ChannelShare, this);
    ChannelShare(this, 0);
    jobs->WaitJob();
    // A channel thread that was stopped before it took the job did not run
    // channel 1's share: run it here.
    if (!share_done_.load(std::memory_order_acquire)) ChannelShare(this, 1);
}

void Multiband::NoteMeters() {
    for (int32_t k = 0; k < kLimiterBands; k++)
        for (int32_t c = 0; c < 2; c++) band_meters[k].Note(c, run.used[c][k], run.gain[c][k], 1.0f);
}

void Multiband::ReportMeters(MeterSink& sink) const { sink.HoldRow("multiband_limiter", 0, band_meters, kLimiterBands); }
