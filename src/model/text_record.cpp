#include "model/text_record.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace {

// Copies at most kMaxChars bytes; the destination was cleared, so it stays terminated.
void copy_text(char* destination, const char* source) {
    const size_t length = strnlen(source, TextRecord::kMaxChars);
    std::memcpy(destination, source, length);
}

// A hash of the count and both texts up to their terminators: records that
// compare equal byte for byte hash alike.
uint32_t record_hash(const TextRecord& r) {
    const std::hash<std::string_view> hash;
    const size_t text = hash(std::string_view(r.text, strnlen(r.text, sizeof r.text)));
    const size_t name = hash(std::string_view(r.settingsName, strnlen(r.settingsName, sizeof r.settingsName)));
    const uint64_t h = (text ^ (name * 0x9E3779B97F4A7C15ull) ^ static_cast<uint32_t>(r.count)) * 0xFF51AFD7ED558CCDull;
    return static_cast<uint32_t>(h >> 32);
}

bool same_record(const TextRecord& a, const TextRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

void TextRecord::Init(const char* display_text, const char* settings_name) {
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

const TextRecord* TextRecordStore::Intern(const TextRecord& record) {
    for (const TextRecord* r : recent_)
        if (r && same_record(*r, record)) return r;
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const uint32_t hash = record_hash(record);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    const TextRecord* found = nullptr;
    while (const TextRecord* stored = slots_[at]) {
        if (slot_hashes_[at] == hash && same_record(*stored, record)) {
            found = stored;
            break;
        }
        at = (at + 1) & mask;
    }
    if (!found) {
        if (count_ % kChunkRecords == 0) chunks_.push_back(std::make_unique_for_overwrite<TextRecord[]>(kChunkRecords));
        TextRecord* copy = &chunks_.back()[count_ % kChunkRecords];
        std::memcpy(static_cast<void*>(copy), &record, sizeof record);
        ++count_;
        slots_[at] = copy;
        slot_hashes_[at] = hash;
        found = copy;
    }
    recent_[next_recent_] = found;
    next_recent_ ^= 1;
    return found;
}

void TextRecordStore::Grow() {
    const size_t size = slots_.empty() ? 1024 : slots_.size() * 2;
    std::vector<const TextRecord*> slots(size, nullptr);
    std::vector<uint32_t> hashes(size, 0);
    for (size_t k = 0; k < slots_.size(); ++k) {
        if (!slots_[k]) continue;
        size_t at = slot_hashes_[k] & (size - 1);
        while (slots[at]) at = (at + 1) & (size - 1);
        slots[at] = slots_[k];
        hashes[at] = slot_hashes_[k];
    }
    slots_.swap(slots);
    slot_hashes_.swap(hashes);
}

const TextRecord* stored_text_record(TextRecordStore* store, const TextRecord* record) {
    if (!record) return TextRecordStore::Empty();
    if (store) return store->Intern(*record);
    static std::mutex lock;
    static TextRecordStore* whole_run = new TextRecordStore();  // never freed: its records outlive every widget
    const std::lock_guard<std::mutex> hold(lock);
    return whole_run->Intern(*record);
}
