#include "model/text_record.h"

#include <cstring>
#include <mutex>
#include <type_traits>

namespace {

// Copies at most kMaxChars bytes; the destination was cleared, so it stays terminated.
void copy_text(char* destination, const char* source) {
    const size_t length = strnlen(source, TextRecord::kMaxChars);
    std::memcpy(destination, source, length);
}

// FNV-1a over the count and both texts up to their terminators: records that
// compare equal byte for byte hash alike.
uint32_t record_hash(const TextRecord& r) {
    uint32_t h = 2166136261u;
    auto mix = [&h](unsigned char c) { h = (h ^ c) * 16777619u; };
    for (int i = 0; i < 4; ++i) mix(static_cast<unsigned char>(static_cast<uint32_t>(r.count) >> (8 * i)));
    for (int i = 0; i <= TextRecord::kMaxChars && r.text[i]; ++i) mix(static_cast<unsigned char>(r.text[i]));
    mix(0);
    for (int i = 0; i <= TextRecord::kMaxChars && r.settingsName[i]; ++i)
        mix(static_cast<unsigned char>(r.settingsName[i]));
    return h;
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
    if (last_ && same_record(*last_, record)) return last_;
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    const uint32_t hash = record_hash(record);
    const size_t mask = slots_.size() - 1;
    size_t at = hash & mask;
    while (const TextRecord* stored = slots_[at]) {
        if (slot_hashes_[at] == hash && same_record(*stored, record)) return last_ = stored;
        at = (at + 1) & mask;
    }
    if (count_ % kChunkRecords == 0) chunks_.push_back(std::make_unique_for_overwrite<TextRecord[]>(kChunkRecords));
    TextRecord* copy = &chunks_.back()[count_ % kChunkRecords];
    std::memcpy(static_cast<void*>(copy), &record, sizeof record);
    ++count_;
    slots_[at] = copy;
    slot_hashes_[at] = hash;
    return last_ = copy;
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
