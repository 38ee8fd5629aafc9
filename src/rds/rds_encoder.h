// The RDS encoder: station data and texts in, RDS groups and bits out.
//
// The main stream (1,187.5 bit/s) carries the groups of the station:
//   0A  PS with alternative frequencies      2A  RadioText (3A/12A: RT+)
//   4A  clock time                            10A programme type name
//   14A/14B enhanced other networks           1A  slow labelling and PIN
//   15B fast switching (after a TA change)    15A Long PS
// chosen group by group by the scheduler (NextGroupBit): clock time in the
// first group of every minute, then the fast-switching, EON-burst, group-
// sequence, slow-labelling, EON, PTYN, RadioText, Long PS and PS turns. Three
// further streams carry the logo transfer (NextStreamBit).
//
// Threads: the setters and readers run on the settings side (page passes);
// NextGroupBit and NextStreamBit on the processing thread that drives the bit
// clock. Everything the two share is guarded by one mutex; the processing
// side only ever tries it (once per group): when a setter holds it at that
// moment, the stream sends its previous group again instead of waiting. So a
// group never sees half a PS, half an AF list or half an EON entry. The group
// counters and the TA count-down are atomics.
//
// No allocation after construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "rds/rds_files.h"
#include "rds/rds_groups.h"
#include "rds/rds_text.h"

class RdsEncoder {
public:
    static constexpr int32_t kAfCodes = 25;
    static constexpr int32_t kAfLists = 21;
    static constexpr int32_t kEonEntries = 10;
    static constexpr int32_t kEonSlots = 266;
    static constexpr int32_t kEonMapped = 512;
    static constexpr int32_t kSequence = 1024;
    static constexpr int32_t kLogoBytes = 65535;   // files of this size and more are not sent

    RdsEncoder();
    ~RdsEncoder() = default;
    RdsEncoder(const RdsEncoder&) = delete;
    RdsEncoder& operator=(const RdsEncoder&) = delete;
    static void* operator new(size_t bytes) noexcept;
    static void operator delete(void* block) noexcept;

    // ---- Station values (all groups)
    void SetPi(int32_t pi);
    void SetTp(bool tp);
    void SetPty(int32_t pty);
    void SetStereo(bool on);
    void SetArtificialHead(bool on);
    void SetCompressed(bool on);
    void SetDynamicPty(bool on);
    void SetMusic(bool on);
    // TA; a change schedules four 15B groups. With the time-out switched on,
    // TA goes off by itself after the time-out.
    void SetTa(bool ta);
    void SetTaTimeout(bool enabled, float seconds);

    // ---- Alternative frequencies
    // Method-A code n (0 to 24): 1 to 204 VHF, 205 and up LF/MF, -1 none.
    void SetAf(int32_t n, int32_t code);
    // 0 method A, 1 method B with list 0, 2 method B rotating over lists 1 to 10.
    void SetAfMethod(int32_t method);
    void SetAfTuningFrequency(int32_t list, int32_t code);
    // kind 0 same programme, 1 regional variant; code 0 to 205.
    void SetAfMethodBFlag(int32_t list, int32_t kind, int32_t code, bool on);
    void ClearAfMethodBFlags(int32_t list, int32_t kind);

    // ---- Texts and their switches
    // generator 0 PS, 1 RadioText, 3 PTYN: the new template goes on air at the
    // next item boundary.
    void SetTextTemplate(int32_t generator, const char* text);
    // Where the file names of "\F" and "\R" escapes are looked up.
    void SetTextFolder(const char* folder) { files_.SetFolder(folder); }
    // Stops the thread that reads those files (the encoder keeps the texts).
    void StopFileReader() { files_.StopReader(); }
    void SetLongPsText(const char* text);
    void SetInputEncoding(int32_t encoding);
    void SetRtEnabled(bool on);
    void SetLongPsEnabled(bool on);
    void SetClockTimeEnabled(bool on);
    void SetPtynEnabled(bool on);

    // ---- Group sequence: codes type x 2 + version; alternatives per code.
    void SetGroupSequenceEnabled(bool on);
    void SetGroupSequence(const int32_t* codes, int32_t count);
    void SetAlternatives(int32_t code, const int32_t* codes, int32_t count);
    void ClearAlternatives();

    // ---- Slow labelling (variant 0 ECC, 3 language, 7 EWS; code <= 0 off) and PIN.
    void SetSlowLabelling(int32_t variant, int32_t code);
    void SetPin(int32_t pin);

    // ---- Enhanced other networks. The per-network setters address a slot by
    // source 0 and settings entry n (0 to 9; its slot by its PSN 0 to 255, or
    // 256 + n without one) or by source 1 and a slot number (0 to 265).
    void SetEonEnabled(bool on);
    void SetEonFilterPsn(bool on);
    void SetEonItemEnabled(int32_t n, bool on);
    void SetEonPsn(int32_t n, int32_t psn);
    void SetEonPs(int32_t source, int32_t n, const char* text);
    void SetEonPi(int32_t source, int32_t n, int32_t pi);
    void SetEonTp(int32_t source, int32_t n, bool tp);
    void SetEonTa(int32_t source, int32_t n, bool ta);
    void SetEonPty(int32_t source, int32_t n, int32_t pty);
    void SetEonPin(int32_t source, int32_t n, int32_t pin);
    void SetEonLinkage(int32_t source, int32_t n, int32_t linkage);
    void SetEonSendLinkage(int32_t source, int32_t n, bool on);
    void SetEonSendPin(int32_t source, int32_t n, bool on);
    void SetEon14BBurst(int32_t source, int32_t n, bool on);
    // The whole frequency list of entry n: `count` entries {variant, first, second}.
    void SetEonMappedFrequencies(int32_t source, int32_t n, const int32_t (*entries)[3], int32_t count);

    // ---- Logo transfer on the three further streams: number 255 sends
    // random data, 254 zeros; `bytes` (at most kLogoBytes - 1, already read)
    // are copied.
    void SetLogo(int32_t number, const uint8_t* bytes, int32_t size);
    // 0 sending, -1 no file, -2 too large, -3 zeros, -4 random data.
    int32_t LogoStatus(int32_t* transfers, int32_t* version, int32_t* size);

    // ---- Readers (settings side)
    // The PS (0) or RadioText (1) item on air, terminated; empty before the
    // first group. `changed` (may be null) gets and clears the change flag.
    void CurrentText(int32_t generator, char* out, int32_t capacity, bool* changed);
    // The latest clock-time text; false when none was sent.
    bool LatestClockTimeText(char* out, int32_t capacity, bool* changed);
    int32_t CurrentPi();
    // Whether a template asked for track information ("\W") since the last
    // call: each template set reports it once.
    bool TakeTrackInfoNotice();
    // TA is on air: from SetTa(true) until SetTa(false) or the time-out.
    bool IsTaActive() const { return ta_active_.load(std::memory_order_relaxed); }
    int64_t GroupCounter(int32_t type, int32_t version) const;
    void ResetGroupCounters();

    // ---- Processing thread
    // The next bit of the main stream / of stream n (1 to 3).
    int32_t NextGroupBit();
    int32_t NextStreamBit(int32_t n);

    // Clock of the clock-time group and the text escapes: null = the system
    // clock. Set before the first bit.
    using ClockSource = time_t (*)(void* user);
    void SetClockSource(ClockSource source, void* user) {
        clock_ = source;
        clock_user_ = user;
    }

private:
    struct TextGenerator {
        RdsTextBuffer buffer;
        RdsTemplate source;
        int32_t segment = -1;
        int32_t position = 99999;
        int32_t repeats = 0;
        int32_t start_tick = 0;
        char on_air[65] = {};
        bool changed = false;
        bool pending = false;           // a new template waits in pending_text
        char pending_text[kRdsTemplateChars + 1] = {};
        int32_t ab_flag = 0;
        char last_text[65] = {};
        int32_t rt_plus_state = 0;
        bool rt_plus_announced = false;
        int32_t rt_plus_toggle = 0;
    };
    struct EonSlot {
        char ps[9] = {};
        int32_t pi = -1;
        uint8_t tp = 0, ta = 0;
        int32_t pty = -1, pin = -1, linkage = 0;
        uint8_t send_linkage = 1, send_pin = 1, burst_on_ta = 1;
        int32_t mapped_count = 0, mapped_index = 0;  // of its row of eon_mapped_
    };

    enum Generator : int32_t { kPs = 0, kRt = 1, kClock = 2, kPtyn = 3, kEon = 5, kSlow = 6, kFast = 7, kLogo = 8,
                               kLongPs = 9 };

    time_t Now();
    // The group of generator g into the main stream's words (lock held).
    void ChooseAndBuild();
    int32_t Choose();
    bool BuildTimed(int32_t g, int32_t mode);
    bool BuildGroup(int32_t g, int32_t mode);
    bool RebuildItems(int32_t g);
    void BuildPs(int32_t* w);
    bool BuildRt(int32_t* w, int32_t mode);
    void BuildClock(int32_t* w);
    bool BuildPtyn(int32_t* w);
    void BuildEon(int32_t* w);
    void BuildSlow(int32_t* w);
    void BuildFast(int32_t* w);
    void BuildLongPs(int32_t* w);
    void BuildLogo(int32_t stream, int32_t* w);
    bool NextEonVariant();
    bool NextSlowVariant();
    bool EonSlotAllowed(int32_t s) const;
    int32_t EonSlotOf(int32_t source, int32_t n) const;
    void RebuildAfList();
    uint16_t Block2(uint16_t type_bits) const;
    TextGenerator* Text(int32_t g);
    // A group of the main stream goes on air: the time base (lock held) and
    // the counter of its kind; CountOnAir only the counter (no lock needed).
    void Count(const int32_t* w);
    void CountOnAir(const int32_t* w);
    void ExpireTa();
    int32_t OutputBit(int32_t stream);

    std::mutex lock_;
    RdsFileTexts files_;
    ClockSource clock_ = nullptr;
    void* clock_user_ = nullptr;

    // Station.
    int32_t pi_ = 0xFFFF, pty_ = 0;
    bool tp_ = false, ta_ = false, stereo_ = true, artificial_head_ = false, compressed_ = false,
         dynamic_pty_ = false, music_ = true;
    bool rt_enabled_ = true, long_ps_enabled_ = false, clock_enabled_ = true, ptyn_enabled_ = false;
    bool ta_timeout_enabled_ = false;
    float ta_timeout_seconds_ = 120.0f;
    std::atomic<int32_t> ta_countdown_{0};
    std::atomic<bool> ta_expired_{false};
    std::atomic<bool> ta_active_{false};

    // AF.
    int32_t af_codes_[kAfCodes];
    int32_t af_method_ = 0;
    int32_t tuning_[kAfLists];
    uint8_t af_flags_[kAfLists][2][206] = {};
    int32_t af_rotation_ = 0;
    int32_t af_pair_index_ = 0;
    rds::AfPairs af_pairs_;

    // Texts.
    TextGenerator text_[4];   // 0 PS, 1 RadioText, 3 PTYN (2 unused)
    char long_ps_[33] = {};
    char long_ps_last_[33] = {};
    int32_t long_ps_position_ = 99999;
    char clock_text_[64] = {};
    bool clock_text_changed_ = false;

    // Group sequence.
    bool sequence_enabled_ = false;
    int32_t sequence_[kSequence];
    int32_t sequence_length_ = 0;
    int32_t alternatives_[32][32];
    int32_t alternative_counts_[32] = {};
    int32_t sequence_position_ = 0, sequence_steps_ = -1, alternative_position_ = -1;

    // Slow labelling and fast switching.
    int32_t pin_ = -1, pin_repeats_ = 0, slow_codes_[8] = {}, slow_variant_ = -1;
    bool linkage_actuator_ = false;
    bool fast_pending_ = false;
    int32_t fast_count_ = 0;

    // EON.
    bool eon_enabled_ = false, eon_filter_psn_ = false;
    int32_t eon_psn_[kEonEntries];
    uint8_t eon_entry_enabled_[kEonEntries] = {};
    EonSlot eon_[kEonSlots];
    // The mapped frequencies of each slot (1.6 MB), cleared in the constructor
    // without touching the pages: a stream without EON costs no page faults.
    int32_t eon_mapped_[kEonSlots][kEonMapped][3];
    int32_t eon_network_ = 0, eon_variant_ = -1, eon_burst_count_ = 0, eon_burst_network_ = -1;
    bool eon_burst_active_ = false;

    // Logo.
    int32_t logo_number_ = 255, logo_size_ = 0, logo_version_ = 7, logo_transfers_ = 0, logo_status_ = -1;
    int32_t logo_position_ = -1, logo_segment_ = 0;
    bool logo_header_[4] = {};
    uint8_t logo_[kLogoBytes + 5] = {};
    uint32_t random_ = 0x2545F491u;

    // Scheduler and bit output.
    int32_t rt_counter_ = 0, long_ps_counter_ = 0, ptyn_counter_ = 0, eon_counter_ = 0, slow_counter_ = 0;
    int32_t last_clock_minute_ = -1;
    int32_t group_tick_ = 0;
    char fetched_timing_[256] = {};            // the segment RebuildItems is cutting
    char fetched_text_[kRdsTemplateChars + 1] = {};
    int32_t words_[4][4];
    int32_t block_index_[4] = {9999, 9999, 9999, 9999};
    int32_t bit_index_[4] = {};
    std::atomic<int64_t> counters_[32];
};
