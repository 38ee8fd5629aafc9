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

#include <cstdint>

#include "dsp/core/dsp_module.h"
#include "dsp/filters/response_curve.h"
#include "modules/stereo/sd_block_framing.h"
#include "modules/stereo/stereo_reverb_settings.h"

class Equalizer;
class ReverbCore;
struct BlockFormat;

class StereoReverb : public DspModule {
public:
    static constexpr int32_t kResponseLength = 61440;
    static constexpr int32_t kBlockCells = 48;
    static constexpr int32_t kMaxCellsPerAxis = 511;
    static constexpr int32_t kMaxBlocks = 22 * 22 * 22;
    static constexpr int32_t kMaxOrder = 3 * (kMaxCellsPerAxis + 1);
    static constexpr int32_t kImageBudget = 55296;
    static constexpr int32_t kStepInterval = 10;  // a running build advances on one call in 10
    static constexpr float kDoneKey = 1000001.0f;
    static constexpr float kOpenKeyLimit = 1000000.0f;
    static constexpr float kSpeedOfSound = 343.0f;
    static constexpr int32_t kComputedMarker = 65536;

    // The parameter copy of the last restart.
    struct Parameters {
        float rate = -1.0f;
        int32_t marker = -1;
        float microphone_distance = -1.0f;
        int32_t type = 0;
        float room[3] = {-1.0f, -1.0f, -1.0f};
        float source[3] = {-1.0f, -1.0f, -1.0f};
        float microphone[3] = {-1.0f, -1.0f, -1.0f};
        float wall_reflectiveness = -1.0f;
        float wall_roughness = -1.0f;
    };

    // Builds the core and the equaliser (instance 2 on the equaliser record,
    // `low_latency` selecting its cache slot), block size 4,096, capacity
    // word 0, parameter copy unset, then the base reset.
    StereoReverb(StereoReverbSettings* settings_record, ReverbEqualizerSettings* eq_record, bool low_latency);
    ~StereoReverb() override;

    // Base reset and the call state cleared; the room build and the core stay.
    void Reset() override;

    // Restarts the room build when the rate or a room setting changed,
    // otherwise advances it (on one call in kStepInterval); publishes to the
    // core after every step that computed images. Uses `rate`.
    void UpdateRoomShape();

    // The stage body: rate and size from the block, UpdateRoomShape, side =
    // L - R into a scratch set, the core on it, the equaliser when switched
    // on, then L += wet x result and R -= wet x result. A block the module
    // cannot frame, or a missing scratch set, leaves the channels unchanged.
    static void Process(StereoReverb* module, const FftBufferPair* buffers, const BlockFormat& block,
                        float* channels, uint8_t* order);
    void ProcessFramed(const FftBufferPair* buffers, const BlockFormat* block, const SdBlockFraming& framing,
                       float* channels, uint8_t* order);

    // Blocks still to compute, and the counts of the current build.
    int32_t BlocksRemaining() const { return block_count - blocks_done; }
    // Number of restarts so far (a restart clears and rebuilds the response).
    int32_t restarts = 0;

    Parameters params;
    float reference_distance;  // m
    float amplitude_scale;
    float response[kResponseLength];
    ReverbCore* core;
    Equalizer* equalizer;
    StereoReverbSettings* settings;
    ReverbEqualizerSettings* eq_settings;
    float source_position[3];      // m
    float microphone_position[3];  // m
    int32_t cells[3];              // Nx, Ny, Nz (Nz 0 for the plate)
    float reflection[kMaxOrder + 1];
    int32_t highest_order;
    float block_keys[kMaxBlocks];
    int16_t block_origins[3][kMaxBlocks];
    int32_t block_count;
    int32_t blocks_done;
    int32_t call_state[2];  // [0]: calls since the last step of a running build
    uint32_t random_state;  // the module's own jitter generator

private:
    bool ParametersChanged() const;
    void Restart();
    int32_t ComputeBlock(int32_t b);
    void PublishResponse();
    uint32_t NextRandom16();
};
