// TextRecord: the fixed-size record in which every interface text is handed to a
// widget (labels, section names, long setting names).
//
// A plain value: a widget stores the record it is given (through a
// TextRecordStore), so the caller's record may be a temporary on the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

struct TextRecord {
    static constexpr int kMaxChars = 100;  // per text, plus the terminating NUL

    int32_t count;                    // texts given: 0, 1 (text) or 2 (settings name)
    char text[kMaxChars + 1];         // displayed English text
    char settingsName[kMaxChars + 1]; // replacement name in settings files; empty when not given

    // Clears the whole record, then copies at most 100 bytes of each text given.
    // `count` becomes 1 with a text and 2 with a settings name (with or without a
    // text). Either pointer may be null.
    void Init(const char* display_text, const char* settings_name);

    // The name used in settings files: settingsName when it is not empty, else text.
    const char* SettingsFileName() const;
};

// TextRecordStore: one copy of each distinct record for the widgets of a Model.
// Many widgets name the same section (and often the same long name), so they
// share the stored copy instead of holding a record each.
//
// Records are compared byte for byte, so a shared copy reads exactly as the
// record given would. A stored record never moves and is never written again; it
// lives as long as the store. Intern is not thread-safe: it is called where
// widgets are made, on the thread that builds the Model.
class TextRecordStore {
public:
    TextRecordStore() = default;
    TextRecordStore(const TextRecordStore&) = delete;
    TextRecordStore& operator=(const TextRecordStore&) = delete;

    // The stored record equal to `record`; the first time a copy is stored.
    const TextRecord* Intern(const TextRecord& record);
    // Number of distinct records stored.
    size_t Count() const { return count_; }

    // The empty record (every byte zero), shared by all stores and valid for the
    // whole run.
    static const TextRecord* Empty();

private:
    static constexpr size_t kChunkRecords = 256;

    // The lookup table: open addressing over a power-of-two number of slots,
    // at most half of them used. A slot holds a stored record and the hash of
    // its bytes, so a probe reads a record only when the hashes agree.
    struct Slot {
        size_t hash = 0;
        const TextRecord* record = nullptr;
    };
    static size_t HashOf(const TextRecord& record);
    // Doubles the table (at least 1,024 slots) and places every record again.
    void Grow();

    std::vector<std::unique_ptr<TextRecord[]>> chunks_;  // the records; never moved
    size_t count_ = 0;
    std::vector<Slot> slots_;
    // The last two records handed out: widgets are made one after another and
    // take a section record and a name record each, so the section of the
    // previous widget is asked for again without a lookup.
    const TextRecord* recent_[2] = {nullptr, nullptr};
    int next_recent_ = 0;
};

// The record a widget keeps for `record` (null: the empty record): shared
// through the store when one is given, else a copy in a store of the whole run
// (widgets made without a Model).
const TextRecord* stored_text_record(TextRecordStore* store, const TextRecord* record);
