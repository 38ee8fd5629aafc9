/*
 * Adds the reverberation of a modelled room to the difference of two channels, building the room's
 * impulse response in steps while audio runs. SetParams and Reset lead to Restart, which copies
 * the settings into room, clears the response and lists blocks of image cells, each with a
 * nearness key. While audio is processed, StepRoomBuild picks open blocks, has ComputeBlock add
 * their taps and publishes the result to the core before the side signal is convolved. The keys
 * and blocks_done carry the build's progress from one call to the next.
 */
#include "modules/stereo/stereo_reverb.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/core/module.h"
#include "dsp/filters/equalizer.h"
#include "modules/stereo/reverb_core.h"
#include "runtime/scratch_pool.h"

namespace {

constexpr int32_t kEqualizerInstance = 2;
// Must not be zero: the shifts and XORs of NextRandom16 would then yield zero for ever.
constexpr uint32_t kRandomSeed = 0x2545F491u;
constexpr float kInverseSpeed = 0.002915452f;  // 1 / 343 in single precision
constexpr float kTimeLimit = 21073920.0f;      // 61,440 x 343
constexpr float kJitterUnit = 1.0f / 65536.0f;

// Cells per axis for a size in metres: 343 / size truncated, at most 511, plus
// one; -1 (no images) for a size that is not positive or not finite.
int32_t cells_for(float size) {
    if (!(size > 0.0f) || !std::isfinite(size)) return -1;
    const float q = 343.0f / size;
    // Tested before the cast, because a tiny size makes the quotient too large for an int32_t. A
    // size of 10 m gives 34.3 and so 35 cells, while 0.5 m gives 686 and is held at 512.
    if (q >= 511.0f) return 512;
    return static_cast<int32_t>(q) + 1;
}

// Signed distance along one axis from the microphone to the image of the
// source in cell n of a room of size r.
inline float axis_distance(int32_t n, float r, float s, float p) {
    const float nr = static_cast<float>(n) * r;
    // Only the square of the result is used, so its sign does not matter. With r = 5, s = 1 and p
    // = 2, cell 0 gives 1, cell 1 gives 7 and cell -1 gives -3.
    return (n & 1) == 0 ? nr - s + p : nr + r - s - p;
}

}  // namespace

StereoReverb::StereoReverb()
    : reference_distance(0.0f),
      amplitude_scale(0.0f),
      core(nullptr),
      equalizer(nullptr),
      source_position{0.0f, 0.0f, 0.0f},
      microphone_position{0.0f, 0.0f, 0.0f},
      cells{0, 0, 0},
      highest_order(0),
      block_count(0),
      blocks_done(0),
      call_state{0, 0},
      random_state(kRandomSeed) {
    std::memset(response, 0, sizeof response);
    std::memset(reflection, 0, sizeof reflection);
    std::fill(block_keys, block_keys + kMaxBlocks, kDoneKey);
    std::memset(block_origins, 0, sizeof block_origins);
    core = new ReverbCore();
    // The equaliser works on curve_ by address. That member is already constructed when this body
    // runs, and it cannot move because the class is not copyable.
    equalizer = new Equalizer(&curve_, false, kEqualizerInstance);
}

// Members are destroyed after this body, so curve_ outlives the equaliser that refers to it.
StereoReverb::~StereoReverb() {
    delete core;
    core = nullptr;
    delete equalizer;
    equalizer = nullptr;
}

// Stores the geometry and rate even when it returns false. It starts no room build: a new rate
// reaches the build at the next SetParams or Reset.
bool StereoReverb::Prepare(const BlockSpec& spec, const ModuleServices&) {
    const SdBlockFraming f = sd_spec_framing(spec);
    framing_ = f;
    rate_ = spec.rate;
    if (!sd_geometry_usable(f, ReverbCore::kMaxCount)) return false;
    DesignEqualizer();
    return true;
}

// The order matters: the design reads the switch in params_ and the curve just followed, and
// RoomChanged compares against the new record.
void StereoReverb::SetParams(const Params& params) {
    params_ = params;
    FollowCurve(params.equalizer);
    DesignEqualizer();
    if (RoomChanged()) Restart();
}

void StereoReverb::Reset() {
    core->Clear();
    call_state[0] = 0;
    call_state[1] = 0;
    Restart();
}

void StereoReverb::ReportMeters(MeterSink& sink) const { sink.Reading("stereo_reverb", 0, last_distance()); }

void StereoReverb::FollowCurve(const ReverbEqualizerCurve& page) {
    curve_.Follow(page.drawn, page.parametric ? &page.bands : nullptr);
}

// Called from both Prepare and SetParams, since the table depends on the geometry as well as the
// curve. Before a geometry is known log2_size is 0 and nothing is designed.
void StereoReverb::DesignEqualizer() {
    if (params_.equalizer.on && framing_.log2_size > 0) equalizer->Design(framing_.log2_size, rate_);
}

// Compares the snapshot of the running build with the current record and rate. The wet level and
// collect_immediately are left out, so changing them does not throw away a response already built.
bool StereoReverb::RoomChanged() const {
    const StereoReverbSettings& s = params_.record;
    const Room& p = room;
    return p.marker != kComputedMarker || p.rate != rate_ || p.microphone_distance != s.microphone_distance ||
           p.type != s.type || p.room[0] != s.room_x || p.room[1] != s.room_y || p.room[2] != s.room_z ||
           p.source[0] != s.source_x || p.source[1] != s.source_y || p.source[2] != s.source_z ||
           p.microphone[0] != s.microphone_x || p.microphone[1] != s.microphone_y ||
           p.microphone[2] != s.microphone_z || p.wall_reflectiveness != s.wall_reflectiveness ||
           p.wall_roughness != s.wall_roughness;
}

uint32_t StereoReverb::NextRandom16() {
    // xorshift32; the upper half of the word as 16 uniform bits.
    uint32_t v = random_state;
    v ^= v << 13;
    v ^= v >> 17;
    v ^= v << 5;
    random_state = v;
    return v >> 16;
}

// Prepares a build without computing any image or touching the core; the next StepRoomBuild does
// both.
void StereoReverb::Restart() {
    const StereoReverbSettings& s = params_.record;
    restarts++;
    step_now_ = true;
    // R1. Parameter copy and positions.
    Room& params = room;
    params.rate = rate_;
    params.marker = kComputedMarker;
    params.microphone_distance = s.microphone_distance;
    params.type = s.type;
    params.room[0] = s.room_x;
    params.room[1] = s.room_y;
    params.room[2] = s.room_z;
    params.source[0] = s.source_x;
    params.source[1] = s.source_y;
    params.source[2] = s.source_z;
    params.microphone[0] = s.microphone_x;
    params.microphone[1] = s.microphone_y;
    params.microphone[2] = s.microphone_z;
    params.wall_reflectiveness = s.wall_reflectiveness;
    params.wall_roughness = s.wall_roughness;
    for (int32_t a = 0; a < 3; a++) {
        // Source and microphone settings are fractions of the room size: 0.5 in a 6 m room is 3 m.
        source_position[a] = params.room[a] * params.source[a];
        microphone_position[a] = params.room[a] * params.microphone[a];
    }
    // Reseeding makes a build repeatable: the same room computed in the same block order gets the
    // same jitter.
    random_state = kRandomSeed;
    call_state[0] = 0;

    // R2.
    std::memset(response, 0, sizeof response);
    block_count = 0;
    blocks_done = 0;

    // R3. Cell counts; a size that gives no cells gives no images.
    const bool plate = params.type == 1;
    cells[0] = cells_for(params.room[0]);
    cells[1] = cells_for(params.room[1]);
    cells[2] = plate ? 0 : cells_for(params.room[2]);
    if (cells[0] < 0 || cells[1] < 0 || cells[2] < 0) {
        cells[0] = cells[1] = cells[2] = 0;
        highest_order = 0;
        reference_distance = 0.0f;
        amplitude_scale = 0.0f;
        // block_count is still 0 and step_now_ is set, so the next step publishes the cleared
        // response.
        return;
    }

    // R4. Reference distance and amplitude scale.
    const float d = params.microphone_distance;
    if (plate) {
        reference_distance = 2.0f * d / (1.0f / params.room[0] + 1.0f / params.room[1]);
        amplitude_scale = reference_distance;
    } else {
        // The microphone distance times the harmonic mean of the sides. A 10 x 10 x 5 m room with
        // distance 0.5 gives 1.5 / 0.4 = 3.75 m and a scale of 14.0625, so an image at exactly
        // that distance would have a gain of 1 before wall losses.
        reference_distance = 3.0f * d / (1.0f / params.room[0] + 1.0f / params.room[1] + 1.0f / params.room[2]);
        amplitude_scale = reference_distance * reference_distance;
    }

    // R5. Reflection table.
    highest_order = cells[0] + cells[1] + cells[2];
    reflection[0] = 1.0f;
    for (int32_t k = 1; k <= highest_order; k++) reflection[k] = reflection[k - 1] * params.wall_reflectiveness;

    // R6. Block list, z outermost, x innermost.
    const int32_t z_first = plate ? 0 : -cells[2];
    const int32_t z_last = plate ? 0 : cells[2];
    // Blocks start at the negative end and the last may overhang; ComputeBlock clips it. With 35
    // cells they start at -35 and 13, the second ending at 35. The largest axis has 1025 cells,
    // hence 22 blocks.
    for (int32_t z = z_first; z <= z_last; z += kBlockCells) {
        for (int32_t y = -cells[1]; y <= cells[1]; y += kBlockCells) {
            for (int32_t x = -cells[0]; x <= cells[0]; x += kBlockCells) {
                if (block_count >= kMaxBlocks) break;
                float key = kDoneKey;
                for (int32_t corner = 0; corner < 8; corner++) {
                    const int32_t cx = x + ((corner & 1) ? kBlockCells - 1 : 0);
                    const int32_t cy = y + ((corner & 2) ? kBlockCells - 1 : 0);
                    const int32_t cz = z + ((corner & 4) ? kBlockCells - 1 : 0);
                    const float v = std::fabs(static_cast<float>(cx) * params.room[0]) +
                                    std::fabs(static_cast<float>(cy) * params.room[1]) +
                                    std::fabs(static_cast<float>(cz) * params.room[2]);
                    // The key is the smallest sum of axis distances among the block's corners, a
                    // cheap measure for ranking blocks by nearness rather than the true distance
                    // of an image.
                    key = std::min(key, v);
                }
                block_keys[block_count] = key;
                block_origins[0][block_count] = static_cast<int16_t>(x);
                block_origins[1][block_count] = static_cast<int16_t>(y);
                block_origins[2][block_count] = static_cast<int16_t>(z);
                block_count++;
            }
        }
    }
}

// Adds the taps of one block to the response and returns the number of cells visited, including
// those that add no tap, so that the caller can limit the work per step.
int32_t StereoReverb::ComputeBlock(int32_t b) {
    const Room& params = room;
    // Marked done first, so that no later search or pass picks the block again and adds its taps
    // twice.
    block_keys[b] = kDoneKey;
    blocks_done++;
    const bool plate = params.type == 1;
    const int32_t x0 = block_origins[0][b];
    const int32_t y0 = block_origins[1][b];
    const int32_t z0 = block_origins[2][b];
    const int32_t x1 = std::min(x0 + kBlockCells - 1, cells[0]);
    const int32_t y1 = std::min(y0 + kBlockCells - 1, cells[1]);
    const int32_t z1 = plate ? 0 : std::min(z0 + kBlockCells - 1, cells[2]);
    const float fs = params.rate;
    const float m = reference_distance;
    const float roughness = params.wall_roughness;
    const float scale = amplitude_scale;
    int32_t images = 0;
    float last = last_image_distance_;
    for (int32_t z = z0; z <= z1; z++) {
        const float dz = plate ? 0.0f : axis_distance(z, params.room[2], source_position[2], microphone_position[2]);
        for (int32_t y = y0; y <= y1; y++) {
            const float dy = axis_distance(y, params.room[1], source_position[1], microphone_position[1]);
            for (int32_t x = x0; x <= x1; x++) {
                if (x == 0 && y == 0 && z == 0) continue;  // the direct sound
                const float dx = axis_distance(x, params.room[0], source_position[0], microphone_position[0]);
                float dist = std::sqrt(dx * dx + dy * dy + dz * dz);
                // Taken before the jitter, so the meter shows the geometric distance.
                last = dist;
                const float r = static_cast<float>(NextRandom16());
                // Roughness only lengthens the path: with roughness 0.1 and r = 32768 the distance
                // grows by 5 percent.
                dist = dist * (1.0f + roughness * kJitterUnit * r);
                const float a = plate ? 1.0f / dist : 1.0f / (dist * dist);
                const float t = (dist - m) * fs;
                // Images no farther than the reference distance are dropped, and so is a NaN,
                // which fails both comparisons. The upper limit keeps the cast below in range.
                if (t / kSpeedOfSound > 0.0f && t < kTimeLimit) {
                    // Rounds to the nearest sample: at 48000 Hz, 7 m beyond the reference gives
                    // 979.6 and so index 980. Rounding can still reach 61440 just under the time
                    // limit, hence the check that follows.
                    const int32_t index = static_cast<int32_t>(t * kInverseSpeed + 0.5f);
                    if (index < kResponseLength) {
                        const int32_t order = std::abs(x) + std::abs(y) + std::abs(z);
                        response[index] += reflection[order] * scale * a;
                    }
                }
            }
            images += x1 - x0 + 1;
        }
    }
    last_image_distance_ = last;
    return images;
}

void StereoReverb::PublishResponse() {
    core->Publish(response);
    // A relaxed store is enough, as the meter thread reads this single value and nothing that
    // depends on it.
    last_distance_.store(last_image_distance_, std::memory_order_relaxed);
}

void StereoReverb::StepRoomBuild() {
    const bool collect = params_.record.collect_immediately != 0;
    if (step_now_) {
        step_now_ = false;
        if (block_count == 0) {
            // Nothing to build: the core goes silent rather than keep the old room.
            PublishResponse();
            return;
        }
    } else {
        if (blocks_done >= block_count) return;
        if (!collect) {
            // After the immediate first step at call 1, the counter lets calls 11, 21 and so on
            // through.
            if (++call_state[0] < kStepInterval) return;
            call_state[0] = 0;
        }
    }
    if (blocks_done >= block_count) return;

    if (collect) {
        for (int32_t b = 0; b < block_count; b++) {
            // Finished blocks carry kDoneKey, which lies above the limit, so switching to
            // immediate collection in mid-build computes just the rest.
            if (block_keys[b] < kOpenKeyLimit) ComputeBlock(b);
        }
    } else {
        int32_t images = 0;
        // The budget is tested before each block, so a step computes at least one open block and
        // may overshoot. A full box block has 110592 cells and ends the step alone; full plate
        // blocks have 2304, so 25 fit.
        while (blocks_done < block_count && images <= kImageBudget) {
            int32_t best = -1;
            float best_key = kOpenKeyLimit;
            for (int32_t b = 0; b < block_count; b++) {
                if (block_keys[b] < best_key) {
                    best_key = block_keys[b];
                    best = b;
                }
            }
            if (best < 0) {
                blocks_done = block_count;  // no open block is left
                break;
            }
            images += ComputeBlock(best);
        }
    }
    PublishResponse();
}

void StereoReverb::Process(StereoBlock& block) {
    SdBlockFraming f;
    if (block.channels() < 2 || block.length() != framing_.count || !sd_block_tables(framing_, block.services(), &f))
        return;
    uint8_t order = block.order();
    ProcessFramed(f, block.channel(0), block.services().fft, &order);
    // Each pass toggles the order byte, so only its parity counts: after the core and the
    // equaliser have both run, the two toggles cancel and no flip is needed.
    if ((order ^ block.order()) & 1) block.FlipOrder();
}

void StereoReverb::ProcessFramed(const SdBlockFraming& framing, float* channels, const FftBufferPair* fft,
                                 uint8_t* order) {
    if (!sd_framing_usable(framing, ReverbCore::kMaxCount)) return;
    // Runs before the scratch claim, so the build advances even when no buffer is free and the
    // audio passes unchanged.
    StepRoomBuild();

    float* side = claim_ss(framing.pool, "stereo_reverb_side");
    if (side == nullptr) return;
    float* left = channels;
    float* right = channels + kBlockChannelStride;
    const int32_t count = framing.count;
    for (int32_t i = 0; i < count; i++) side[i] = left[i] - right[i];
    core->ProcessFramed(framing, side, 1, order);
    if (params_.equalizer.on && fft != nullptr) equalizer->Equalize(fft, side, 1, order);
    const float wet = params_.record.wet;
    for (int32_t i = 0; i < count; i++) {
        left[i] += wet * side[i];
        // Opposite signs keep the sum: with L = 1.0, R = 0.2, wet 0.5 and a reverberated side of
        // 0.4, the result is 1.2 and 0.0, still 1.2 together.
        right[i] -= wet * side[i];
    }
    release_ss(framing.pool, side);
}
