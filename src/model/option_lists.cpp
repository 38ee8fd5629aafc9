#include "model/option_lists.h"

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// OptionItem

namespace {

size_t display_capacity_for(const std::string& long_text) {
    return std::clamp(3 * long_text.size(), OptionItem::kMinDisplayCapacity,
                      OptionItem::kMaxDisplayCapacity);
}

// A zero-filled buffer of capacity + 1 bytes holding at most capacity bytes of text.
char* new_display_buffer(size_t capacity, const char* text, size_t length) {
    char* buffer = static_cast<char*>(std::calloc(capacity + 1, 1));
    if (!buffer) throw std::bad_alloc();
    std::memcpy(buffer, text, std::min(length, capacity));
    return buffer;
}

}  // namespace

OptionItem::OptionItem(int32_t value_, std::string short_text_, std::string long_text_)
    : OptionEntry(value_, 0, true),
      display_capacity(display_capacity_for(long_text_)),
      display_text(nullptr),
      short_text(std::move(short_text_)),
      long_text(std::move(long_text_)) {
    display_text = new_display_buffer(display_capacity, long_text.data(), long_text.size());
}

OptionItem::~OptionItem() { Release(); }

void OptionItem::Release() {
    char* buffer = display_text;
    display_text = nullptr;
    std::free(buffer);
}

OptionItem::OptionItem(const OptionItem& other)
    : OptionEntry(other.value, other.level, other.shown),
      display_capacity(other.display_capacity),
      display_text(nullptr),
      short_text(other.short_text),
      long_text(other.long_text) {
    const char* text = other.DisplayText();
    display_text = new_display_buffer(display_capacity, text, strnlen(text, display_capacity));
}

OptionItem::OptionItem(OptionItem&& other) noexcept
    : OptionEntry(other.value, other.level, other.shown),
      display_capacity(other.display_capacity),
      display_text(std::exchange(other.display_text, nullptr)),
      short_text(std::move(other.short_text)),
      long_text(std::move(other.long_text)) {}

OptionItem& OptionItem::operator=(const OptionItem& other) {
    if (this != &other) {
        OptionItem copy(other);
        *this = std::move(copy);
    }
    return *this;
}

OptionItem& OptionItem::operator=(OptionItem&& other) noexcept {
    if (this != &other) {
        Release();
        value = other.value;
        level = other.level;
        shown = other.shown;
        display_capacity = other.display_capacity;
        display_text = std::exchange(other.display_text, nullptr);
        short_text = std::move(other.short_text);
        long_text = std::move(other.long_text);
    }
    return *this;
}

int32_t OptionItem::DisplayTextLength() const {
    return display_text ? static_cast<int32_t>(strnlen(display_text, display_capacity)) : 0;
}

bool OptionItem::Translate(const TranslationTable& table, bool translate) {
    if (!display_text) return false;
    return table.Translate(display_text, static_cast<int32_t>(display_capacity + 1), long_text,
                           kKeyNumbers, translate ? 1 : 0) != 0;
}

void OptionItem::ExportText(std::FILE* file, ExportedKeys& exported,
                            const TranslationTable& table) const {
    table.ExportLine(file, exported, long_text, kKeyNumbers);
}

// ---------------------------------------------------------------------------
// OptionVector

OptionEntry& OptionVector::At(int32_t index) {
    if (index < 0) throw std::out_of_range("OptionVector::At: negative index");
    return items_.at(static_cast<size_t>(index));
}

void OptionVector::Append(int32_t value, std::string short_text, std::string long_text) {
    items_.emplace_back(value, std::move(short_text), std::move(long_text));
}

// ---------------------------------------------------------------------------
// ChoiceList and MenuList

namespace {

void copy_fixed(char* dest, int32_t chars, const char* text) {
    std::memset(dest, 0, static_cast<size_t>(chars) + 1);
    if (text) std::memcpy(dest, text, strnlen(text, static_cast<size_t>(chars)));
}

// Opens a place at the position and returns the entry there, or null when the
// list is full or the position lies outside 0..count.
template <typename Entry>
Entry* open_place(Entry* entries, int32_t capacity, int32_t& count, int32_t position) {
    if (count >= capacity || position < 0 || position > count) return nullptr;
    for (int32_t i = count; i > position; --i) entries[i] = entries[i - 1];
    ++count;
    return &entries[position];
}

}  // namespace

template <int32_t N>
int32_t FixedOptionEntry<N>::DisplayTextLength() const {
    return static_cast<int32_t>(strnlen(display_text, static_cast<size_t>(N)));
}

template <int32_t N>
void FixedOptionEntry<N>::Set(int32_t value_, const char* short_text_, const char* long_text_,
                              int32_t level_, bool shown_) {
    value = value_;
    level = level_;
    shown = shown_;
    copy_fixed(display_text, N, long_text_);
    copy_fixed(short_text, N, short_text_);
}

template class FixedOptionEntry<ChoiceList::kTextChars>;
template class FixedOptionEntry<MenuList::kTextChars>;

void ChoiceList::Insert(int32_t position, int32_t value, const char* short_text,
                        const char* long_text) {
    if (Entry* e = open_place(entries_, kCapacity, count_, position)) {
        e->Set(value, short_text, long_text, 0, true);
    }
}

void MenuList::Insert(int32_t position, int32_t value, const char* short_text,
                      const char* long_text, int32_t level, bool shown) {
    if (Entry* e = open_place(entries_, kCapacity, count_, position)) {
        e->Set(value, short_text, long_text, level, shown);
    }
}

// ---------------------------------------------------------------------------
// The fixed lists
//
// The list objects and the storage of their items are constant-initialised, so
// they exist before any start-up code runs; init_option_lists constructs the
// items. It runs from the program's start-up sequence, or from this unit's own
// start-up when that comes first, and only once.

namespace {

// One row of a fixed list as it is compiled in.
struct OptionRow {
    int32_t value;
    const char* short_text;
    const char* long_text;
};

// Static storage for the items of one list; the items are constructed by
// init_option_lists and destroyed by release_option_lists.
template <size_t N>
union OptionSlots {
    constexpr OptionSlots() : none() {}
    ~OptionSlots() {}
    char none;
    OptionItem items[N];
};

struct FixedListBuild {
    StaticOptionList* list;
    const OptionRow* rows;
    OptionItem* items;
    int32_t count;
};

}  // namespace

// The rows, item storage and list objects in build order; kFixedListBuilds and
// kFixedOptionLists.
#include "model/option_list_definitions.inc"

namespace {

bool g_option_lists_built = false;

// Exit handler: the lists in reverse build order, each from its last item to its first.
void release_option_lists() {
    for (size_t l = std::size(kFixedListBuilds); l > 0; --l) {
        const FixedListBuild& b = kFixedListBuilds[l - 1];
        for (int32_t i = b.count; i > 0; --i) b.items[i - 1].~OptionItem();
    }
}

}  // namespace

void init_option_lists() {
    if (g_option_lists_built) return;
    g_option_lists_built = true;
    // The process works in "en_US.UTF8" where the system has that locale; without
    // it the default locale stays.
    std::setlocale(LC_ALL, "en_US.UTF8");
    for (const FixedListBuild& b : kFixedListBuilds) {
        for (int32_t i = 0; i < b.count; ++i) {
            new (&b.items[i]) OptionItem(b.rows[i].value, b.rows[i].short_text, b.rows[i].long_text);
        }
    }
    std::atexit(release_option_lists);
}

namespace {
// Programs whose start-up does not build the lists get them here.
const bool g_option_lists_at_start = (init_option_lists(), true);
}  // namespace

std::span<const NamedOptionList> fixed_option_lists() { return kFixedOptionLists; }

StaticOptionList* find_fixed_option_list(const char* name) {
    // The lists by name (equal names in build order), sorted once: the pages
    // look a list up for every choice they make.
    static const std::vector<const NamedOptionList*> by_name = [] {
        std::vector<const NamedOptionList*> sorted;
        sorted.reserve(std::size(kFixedOptionLists));
        for (const NamedOptionList& l : kFixedOptionLists) sorted.push_back(&l);
        std::stable_sort(sorted.begin(), sorted.end(), [](const NamedOptionList* a, const NamedOptionList* b) {
            return std::strcmp(a->name, b->name) < 0;
        });
        return sorted;
    }();
    const auto at = std::lower_bound(by_name.begin(), by_name.end(), name, [](const NamedOptionList* l, const char* n) {
        return std::strcmp(l->name, n) < 0;
    });
    return at != by_name.end() && std::strcmp((*at)->name, name) == 0 ? (*at)->list : nullptr;
}
