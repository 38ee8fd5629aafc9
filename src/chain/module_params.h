// The settings records of the modules that run under the module contract
// (dsp/core/module.h), on their way from the control side to the blocks.
//
// A row's derivation builds the module's Params from the settings record and
// stages it with its switch (StagedSwitches::SetParams, chain/derive.h); the
// commit publishes both in the context's mailbox, and the module's stage takes
// a copy at the start of each block (chain/module_stage.h). One writer (the
// control side), any number of readers (the processing threads): a reader
// never sees half of one record and half of the next, and never waits for
// the writer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "modules/bass/bass_boost_settings.h"
#include "modules/bass/basstardizer_settings.h"
#include "modules/bass/biyf_settings.h"
#include "modules/dynamics/bass_protection_settings.h"
#include "modules/dynamics/deesser_settings.h"
#include "modules/dynamics/final_agc_settings.h"
#include "modules/dynamics/precomp_bass_settings.h"
#include "modules/dynamics/multiband_limiter_settings.h"
#include "modules/highs/brightness_settings.h"
#include "modules/highs/highs_exciter_settings.h"
#include "modules/limiting/am_emphasis_settings.h"
#include "modules/limiting/cquam_clipper_settings.h"
#include "modules/limiting/dc_remover_settings.h"
#include "modules/limiting/mono_downmix_settings.h"
#include "modules/limiting/simple_clipper_settings.h"
#include "modules/limiting/stream_deemphasis_settings.h"
#include "modules/restoration/declipper_settings.h"
#include "modules/restoration/dequantizer_settings.h"
#include "modules/phase/phase_rotator_settings.h"
#include "modules/restoration/fm_hiss_settings.h"
#include "modules/restoration/noise_gate_settings.h"
#include "modules/stereo/fake_stereo_settings.h"
#include "modules/stereo/reverb_protection_settings.h"
#include "modules/stereo/stereo_delay_settings.h"
#include "modules/stereo/stereo_matrix_settings.h"
#include "modules/stereo/stereo_reverb_settings.h"

#include "modules/dynamics/singleband_agc_settings.h"
#include "modules/restoration/delossifier_settings.h"

#include "modules/bass/bass_clipper_settings.h"

#include "modules/dynamics/dualband_agc_settings.h"
#include "modules/dynamics/bs412_settings.h"

template <class P>
class ParamsMailbox {
    static_assert(std::is_trivially_copyable_v<P>, "a module's Params is a plain record");

public:
    ParamsMailbox() { Store(0, P{}); }

    // Control side: the switch and the record, published together. The
    // record goes into the copy that readers are not reading, which then
    // becomes the current one.
    void Publish(uint8_t on, const P& params) {
        const uint32_t version = version_.load(std::memory_order_relaxed);
        // A reader that sees any word of this write also sees the version
        // that made the other copy current, and so reads again.
        std::atomic_thread_fence(std::memory_order_release);
        on_.store(on, std::memory_order_relaxed);
        Store((version + 1) & 1u, params);
        version_.store(version + 1, std::memory_order_release);
    }

    // Block side: the stage's switch (bit 0).
    uint8_t On() const { return on_.load(std::memory_order_relaxed); }

    // Block side: a copy of the last record published (the defaults before
    // the first). The reader never waits for a write under way: that write
    // fills the other copy. (A writer can lose its processor in the middle
    // of a write, even to this very reader: the processing threads run at a
    // real-time priority above the control side's, and on few processors
    // they may hold them all.) It reads again only when a publication
    // ended while it read (the next one may then be filling the copy it
    // read).
    P Take() const {
        std::array<uint32_t, kWords> words;
        for (;;) {
            const uint32_t before = version_.load(std::memory_order_acquire);
            const uint32_t current = before & 1u;
            for (size_t i = 0; i < kWords; ++i) words[i] = words_[current][i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (version_.load(std::memory_order_relaxed) == before) break;
        }
        P params;
        std::memcpy(static_cast<void*>(&params), words.data(), sizeof(P));
        return params;
    }

private:
    static constexpr size_t kWords = (sizeof(P) + 3) / 4;

    void Store(uint32_t copy, const P& params) {
        std::array<uint32_t, kWords> words{};
        std::memcpy(words.data(), &params, sizeof(P));
        for (size_t i = 0; i < kWords; ++i) words_[copy][i].store(words[i], std::memory_order_relaxed);
    }

    std::atomic<uint32_t> version_{0};
    std::atomic<uint8_t> on_{0};
    std::atomic<uint32_t> words_[2][kWords];
};

// One mailbox per module type that runs under the contract.
struct ModuleParamsBoxes {
    ParamsMailbox<MonoDownmixSettings> mono_downmix;
    ParamsMailbox<SimpleClipperSettings> simple_clipper;
    ParamsMailbox<DcRemoverSettings> dc_remover;
    ParamsMailbox<StreamDeemphasisSettings> stream_deemphasis;
    ParamsMailbox<DeclipperParams> declipper;
    ParamsMailbox<DequantizerParams> dequantizer;
    ParamsMailbox<FmHissSettings> fm_hiss;
    ParamsMailbox<NoiseGateSettings> noise_gate;
    ParamsMailbox<StereoDelaySettings> stereo_delay;
    ParamsMailbox<StereoReverbParams> stereo_reverb;
    ParamsMailbox<FakeStereoSettings> fake_stereo;
    ParamsMailbox<HighsExciterSettings> highs_exciter;
    ParamsMailbox<BrightnessParams> brilliance;
    ParamsMailbox<BrightnessParams> am_brilliance;
    ParamsMailbox<AmEmphasisSettings> am_preemphasis;
    ParamsMailbox<AmEmphasisSettings> am_deemphasis;
    ParamsMailbox<CquamClipperSettings> cquam_clipper;
    ParamsMailbox<BassProtectionParams> bass_protection;
    ParamsMailbox<PhaseRotatorSettings> phase_rotator;  // every rotation stage's record; the switch is PR ETC's
    ParamsMailbox<BiyfParams> biyf;  // True Bass in each slot; the switch is either band's
    ParamsMailbox<BassBoostParams> bass_boost;  // the legacy Bass Boost (its peak level the stage's)
    ParamsMailbox<BasstardizerParams> basstardizer;    // the new-mode Bass Boost (both instances)
    ParamsMailbox<BasstardizerParams> immersive_bass;  // the Immersive Bass (every instance)
    ParamsMailbox<DeesserParams> deesser;               // ES, split-band form; the switch is ES's
    ParamsMailbox<DeesserSlopeParams> deesser_slope;    // ES, slope form (the stage adds the block's filter)
    ParamsMailbox<PreCompBassParams> precomp_bass;
    ParamsMailbox<SinglebandFinalAgcSettings> final_agc;  // SB1's block-FFT form
    // The stereo images, one record each (the switches are their stages').
    ParamsMailbox<StereoImageParams> stereo_azimuth;
    ParamsMailbox<StereoImageParams> stereo_boost;
    ParamsMailbox<StereoImageParams> stereo_multipath;
    ParamsMailbox<StereoImageParams> stereo_streaming;
    ParamsMailbox<StereoImageParams> stereo_matrix;
    ParamsMailbox<ExcessiveReverbProtectionParams> reverb_protection;
    ParamsMailbox<MultibandLimiterSettings> multiband_limiter;
    ParamsMailbox<SinglebandAgcParams> singleband_agc;  // SB1's inline form; the switch is SB1's
    ParamsMailbox<DelossifierParams> delossifier;  // DL's spectral pass (the block's difference the stage's)
    // The bass clipper at either place (the final pass the stage's); the switches are LP ETC's and LP2 ETC's.
    ParamsMailbox<BassClipperParams> bass_clipper;
    ParamsMailbox<DualbandAgcParams> dualband_agc;  // AG, with its pre-pass (the block's options the stage's)
    ParamsMailbox<Bs412Params> bs412;  // 412-1, 412-1B and 412-2 (the block's emphasis pair the stages')
};
