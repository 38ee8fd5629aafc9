#include "engine/parset.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chain/chain_context.h"
#include "chain/record_parts.h"
#include "chain/teardown.h"
#include "codec/nimbrel_output.h"
#include "dsp/analysis/old_samples_bank.h"
#include "dsp/filters/band_filter.h"
#include "dsp/filters/bs412_analysis_filter.h"
#include "dsp/filters/cosine_table.h"
#include "dsp/filters/emphasis_filter.h"
#include "dsp/filters/tilt_filter.h"
#include "engine/framework.h"
#include "engine/instance_paths.h"
#include "engine/meter_store.h"
#include "rds/fm_rds.h"
#include "rds/rds_sync.h"
#include "runtime/aligned_alloc.h"
#include "runtime/bounded_text.h"
#include "runtime/timed_locks.h"

namespace {

// The day named by a word's first one or two letters (lower case): 0 = Monday
// .. 6 = Sunday, -1 for none.
int32_t schedule_day(const char (&word)[2], int32_t length) {
    if (length < 1) return -1;
    const char a = word[0];
    const char b = length > 1 ? word[1] : '\0';
    switch (a) {
        case 'm': return 0;
        case 'w': return 2;
        case 'f': return 4;
        case 't': return b == 'u' ? 1 : (b == 'h' ? 3 : -1);
        case 's': return b == 'a' ? 5 : (b == 'u' ? 6 : -1);
        default: return -1;
    }
}

// The largest hour or minute a schedule text builds; further digits are
// dropped so that the time in the week stays within 32 bits.
constexpr int32_t kScheduleNumberCap = 99999;

// The default dynamic RDS texts, in the template language of the RDS text
// items: segments separated by '/', a timing prefix before the first ':',
// '<' for a scroll step, "\T0.." for the local time.
constexpr const char* kDefaultPsText =
    "2:KELV/2:ORA/1:<<<<<<zorvik.example/"
    "1:\\T02h\\:\\T02m/1:\\T02h.\\T02m.\\T02s/1:\\T02h \\T02m \\T02s";
constexpr const char* kDefaultRadioText =
    "60:Kelvora - audio processing for broadcast/30:Zorvik - broadcast audio";

}  // namespace

static_assert(kRedrawSlotCount == kDisplayReaderSlots, "one redraw request per display reader slot");

ParSet::ParSet() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&action_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    // A settings write waits for the blocks of the frame work handed out so far.
    settings_gate.SetDrain(
        [](void* user) {
            if (const FrameWork* fw = static_cast<ParSet*>(user)->framework) fw->WaitBlocksOut();
        },
        this);
}

namespace {

// Shuts a chain context down, then frees it; the owner's pointer is cleared first.
void shut_down_context(ChainContext*& slot) {
    ChainContext* context = slot;
    slot = nullptr;
    if (!context) return;
    context->ShutdownNormal();
    delete context;
}

// Stops a frame work (again: Stop returns at once when it already ran), then frees it.
void stop_and_delete(FrameWork*& slot) {
    if (!slot) return;
    slot->Stop();
    delete_and_clear(slot);
}

}  // namespace

ParSet::~ParSet() {
    // The collect thread and the processing threads stop taking blocks
    // before anything they read goes away.
    if (framework) framework->Stop();

    // The scratch buffer.
    std::free(scratch_buffer);
    scratch_buffer = nullptr;
    scratch_length = -1;

    // The RDS synchronisation thread (its destructor stops it and destroys
    // its semaphores).
    delete_and_clear(rds_sync_thread);

    // The sample histories.
    if (framework) framework->histories.store(nullptr, std::memory_order_relaxed);
    history_taps = nullptr;
    delete_and_clear(old_samples_bank);

    // The RDS side.
    delete_and_clear(fm_rds);

    // Modules kept outside the chain: band filters, RMS meter, small records.
    delete_and_clear(band_filters);
    delete_and_clear(collect_rms);
    delete_and_clear(spare_record);

    // The chain contexts. The chains' hear taps point into the processing
    // threads' pools, so the contexts go before the frame work.
    if (framework) framework->chain_context.store(nullptr, std::memory_order_release);
    shut_down_context(chain_context);
    shut_down_context(chain_context_lqll);

    // The codec feed module, then the codec side.
    release_nimbrel_feed(nimbrel_feed);
    delete_and_clear(nimbrel_output);

    // Tilt filters, small parameter records, cosine-table modules.
    if (framework) framework->collect_tilt.store(nullptr, std::memory_order_relaxed);
    delete_and_clear(input_tilt);
    delete_and_clear(collect_tilt);
    delete_and_clear(spare_tilt);
    aligned_free_and_clear(spare_blocks);
    delete_and_clear(cosine_tables);

    // Remaining buffers and the action mutex.
    delete_and_clear(bs412_analysis);
    delete_and_clear(emphasis_analysis);
    delete_and_clear(fresh_emphasis);
    delete_and_clear(preemphasis_curve);
    pthread_mutex_destroy(&action_mutex);

    // The settings record with its sub-records and multiband sets.
    record_parts::destroy(settings);
    settings = nullptr;

    // The frame works (Stop again returns at once).
    stop_and_delete(framework_lqll);
    stop_and_delete(framework);

    // Level meters, the common buffers, last the paths record.
    delete_and_clear(level_meters);
    common.Free();
    delete_and_clear(paths);
}

void ParSet::StopThreads() {
    // As in the destructor: the blocks stop before what they use.
    if (framework) framework->Stop();
    if (framework_lqll) framework_lqll->Stop();
    if (rds_sync_thread) rds_sync_thread->Stop();
    for (ChainContext* context : {chain_context, chain_context_lqll}) {
        if (context) context->StopChannelThreads();
    }
    if (fm_rds && fm_rds->encoder) fm_rds->encoder->StopFileReader();
}

bool ParSet::LockAction() {
    if (mutex_lock_ms(&action_mutex, 1000)) return true;
    std::fputs("Did not wait for higher level action mutex", stderr);
    return false;
}

void ParSet::UnlockAction() { pthread_mutex_unlock(&action_mutex); }

void ParSet::CommitThreadSettings() {
    // Sample-history settings.
    history_switch_active = history_switch_pending;
    history_count_active = static_cast<int32_t>(history_count_pending + 0.5f);

    for (int32_t k = 0; k < kThreadSettingCount; ++k) {
        active_thread_settings[k] = pending_thread_settings[k];
        // The form the threads apply; "none" leaves every core allowed.
        const AffinitySetting& s = active_thread_settings[k];
        affinity_records[k].Set(s.setting < 0 ? kAffinityAllCores : s.setting,
                                static_cast<uint32_t>(s.mask & 0xFFFFFFFFu));
    }

    thread_count_setting = PARAM_cpu_nof_threads;
    thread_count_setting_lqll = PARAM_cpu_nof_threads_LQLL;
    multicore_active = multicore_pending;
    thread_settings_counter = 0;
    // Last: the frame work applies everything above once it sees the flag.
    thread_settings_update.store(1, std::memory_order_release);
}

void ParSet::SetPendingThreads(int32_t threads, bool multicore) {
    PARAM_cpu_nof_threads = std::clamp(threads, 1, kMaxProcessingThreads);
    multicore_pending = multicore ? 1 : 0;
}

void ParSet::SetBlockHook(BlockHook hook, void* user) {
    // Cleared hook first, so a block never runs a hook with another's user.
    block_hook_.store(nullptr, std::memory_order_release);
    block_hook_user_.store(user, std::memory_order_relaxed);
    if (hook) block_hook_.store(hook, std::memory_order_release);
}

void ParSet::SetWidgetChangeHook(WidgetChangeHook hook, void* user) {
    widget_change_hook_.store(nullptr, std::memory_order_release);
    widget_change_user_.store(user, std::memory_order_relaxed);
    if (hook) widget_change_hook_.store(hook, std::memory_order_release);
}

void ParSet::OnControlTick(int32_t slot) {
    if (slot < 0 || slot + 1 >= kRedrawSlotCount) return;
    if (old_samples_bank) {
        old_samples_bank->Update(slot);
        // The RF spectrum, whenever the composite history moved on (it is
        // written only while FM processing makes a composite).
        old_samples_bank->UpdateRfSpectrum();
    }
    if (!chain_context) return;
    if (!chain_context->redraw_request[slot].exchange(0, std::memory_order_acq_rel)) return;
    if (WidgetChangeHook hook = widget_change_hook_.load(std::memory_order_acquire))
        hook(widget_change_user_.load(std::memory_order_relaxed), slot);
}

// ---------------------------------------------------------------------------
// Preset schedule

int32_t ParSet::ParseNameTable() {
    ScheduleEvent work[kScheduleEvents];  // valid false, time -1
    int32_t count = 0;

    for (int32_t e = 0; e < kScheduleEntries; ++e) {
        const char* text = schedule.times[e];
        if (text[0] == '\0') continue;

        bool days[7] = {};
        bool any_word = false;
        bool any_digit = false;
        bool in_minute = false;
        int32_t hour = 0;
        int32_t minute = 0;
        bool in_word = false;
        char word[2] = {};
        int32_t word_length = 0;

        // At most 32 characters are read; the end of the text ends a word too.
        for (int32_t i = 0; i <= static_cast<int32_t>(sizeof schedule.times[e]); ++i) {
            const char c = i < static_cast<int32_t>(sizeof schedule.times[e]) ? text[i] : '\0';
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
            if (letter) {
                if (!in_word) {
                    in_word = true;
                    word_length = 0;
                }
                if (word_length < 2) word[word_length++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
                continue;
            }
            if (in_word) {
                in_word = false;
                any_word = true;
                const int32_t day = schedule_day(word, word_length);
                if (day >= 0) days[day] = true;
            }
            if (c == '\0') break;
            if (c >= '0' && c <= '9') {
                any_digit = true;
                int32_t& number = in_minute ? minute : hour;
                if (number <= (kScheduleNumberCap - 9) / 10) number = number * 10 + (c - '0');
            } else if (c == ':' && any_digit && !in_minute) {
                in_minute = true;
            }
        }

        if (!any_digit) continue;
        for (int32_t day = 0; day < 7; ++day) {
            if (any_word && !days[day]) continue;
            ScheduleEvent& ev = work[count++];
            ev.valid = true;
            ev.day = day;
            ev.hour = hour;
            ev.minute = minute;
            ev.reserved = 0;
            ev.entry = e;
            ev.week_time = ((hour + 24 * day) * 60 + minute) * 60;
        }
    }

    // Ascending by time in the week; of equal times the event produced first
    // ends up last (the largest remaining time is taken first and, of equal
    // ones, the first produced, each written to the last free place).
    std::reverse(work, work + count);
    std::stable_sort(work, work + count,
                     [](const ScheduleEvent& a, const ScheduleEvent& b) { return a.week_time < b.week_time; });

    for (int32_t k = 0; k < kScheduleEvents; ++k) schedule.events[k] = k < count ? work[k] : ScheduleEvent{};
    schedule.event_count = count;

    schedule.forced_entry = -1;
    for (int32_t e = kScheduleEntries - 1; e >= 0; --e) {
        if (schedule.forced[e]) {
            schedule.forced_entry = e;
            break;
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// Folder names

void ParSet::InitPaths() {
    const char* home = paths ? paths->home : "";
    const char* product = paths ? paths->product_name : nullptr;
    settings_base_name(settings_base, home, product);
    char upload[256 + 8];
    std::snprintf(upload, sizeof upload, "%s.upload/", settings_base);
    copy_bounded_text(upload_folder, sizeof upload_folder, upload);

    // The two default dynamic RDS texts.
    if (fm_rds) {
        fm_rds->SetTextFolder(upload_folder);
        fm_rds->SetTextTemplate(0, kDefaultPsText);
        fm_rds->SetTextTemplate(1, kDefaultRadioText);
    }
}
