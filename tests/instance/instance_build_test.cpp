// The instance build, the preset schedule parser, the interface override file
// and the folder names of an instance.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dsp/filters/cosine_table.h"
#include "engine/processing_thread.h"
#include "chain/chain_context.h"
#include "chain/settings_record.h"
#include "dsp/analysis/voice_detection.h"
#include "dsp/filters/band_filter.h"
#include "modules/dynamics/multiband_module.h"
#include "modules/dynamics/singleband_agc.h"
#include "modules/limiting/hard_limit.h"
#include "modules/phase/impulse_history.h"
#include "modules/phase/phase_equalizer.h"
#include "modules/phase/phase_rotator.h"
#include "modules/restoration/fm_hiss.h"
#include "modules/restoration/noise_gate.h"
#include "modules/stereo/stereo_image.h"
#include "engine/engine_globals.h"
#include "engine/framework.h"
#include "instance/instance.h"
#include "instance/instance_build.h"
#include "instance/instance_settings.h"
#include "dsp/analysis/old_samples_bank.h"
#include "modules/mpx/nimbrel_feed.h"
#include "codec/nimbrel_output.h"
#include "rds/fm_rds.h"
#include "rds/rds_sync.h"
#include "settings/preset_store.h"
#include "engine/parset.h"
#include "chain/processing_chain.h"
#include "engine/meter_store.h"
#include "model/model.h"
#include "model/widget.h"
#include "model/widgets/meter_widget.h"
#include "model/widgets/waveform_widget.h"
#include "support/test_support.h"
#include "support/noise_gate_view.h"

namespace {

// ---------------------------------------------------------------------------
// Helpers

struct ExpectedEvent {
    int32_t day;
    int32_t hour;
    int32_t minute;
    int32_t entry;
};

int32_t week_time(const ExpectedEvent& e) { return ((e.hour + 24 * e.day) * 60 + e.minute) * 60; }

void set_time_text(ParSet& ps, int32_t entry, const char* text) {
    std::memset(ps.schedule.times[entry], 0, sizeof ps.schedule.times[entry]);
    std::memcpy(ps.schedule.times[entry], text, std::min(std::strlen(text), sizeof ps.schedule.times[entry]));
}

void expect_events(const ParSet& ps, const std::vector<ExpectedEvent>& expected, const std::string& what) {
    ASSERT_EQ(ps.schedule.event_count, static_cast<int32_t>(expected.size())) << what;
    for (size_t k = 0; k < expected.size(); ++k) {
        const ScheduleEvent& ev = ps.schedule.events[k];
        EXPECT_TRUE(ev.valid) << what << " #" << k;
        EXPECT_EQ(ev.day, expected[k].day) << what << " #" << k;
        EXPECT_EQ(ev.hour, expected[k].hour) << what << " #" << k;
        EXPECT_EQ(ev.minute, expected[k].minute) << what << " #" << k;
        EXPECT_EQ(ev.entry, expected[k].entry) << what << " #" << k;
        EXPECT_EQ(ev.week_time, week_time(expected[k])) << what << " #" << k;
    }
    // The rest of the list is cleared.
    for (int32_t k = ps.schedule.event_count; k < kScheduleEvents; ++k) {
        EXPECT_FALSE(ps.schedule.events[k].valid) << what << " #" << k;
        EXPECT_EQ(ps.schedule.events[k].week_time, -1) << what << " #" << k;
    }
}

int32_t thread_count() {
    int32_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(dir);
    }
    return n;
}

// A thread that a join has waited for can still be listed for a while: the
// kernel wakes the joiner as the thread clears its id, before the thread has
// left the list, and an emulated program's thread (qemu-user) still runs the
// emulator's own clean-up after that. The counts below wait that out:
// settled_thread_count() until the list has stayed the same for 200 ms,
// thread_count_reaching(n) until it holds n (10 s at most, then the count).
int32_t settled_thread_count() {
    int32_t n = thread_count();
    for (int32_t same = 0, tries = 0; same < 40 && tries < 2000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int32_t now = thread_count();
        same = now == n ? same + 1 : 0;
        n = now;
    }
    return n;
}

int32_t thread_count_reaching(int32_t expected) {
    int32_t n = thread_count();
    for (int32_t tries = 0; n != expected && tries < 2000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        n = thread_count();
    }
    return n;
}

bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// ---------------------------------------------------------------------------
// Preset schedule

struct ScheduleCase {
    const char* text;
    std::vector<ExpectedEvent> events;  // entry 0
};

TEST(ScheduleParse, DayAndTimeTexts) {
    const std::vector<ExpectedEvent> all_days_12_15 = {{0, 12, 15, 0}, {1, 12, 15, 0}, {2, 12, 15, 0},
                                                       {3, 12, 15, 0}, {4, 12, 15, 0}, {5, 12, 15, 0},
                                                       {6, 12, 15, 0}};
    const ScheduleCase cases[] = {
        {"Mo 7:30", {{0, 7, 30, 0}}},
        {"Sa Su 22", {{5, 22, 0, 0}, {6, 22, 0, 0}}},
        {"12:15", all_days_12_15},
        {"Mo", {}},               // no digit: no event
        {"abc 12:00", {}},        // a word that names no day still counts as a word
        {"MoTu", {}},
        {"MoTu 8", {{0, 8, 0, 0}}},  // one word: Monday only
        {"7:30 Mo", {{0, 7, 30, 0}}},  // the word ends at the end of the text
        {"T", {}},
        {"T 9", {}},              // "t" alone names no day
        {"Monday 6", {{0, 6, 0, 0}}},
        {"mo 6", {{0, 6, 0, 0}}},
        {"MO 6", {{0, 6, 0, 0}}},
        {"Tue 6", {{1, 6, 0, 0}}},
        {"Tu 6", {{1, 6, 0, 0}}},
        {"tuesday 6", {{1, 6, 0, 0}}},
        {"We 1:05", {{2, 1, 5, 0}}},
        {"Th 23:59", {{3, 23, 59, 0}}},
        {"Fr 0", {{4, 0, 0, 0}}},
        {"Su,Sa 5", {{5, 5, 0, 0}, {6, 5, 0, 0}}},
        {"Mo 25:70", {{0, 25, 70, 0}}},  // used unchanged
        {"Mo 1:2:3", {{0, 1, 23, 0}}},   // only the first ':' switches to the minute
        {"Mo :30 7", {{0, 307, 0, 0}}},  // a ':' before any digit is ignored
    };
    for (const ScheduleCase& c : cases) {
        auto ps = std::make_unique<ParSet>();
        set_time_text(*ps, 0, c.text);
        EXPECT_EQ(ps->ParseNameTable(), static_cast<int32_t>(c.events.size())) << c.text;
        expect_events(*ps, c.events, c.text);
    }
}

TEST(ScheduleParse, SortsByWeekTimeLowerEntryLaterOnTies) {
    auto ps = std::make_unique<ParSet>();
    set_time_text(*ps, 0, "Mo 8");
    set_time_text(*ps, 1, "Mo 8");
    set_time_text(*ps, 2, "Su 1");
    set_time_text(*ps, 3, "Mo 7:59");
    set_time_text(*ps, 5, "Mo 8");
    EXPECT_EQ(ps->ParseNameTable(), 5);
    expect_events(*ps, {{0, 7, 59, 3}, {0, 8, 0, 5}, {0, 8, 0, 1}, {0, 8, 0, 0}, {6, 1, 0, 2}}, "ties");
}

TEST(ScheduleParse, FullTextWithoutTerminatorAndForcedEntry) {
    auto ps = std::make_unique<ParSet>();
    // 32 characters, no terminator: the word at the very end still ends there.
    char text[32];
    std::memset(text, ' ', sizeof text);
    text[0] = '9';
    text[30] = 'F';
    text[31] = 'r';
    std::memcpy(ps->schedule.times[4], text, sizeof text);
    std::memcpy(ps->schedule.presets[4], "next", 5);  // the following member is not read
    // A long run of digits does not overflow the time in the week.
    set_time_text(*ps, 6, "Sa 99999999999999999999:99999999");
    ps->schedule.forced[3] = true;
    ps->schedule.forced[9] = true;
    ASSERT_EQ(ps->ParseNameTable(), 2);
    EXPECT_EQ(ps->schedule.events[0].day, 4);
    EXPECT_EQ(ps->schedule.events[0].hour, 9);
    EXPECT_EQ(ps->schedule.events[1].day, 5);
    EXPECT_GT(ps->schedule.events[1].week_time, 0);
    EXPECT_EQ(ps->schedule.forced_entry, 9);

    ps->schedule.forced[3] = ps->schedule.forced[9] = false;
    for (auto& t : ps->schedule.times) t[0] = '\0';
    EXPECT_EQ(ps->ParseNameTable(), 0);
    EXPECT_EQ(ps->schedule.forced_entry, -1);
    EXPECT_EQ(ps->schedule.event_count, 0);
}

// ---------------------------------------------------------------------------
// Interface override file

class NullHost : public ModelHost {
public:
    bool GlobalBypass() const override { return false; }
    void MarkSettingsDirty() override {}
    int32_t NetworkInterfaceCount() override { return 0; }
    bool NetworkInterfaceAddress(int32_t, std::string&, std::string&, std::string&) override { return false; }
    std::string LanguageFolder() const override { return {}; }
    bool IsDulmEdition() const override { return false; }
};

TEST(GuiOverride, HideAndBlockLines) {
    kvtest::ScopedWorkDir work;
    NullHost host;
    auto model = std::make_unique<Model>(&host);
    const int32_t ids[] = {1, 123, 124, 125, 126, 127, 200};
    for (int32_t k = 0; k < 7; ++k) model->AddWidget(new Widget(model.get(), {.views = ~0ull, .id = ids[k], .type = 0, .label = "w"}), k);

    // Missing file: nothing happens.
    EXPECT_EQ(ApplyGuiOverrideFile(model.get(), ".kv.gui_override"), 0);

    const std::string long_line = "200 " + std::string(130, 'x') + " 127 hide\n";
    write_text(".kv.gui_override",
               "123 hide\n"
               "124 hide block\n"
               "0 hide\n"
               "abc\n"
               "-1 hide\n"
               "125 block\r\n"
               "126 hide\r\n"
               "999 hide\n"  // no such widget
               + long_line + "1 nothing");
    // 123, 124, 125, 126, 200 (the long line) and 1.
    EXPECT_EQ(ApplyGuiOverrideFile(model.get(), ".kv.gui_override"), 6);

    struct Flags {
        int32_t id;
        bool show;
        bool change;
    };
    const Flags expected[] = {{123, false, true}, {124, false, false}, {125, true, false},
                              {126, false, true}, {127, true, true},   {1, true, true},
                              {200, true, true}};
    for (const Flags& f : expected) {
        Widget* w = model->GetWidget(f.id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->show_allowed, f.show) << f.id;
        EXPECT_EQ(w->change_allowed, f.change) << f.id;
    }
}

// ---------------------------------------------------------------------------
// Folder names

TEST(InstancePathNames, PresetFolders) {
    char out[256];
    preset_folder_name(out, "/h/u/.kelvora", true, 0);
    EXPECT_STREQ(out, "/h/u/.kelvora.presets/");
    preset_folder_name(out, ".kelvora", true, 5);
    EXPECT_STREQ(out, ".kelvora.presets/");
    preset_folder_name(out, "/h/u/.kelvora", false, 2);
    EXPECT_STREQ(out, "/h/u/.kelvora.instances/instance_003.presets/");
}

TEST(InstancePathNames, PresetFolderCreationMakesParentsAndReportsErrors) {
    kvtest::TempDir dir;
    const std::string multi = dir.path() + "/.kelvora.instances/instance_003.presets/";
    EXPECT_TRUE(create_preset_folder(multi.c_str()));
    EXPECT_TRUE(is_folder(multi));
    // An existing folder is no error.
    {
        kvtest::CaptureStderr err;
        EXPECT_TRUE(create_preset_folder(multi.c_str()));
        EXPECT_EQ(err.take(), "");
    }
    // A file in the way is reported.
    write_text(dir.file("blocker"), "x");
    const std::string blocked = dir.path() + "/blocker/.kelvora.presets/";
    kvtest::CaptureStderr err;
    EXPECT_FALSE(create_preset_folder(blocked.c_str()));
    const std::string text = err.take();
    EXPECT_NE(text.find("Could not create folder " + dir.path() + "/blocker/.kelvora.presets: "), std::string::npos)
        << text;
    // Only the one missing parent is made: a missing home folder is reported.
    const std::string far = dir.path() + "/gone/.kelvora.instances/instance_001.presets/";
    kvtest::CaptureStderr err2;
    EXPECT_FALSE(create_preset_folder(far.c_str()));
    EXPECT_NE(err2.take().find("Could not create folder " + dir.path() + "/gone/.kelvora.instances: "),
              std::string::npos);
    EXPECT_FALSE(is_folder(dir.path() + "/gone"));
}

// ---------------------------------------------------------------------------
// The build

class InstanceBuild : public ::testing::Test {
protected:
    void SetUp() override { engine_globals_acquire(); }
    void TearDown() override { engine_globals_release(); }
    // An instance built with `home` as its home folder and without the codec
    // side; null when the build failed.
    static std::unique_ptr<Instance> BuildWithoutCodec(const kvtest::TempDir& home) {
        auto instance = std::make_unique<Instance>();
        InstanceBuildOptions options;
        options.home_override = home.path().c_str();
        options.with_codec = false;
        const bool built = instance->Build(options);
        EXPECT_TRUE(built);
        return built ? std::move(instance) : nullptr;
    }
};

TEST_F(InstanceBuild, BuildsRunsAndShutsDown) {
    kvtest::ScopedWorkDir work;
    kvtest::TempDir home;
    // A sanitizer runtime may start a thread of its own along with the
    // process's first thread (ThreadSanitizer does): one short-lived thread
    // first, so that the differences below count the instance's threads only.
    std::thread([] {}).join();
    const int32_t threads_before = settled_thread_count();

    auto instance = std::make_unique<Instance>();
    InstanceBuildOptions options;
    options.home_override = home.path().c_str();
    ASSERT_TRUE(instance->Build(options));

    ParSet* ps = instance->par_set;
    ASSERT_NE(ps, nullptr);
    EXPECT_TRUE(instance->built);
    EXPECT_EQ(ps->instance, instance.get());
    ASSERT_NE(instance->model, nullptr);
    ASSERT_NE(instance->preset_store, nullptr);
    ASSERT_NE(instance->user_rights, nullptr);
    EXPECT_EQ(instance_registry_slot, instance.get());
    EXPECT_EQ(instance_slot_states[0].current, 3);
    EXPECT_STREQ(instance->display_name, "Instance 1");

    // Names and folders.
    EXPECT_EQ(std::string(ps->paths->settings_file), home.path() + "/kelvora");
    EXPECT_EQ(std::string(ps->paths->log_file), home.path() + "/kelvora.log");
    EXPECT_EQ(std::string(ps->settings_base), home.path() + "/.kelvora");
    EXPECT_EQ(std::string(ps->upload_folder), home.path() + "/.kelvora.upload/");
    EXPECT_EQ(std::string(instance->preset_store->folder), home.path() + "/.kelvora.presets/");
    EXPECT_TRUE(is_folder(home.path() + "/.kelvora.presets/"));
    EXPECT_EQ(instance->preset_store->current.builtInIndex, -1);
    EXPECT_FALSE(instance->preset_store->current.builtIn);

    // Defaults of the parameter set.
    EXPECT_EQ(ps->status_number, 12);
    EXPECT_EQ(instance->status_value, 12);
    EXPECT_EQ(ps->web_port, 8080);
    EXPECT_EQ(ps->web_whitelist[0], '\0');
    EXPECT_EQ(ps->save_enabled, 0);
    EXPECT_EQ(ps->mpx_allowed, 1);
    EXPECT_FLOAT_EQ(ps->input_rate, 44100.0f);
    EXPECT_FLOAT_EQ(ps->reference_level, 1024.0f);
    EXPECT_EQ(ps->schedule.current_entry, -1);
    EXPECT_EQ(ps->schedule.event_count, 0);
    EXPECT_EQ(ps->schedule.mode, 1);
    EXPECT_FALSE(instance->settings_dirty.load());
    ASSERT_NE(ps->settings, nullptr);
    ASSERT_NE(ps->common.staticBuffer, nullptr);
    ASSERT_NE(ps->common.am[0].block_of_memory, nullptr);
    for (const FftBufferPair& record : ps->common.am) EXPECT_NE(record.fft_work, nullptr);
    for (CosineTableModule* module : ps->cosine_tables) EXPECT_NE(module, nullptr);
    for (BandFilter* filter : ps->band_filters) EXPECT_NE(filter, nullptr);
    EXPECT_NE(ps->input_tilt, nullptr);
    EXPECT_NE(ps->collect_tilt, nullptr);
    EXPECT_NE(ps->spare_tilt, nullptr);
    EXPECT_NE(ps->collect_rms, nullptr);
    EXPECT_NE(ps->level_meters, nullptr);
    EXPECT_NE(ps->old_samples_bank, nullptr);
    EXPECT_EQ(ps->history_taps, &ps->old_samples_bank->taps);
    EXPECT_NE(ps->nimbrel_feed, nullptr);
    ASSERT_NE(ps->nimbrel_output, nullptr);  // codec side asked for and allowed
    EXPECT_EQ(ps->nimbrel_feed->output, ps->nimbrel_output);
    ASSERT_NE(ps->fm_rds, nullptr);
    EXPECT_EQ(ps->fm_rds->pi, 0xFFFF);
    EXPECT_GT(std::strlen(ps->fm_rds->dynamic_text[0]), 1u);

    // Both dither tables are the 4,096 values after srand(0).
    std::srand(0);
    for (int32_t k = 0; k < 4096; ++k) {
        const float v = static_cast<float>(std::rand() & 32767) * 3.0517577e-14f;
        ASSERT_EQ(ps->dither_table[k], v) << k;
        ASSERT_EQ(ps->dither_table_b[k], v) << k;
    }

    // Thread settings after the commit: all cores, records 20 and 21 changed.
    for (int32_t k = 0; k < kThreadSettingCount; ++k) {
        EXPECT_EQ(ps->active_thread_settings[k].setting, kAffinityAllCores) << k;
        EXPECT_EQ(ps->active_thread_settings[k].mask, 0xFFFFFFFFull) << k;
        EXPECT_EQ(ps->active_thread_settings[k].changed, k == 20 || k == 21) << k;
        EXPECT_EQ(ps->affinity_records[k].choice, kAffinityAllCores) << k;
    }
    EXPECT_EQ(ps->thread_settings_update.load(), 1);

    // The engine: frame work with its collect thread and processing thread 0,
    // the chain context handed to it, "RdsSync" and "Model AutoSave" running.
    ASSERT_NE(ps->framework, nullptr);
    EXPECT_TRUE(ps->framework->ok());
    EXPECT_NE(ps->framework->threads[0], nullptr);
    for (int32_t k = 1; k < kMaxProcessingThreads; ++k) EXPECT_EQ(ps->framework->threads[k], nullptr) << k;
    EXPECT_NE(ps->framework->collect_thread.handle.load(), pthread_t{});
    ASSERT_NE(ps->chain_context, nullptr);
    EXPECT_EQ(ps->framework->chain_context.load(), ps->chain_context);
    // The signal modules exist, each on its record of the settings.
    const ChainContext* cc = ps->chain_context;
    ASSERT_NE(cc->settings, nullptr);
    ASSERT_NE(cc->fm_hiss, nullptr);
    EXPECT_NE(cc->phase_rotator, nullptr);
    EXPECT_NE(cc->late_phase_rotator, nullptr);
    ASSERT_NE(cc->noise_gate_hiyf, nullptr);
    EXPECT_EQ(inside(cc->noise_gate_hiyf).settings, &cc->settings->noise_gate_highs);
    EXPECT_NE(cc->impulse_history, nullptr);
    // The phase equaliser and the stereo reverb are off by default, so their
    // modules wait for the first switch-on.
    EXPECT_EQ(cc->phase_equalizer, nullptr);
    for (BandFilter* filter : cc->band_filters) ASSERT_TRUE(filter && filter->Ready());
    for (BandFilter* filter : cc->bs412_filters) ASSERT_TRUE(filter && filter->Ready());
    EXPECT_NE(cc->voice_detection, nullptr);
    EXPECT_NE(cc->multiband, nullptr);
    EXPECT_NE(cc->singleband_agc, nullptr);
    ASSERT_NE(cc->stereo_boost, nullptr);
    EXPECT_NE(cc->reverb_protection, nullptr);
    EXPECT_NE(cc->stereo_delay, nullptr);
    EXPECT_EQ(cc->stereo_reverb, nullptr);
    ASSERT_NE(ps->rds_sync_thread, nullptr);
    EXPECT_STREQ(ps->rds_sync_thread->name, "RdsSync");
    EXPECT_NE(ps->rds_sync_thread->handle.load(), pthread_t{});
    EXPECT_STREQ(instance->autosave_thread.name, "Model AutoSave");
    EXPECT_NE(instance->autosave_thread.handle.load(), pthread_t{});
    // Running: the collect thread, the second channel thread of processing
    // chain 0 (made with the chain context), "RdsSync" and "Model AutoSave".
    // Processing thread 0 exists and starts with its first block.
    ProcessingChain* chain0 = ps->chain_context->ChainForThread(0);
    ASSERT_NE(chain0, nullptr);
    ASSERT_NE(chain0->channels[1], nullptr);
    ASSERT_NE(chain0->stereo_matrix, nullptr);
    // The block's limiter; those of the output stages' second copy (and its
    // clip stage) wait for the bypass, which gives a block that copy.
    ASSERT_NE(chain0->hard_limit[0], nullptr);
    EXPECT_EQ(chain0->hard_limit[1], nullptr);
    EXPECT_EQ(chain0->hard_limit[2], nullptr);
    EXPECT_EQ(chain0->copy_clip_stage, nullptr);
    EXPECT_NE(chain0->channels[1]->handle.load(), pthread_t{});
    EXPECT_EQ(ps->framework->threads[0]->handle.load(), pthread_t{});
    EXPECT_EQ(thread_count_reaching(threads_before + 4), threads_before + 4);

    // The RDS synchronisation thread answers a wake.
    sem_wait(&ps->rds_sync_thread->result);  // the initial post
    sem_post(&ps->rds_sync_thread->wake);
    sem_wait(&ps->rds_sync_thread->result);
    EXPECT_EQ(ps->rds_sync_thread->passes.load(), 1);

    // The chain's switch record carries the loudness pass mode.
    ps->loudness_pass_mode = 3;
    ps->UpdateChainSwitches(ps->chain_context);
    EXPECT_EQ(ps->chain_context->switch_record.Load().pass_mode, 3);
    ps->loudness_pass_mode = 2;
    ps->UpdateChainSwitches(ps->chain_context);
    EXPECT_EQ(ps->chain_context->switch_record.Load().pass_mode, 2);
    ps->UpdateChainSwitches(nullptr);  // nothing to publish

    // Shutdown stops every thread and unregisters.
    instance->Shutdown();
    EXPECT_EQ(instance->par_set, nullptr);
    EXPECT_EQ(instance->model, nullptr);
    EXPECT_EQ(instance_registry_slot, nullptr);
    EXPECT_EQ(thread_count_reaching(threads_before), threads_before);
}

// The built instance ties the displays to the processing: the meters read the
// parameter set's meter store, the store's flags open and close the warnings,
// and a display poll hands the chain's redraw request to the declipper
// displays of the polled slot and the one after it.
TEST_F(InstanceBuild, DisplaysAndWarningsFollowTheProcessingSide) {
    kvtest::ScopedWorkDir work;
    kvtest::TempDir home;
    std::unique_ptr<Instance> instance = BuildWithoutCodec(home);
    ASSERT_NE(instance, nullptr);
    ParSet* ps = instance->par_set;
    Model& model = *instance->model;

    auto* input = dynamic_cast<DisplayTwoWidget*>(model.GetWidget(OUTPUT_LEVEL_INPUT));
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->history1, &ps->level_meters->bank.histories[LevelMeters::kRecordInputLeft]);
    EXPECT_NE(ps->old_samples_bank->phase_rotator, nullptr);
    EXPECT_NE(ps->old_samples_bank->rf_spectrum, nullptr);

    Widget* high_cpu = model.GetWidget(PARAM_WARNING_HIGHCPU);
    Widget* bs412 = model.GetWidget(PARAM_WARNING_BS412AC);
    ASSERT_NE(high_cpu, nullptr);
    ASSERT_NE(bs412, nullptr);
    high_cpu->SetShownInViews(-1, false);
    bs412->SetShownInViews(-1, false);
    ps->level_meters->high_load_flag.store(1);
    model.UpdateWarnings(2);
    EXPECT_TRUE(high_cpu->shown[2]);
    EXPECT_FALSE(bs412->shown[2]);
    ps->level_meters->high_load_flag.store(0);
    ps->level_meters->bs412_flag.store(1);
    model.UpdateWarnings(2);
    EXPECT_FALSE(high_cpu->shown[2]);
    EXPECT_TRUE(bs412->shown[2]);

    ASSERT_FALSE(instance->dc_wave_widgets.empty());
    // Every declipper display of the model is among them.
    size_t waves = 0;
    for (Widget* w : instance->GetModel()->widgets) waves += dynamic_cast<DcWaveWidget*>(w) != nullptr ? 1 : 0;
    EXPECT_EQ(instance->dc_wave_widgets.size(), waves);
    auto* wave = dynamic_cast<DcWaveWidget*>(instance->dc_wave_widgets.front());
    ASSERT_NE(wave, nullptr);
    std::fill(std::begin(wave->newData), std::end(wave->newData), uint8_t{0});
    ps->chain_context->redraw_request[3].store(1);
    ps->OnControlTick(3);
    for (int32_t v = 0; v < kViewCount; ++v) EXPECT_EQ(wave->newData[v], v == 3 || v == 4) << v;
}

TEST_F(InstanceBuild, FramesRunThroughTheBuiltEngine) {
    kvtest::ScopedWorkDir work;
    kvtest::TempDir home;
    std::unique_ptr<Instance> instance = BuildWithoutCodec(home);
    ASSERT_NE(instance, nullptr);
    ParSet* ps = instance->par_set;
    EXPECT_EQ(ps->nimbrel_output, nullptr);

    // A few blocks through the threaded pipeline; output stays finite.
    bool finite = true;
    for (int32_t i = 0; i < 3 * 8192; ++i) {
        float left = 0.25f * static_cast<float>((i % 64) - 32) / 32.0f;
        float right = -left;
        ps->ProcessFrame(left, 0, 44100.0f);
        ps->ProcessFrame(right, 1, 44100.0f);
        finite = finite && std::isfinite(left) && std::isfinite(right);
    }
    EXPECT_TRUE(finite);
    instance.reset();  // destructor shuts down
    EXPECT_EQ(instance_registry_slot, nullptr);
}

// The end of a process that leaves its memory to the system: StopForExit
// stops and joins every thread of a running instance (collect, processing,
// channel, RDS synchronisation, RDS file reader, AutoSave) and frees nothing,
// while an instance whose release would write something (its final save) is
// left as it is, for Shutdown. Deleting the instance afterwards still
// releases everything.
TEST_F(InstanceBuild, StopForExitStopsEveryThreadAndFreesNothing) {
    kvtest::ScopedWorkDir work;
    kvtest::TempDir home;
    std::thread([] {}).join();
    const int32_t threads_before = settled_thread_count();

    auto instance = std::make_unique<Instance>();
    InstanceBuildOptions options;  // with the codec side, as the file processor builds it
    options.home_override = home.path().c_str();
    ASSERT_TRUE(instance->Build(options));
    ParSet* ps = instance->par_set;
    ASSERT_NE(ps->nimbrel_output, nullptr);
    EXPECT_EQ(ps->nimbrel_output->context(), nullptr);  // no stream ever ran
    for (int32_t i = 0; i < 3 * 8192; ++i) {
        float left = 0.25f * static_cast<float>((i % 64) - 32) / 32.0f;
        float right = -left;
        ps->ProcessFrame(left, 0, 44100.0f);
        ps->ProcessFrame(right, 1, 44100.0f);
    }
    ProcessingChain* chain = ps->chain_context->ChainForThread(0);
    ASSERT_NE(chain, nullptr);
    ASSERT_NE(chain->channels[1], nullptr);
    EXPECT_NE(chain->channels[1]->handle.load(), pthread_t{});
    const int32_t without_reader = settled_thread_count();
    write_text(home.file("now.txt"), "NOW");
    ASSERT_NE(ps->fm_rds, nullptr);
    ASSERT_NE(ps->fm_rds->encoder, nullptr);
    ps->fm_rds->encoder->SetTextTemplate(0, ("\\R\"" + home.file("now.txt") + "\"").c_str());
    const int32_t running = thread_count_reaching(without_reader + 1);
    EXPECT_EQ(running, without_reader + 1);

    ps->save_enabled = 1;
    EXPECT_FALSE(instance->StopForExit());
    EXPECT_EQ(thread_count_reaching(running), running);
    EXPECT_EQ(instance_registry_slot, instance.get());

    ps->save_enabled = 0;
    EXPECT_TRUE(instance->StopForExit());
    EXPECT_EQ(thread_count_reaching(threads_before), threads_before);
    EXPECT_EQ(instance_registry_slot, nullptr);
    EXPECT_EQ(instance->par_set, ps);
    EXPECT_NE(instance->model, nullptr);
    EXPECT_EQ(ps->chain_context->ChainForThread(0), chain);
    EXPECT_EQ(chain->channels[1]->handle.load(), pthread_t{});

    instance.reset();
    EXPECT_EQ(thread_count_reaching(threads_before), threads_before);
}

TEST_F(InstanceBuild, MultiInstanceFolderAndEmptyHome) {
    {
        kvtest::TempDir home;
        auto instance = std::make_unique<Instance>();
        instance->single_instance = false;
        instance->index = 2;
        InstanceBuildOptions options;
        options.home_override = home.path().c_str();
        ASSERT_TRUE(instance->Build(options));
        const std::string folder = home.path() + "/.kelvora.instances/instance_003.presets/";
        EXPECT_EQ(std::string(instance->preset_store->folder), folder);
        EXPECT_TRUE(is_folder(folder));
        EXPECT_EQ(instance->par_set->paths->instance_number, 2);
        // Only slot 0 is registered.
        EXPECT_EQ(instance_registry_slot, nullptr);
    }
    {
        // HOME set but empty: names relative to the working folder.
        kvtest::ScopedEnv env("HOME");
        setenv("HOME", "", 1);
        kvtest::ScopedWorkDir work;
        auto instance = std::make_unique<Instance>();
        kvtest::CaptureStderr err;
        ASSERT_TRUE(instance->Build(InstanceBuildOptions{}));
        const std::string text = err.take();
        EXPECT_NE(text.find("HOME is not set"), std::string::npos);
        EXPECT_STREQ(instance->par_set->paths->settings_file, "kelvora");
        EXPECT_STREQ(instance->preset_store->folder, ".kelvora.presets/");
        EXPECT_TRUE(is_folder(work.path() + "/.kelvora.presets"));
    }
}

TEST_F(InstanceBuild, ReadGuiOverrideLoadsAppliesAndRefreshesStatus) {
    kvtest::ScopedWorkDir work;
    auto instance = std::make_unique<Instance>();
    InstanceBuildOptions options;
    options.home_override = work.path().c_str();
    ASSERT_TRUE(instance->Build(options));
    // A widget to override: the first processing setting of the pages.
    Model* model = instance->model;
    int32_t id = -1;
    for (Widget* w : model->widgets) {
        if (w->id >= 1) {
            id = w->id;
            break;
        }
    }
    ASSERT_GE(id, 1);
    write_text(".kv.gui_override", std::to_string(id) + " hide block\n");
    write_text("settings.kvs", "[Preset info]\n");

    instance->status_value = 0;
    EXPECT_EQ(instance->ReadGuiOverride("settings.kvs", false, true), 1);
    EXPECT_FALSE(model->GetWidget(id)->show_allowed);
    EXPECT_FALSE(model->GetWidget(id)->change_allowed);
    EXPECT_EQ(instance->status_value, 12);
    EXPECT_EQ(instance->ReadGuiOverride("missing.kvs", false, false), 0);
}

TEST(ParSetTeardown, PartlyBuiltParameterSetsAreReleased) {
    engine_globals_acquire();
    {
        auto ps = std::make_unique<ParSet>();  // nothing built
    }
    {
        // A frame work and a chain context: the context goes before the frame work.
        auto ps = std::make_unique<ParSet>();
        ps->framework = new FrameWork(&ps->affinity_records[kThreadSettingCollect]);
        ps->chain_context = new ChainContext();
        ps->chain_context->BuildNormal(ps->affinity_records, 0, 0, nullptr, nullptr);
        ps->framework->chain_context.store(ps->chain_context);
        ps->rds_sync_thread = new RdsSync(ps.get(), nullptr);
        ASSERT_EQ(ps->rds_sync_thread->Start(), 0);
        ps.reset();
    }
    engine_globals_release();
}

}  // namespace
