// Set-up, reset, resizing and destruction of the final clipper's objects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "dsp/analysis/spectral_workspace.h"
#include "modules/clipper/clip_objects.h"
#include "runtime/aligned_alloc.h"
#include "runtime/simd4.h"

namespace {

// Null means no simulated failures. Both clip_alloc and clip_calloc ask the hook before they reach
// the allocator. It is a plain pointer with no locking, so change it only while no other thread is
// allocating.
ClipAllocFailHook g_fail_hook = nullptr;

// No bounds check: n must not exceed the length of the array behind p, and n = 0 writes nothing.
void fill(float* p, int32_t n, float v) { std::fill(p, p + n, v); }

}  // namespace

void set_clip_alloc_fail_hook(ClipAllocFailHook hook) { g_fail_hook = hook; }

// Unlike clip_calloc, this makes no promise about the contents. Use it only where the caller
// writes the memory itself before reading it, as the SpectralWorkspace constructor call does with
// its block.
void* clip_alloc(int32_t size) {
    if (g_fail_hook && g_fail_hook(size)) {
        std::fprintf(stderr, "Memory allocation of size %d failed.\n", size);
        return nullptr;
    }
    return aligned_malloc(size, 64, "CLASS");
}

void* clip_calloc(int32_t size) {
    if (g_fail_hook && g_fail_hook(size)) {
        std::fprintf(stderr, "Memory allocation of size %d failed.\n", size);
        return nullptr;
    }
    // calloc leaves the pages that are fresh from the system untouched until
    // used (a memset here would fault in every page of the large work areas).
    return aligned_calloc(size, "CLASS");
}

bool use_optimized_kernels() { return optimised_path(); }

// ---------------------------------------------------------------------------
// ChannelClipperBase

ChannelClipperBase::ChannelClipperBase() { SetSizeFields(13); }

ChannelClipperBase::~ChannelClipperBase() = default;

// Also run by ChannelClipper::Create on the base part of a larger object, before that object's own
// Init. Setting short_rows_ready to 0 is what returns the rows to -1.0: old contents are
// overwritten when a row is next asked for.
void ChannelClipperBase::Init() {
    // block_copy, alt_block, window_table and peak_marks read zero: the
    // storage from Create is zero-filled, and clearing it again would fault in
    // pages that a clipper may never use.
    // Every row reads -1.0 from here on; each is filled when first used.
    short_rows_ready = 0;
    scratch_spectrum = nullptr;
    // The class name switches off virtual dispatch. On a ChannelClipper a plain Reset() would run
    // the derived reset before the derived Init has set anything up.
    ChannelClipperBase::Reset();
}

// Fills only the rows between the current mark and count, then moves the mark. With
// short_rows_ready = 3 and count = 6 it fills rows 3, 4 and 5; with count = 2 it does nothing, so
// limits already written are never overwritten.
void ChannelClipperBase::ReadyShortRows(int32_t count) {
    // Keeps the loop inside the array: a count of 200 becomes 134. ShortLimitRow still indexes
    // with its k as given, so its callers must keep k below 134.
    count = std::min(count, kClipShortLimitRows);
    for (; short_rows_ready < count; short_rows_ready++) fill(short_limits[short_rows_ready], kClipShortLimitRow, -1.0f);
}

// Leaves short_rows_ready and the limit rows alone: rows written before a reset keep their values,
// and only Init brings back -1.0.
void ChannelClipperBase::Reset() {
    DspModule::Reset();
    smoothe_mids_width = 4.0f;
    soft_clip_mode = false;
}

ChannelClipperBase* ChannelClipperBase::Create() {
    // The constant is a floor. Once added members push sizeof above it, sizeof wins, so the
    // placement new below always has room for the whole object.
    const int32_t bytes =
        std::max<int32_t>(kChannelClipperBaseBytes, static_cast<int32_t>(sizeof(ChannelClipperBase)));
    void* block = clip_calloc(bytes);
    if (!block) return nullptr;
    auto* base = new (block) ChannelClipperBase();
    base->Init();
    return base;
}

// ---------------------------------------------------------------------------
// ChannelClipper

ChannelClipper::ChannelClipper() : ChannelClipperBase() {
    // Cleared here and not in Init, because Create may link the rings between construction and
    // Init, and Init must find them still linked.
    ring_objects[0] = ring_objects[1] = nullptr;
    rings = nullptr;
}

ChannelClipper::~ChannelClipper() = default;

// Returns the address of the member pointer, so a caller can both read and set the slot. The index
// counts from 0: index 11 is scratch_spectrum, called slot 12 in the field comments. An index
// outside 0 to 22 gives null, which callers must check before dereferencing.
float** ChannelClipper::ScratchSlot(int32_t index) {
    // The order is the claiming order, and the list must have exactly kClipScratchSlots entries.
    // With a larger constant and no new entry, the tail would be null and the loop in Init would
    // write through it.
    float** slots[kClipScratchSlots] = {
        &aux_spectrum_a, &aux_spectrum_b, &presence_clamped, &low_check,     &low_limited,
        &subbass_block,  &aux_block_c,    &bassshape_buf,    &clip_env,      &env_at_drive,
        &env_at_level,   &scratch_spectrum, &input_copy,     &lookahead_spectrum,
        &lookahead_spectrum_band, &lookahead_spectrum_low, &preclip_copy, &clip_scratch,
        &gain_curve,     &blend_copy,     &segment_ref,      &segment_src,   &segment_total};
    return (index >= 0 && index < kClipScratchSlots) ? slots[index] : nullptr;
}

// Sets what a later Reset must not disturb: the links to outside objects, the distortion gain keys
// and the hold tables. Reset comes last and covers the rest.
void ChannelClipper::Init() {
    block_desc = nullptr;
    env_buf = overlap_weight = chunk_weight = group_out_weight = nullptr;
    input_spectrum = nullptr;
    channel_index = -1;
    for (int32_t i = 0; i < kClipScratchSlots; i++) *ScratchSlot(i) = nullptr;
    controlled_distortion_curve = nullptr;
    emphasis_curve = nullptr;
    handoff = nullptr;
    handoff_thread = handoff_stage = handoff_stage_after = -1;
    handoff_lane = 0;
    shaping_closes_section = true;

    // The flag says valid, but the size key of -1 matches no real transform size, so the first
    // block still rebuilds the gains. Reset writes none of these four fields, so gains built later
    // survive it.
    distortion_gain_valid = true;
    distortion_sensitivity_used = 0.0f;
    distortion_gain_size = -1;
    curve_changed = true;

    // 2080 repeats the array lengths declared in the header; change both together.
    fill(prelimiter_peak_hold, 2080, -1.0f);
    fill(prelimiter_cut_hold, 2080, -1.0f);
    fill(fade_aux_table, 2080, -1.0f);
    prelimiter_hold_fresh = false;
    // The work blocks (tonality, level_copy, bin_limit, peak_spectrum,
    // high_block, aux_block_a/b, clip_residual, spare_block) read zero from
    // Create's zero-filled storage and are not written here.
    mid_rows_ready = 0;  // as the short rows: filled when first used
    // At this point rings_shared still has its initial false, so this reset clears whatever rings
    // Create has linked so far.
    ChannelClipper::Reset();
}

// Works as ReadyShortRows does, with its own mark and a limit of 22 rows. Rows below the mark are
// left untouched.
void ChannelClipper::ReadyMidRows(int32_t count) {
    count = std::min(count, kClipMidLimitRows);
    for (; mid_rows_ready < count; mid_rows_ready++) fill(mid_limits[mid_rows_ready], kClipMidLimitRow, -1.0f);
}

// Does not call ChannelClipperBase::Reset; it sets the base's smoothe_mids_width and
// soft_clip_mode itself further down. A field added to the base reset has to be added here as
// well. Pointers, hold tables and limit rows are kept.
void ChannelClipper::Reset() {
    DspModule::Reset();
    // Parameter block.
    midbass_clip_level = 1.0f;
    stereo_mode_copy = 0;
    legacy_mode = 0;
    high_start_pass = 1;
    clip_quality = 6;
    limit_dc = false;
    reflection_strength = 0.1f;
    small_overlap_lq = true;
    oversample_lq = true;
    allow_more_distortion = 0.0f;
    dirty_bass_protection = 0.0f;
    allow_more_distortion_highs = 0.0f;
    disable_distortion_on_tones = true;
    disable_distortion_on_little_highs = true;
    bass_clip_enabled = true;
    deep_bass_clip_level = 0.71f;
    stage1_lowbass_on = false;
    stage1_stopfreq_1 = 0.0f;
    stage1_stopfreq_2 = 59.0f;
    stage1_clip_level = 1.0f;
    stage1_strict_reps = 1;
    stage3_lowbass_on = false;
    stage3_stopfreq_1 = 100.0f;
    stage3_stopfreq_2 = 300.0f;
    stage3_clip_level = 0.88f;
    stage3_strict_reps = 1;
    static_clip_stopfreq_1 = 150.0f;
    static_clip_stopfreq_2 = 250.0f;
    pair_step_on = false;
    strict_never_raise_above = 0.94f;
    tone_measure_a = 2.0f;
    measure_low_weight = 1.0f;
    measure_high_weight = 0.5f;
    chunk_depth = 0.75f;
    tone_measure_b = 2.0f;
    smoothe_peak_detection_steepness = 0.3f;
    allowed_highs_distortion = 0.0f;
    allowed_highs_distortion_tone_threshold = 0.3f;
    reduce_asymmetric_bass = true;
    smooth_slope = true;
    gap_protection_mode = 2;
    gap_full_quality = false;
    highs_clip_level = 2.0f;
    mids_band_low_hz = 3300.0f;
    mids_band_high_hz = 5500.0f;
    upsampled_highs_clipping = false;
    sparkling_highs_on = true;
    sparkling_highs_multiplier = 1.0f;
    bassshape_strength = 0.0f;
    bassshape_maxharmfreq = 160.0f;
    bassshape_badness = 1.0f;
    bass_clipping_delay = 0.04f;
    bass_clipping_delay_maxlevel = 1.0f;
    bass_clipping_delay_response_speed = 5.0f;
    bass_clipping_delay_strength = 0.5f;
    two_channel_request = false;
    shape_block_count = 0;
    last_clip_level = 1.0f;
    last_raised_level = 0.0f;
    meter_floor = 2.0f;
    block_gain = 1.0f;
    gain_measure_on = true;
    bass_strict_reps = 4;
    highs_protection_reps = 3;
    mids_strict_reps = 3;
    highs_priority = 0.05f;
    highs_priority_threshold = 0.05f;
    time_spread_and_airy[0] = 0.35f;
    time_spread_and_airy[1] = 0.35f;
    time_spread_and_airy[2] = 1.0f;
    time_spread_and_airy[3] = 1.0f;
    airy_highs_tone_sensitivity = 1.0f;
    airy_highs_safety_limiter = 1.0f;
    prelimiter_on = true;
    prelimiter_bands = 8;
    prelimiter_level_clip = 1.0f;
    prelimiter_clip_threshold = 1.0f;
    prelimiter_smother = 0.25f;
    prelimiter_hear = false;
    prelimiter_diff = false;
    keep_input = false;
    prelimiter_tones_only = 0.0f;
    prelimiter_tones_only_threshold = 0.0f;
    clamp_upper = 1.0f;
    clamp_lower = 1.0f;
    sloppy_followup = 1.0f;
    protect_voice_vibrations = false;
    smallfilter = true;
    filter_reps = 20;
    n7_reps20 = false;
    last_pass_boost = true;
    top_cut_on = false;
    top_cut_hz = 0;
    density_off = false;
    limit_instead_legacy = false;
    smoothe_highs_early = false;
    highs_gap_stages = 2;
    bass_gap_on = false;
    bass_gap_separate_stages = 2;
    bass_gap_total_stages = 2;
    bass_gap_freq = 80.0f;
    highs_gap_threshold = 4.0f;
    highs_gap_method = 2;
    high_band_split = false;
    highs_priority_legacy = false;
    band_limits_hz[0] = 5800.0f;
    band_limits_hz[1] = 5400.0f;
    band_limits_hz[2] = 7000.0f;
    band_limits_hz[3] = 7000.0f;
    // Entries 4 and 5 are skipped on purpose of the layout: they have no reset value and keep what
    // they held.
    band_limits_hz[6] = 0.0f;
    band_limits_hz[7] = 2600.0f;
    bass_killer_legacy = false;
    bass_killer_strength = 1.0f;
    bass_killer_threshold = 0.0f;
    bass_killer_start_hz = 0.0f;
    mids_killer_strength = 1.0f;
    mids_killer_threshold = 0.0f;
    mids_killer_start_hz = 0.0f;
    bass_killer_subtract[0] = bass_killer_subtract[1] = 0.0f;
    composite_flag = 1;
    segment_mode = 0;
    smoothe_mids_width = 4.0f;
    soft_clip_mode = false;
    soft_clip_enable = false;

    // Cache keys: the first block after a reset rebuilds every window and curve.
    cache_short_size = cache_short_overlap = cache_long_order = -1;
    // No real size, overlap or rate is negative, so a key of -1 cannot match the first block's
    // values.
    cache_mid_size = cache_mid_overlap = cache_curve_size = -1;
    cache_allow_low = cache_allow_mid = cache_allow_high = cache_rate = -1.0f;
    // This key and the next take ordinary values, equal to a distortion of 0 and sparkling off.
    // They force no rebuild by themselves; the -1 keys above do that.
    cache_highs_distortion = 0.0f;
    cache_sparkling_on = false;

    // States.
    presence_gain_prev = bass_minor_peak_prev = bass_major_peak_prev = 1.0f;
    // Covers the first 8 of the kClipSoftClipSlots (64) entries; the others keep their contents.
    for (int32_t i = 0; i < 8; i++) {
        soft_clip_level_state[i] = 0.0f;
        soft_clip_cap_state[i] = 1.0f;
    }
    soft_clip_calls = 0;
    soft_clip_attack_key = soft_clip_release_key = -1.0f;
    deep_passes = true;
    legacy_mode_one = false;

    // Shared ring objects are other clippers' state too: their owner clears them.
    if (!rings_shared) {
        clear_overshoot_rings(ring_objects[0]);
        clear_overshoot_rings(ring_objects[1]);
    }
}

// The clipper only borrows the rings: its destructor is defaulted and frees nothing, so the caller
// must keep them alive for as long as the clipper uses them.
ChannelClipper* ChannelClipper::Create(OvershootRings* ring0, OvershootRings* ring1, bool clear_rings) {
    const int32_t bytes =
        std::max<int32_t>(kChannelClipperBytes, static_cast<int32_t>(sizeof(ChannelClipper)));
    void* block = clip_calloc(bytes);
    if (!block) return nullptr;
    auto* clipper = new (block) ChannelClipper();
    // ChannelClipper::Init does not set up the base part, so it is done here first.
    clipper->ChannelClipperBase::Init();
    // Own rings are linked before Init so that its reset clears them. Shared ones stay null
    // through that reset, which therefore cannot touch them.
    if (clear_rings) {
        clipper->ring_objects[0] = ring0;
        clipper->ring_objects[1] = ring1;
    }
    // Neither Init nor Reset writes rings, so ring0 stays the current ring object from here on.
    clipper->rings = ring0;
    clipper->Init();
    // Rings in use elsewhere are linked after Init, whose reset would clear
    // them, and stay out of every later reset.
    clipper->ring_objects[0] = ring0;
    clipper->ring_objects[1] = ring1;
    // Set after Init, so that every later Reset sees the final ownership.
    clipper->rings_shared = !clear_rings;
    return clipper;
}

// ---------------------------------------------------------------------------
// Clip2Ch

Clip2Ch::Clip2Ch() : DspModule() {
    DspModule::Reset();
    SetSizeFields(13);
    stereo_mode = 0;
    // A constructor cannot return null, so failures are collected here: the flag starts true and
    // any failed allocation clears it. Construction carries on regardless, which leaves every
    // pointer either valid or null for the destructor.
    usable = true;

    // Owned FFT pairs: (null, work buffer); the buffer stays null while the
    // process-wide work size is 0.
    for (auto& pair : own_fft_pairs) {
        pair.block_of_memory = nullptr;
        pair.fft_work = nullptr;
        // A size of 0 is not a failure: the buffer stays null and usable stays true.
        const int32_t bytes = fft_work_size();
        if (bytes > 0) {
            pair.fft_work = static_cast<float*>(clip_alloc(bytes));
            if (!pair.fft_work) usable = false;
        }
    }
    settings = nullptr;
    channel_fft_work = nullptr;
    block_desc = nullptr;
    channel_clipper[0] = channel_clipper[1] = nullptr;
    channel_thread = nullptr;
    channel_job = -1;
    feed_module = nullptr;
    scratch_aux = nullptr;
    emphasis_curve = nullptr;
    stereo_env = env_buf = chunk_weight = aux_weight = nullptr;
    orig_rows[0] = orig_rows[1] = nullptr;
    job_buffers = nullptr;
    job_aux = nullptr;
    helper_job = 0;
    for (auto& row : channel_rows) row[0] = row[1] = nullptr;

    spectral_workspace = nullptr;
    const int32_t ws_bytes =
        std::max<int32_t>(kSpectralWorkspaceBytes, static_cast<int32_t>(sizeof(SpectralWorkspace)));
    if (void* block = clip_alloc(ws_bytes)) {
        // The workspace receives the FFT pairs, so they must be filled first. It also receives
        // this object while it is half built: work_a, work_b and half_rings are not set yet.
        spectral_workspace = new (block) SpectralWorkspace(own_fft_pairs, this);
    } else {
        usable = false;
    }
    work_a = static_cast<float*>(clip_calloc(kClip2ChWorkBytes));
    work_b = static_cast<float*>(clip_calloc(kClip2ChWorkBytes));
    if (!work_a || !work_b) usable = false;
    // These point into the object itself, so it must stay at its address; a byte copy would still
    // refer to the old object's arrays.
    half_rings[0] = ring_a;
    half_rings[1] = ring_b;

    // Pass preset keys start at -1 and are set only here, so Reset leaves the presets cached.
    for (float& v : pass_key_floats) v = -1.0f;
    pass_key_ints[0] = pass_key_ints[1] = -1;
    pass_pair[0] = 2;
    pass_pair[1] = 1;

    DspModule::Reset();
    Clip2Ch::Reset();
    // ring_a and ring_b read zero from the zero-filled storage of Create.
}

Clip2Ch::~Clip2Ch() {
    // The pointers are copied and the members nulled before anything is freed, so no member is
    // left pointing at released memory while the teardown runs.
    float* a = work_a;
    float* b = work_b;
    SpectralWorkspace* ws = spectral_workspace;
    work_a = work_b = nullptr;
    spectral_workspace = nullptr;
    aligned_free_b(a);
    aligned_free_b(b);
    if (ws) {
        // The workspace was built by placement new, so its destructor is called by hand before its
        // storage is released. This comes before the FFT pairs are freed, because it was
        // constructed on them.
        ws->~SpectralWorkspace();
        aligned_free_b(ws);
    }
    // Released in reverse order of creation. Either pointer may be null here, for instance when
    // the FFT work size was 0.
    for (int32_t i = 1; i >= 0; i--) {
        aligned_free_b(own_fft_pairs[i].fft_work);
        aligned_free_b(own_fft_pairs[i].block_of_memory);
        own_fft_pairs[i] = FftBufferPair{nullptr, nullptr};
    }
}

// Restores settings only; buffers, clipper links, pass presets and usable are kept. Some values
// differ from ChannelClipper::Reset, such as stage1_clip_level 0.1 against 1.0, stage3_clip_level
// 0.89 against 0.88 and highs_gap_stages 3 against 2, so the two lists cannot be merged as they
// stand.
void Clip2Ch::Reset() {
    DspModule::Reset();
    channel_thread_on = false;
    levels_reduced = true;
    midbass_product = 1.0f;
    legacy_mode = 0;
    limit_dc = false;
    reflection_strength = 0.1f;
    bass_clip_enabled = true;
    stage1_lowbass_on = false;
    stage1_stopfreq_1 = 0.0f;
    stage1_stopfreq_2 = 59.0f;
    stage1_clip_level = 0.1f;
    stage1_strict_reps = 1;
    stage3_lowbass_on = false;
    stage3_stopfreq_1 = 100.0f;
    stage3_stopfreq_2 = 300.0f;
    stage3_clip_level = 0.89f;
    stage3_strict_reps = 1;
    static_clip_stopfreq_1 = 150.0f;
    static_clip_stopfreq_2 = 250.0f;
    pair_step_on = false;
    gap_protection_mode = 2;
    gap_full_quality = false;
    highs_clip_level = 2.0f;
    mids_band_low_hz = 3300.0f;
    mids_band_high_hz = 5500.0f;
    upsampled_highs_clipping = false;
    stereo_call = false;
    analyse_here = true;
    composite_any = true;
    bass_strict_reps = 4;
    highs_protection_reps = 3;
    mids_strict_reps = 3;
    protect_voice_vibrations = false;
    highs_gap_stages = 3;
    bass_gap_separate_stages = 2;
    bass_gap_total_stages = 2;
    bass_gap_freq = 80.0f;
    highs_gap_threshold = 4.0f;
    bass_killer_legacy = false;
    // The five entries hold the same values, in the same order, as ChannelClipper's bass killer
    // strength, threshold and start, then its mids killer strength and threshold.
    bass_killer[0] = 1.0f;
    bass_killer[1] = 0.0f;
    bass_killer[2] = 0.0f;
    bass_killer[3] = 1.0f;
    bass_killer[4] = 0.0f;
    bass_killer_subtract[0] = bass_killer_subtract[1] = 0.0f;
    mirror_trick = true;
    upsample_reps = 4;
    stereo_mode = 0;
    clip_mode = false;
    channel_pass_index = -1;
    orig_gain = 1.0f;
}

void Clip2Ch::SetFftOrder(int32_t order) { SetSizeFields(order); }

Clip2Ch* Clip2Ch::Create() {
    const int32_t bytes = std::max<int32_t>(kClip2ChBytes, static_cast<int32_t>(sizeof(Clip2Ch)));
    void* block = clip_calloc(bytes);
    if (!block) return nullptr;
    // A non-null result may still have usable false. The object can be destroyed in that state,
    // but its work areas, workspace or FFT buffers may be null.
    return new (block) Clip2Ch();
}
