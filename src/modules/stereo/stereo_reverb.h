// L-R stereo reverb from a modelled room.
//
// The room is a rectangular box (or a two-dimensional plate) with a source
// and a microphone in it and walls that reflect a share of the sound. Its
// impulse response is built by the image-source method: every mirror image
// of the source adds one tap at its travel time, weighted by the distance law
// and by the wall reflectiveness to the power of its reflection order. The
// response is built incrementally, nearest images first, a bounded number of
// images per step, and each intermediate state is handed to the convolution
// core. The reverberated side signal is equalised and mixed back into L and R.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsp/core/module.h"
#include "dsp/filters/response_curve.h"
#include "modules/stereo/sd_block_framing.h"
#include "modules/stereo/stereo_reverb_settings.h"

class Equalizer;
class ReverbCore;

class StereoReverb final : public Module<StereoReverbParams> {
public:
    static constexpr int32_t kResponseLength = 61440;
    static constexpr int32_t kBlockCells = 48;
    static constexpr int32_t kMaxCellsPerAxis = 511;
    static constexpr int32_t kMaxBlocks = 22 * 22 * 22;
    static constexpr int32_t kMaxOrder = 3 * (kMaxCellsPerAxis + 1);
    static constexpr int32_t kImageBudget = 55296;
    static constexpr int32_t kStepInterval = 10;  // a running build advances on one block in 10
    static constexpr float kDoneKey = 1000001.0f;
    static constexpr float kOpenKeyLimit = 1000000.0f;
    static constexpr float kSpeedOfSound = 343.0f;
    static constexpr int32_t kComputedMarker = 65536;

    // The room of the build under way: the rate and the room settings it
    // was started with.
    struct Room {
        float rate = -1.0f;
        int32_t marker = -1;  // kComputedMarker once a build started
        float microphone_distance = -1.0f;
        int32_t type = 0;
        float room[3] = {-1.0f, -1.0f, -1.0f};
        float source[3] = {-1.0f, -1.0f, -1.0f};
        float microphone[3] = {-1.0f, -1.0f, -1.0f};
        float wall_reflectiveness = -1.0f;
        float wall_roughness = -1.0f;
    };

    // The core and the equaliser (instance 2, on the module's own curve);
    // no room yet.
    StereoReverb();
    ~StereoReverb() override;
    StereoReverb(const StereoReverb&) = delete;
    StereoReverb& operator=(const StereoReverb&) = delete;

    // Takes the block geometry and rate; the equaliser's table follows them.
    // False for a framing the reverb cannot work on. The weight tables come
    // with each block (ModuleServices::windows): the processing threads share
    // the module.
    bool Prepare(const BlockSpec& spec, const ModuleServices& services) override;
    // A copy of the record. The equaliser's curve follows the page's, and its
    // table is designed here; a changed room starts a new build.
    void SetParams(const Params& params) override;
    // Side = L - R through the room (and the equaliser when it is on), added
    // back as L += wet x side, R -= wet x side; L + R stays. A running room
    // build advances first. A mono block, or one without weight tables or
    // scratch pool, passes unchanged.
    void Process(StereoBlock& block) override;
    // A fresh module's state: the core silent and cleared, the room build
    // started anew from the current record.
    void Reset() override;
    // "stereo_reverb" reading 0: the distance in metres of the last image
    // the room build computed.
    void ReportMeters(MeterSink& sink) const override;

    // What one block does to the room build: a build just started computes
    // its first step at once; a running one advances on one block in
    // kStepInterval (every block's share at once when the record collects
    // immediately); each step's state goes to the core.
    void StepRoomBuild();

    // The block process with an explicit framing (its tables and pool);
    // `order` is the chain's channel order byte, toggled by each pass.
    void ProcessFramed(const SdBlockFraming& framing, float* channels, const FftBufferPair* fft, uint8_t* order);

    // Blocks still to compute, and the counts of the current build.
    int32_t BlocksRemaining() const { return block_count - blocks_done; }
    const Params& params() const { return params_; }
    float rate() const { return rate_; }
    float last_distance() const { return last_distance_.load(std::memory_order_relaxed); }
    // Restarts so far, the blocks of the current build, and its response.
    int32_t Restarts() const { return restarts; }
    int32_t BlockCount() const { return block_count; }
    const float* Response() const { return response; }

private:
    friend class StereoReverbTestView;  // tests/support/stereo_reverb_view.h
    // Number of restarts so far (a restart clears and rebuilds the response).
    int32_t restarts = 0;
    Room room;
    float reference_distance;  // m
    float amplitude_scale;
    float response[kResponseLength];
    ReverbCore* core;
    Equalizer* equalizer;
    float source_position[3];      // m
    float microphone_position[3];  // m
    int32_t cells[3];              // Nx, Ny, Nz (Nz 0 for the plate)
    float reflection[kMaxOrder + 1];
    int32_t highest_order;
    float block_keys[kMaxBlocks];
    int16_t block_origins[3][kMaxBlocks];
    int32_t block_count;
    int32_t blocks_done;
    int32_t call_state[2];  // [0]: blocks since the last step of a running build
    uint32_t random_state;  // the module's own jitter generator

private:
    bool RoomChanged() const;
    void Restart();
    int32_t ComputeBlock(int32_t b);
    void PublishResponse();
    uint32_t NextRandom16();
    void FollowCurve(const ReverbEqualizerCurve& page);
    void DesignEqualizer();

    Params params_;
    SdBlockFraming framing_;  // the prepared geometry, without tables
    float rate_ = 0.0f;
    bool step_now_ = false;  // a build was just started
    float last_image_distance_ = 0.0f;
    std::atomic<float> last_distance_{0.0f};  // the meters' copy, read by another thread
    ResponseCurve curve_;   // the equaliser's curve, following the page's
};
