/*
 * Fills fixed-size text records and keeps one shared copy of each distinct one. stored_text_record
 * picks the store, and Intern checks the two latest results, then probes a hash table, and copies
 * the record into a chunk only on a miss. Hashing and comparing work on raw bytes, so they rely on
 * Init clearing each record first.
 */
#include "model/text_record.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "model/open_table.h"

namespace {

// Copies at most kMaxChars bytes; the destination was cleared, so it stays terminated.
void copy_text(char* destination, const char* source) {
    const size_t length = strnlen(source, TextRecord::kMaxChars);
    std::memcpy(destination, source, length);
}

}  // namespace

void TextRecord::Init(const char* display_text, const char* settings_name) {
    // Intern compares whole records, so leftover bytes after a terminator or in padding would make
    // equal texts count as different.
    std::memset(this, 0, sizeof(*this));
    if (display_text) {
        copy_text(text, display_text);
        count = 1;
    }
    if (settings_name) {
        copy_text(settingsName, settings_name);
        count = 2;
    }
}

const char* TextRecord::SettingsFileName() const { return settingsName[0] != '\0' ? settingsName : text; }

static_assert(std::is_trivially_copyable_v<TextRecord>, "stores copy TextRecords as plain values");

const TextRecord* TextRecordStore::Empty() {
    static const TextRecord empty{};
    return &empty;
}

// A hash of the count and both texts up to their terminators: records that
// compare equal byte for byte hash alike.
size_t TextRecordStore::HashOf(const TextRecord& r) {
    const std::hash<std::string_view> hash;
    const size_t text = hash(std::string_view(r.text, strnlen(r.text, sizeof r.text)));
    const size_t name = hash(std::string_view(r.settingsName, strnlen(r.settingsName, sizeof r.settingsName)));
    // The multiplier keeps two identical texts from cancelling out in the XOR.
    return text ^ (name * 0x9E3779B97F4A7C15ull) ^ static_cast<uint32_t>(r.count);
}

void TextRecordStore::Grow() {
    grow_open_table(slots_, [](const Slot& slot) { return slot.record != nullptr; });
}

const TextRecord* TextRecordStore::Intern(const TextRecord& record) {
    auto same = [](const TextRecord* a, const TextRecord* b) { return std::memcmp(a, b, sizeof *a) == 0; };
    for (const TextRecord* r : recent_)
        if (r && same(r, &record)) return r;
    // Must precede the mask: an empty table has size 0, and 2 * (0 + 1) > 0 makes it grow. Free
    // slots also end the probe loop.
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const size_t hash = HashOf(record);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (slots_[at].record && !(slots_[at].hash == hash && same(slots_[at].record, &record))) at = (at + 1) & mask;
    if (!slots_[at].record) {
        // With 256 records in one chunk, the next opens a second and takes index 0. Only the chunk
        // pointers can move, never the records.
        if (count_ == chunks_.size() * kChunkRecords)
            chunks_.push_back(std::make_unique_for_overwrite<TextRecord[]>(kChunkRecords));
        TextRecord* copy = &chunks_.back()[count_ % kChunkRecords];
        std::memcpy(static_cast<void*>(copy), &record, sizeof record);
        slots_[at] = Slot{hash, copy};
        ++count_;
    }
    const TextRecord* found = slots_[at].record;
    recent_[next_recent_] = found;
    next_recent_ ^= 1;
    return found;
}

const TextRecord* stored_text_record(TextRecordStore* store, const TextRecord* record) {
    if (!record) return TextRecordStore::Empty();
    if (store) return store->Intern(*record);
    static std::mutex lock;
    static TextRecordStore* whole_run = new TextRecordStore();  // never freed: its records outlive every widget
    // Intern has no lock of its own, and this store is shared by all callers without one.
    const std::lock_guard<std::mutex> hold(lock);
    return whole_run->Intern(*record);
}
