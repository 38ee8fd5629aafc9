// Instance::Build: the processing side of an instance, built in a fixed order.
//
// Each step hands pointers made by earlier steps to the objects it creates.
// The collect thread and the first processing thread exist as soon as the
// frame work is made and wait for blocks, so everything made after it is
// complete before the first block can reach it; the RDS synchronisation thread
// starts once the engine objects are all there; the settings model exists
// before the instance is registered (the last step), so no web request can see
// the instance earlier.
//
// The order, step by step:
//   InitParameterSet     the parameter set with its paths record, web and
//                        multiplex defaults, FFT work buffers, rate and scalar
//                        defaults, dither tables, empty preset schedule, CPU
//                        presets, static buffer, level meters, empty thread
//                        settings;
//   (frame work)         the collect thread and processing thread 0;
//   MakeEngineObjects    what the chain side reads: settings record, block
//                        memory and thread-settings defaults, sample histories
//                        (with the thread-settings commit); then the codec feed
//                        and the codec stream side, which write into the record;
//   (chain side)         the chain context: module set and chain 0, started
//                        here on its helper thread;
//   MakeEngineModules    cosine tables, multiplex analysis filters, the slot
//                        state and name, small records, band filters, RDS
//                        object, RMS meter, tilt filters;
//   StartRds             the RDS thread, the folder names;
//   MakeSettingsModel    preset folder and store, settings model and pages;
//   AdoptChain           the chain context handed to the parameter set and
//                        the frame work, the stages switched on built;
//   FinishSettingsSide   the pages' chain displays, the load pass, user
//                        rights, built-in presets, status and the AutoSave
//                        thread;
//   RegisterBuilt        the registry slot.
//
// The chain side and MakeSettingsModel are independent: the chain side reads
// the settings record, the affinity table and the sample-history bank and
// writes only its own context and the memory it allocates; the settings model
// reads the records and writes its widgets, the pages and the preset store,
// and leaves the chain's displays unbound while the parameter set has no
// chain context. So the chain side runs on a helper thread while this thread
// makes the model, and is joined before anything else is done.
#include "instance/instance_build.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "chain/chain_context.h"
#include "chain/derive.h"
#include "chain/derive_composite.h"
#include "chain/processing_fields.h"
#include "chain/record_parts.h"
#include "codec/nimbrel_output.h"
#include "codec/nimbrel_stream_settings.h"
#include "dsp/analysis/old_samples_bank.h"
#include "dsp/analysis/rms_meter.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/bs412_analysis_filter.h"
#include "dsp/filters/cosine_table.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/tilt_filter.h"
#include "engine/engine_globals.h"
#include "engine/framework.h"
#include "engine/meter_store.h"
#include "engine/parset.h"
#include "instance/instance.h"
#include "instance/instance_pages.h"
#include "model/model.h"
#include "model/user_rights.h"
#include "model/widgets/waveform_widget.h"
#include "modules/mpx/nimbrel_feed.h"
#include "modules/phase/phase_rotator.h"
#include "modules/phase/phase_rotator_settings.h"
#include "pages/config_fields.h"
#include "pages/stream_codec.h"
#include "rds/fm_rds.h"
#include "rds/rds_sync.h"
#include "runtime/aligned_alloc.h"
#include "runtime/bounded_text.h"
#include "runtime/cpu_presets.h"
#include "runtime/nimbrel_logger.h"
#include "runtime/random_sequence.h"
#include "runtime/thread_tuning.h"
#include "settings/preset_store.h"
#include "settings/settings_file.h"

namespace {

constexpr int32_t kSpareBlockBytes = 64;

// The per-block hook of an instance with a codec stream output: the pages'
// stream settings go to the codec, and when the stream or FM processing was
// switched since the rates were set up, they are set up again (the
// multiplex path runs oversampled only while it feeds the stream). Runs on
// the thread that pushes the frames, between two frames.
void stream_block_hook(void* user) {
    Instance* instance = static_cast<Instance*>(user);
    ParSet* ps = instance->par_set;
    if (!instance->stream_codec || !ps || !ps->settings) return;
    instance->stream_codec->ApplyOnBlock();
    const uint8_t feed =
        composite_switch_choice(record_parts::page_fields(*ps->settings), rd(record_parts::stream(*ps->settings).encoder_enabled)).codec_feed;
    if (feed != ps->rate_settings.codec_feed) ps->rate_change_pending = 1;
}

// 4,096 values (r AND 32767) x 3.0517577e-14 of the sequence after seed 0;
// the table's index starts at 0.
void fill_dither_table(float* table, int32_t* index) {
    random_seed(0);
    for (int32_t k = 0; k < 4096; ++k) table[k] = static_cast<float>(random_next() & 32767) * 3.0517577e-14f;
    *index = 0;
}

// The chain side of the build: the chain context with its module set and
// chain 0, on a helper thread (beside the settings model) or on the calling
// thread. The context is the caller's once Finish returns it; one left
// unclaimed, when the settings side threw, goes to the parameter set, whose
// tear-down ends it. An error of the chain side is raised again by Finish.
class ChainSideBuild {
public:
    ChainSideBuild(ParSet& ps, bool lazy_stages) : ps_(ps), lazy_stages_(lazy_stages) {}
    ChainSideBuild(const ChainSideBuild&) = delete;
    ChainSideBuild& operator=(const ChainSideBuild&) = delete;
    ~ChainSideBuild() {
        Join();
        if (context_ && !ps_.chain_context) ps_.chain_context = context_;
    }

    // Starts the build; without a helper thread (not asked for, or none could
    // be made) the build is done here and now.
    void Start(bool beside) {
        if (beside) {
            try {
                helper_ = std::thread([this] { Run(); });
                return;
            } catch (const std::system_error&) {
            }
        }
        Run();
    }

    // Waits for the chain side and hands its context over (null when its
    // allocation failed).
    ChainContext* Finish() {
        Join();
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
        return std::exchange(context_, nullptr);
    }

private:
    void Run() {
        try {
            ChainContext* context = new ChainContext();
            if (context) {
                context->lazy_stages = lazy_stages_;
                context->BuildNormal(ps_.affinity_records, 0, 0, ps_.settings, ps_.old_samples_bank);
            }
            context_ = context;
        } catch (...) {
            error_ = std::current_exception();
        }
    }
    void Join() {
        if (helper_.joinable()) helper_.join();
    }

    ParSet& ps_;
    const bool lazy_stages_;
    std::thread helper_;
    ChainContext* context_ = nullptr;
    std::exception_ptr error_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Names

void preset_folder_name(char (&out)[256], const char* base, bool single_instance, int32_t index) {
    std::string name = base ? base : "";
    if (!single_instance) {
        char part[64];
        std::snprintf(part, sizeof part, ".instances/instance_%03d", index + 1);
        name += part;
    }
    name += ".presets/";
    copy_bounded_text(out, sizeof out, name.c_str());
}

bool create_preset_folder(const char* folder) {
    if (!folder || !*folder) return false;
    std::string path(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    auto make = [](const std::string& name) {
        if (::mkdir(name.c_str(), 0770) == 0 || errno == EEXIST) return true;
        return false;
    };
    bool ok = make(path);
    if (!ok && errno == ENOENT) {
        // The per-instance ".instances/" folder is made first.
        const size_t slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string parent = path.substr(0, slash);
            if (make(parent)) {
                ok = make(path);
            } else {
                std::fprintf(stderr, "Could not create folder %s: %s\n", parent.c_str(), std::strerror(errno));
                return false;
            }
        }
    }
    if (!ok) {
        std::fprintf(stderr, "Could not create folder %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// The build

bool Instance::Build(const InstanceBuildOptions& options) {
    Reset();
    owner_extra = nullptr;

    ParSet* ps = nullptr;
    // Undoes whatever the build made when a step throws or the engine cannot
    // run; the instance is then unbuilt again.
    auto undo = [&]() {
        if (autosave_thread.handle.load() != pthread_t{}) autosave_thread.Stop();
        delete user_rights;
        user_rights = nullptr;
        delete model;
        model = nullptr;
        instance_pages_delete(pages);
        pages = nullptr;
        delete preset_store;
        preset_store = nullptr;
        built = false;
        par_set = nullptr;
        delete ps;
        ps = nullptr;
        delete stream_codec;
        stream_codec = nullptr;
        delete config_fields;
        config_fields = nullptr;
        Reset();
    };

    try {
        ps = new ParSet();
        InitParameterSet(*ps, options);

        // The frame work starts the collect thread and makes processing
        // thread 0; without it the engine cannot run.
        ps->framework = new FrameWork(&ps->affinity_records[kThreadSettingCollect]);
        ps->framework->owner = ps;
        if (!ps->framework->ok()) {
            std::fputs("Error: the processing framework could not be built\n", stderr);
            undo();
            return false;
        }

        MakeEngineObjects(*ps, options);
        {
            // The chain side as soon as what it reads is there, beside the
            // rest of the engine objects, the RDS thread's start and the
            // settings model; the parameter set is complete once the chain
            // is adopted.
            ChainSideBuild chain(*ps, options.lazy_stages);
            if (options.with_chain) chain.Start(options.chain_beside_settings);
            if (!options.chain_beside_settings) AdoptChain(*ps, chain.Finish());
            MakeEngineModules(*ps);
            StartRds(*ps);
            par_set = ps;
            MakeSettingsModel();
            if (options.chain_beside_settings) AdoptChain(*ps, chain.Finish());
        }
        FinishSettingsSide();
    } catch (...) {
        undo();
        throw;
    }

    RegisterBuilt();
    return true;
}

void Instance::InitParameterSet(ParSet& ps, const InstanceBuildOptions& options) {
    ps.instance = this;
    ps.SetWidgetChangeHook([](void* self, int32_t slot) { static_cast<Instance*>(self)->MarkWidgetChanged(slot); },
                           this);
    if (options.config_text) {
        copy_bounded_text(ps.option_text[0], sizeof ps.option_text[0], options.config_text);
        ps.option_given[0] = 1;
    }
    if (options.home_override) {
        copy_bounded_text(ps.option_text[1], sizeof ps.option_text[1], options.home_override);
        ps.option_given[1] = 1;
    }

    // The paths record: settings and log file names under the home folder.
    InstancePaths* paths = new InstancePaths();
    paths->instance_number = single_instance ? 0 : index;
    paths->config_text = options.config_text;
    paths->home_override = options.home_override;
    ps.paths = paths;
    paths->Init();

    // Web defaults: port 8080, empty whitelist (local host only), saving off.
    ps.web_port = 8080;
    ps.web_whitelist[0] = '\0';
    ps.save_enabled = 0;

    // The multiplex path is allowed to a single or active instance, never in
    // the Dulm2 edition.
    const bool slot_active =
        index >= 0 && index < kInstanceSlots && (instance_slot_states[index].current & 1) != 0;
    ps.mpx_allowed = ((single_instance || slot_active) && !edition_dulm2) ? 1 : 0;

    // One FFT work buffer per allocation record; the block memory follows
    // with the settings record.
    ps.common.AllocWorkBuffers();

    // Rate set-up at the edition's rate and the scalar defaults.
    const bool dulm = edition_dulm2 || edition_dulm4;
    const float rate = dulm ? 48000.0f : 44100.0f;
    ps.ConfigureRates(rate);
    ps.output_sample_rate = rate;
    ps.multicore = online_processor_count != 1 ? 1 : 0;
    ps.multicore_pending = ps.multicore;
    ps.status_number = 12;
    ps.edition_gain = edition_dulm4 ? 1.25f : 1.0f;

    // Both dither tables (equal: each starts from srand(0)).
    fill_dither_table(ps.dither_table, &ps.dither_index);
    fill_dither_table(ps.dither_table_b, &ps.dither_index_b);

    // The preset schedule, empty.
    PresetSchedule& schedule = ps.schedule;
    schedule.enabled = false;
    schedule.load_all = false;
    schedule.mode = 1;
    for (int32_t e = 0; e < kScheduleEntries; ++e) {
        schedule.times[e][0] = '\0';
        schedule.presets[e][0] = '\0';
        schedule.forced[e] = false;
    }
    schedule.current_entry = -1;
    ps.ParseNameTable();

    // CPU presets of the edition.
    ps.cpu_preset = edition_dulm4 ? 11 : (edition_dulm2 ? 1 : default_cpu_preset_throughput());
    ps.cpu_preset_lqll = default_cpu_preset_latency();
    ps.cpu_preset_flag = edition_dulm2 ? 0 : 1;

    // "Common::staticBuffer", which modules attach to.
    ps.common.AllocStaticBuffer();

    // The meter store of the audio entry (its records come empty from the
    // constructor).
    ps.level_meters = new LevelMeters();

    // Thread-settings tables: no setting yet.
    for (int32_t k = 0; k < kThreadSettingCount; ++k) {
        ps.pending_thread_settings[k] = AffinitySetting{};
        ps.active_thread_settings[k] = AffinitySetting{};
        ps.affinity_records[k] = CpuAffinitySetting{};
    }
}

void Instance::MakeEngineObjects(ParSet& ps, const InstanceBuildOptions& options) {
    // The settings record, stored only when complete. (The action mutex is
    // made with the parameter set.)
    DspSettings* settings = record_parts::create();
    ps.settings = settings;
    // The pages' own record, at its defaults.
    config_fields = new ConfigFields();

    // Block memory of am[0], the settings record's second defaults pass and
    // the thread-settings defaults: every thread on all cores.
    ps.common.AllocBlockMemory();
    if (settings) record_parts::set_defaults(*settings);
    for (AffinitySetting* table : {ps.pending_thread_settings, ps.active_thread_settings}) {
        for (int32_t k = 0; k < kThreadSettingCount; ++k) {
            table[k].setting = kAffinityAllCores;
            table[k].mask = 0xFFFFFFFFull;
            table[k].changed = (k == 20 || k == 21);
        }
    }
    ps.PARAM_cpu_nof_threads = edition_dulm2 ? 5 : 4;
    // The CPU page starts from the engine's own thread count and channel
    // split, so the store passes commit them back unchanged until a settings
    // document or a user picks others.
    config_fields->sys_cpu.threads = ps.PARAM_cpu_nof_threads;
    config_fields->sys_cpu.multicore = ps.multicore_pending;
    // Those are chosen by hand, not derived from a thread preference: the
    // page says so ("Set CPU preferences manually") instead of claiming one
    // thread while four run.
    config_fields->sys_cpu.preference = 3;
    // Likewise the block size, overlap and CPU-limit choices start from the
    // engine's own.
    config_fields->sys_cpu.latency_block_size = ps.PARAM_QualityLatency_BlockSize;
    config_fields->sys_cpu.quality = ps.PARAM_QualityLatency_Quality2;
    config_fields->sys_cpu.block_heavy = ps.PARAM_block_heavy_processing;
    config_fields->sys_cpu.block_heavy_2048 = ps.PARAM_block_heavy_processing_2048;
    config_fields->sys_cpu.block_heavy_vardekmask = ps.PARAM_block_heavy_processing_vardekmask;

    // Sample histories; the pending thread settings become active.
    ps.old_samples_bank = new OldSamplesBank(ps.common.am, settings);
    ps.old_samples_bank->phase_rotator = std::shared_ptr<PhaseRotator>(new PhaseRotator(record_parts::phase_rotator(*settings)));
    ps.history_taps = &ps.old_samples_bank->taps;
    ps.CommitThreadSettings();

    // The codec feed module, and the codec stream side when it is asked for,
    // the multiplex is allowed and the engine globals are up.
    ps.nimbrel_feed = new NimbrelFeedModule(&ps.common.am[1]);
    if (options.with_codec && ps.mpx_allowed && engine_globals_started) {
        if (settings && options.host_log_sink) record_parts::stream(*settings).host_log_sink = options.host_log_sink;
        ps.nimbrel_output = new NimbrelOutput(settings ? &record_parts::stream(*settings) : nullptr);
        if (ps.nimbrel_feed) ps.nimbrel_feed->output = ps.nimbrel_output;
        // What the stream pages and the destination list talk to; it compares
        // the stream settings once per processed block.
        stream_codec = new StreamCodecOutput(settings, config_fields, true);
        // The pages' applies drive the codec from here on; the blocks of
        // the multiplex path feed it while its stream runs.
        stream_codec->AttachCodec(ps.nimbrel_output);
        if (settings) record_parts::page_fields(*settings).bcast.codec_output_present = 1;
        if (options.host_log_sink) {
            stream_codec->logging_enabled = true;
            stream_codec->log_sink = [sink = options.host_log_sink](int32_t level, const char* text) {
                if (level < sink->min_level()) return;
                const NimbrelLogger::LogRecord record(level, text, NimbrelLogger::wall_clock_ns());
                if (!sink->WantsFormattedLine()) {
                    sink->Log(record);
                    return;
                }
                char line[NimbrelLogger::kLogBufferSize];
                const int length = NimbrelLogger::format_log_line(record, line);
                if (length > 0) sink->Write(level, line, static_cast<size_t>(length));
            };
        }
        ps.SetBlockHook(&stream_block_hook, this);
    }
}

void Instance::MakeEngineModules(ParSet& ps) {
    // Five cosine-table modules over the first five allocation records.
    for (int32_t k = 0; k < 5; ++k) ps.cosine_tables[k] = new CosineTableModule(&ps.common.am[k]);

    ps.reference_level = 1024.0f;

    // The multiplex analysis filters: the power analysis at the block size,
    // and the analysis over the pre-emphasis curve and over a fresh curve.
    ps.bs412_analysis = new Bs412AnalysisFilter();
    if (ps.bs412_analysis) {
        ps.bs412_analysis->AttachFftBuffers(&ps.common.am[2]);
        ps.bs412_analysis->SetFftSize(ps.block_exponent);
        ps.bs412_analysis->Reset();
    }
    ps.preemphasis_curve = new EmphasisSettings();
    if (ps.preemphasis_curve) ps.preemphasis_curve->SetDefaults();
    ps.fresh_emphasis = new EmphasisSettings();
    if (ps.fresh_emphasis) ps.fresh_emphasis->SetDefaults();
    ps.emphasis_analysis[0] = new EmphasisFilterAnalysis(1, ps.preemphasis_curve);
    ps.emphasis_analysis[1] = new EmphasisFilterAnalysis(1, ps.fresh_emphasis);
    for (EmphasisFilterAnalysis* filter : ps.emphasis_analysis) {
        if (filter) filter->active = 1;
    }

    // The first instance marks its registry slot active and takes its name.
    if (index == 0) {
        instance_slot_states[0].Set(3);
        std::snprintf(display_name, sizeof display_name, "Instance %d", 1);
    }

    // Two spare zeroed blocks; nothing reads them.
    for (void*& record : ps.spare_blocks) record = aligned_calloc(kSpareBlockBytes, "CLASS");

    // Two further cosine-table modules and two band filters.
    ps.cosine_tables[5] = new CosineTableModule(&ps.common.am[5]);
    ps.cosine_tables[6] = new CosineTableModule(&ps.common.am[0]);
    for (BandFilter*& filter : ps.band_filters) {
        // Buffers for transforms up to 2^14 (a = 14); no owner work buffers.
        filter = new BandFilter(14, 0, 0, nullptr, 0);
        if (filter) filter->AttachFftBuffers(&ps.common.am[0]);
    }

    // The FM pilot and RDS object.
    ps.fm_rds = new FmRds();
    ps.fm_rds->SetDefaults();

    // The output RMS meter of the collect side.
    ps.collect_rms = new RmsMeter();
    if (ps.collect_rms) {
        ps.collect_rms->rate = -1.0f;
        ps.collect_rms->Reset();
    }

    ps.spare_record = new ParSet::SpareRecord();

    // Three tilt filters (the audio entry's, the collect thread's, a third).
    for (TiltFilter** tilt : {&ps.input_tilt, &ps.collect_tilt, &ps.spare_tilt}) {
        *tilt = new TiltFilter();
        if (*tilt) {
            (*tilt)->rate = ps.input_rate;
            (*tilt)->UpdateCoefficients();
        }
    }
}

void Instance::StartRds(ParSet& ps) {
    // "RdsSync", nice level 0.
    ps.rds_sync_thread = new RdsSync(&ps, &ps.affinity_records[kThreadSettingRdsSync]);
    if (ps.rds_sync_thread->Start() == 0) {
        ps.rds_sync_thread->WaitStartupAndSetPriority(kPrioNice0);
    } else {
        std::fprintf(stderr, "Error: %s could not be started\n", ps.rds_sync_thread->name);
    }

    // Settings folder base, upload folder and the default RDS texts.
    ps.InitPaths();
}

void Instance::AdoptChain(ParSet& ps, ChainContext* context) {
    // The chain context, handed to the frame work last: from here on blocks
    // are processed through the chain.
    if (!context) return;
    ps.chain_context = context;
    ps.derived_context = nullptr;  // the next set-up derives for this context
    // No block runs yet: the stages the record switches on get their
    // modules now; every later store pass builds those it switches on.
    ps.BuildStagesSwitchedOn();
    ps.framework->chain_context.store(context, std::memory_order_release);
}

void Instance::MakeSettingsModel() {
    // The preset folder under the settings folder base.
    char folder[256];
    preset_folder_name(folder, par_set->settings_base, single_instance, index);
    create_preset_folder(folder);

    // The preset store, empty.
    preset_store = new PresetStore();
    copy_bounded_text(preset_store->folder, sizeof preset_store->folder, folder);

    // The settings model with every processing page group, made from the
    // parameter set's settings record.
    pages = instance_pages_new(par_set->settings, config_fields, par_set);
    instance_pages_set_preset_store(pages, preset_store);
    model = new Model(this, instance_pages_build_steps(pages));
}

void Instance::FinishSettingsSide() {
    // The chain's displays, made before the chain was there (a chain built
    // first bound them at once).
    instance_pages_bind_chain(*model, par_set->chain_context);
    model->InitWidgetViews();
    // The declipper displays: the chain's redraw requests reach them through
    // MarkWidgetChanged (one new-data flag per view).
    // (The type code tells them from the thousands of other widgets without
    // a cast each.)
    for (Widget* w : model->widgets) {
        auto* wave = w && w->type == TYPE_DCWAVE ? dynamic_cast<DcWaveWidget*>(w) : nullptr;
        if (!wave) continue;
        dc_wave_widgets.push_back(wave);
        dc_wave_redraw_flags.push_back(wave->newData);
    }
    dc_wave_redraw_count = kViewCount;
    // The widgets start from the parameter set. Building the pages derives
    // some settings again on the way (the CPU page lays out its threads from
    // its preference, whose option lists are still being made; the language
    // list is filled after its widget), so what a widget holds here can
    // differ from what the engine runs with: 1 thread instead of 4, numbered
    // core lists instead of "any core", no language. A settings load sets
    // every widget the document does not name from the widget's own value and
    // then stores the widgets into the parameter set, so a widget left like
    // that would hand its value to the engine. The load pass makes the
    // parameter set the one start state; main's load pass before the run and
    // the export's read the same values again.
    instance_pages_load_from_parset(*model);
    built = true;
    // The processing runs with the threads the CPU page holds from here on.
    instance_pages_commit_thread_settings(*model);

    // The user-rights tree of the Model's sub-levels.
    user_rights = new UserRights(*model);

    // The built-in presets, listed in the store when they can be read.
    preset_store->model = model;
    preset_store->rights = user_rights;
    preset_store->RegisterBuiltIns();

    // Status, then AutoSave at nice level 10.
    UpdateStatusSnapshot();
    settings_dirty = false;
    if (autosave_thread.Start() == 0) {
        autosave_thread.WaitStartupAndSetPriority(kPrioNice10);
    } else {
        std::fprintf(stderr, "Error: %s could not be started\n", autosave_thread.name);
    }
}

void Instance::RegisterBuilt() {
    // Under the registry lock. When the lock is not had within its limit the
    // build waits for it: the slot is never written without it.
    if (lock_instances() || pthread_mutex_lock(&instance_registry_mutex) == 0) {
        if (index == 0) instance_registry_slot = this;
        pthread_mutex_unlock(&instance_registry_mutex);
    }
}

void Instance::FeedMeterHistoryOnly() {
    ParSet* ps = par_set;
    if (!ps || !ps->old_samples_bank || meter_taps) return;
    // Taps of the same bank (whose block timing the meters' reader follows),
    // with the composite as their only history.
    const HistoryTaps& all = ps->old_samples_bank->taps;
    meter_taps = new HistoryTaps();
    meter_taps->bank = all.bank;
    meter_taps->history[kHistComposite] = all.history[kHistComposite];
    ps->history_taps = meter_taps;
    ps->old_samples_bank->advanced_only = meter_taps;
    if (ps->framework) ps->framework->histories.store(meter_taps, std::memory_order_relaxed);
    // The collect side's RMS meter feeds a display only (the multiplex power
    // record): it goes, and with it the collect side's copy of the second
    // stream, which nothing else reads. No block runs yet.
    if (ps->framework) ps->framework->collect_rms.store(nullptr, std::memory_order_relaxed);
    delete ps->collect_rms;
    ps->collect_rms = nullptr;
    // The curve displays' feeds of the chain.
    if (ChainContext* context = ps->chain_context) {
        for (HistoryFeed& feed : context->rotation_histories) feed.Attach(nullptr);
        for (HistoryFeed& feed : context->eq_histories) feed.Attach(nullptr);
        context->agc_eq_history.Attach(nullptr);
        for (auto& pair : context->multiband_histories)
            for (HistoryFeed& feed : pair) feed.Attach(nullptr);
    }
}
