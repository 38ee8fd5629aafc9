// Every module pointer the chain stages use may be null: a context (or a
// processing chain) built without that module skips its step and never calls
// it. The check builds one context, switches every stage on (every switch byte
// of the stage switches, the BS.412 passes at 412-1B, the two-buffer output
// mode, the stereo output paths) and runs a block with each member of the
// module list left out in turn: every module, link, settings part and shared
// buffer of the context and every per-thread module of the processing chain.
// Each block must come out finite with the scratch pool balanced; the member
// is put back afterwards so the teardown still owns it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/chain_context.h"
#include "chain/chain_hq.h"
#include "chain/processing_chain.h"
#include "chain/settings_record.h"
#include "chain/chain_rig.h"
#include "chain/module_params.h"

namespace {

using namespace chain_rig;

// One nullable member: its name (with the element for arrays) and its slot.
struct Member {
    std::string name;
    void** slot;
};

template <class T>
void add(std::vector<Member>& out, const char* name, T*& member) {
    out.push_back({name, reinterpret_cast<void**>(&member)});
}
template <class T, size_t N>
void add(std::vector<Member>& out, const char* name, T* (&members)[N]) {
    for (size_t i = 0; i < N; i++)
        out.push_back({std::string(name) + "[" + std::to_string(i) + "]", reinterpret_cast<void**>(&members[i])});
}

std::vector<Member> context_members(ChainContext* c) {
    std::vector<Member> out;
#define KV_MODULE(Type, member, count, build) add(out, #member, c->member);
#define KV_TEMPLATE_MODULE(Type, member, count, build) add(out, #member, c->member);
#define KV_LINK(Type, member, count) add(out, #member, c->member);
#define KV_SETTINGS(Type, member) add(out, #member, c->member);
#define KV_BUFFER(member, count, build) add(out, #member, c->member);
#include "chain/module_list.def"
    return out;
}

std::vector<Member> chain_members(ProcessingChain* p) {
    std::vector<Member> out;
#define KV_THREAD_MODULE(Type, member, count, build) add(out, #member, p->member);
#include "chain/module_list.def"
    return out;
}

void every_stage_on(StageSwitches& w) {
    w.fm_analysis = 1;
    w.dehummer = 1;
    w.declipper = 1;
    w.declip_option_1 = 1;
    w.declip_option_2 = 1;
    w.dequantizer = 1;
    w.delossifier_full = 1;
    w.delossifier_hole = 1;
    w.hole_run = 1;
    w.noise_gate = 1;
    w.input_highpass = 1;
    w.low_latency_rotation = 1;
    w.fft_rotation = 1;
    w.input_lowpass = 1;
    w.azimuth = 1;
    w.reverb_protection = 1;
    w.stereo_image = 1;
    w.stereo_reverb = 1;
    w.natural_dynamics = 1;
    for (SwitchByte& b : w.low_cut) b = 1;
    w.phase_equalizer = 1;
    w.auto_eq = 1;
    w.low_level_boost = 1;
    w.pre_agc = 1;
    w.agc = 1;
    w.agc_prepass = 1;
    w.precomp_bass = 1;
    w.post_agc = 1;
    w.post_agc_2 = 1;
    w.equalizer = 1;
    w.bass_eq = 1;
    w.biyf_band1 = 1;
    w.biyf_band2 = 1;
    w.sub_bass = 1;
    w.precise_highpass = 1;
    w.brightness_h = 1;
    w.brightness_am = 1;
    w.bass_boost_legacy = 1;
    w.bass_boost_new = 1;
    w.immersive_bass = 1;
    w.multiband_limiter = 1;
    w.mb_compressor_1 = 1;
    w.mb_compressor_2 = 1;
    w.mb_parallel = 1;
    w.mb_link = 1;
    w.band_b = 1;
    w.band_b_second = 1;
    w.band_b_low_rounded = 1;
    w.early_bass_clipper = 1;
    w.singleband = 1;
    w.fft_agc = 1;
    w.singleband2 = 1;
    w.cleanup_band_gain = 1;
    w.bass_protection = 1;
    for (SwitchByte& b : w.stereo_matrix) b = 1;
    w.stereo_matrix_enable = 1;
    w.emphasis_option = 1;
    w.output_emphasis_option = 1;
    w.composite_option = 1;
    w.deesser = 1;
    w.tracker_stats = 1;
    for (SwitchByte& b : w.tracker_extra) b = 1;
    w.bs412_option = 1;
    w.deferred_bandpass = 1;
    w.late_bass_clipper = 1;
    w.late_stereo_image = 1;
    for (SwitchByte& b : w.path_image) b = 1;
    w.ms_clipper = 1;
    w.ms_limiter = 1;
    for (SwitchByte& b : w.clip_option) b = 1;
    w.hard_limiter = 1;
    w.limiter_option = 1;
    w.limiter_makeup = 1;
    w.path_filter = 1;
    for (SwitchByte& b : w.output_emphasis) b = 1;
}

struct AllOnRig : ChainRig {
    BandpassSettings bandpass;

    AllOnRig() : ChainRig(RigFormat{11, 512, 48000.0f, /*analyzer=*/true}) {
        bandpass.upper_edge = 15000.0f;
        context->bandpass = &bandpass;
        context->stereo_output_switch = 1;
        context->upper_edge_switch = 1;
        every_stage_on(context->stage_switches);
        // The stages under the module contract take their switch from their mailbox.
        if (context->module_params) context->module_params->fm_hiss.Publish(1, FmHissSettings{});
        if (context->module_params) {
            BiyfParams true_bass;
            true_bass.bands.band1.on = true_bass.bands.band2.on = 1;
            context->module_params->biyf.Publish(1, true_bass);
        }
        Edit([](BlockSwitches& s) {
            s.bs412 = 1;
            s.bs412_position = 1;
            s.output_mode = 4;
            s.second_output = 1;
            s.end_source = 1;
        });
    }
    ~AllOnRig() override { context->bandpass = nullptr; }

    // A block of two tones and noise, hot enough for the clippers and limiters.
    void Fill(uint32_t seed) {
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < 2048; i++) {
                seed = seed * 1664525u + 1013904223u;
                const float noise = (static_cast<float>(seed >> 9) / 8388608.0f - 1.0f) * 3000.0f;
                block[c * kStride + i] = 20000.0f * static_cast<float>(std::sin(2.0 * kPi * 60.0 * i / 48000.0)) +
                                         9000.0f * static_cast<float>(std::sin(2.0 * kPi * (3000.0 + 500.0 * c) * i / 48000.0)) +
                                         noise;
            }
    }
    // Whether the block came out finite and the pool balanced.
    ::testing::AssertionResult RunAndCheck(const std::string& what) {
        RunFrames(2);
        for (int32_t c = 0; c < 2; c++)
            for (int32_t i = 0; i < 2048; i++) {
                if (!std::isfinite(block[c * kStride + i]))
                    return ::testing::AssertionFailure() << what << ": sample " << i << " of channel " << c;
                if (!std::isfinite(output[c * kStride + i]))
                    return ::testing::AssertionFailure() << what << ": output sample " << i << " of channel " << c;
            }
        if (pool_in_use(pool) != 0) return ::testing::AssertionFailure() << what << ": scratch sets left claimed";
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

TEST(ChainModulePointers, EveryMemberLeftOutInTurnIsSkipped) {
    AllOnRig rig;
    ProcessingChain* p = rig.Chain();
    ASSERT_NE(p, nullptr);
    rig.Fill(1);
    ASSERT_TRUE(rig.RunAndCheck("all members"));
    int32_t left_out = 0;
    for (bool thread : {false, true}) {
        for (const Member& m : thread ? chain_members(p) : context_members(rig.context.get())) {
            if (!*m.slot) continue;
            void* saved = *m.slot;
            *m.slot = nullptr;
            rig.Fill(7u + static_cast<uint32_t>(left_out));
            EXPECT_TRUE(rig.RunAndCheck((thread ? "chain " : "context ") + m.name));
            *m.slot = saved;
            left_out++;
        }
    }
    EXPECT_GT(left_out, 100);
}

// The extreme of the reduced chain: every member of the list left out at once
// (context and processing chain), then a block with all of them back, which
// must run as before (nothing was torn down or left half set up).
TEST(ChainModulePointers, EveryMemberLeftOutAtOnceIsSkipped) {
    AllOnRig rig;
    ProcessingChain* p = rig.Chain();
    ASSERT_NE(p, nullptr);
    std::vector<Member> all = context_members(rig.context.get());
    for (const Member& m : chain_members(p)) all.push_back(m);
    std::vector<void*> saved;
    saved.reserve(all.size());
    for (const Member& m : all) {
        saved.push_back(*m.slot);
        *m.slot = nullptr;
    }
    for (uint32_t seed : {3u, 4u}) {
        rig.Fill(seed);
        EXPECT_TRUE(rig.RunAndCheck("every member left out, seed " + std::to_string(seed)));
    }
    for (size_t i = 0; i < all.size(); i++) *all[i].slot = saved[i];
    rig.Fill(5);
    EXPECT_TRUE(rig.RunAndCheck("every member back"));
}
