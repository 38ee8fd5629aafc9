// The modules of switched-off stages (the multiband compressors and others)
// are built only when a store pass first switches their stage on. A stage switched on mid-run must then
// sound exactly as it did when every module was built at the start: two
// instances, one building lazily and one building everything at once, get the
// same programme and the same switch changes, and their outputs must agree
// bit for bit. The same holds for an instance whose chain is built on a helper
// thread while its settings model is made and one that builds them in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "chain/chain_context.h"
#include "chain/processing_chain.h"
#include "engine/parset.h"
#include "modules/restoration/spectrum_history.h"
#include "model/identifiers.h"
#include "model/widgets/band_layout_widget.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/spectrum_widgets.h"
#include "pages/page_meters.h"
#include "instance/instance_settings.h"
#include "settings/settings_text.h"
#include "instance_rig.h"

// The file's own namespace: its helpers stay its own when the build compiles
// it in one unit with the program's other files.
namespace instance_lazy_stages_test {

namespace {

constexpr int32_t kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

struct BuiltInstance {
    std::unique_ptr<Instance> instance = std::make_unique<Instance>();
    kvtest::TempDir home;
    bool built = false;

    explicit BuiltInstance(bool lazy, bool chain_beside_settings = true) {
        InstanceBuildOptions options;
        options.home_override = home.path().c_str();
        options.with_codec = false;
        options.lazy_stages = lazy;
        options.chain_beside_settings = chain_beside_settings;
        built = instance->Build(options);
    }

    void Switch(int32_t id, int32_t value) {
        auto* w = dynamic_cast<BoolWidget*>(instance->WidgetById(id));
        ASSERT_NE(w, nullptr) << "widget " << id;
        w->SetValue(value);
        instance->UpdateParSetFromModel();
    }

    // `frames` of programme from `first`: two tones with a slow swell and a
    // burst every half second, so that compressors have work on every band.
    std::vector<float> Run(int64_t first, int64_t frames) {
        ParSet* ps = instance->par_set;
        std::vector<float> out;
        out.reserve(static_cast<size_t>(frames) * 2);
        for (int64_t n = first; n < first + frames; ++n) {
            const double t = double(n) / kRate;
            const double swell = 0.2 + 0.8 * (0.5 + 0.5 * std::sin(2.0 * kPi * 0.7 * t));
            const double burst = (n / (kRate / 2)) % 2 ? 0.5 * std::sin(2.0 * kPi * 3100.0 * t) : 0.0;
            const double tone = 0.4 * std::sin(2.0 * kPi * 90.0 * t) + 0.3 * std::sin(2.0 * kPi * 710.0 * t);
            float l = static_cast<float>(16000.0 * swell * (tone + burst));
            float r = static_cast<float>(16000.0 * swell * (0.8 * tone - burst));
            ps->ProcessFrameEx(l, n == 0, 0, static_cast<float>(kRate));
            ps->ProcessFrameEx(r, false, 1, static_cast<float>(kRate));
            out.push_back(l);
            out.push_back(r);
        }
        return out;
    }
};

template <auto kMember>
const void* member_of(const ChainContext& c) {
    if constexpr (std::is_array_v<std::remove_reference_t<decltype(c.*kMember)>>) {
        return (c.*kMember)[0];
    } else {
        return c.*kMember;
    }
}

template <auto kSwitch>
uint8_t switch_of(const ChainContext& c) {
    return (c.stage_switches.*kSwitch).load() & 1;
}

// Either place of the bass clipper.
uint8_t bass_clipper_on(const ChainContext& c) {
    return (c.stage_switches.early_bass_clipper.load() | c.stage_switches.late_bass_clipper.load()) & 1;
}

struct LazyStage {
    const char* name;
    int32_t switch_id;
    const void* (*module)(const ChainContext&);
    uint8_t (*stage_on)(const ChainContext&);
};

const LazyStage kStages[] = {
    {"natural dynamics", PARAM_NATURALDYNAMICS_On, member_of<&ChainContext::natural_dynamics>,
     switch_of<&StageSwitches::natural_dynamics>},
    {"auto EQ", PARAM_NCME_on, member_of<&ChainContext::ncme>, switch_of<&StageSwitches::auto_eq>},
    {"bass EQ", PARAM_NCME_BASS_on, member_of<&ChainContext::ncme_bass>, switch_of<&StageSwitches::bass_eq>},
    {"pre-AGC", PARAM_DualbandEnabled_PRE, member_of<&ChainContext::agc2>, switch_of<&StageSwitches::pre_agc>},
    {"multiband compressor 1", PARAM_multiband3_on, member_of<&ChainContext::multiband3>,
     switch_of<&StageSwitches::mb_compressor_1>},
    {"multiband compressor 2", PARAM_multiband5_on, member_of<&ChainContext::multiband5>,
     switch_of<&StageSwitches::mb_compressor_2>},
    {"noise gate", PARAM_NoiseEnabled, member_of<&ChainContext::noise_gate>, switch_of<&StageSwitches::noise_gate>},
    {"stereo reverb", PARAM_stereo_reverb_on, member_of<&ChainContext::stereo_reverb>,
     switch_of<&StageSwitches::stereo_reverb>},
    {"phase equalizer", PARAM_phaseequalizer_on, member_of<&ChainContext::phase_equalizer>,
     switch_of<&StageSwitches::phase_equalizer>},
    {"low-level boost", PARAM_Llb_on, member_of<&ChainContext::agc2_gains>, switch_of<&StageSwitches::low_level_boost>},
    {"dehummer's clip", PARAM_pnr_on, member_of<&ChainContext::post_dehum_clip>, switch_of<&StageSwitches::dehummer>},
    {"bass clipper", PARAM_BassClipper_Enabled, member_of<&ChainContext::bass_clip_stage>,
     bass_clipper_on},
};

// The modules of every chain that the output stages' second copy (`output`
// in variant 2, which the bypass selects) uses, and that wait for it.
template <auto kMember, int kElement = 0>
const void* chain_member_of(const ProcessingChain& p) {
    if constexpr (std::is_array_v<std::remove_reference_t<decltype(p.*kMember)>>) {
        return (p.*kMember)[kElement];
    } else {
        return p.*kMember;
    }
}

struct SecondCopyModule {
    const char* name;
    const void* (*module)(const ProcessingChain&);
};

const SecondCopyModule kSecondCopyModules[] = {
    {"second clip stage", chain_member_of<&ProcessingChain::copy_clip_stage>},
    {"second hard limiter", chain_member_of<&ProcessingChain::hard_limit, 1>},
    {"third hard limiter", chain_member_of<&ProcessingChain::hard_limit, 2>},
};

size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return i;
    return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

}  // namespace

// Each such stage switched on in turn, a second apart, and the auto EQ
// switched off and on again: the lazily built instance sounds exactly as
// the one built whole, and builds each module only at its switch.
TEST(InstanceLazyStages, StagesSwitchedOnMidRunSoundAsWhenBuiltAtTheStart) {
    engine_globals_acquire();
    const ParSetUpdatePasses saved = kvtest::install_instance_page_passes();
    kvtest::ScopedWorkDir work;
    {
        BuiltInstance lazy(true), whole(false);
        ASSERT_TRUE(lazy.built);
        ASSERT_TRUE(whole.built);
        ChainContext* lazy_ctx = lazy.instance->par_set->chain_context;
        ChainContext* whole_ctx = whole.instance->par_set->chain_context;
        ASSERT_NE(lazy_ctx, nullptr);
        ASSERT_NE(whole_ctx, nullptr);
        for (const LazyStage& stage : kStages) {
            EXPECT_EQ(stage.module(*lazy_ctx), nullptr) << stage.name << " is built while its stage is off";
            EXPECT_NE(stage.module(*whole_ctx), nullptr) << stage.name;
        }

        int64_t frame = 0;
        const int64_t step = kRate / 2;
        const auto compare = [&](const char* after) {
            const std::vector<float> a = lazy.Run(frame, step);
            const std::vector<float> b = whole.Run(frame, step);
            frame += step;
            const size_t at = first_difference(a, b);
            EXPECT_EQ(at, a.size()) << "after " << after << ": first difference at sample " << at;
        };
        compare("the start");
        for (const LazyStage& stage : kStages) {
            lazy.Switch(stage.switch_id, 1);
            whole.Switch(stage.switch_id, 1);
            EXPECT_NE(stage.module(*lazy_ctx), nullptr) << stage.name << " not built at its switch";
            compare(stage.name);
            compare(stage.name);
            // The switch did reach the blocks (the comparison is not of two
            // chains that both skip the stage).
            EXPECT_EQ(stage.stage_on(*lazy_ctx), 1) << stage.name;
        }
        // Off and on again: the module stays and goes on from where it was.
        MultibandCompressor* kept = lazy_ctx->ncme;
        lazy.Switch(PARAM_NCME_on, 0);
        whole.Switch(PARAM_NCME_on, 0);
        compare("auto EQ off");
        lazy.Switch(PARAM_NCME_on, 1);
        whole.Switch(PARAM_NCME_on, 1);
        EXPECT_EQ(lazy_ctx->ncme, kept);
        compare("auto EQ on again");

        // The bypass gives the output stages their second copy: every chain
        // gets that copy's modules at the switch, and the copy sounds as in
        // the instance that had them from the start, also once off again.
        const auto each_chain = [](ChainContext* ctx, auto&& fn) {
            for (int32_t i = 0; i < kChainSlotCount; i++)
                if (const ProcessingChain* p = ctx->ChainForThread(i)) fn(i, *p);
        };
        each_chain(lazy_ctx, [](int32_t i, const ProcessingChain& p) {
            for (const SecondCopyModule& m : kSecondCopyModules)
                EXPECT_EQ(m.module(p), nullptr) << m.name << " of chain " << i << " is built before the bypass";
        });
        each_chain(whole_ctx, [](int32_t i, const ProcessingChain& p) {
            for (const SecondCopyModule& m : kSecondCopyModules) EXPECT_NE(m.module(p), nullptr) << m.name << " " << i;
        });
        const auto bypass = [&](int32_t on) {
            for (BuiltInstance* b : {&lazy, &whole}) {
                Widget* w = b->instance->WidgetById(PARAM_Bypass);
                ASSERT_NE(w, nullptr);
                w->SetValueFromFloat(static_cast<float>(on));
                b->instance->UpdateParSetFromModel();
            }
        };
        bypass(1);
        each_chain(lazy_ctx, [](int32_t i, const ProcessingChain& p) {
            for (const SecondCopyModule& m : kSecondCopyModules)
                EXPECT_NE(m.module(p), nullptr) << m.name << " of chain " << i << " not built at the bypass";
        });
        compare("the bypass");
        compare("the bypass");
        EXPECT_EQ(lazy_ctx->switch_record.Load().bypass & 1, 1);
        bypass(0);
        compare("the bypass off");
    }
    set_parset_update_passes(saved);
    engine_globals_release();
}

namespace {

// A display of the chain's modules in creation order: its place, its type and
// the address of what it shows (null: unbound).
struct ChainDisplay {
    int32_t index;
    int32_t type;
    const void* source;
};

std::vector<ChainDisplay> chain_displays(const Model& model) {
    std::vector<ChainDisplay> out;
    for (size_t k = 0; k < model.widgets.size(); ++k) {
        Widget* w = model.widgets[k];
        if (!w) continue;
        const void* source = nullptr;
        if (auto* bs412 = dynamic_cast<Bs412Widget*>(w)) source = bs412->history ? bs412->own_history.peak : nullptr;
        else if (auto* spectrum = dynamic_cast<SpectrumWidget*>(w)) source = spectrum->history.ring_index;
        else if (auto* bands = dynamic_cast<MbBandsWidget*>(w)) source = bands->module;
        else if (auto* azimuth = dynamic_cast<AzimuthWidget*>(w)) source = azimuth->histories.detected;
        else if (auto* hiss = dynamic_cast<FmHissWidget*>(w)) source = hiss->new_data;
        else continue;
        out.push_back({static_cast<int32_t>(k), w->type, source});
    }
    return out;
}

std::string settings_text(Instance& instance) {
    SettingsTarget target;
    target.model = instance.model;
    target.store = instance.preset_store;
    std::string text;
    EXPECT_TRUE(build_settings_text(target, ID_SAVE_TOTALINI, -1, text));
    return text;
}

}  // namespace

// The chain built on a helper thread beside the settings model: the pages'
// chain displays show the instance's own modules as when the chain was built
// first, the settings read the same, and the programme sounds the same, at
// the start and after a settings file is loaded.
TEST(InstanceChainBesideSettings, GivesTheInstanceOfTheBuildInTurn) {
    engine_globals_acquire();
    const ParSetUpdatePasses saved = kvtest::install_instance_page_passes();
    kvtest::ScopedWorkDir work;
    {
        BuiltInstance beside(true, true), in_turn(true, false);
        ASSERT_TRUE(beside.built);
        ASSERT_TRUE(in_turn.built);

        // Each display is bound or not as in the instance built in turn, and
        // a bound one shows the instance's own module.
        const std::vector<ChainDisplay> a = chain_displays(*beside.instance->model);
        const std::vector<ChainDisplay> b = chain_displays(*in_turn.instance->model);
        ASSERT_EQ(a.size(), b.size());
        size_t bound = 0;
        const ChainContext* chain = beside.instance->par_set->chain_context;
        for (size_t k = 0; k < a.size(); ++k) {
            EXPECT_EQ(a[k].index, b[k].index);
            EXPECT_EQ(a[k].source != nullptr, b[k].source != nullptr) << "widget " << a[k].index << " type " << a[k].type;
            if (a[k].source) {
                EXPECT_NE(a[k].source, b[k].source) << "widget " << a[k].index << " shows the other chain";
            }
            bound += a[k].source != nullptr;
            if (auto* spectrum = dynamic_cast<SpectrumWidget*>(beside.instance->model->widgets[a[k].index])) {
                int32_t area = 0;
                const SpectrumHistory* history = spectrum_source(chain, spectrum->id, &area);
                EXPECT_EQ(spectrum->history.ring_index, history ? &history->ring_index : nullptr);
                EXPECT_EQ(spectrum->channel, history ? area : -1);
            }
        }
        // The BS.412 histories, spectrograms, FM hiss and azimuth displays at
        // least (the band graphs' compressors are built when switched on).
        EXPECT_GE(bound, 5u);

        EXPECT_EQ(settings_text(*beside.instance), settings_text(*in_turn.instance));
        const std::vector<float> start_a = beside.Run(0, kRate);
        const std::vector<float> start_b = in_turn.Run(0, kRate);
        EXPECT_EQ(first_difference(start_a, start_b), start_a.size());

        for (BuiltInstance* built : {&beside, &in_turn})
            ASSERT_TRUE(parset_load_settings_file(*built->instance, EXAMPLE_BROADCAST_SETTINGS, false, true));
        EXPECT_EQ(settings_text(*beside.instance), settings_text(*in_turn.instance));
        const std::vector<float> loaded_a = beside.Run(kRate, kRate);
        const std::vector<float> loaded_b = in_turn.Run(kRate, kRate);
        EXPECT_EQ(first_difference(loaded_a, loaded_b), loaded_a.size());
    }
    set_parset_update_passes(saved);
    engine_globals_release();
}

}  // namespace instance_lazy_stages_test
