// Display-side state of the history bank: the interface preferences record
// that heads the bank, and the layout of its 51 display histories.
#pragma once

#include <cstdint>

// A text of up to 32 characters with a saved copy (the "Title bar info" text).
class SavedText {
public:
    static constexpr int32_t kChars = 32;

    SavedText() = default;
    virtual ~SavedText() = default;

    // True when the first 32 characters of the current and saved texts differ.
    virtual bool Differs() const;
    // Saved text over the current one.
    virtual void Revert();
    // Current text over the saved one.
    virtual void Commit();
    // `text` (null reads as empty) into both, cut to 32 characters.
    virtual void SetBoth(const char* text);

    char current[kChars + 1] = {};
    char saved[kChars + 1] = {};
};

// Global interface settings kept with the display histories. Plain storage:
// the settings model reads and writes the fields directly.
struct InterfacePreferences {
    static constexpr int32_t kWarnings = 29;

    uint8_t active_flag = 0;
    uint8_t pending_flag = 0;
    float pending_value = 8.0f;
    int32_t active_value = 8;
    // One stored answer per warning or question, in the order of their keys
    // "GlobMBRS", "GlobMBR5", ... "GlobLoad" (kWarningKeys);
    // warning_condition sits between the first and the second in the record.
    uint32_t warning_first = 0;
    uint32_t warning_condition = 0;
    uint32_t warning_rest[kWarnings - 1] = {};
    uint8_t chain_flag = 0;
    uint8_t full_screen = 0;        // "GlobFull"
    int32_t language = 0;           // "LANGUAGE"
    uint8_t scopes_half_height = 0; // "GlobGWHH"
    uint8_t show_tooltips = 1;      // "GuiToolT"
    uint8_t center_texts = 0;       // "GlobCenT"
    uint8_t post_amp_limit = 1;     // "MainPosL"
    uint8_t link_attack = 0;        // "MbLinkAt"
    uint8_t link_decay = 0;         // "MbLinkDc"
    SavedText title_info;           // "XtraInfo"

    // Stored answer k (0 .. 28) of the warnings, in key order.
    uint32_t& warning(int32_t k) { return k == 0 ? warning_first : warning_rest[k - 1]; }
    uint32_t warning(int32_t k) const { return k == 0 ? warning_first : warning_rest[k - 1]; }
};

// The settings keys of the 29 warning answers, in record order.
extern const char* const kWarningKeys[InterfacePreferences::kWarnings];

// Layout of the display histories: members 1 .. 31, then the history array
// (24 slots, 6 .. 9 unused).
struct DisplayHistoryLayout {
    int32_t rate;       // construction rate
    int32_t factor_arg; // construction factor argument
    int32_t half;       // half flag (bit 0)
    int32_t fft_pair;   // FFT buffer pair (4 or 5)
    int32_t factor;     // oversampling factor after construction
    int32_t rate_kind;  // which rate of SetRates the history takes (DisplayRate)
};

enum DisplayRate : int32_t {
    kRateBlock = 0,
    kRateInput,
    kRateOversampled,
    kRateProcessing,
    kRateArray,
};

constexpr int32_t kDisplayMembers = 31;
constexpr int32_t kDisplayArraySlots = 24;
constexpr int32_t kDisplayReaderSlots = 12;

// Member n (1 .. 31) is kDisplayMemberLayout[n - 1].
extern const DisplayHistoryLayout kDisplayMemberLayout[kDisplayMembers];
extern const DisplayHistoryLayout kDisplayArrayLayout;
// True for the array slots in use (0 .. 5 and 10 .. 23).
constexpr bool display_array_slot_used(int32_t slot) {
    return slot >= 0 && slot < kDisplayArraySlots && (slot < 6 || slot >= 10);
}
