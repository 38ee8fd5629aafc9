// Option lists: the choices of the enumerated settings.
//
// A choice is an integer value with two texts: the short text, which is what
// settings files and presets hold (a stable file format), and the long text, the
// English display text that is also the key of its translation. The interface
// shows the display buffer of a choice, which starts as the long text and is
// replaced by the translation when a language is loaded.
//
// OptionEntry is the interface every choice implements; OptionList the interface
// of a list of choices. Four kinds of list exist:
//   StaticOptionList  one of the fixed lists below, built before main runs
//   OptionVector      a growable list that the Model fills at run time
//   ChoiceList        up to 512 fixed entries (network interfaces)
//   MenuList          up to 47 fixed entries (the reset menu)
//
// The fixed lists are generated from data/option_lists.tsv. The list objects
// exist from the start (constant initialisation); init_option_lists builds their
// items in the order of that file (after setting the process locale to
// "en_US.UTF8", ignored when the locale does not exist), and at exit the items are
// released in reverse order, each list from its last item to its first. After
// start-up only the display buffers change (translation); nothing else in a fixed
// list does, and the lists carry no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "model/translation.h"

// The "no value" of enumerated settings: the value of the extra option of an
// unknown choice, and the result of a text that names no option.
constexpr int32_t kNoOptionValue = -9999;

// ---------------------------------------------------------------------------
// Entries

// One choice, as the enum widget sees it.
class OptionEntry {
public:
    OptionEntry(int32_t value_, int32_t level_, bool shown_)
        : value(value_), level(level_), shown(shown_) {}
    virtual ~OptionEntry() = default;

    // Length of the display text (never more than the display capacity).
    virtual int32_t DisplayTextLength() const = 0;
    // The display text: the translated long text, zero-terminated.
    virtual const char* DisplayText() const = 0;
    // The settings-file form of the choice.
    virtual const char* ShortText() const = 0;
    // Translates the long text into the display text (translate: the widget's
    // translate flag). Returns whether the display text must be sent again.
    virtual bool Translate(const TranslationTable& table, bool translate) = 0;
    // Writes the translators' line of the long text.
    virtual void ExportText(std::FILE* file, ExportedKeys& exported,
                            const TranslationTable& table) const = 0;
    // Characters the display text may hold (its buffer has one byte more).
    virtual int32_t DisplayCapacity() const = 0;

    int32_t value;  // the setting value the choice stands for
    int32_t level;  // sent to the browser with the choice; 0 for every built choice
    bool shown;     // false: the widget shows the empty text for this choice
};

// A choice with owned texts: the element of the fixed lists and of OptionVector.
class OptionItem : public OptionEntry {
public:
    static constexpr size_t kMinDisplayCapacity = 128;
    static constexpr size_t kMaxDisplayCapacity = 256;

    // level 0, shown true; the display capacity is three times the byte length of
    // the long text, within 128..256; the display buffer (capacity + 1 bytes) is
    // zero-filled and receives at most capacity bytes of the long text.
    OptionItem(int32_t value, std::string short_text, std::string long_text);
    ~OptionItem() override;
    OptionItem(const OptionItem& other);
    OptionItem(OptionItem&& other) noexcept;
    OptionItem& operator=(const OptionItem& other);
    OptionItem& operator=(OptionItem&& other) noexcept;

    int32_t DisplayTextLength() const override;
    const char* DisplayText() const override { return display_text ? display_text : ""; }
    const char* ShortText() const override { return short_text.c_str(); }
    // Kind-0 (numbers) translation of the long text into the display buffer.
    bool Translate(const TranslationTable& table, bool translate) override;
    void ExportText(std::FILE* file, ExportedKeys& exported,
                    const TranslationTable& table) const override;
    int32_t DisplayCapacity() const override { return static_cast<int32_t>(display_capacity); }

    size_t display_capacity;
    char* display_text;  // display_capacity + 1 bytes, owned
    std::string short_text;
    std::string long_text;

private:
    void Release();
};

// ---------------------------------------------------------------------------
// Lists

class OptionList {
public:
    virtual ~OptionList() = default;
    // The entry at the index (row order).
    virtual OptionEntry& At(int32_t index) = 0;
    virtual int32_t Count() const = 0;
};

// One of the fixed lists: a static array of items and its count. At does no
// range check; callers keep 0 <= index < Count().
class StaticOptionList : public OptionList {
public:
    constexpr StaticOptionList(OptionItem* first, int64_t count) : first_(first), count_(count) {}
    // Does nothing: the items are released by their own exit handler.
    ~StaticOptionList() override = default;

    OptionEntry& At(int32_t index) override { return first_[index]; }
    int32_t Count() const override { return static_cast<int32_t>(count_); }
    // The item itself (for readers that need the long text).
    OptionItem& Item(int32_t index) { return first_[index]; }

private:
    OptionItem* first_;
    int64_t count_;  // read as a signed 32-bit count
};

// A list that the Model fills at run time. At checks the index and throws
// std::out_of_range outside 0..Count() - 1.
class OptionVector : public OptionList {
public:
    OptionEntry& At(int32_t index) override;
    int32_t Count() const override { return static_cast<int32_t>(items_.size()); }

    void Append(int32_t value, std::string short_text, std::string long_text);
    void Clear() { items_.clear(); }
    OptionItem& Item(int32_t index) { return items_.at(static_cast<size_t>(index)); }

private:
    std::vector<OptionItem> items_;
};

// An entry of ChoiceList and MenuList: fixed text buffers of N characters plus a
// terminator. Texts are neither translated nor exported.
template <int32_t N>
class FixedOptionEntry : public OptionEntry {
public:
    FixedOptionEntry() : OptionEntry(0, 0, true) {}

    int32_t DisplayTextLength() const override;
    const char* DisplayText() const override { return display_text; }
    const char* ShortText() const override { return short_text; }
    bool Translate(const TranslationTable&, bool) override { return false; }
    void ExportText(std::FILE*, ExportedKeys&, const TranslationTable&) const override {}
    int32_t DisplayCapacity() const override { return N; }

    // Fills the entry; each text is cut to N characters.
    void Set(int32_t value, const char* short_text, const char* long_text, int32_t level, bool shown);

    char display_text[N + 1] = {};
    char short_text[N + 1] = {};
};

extern template class FixedOptionEntry<256>;
extern template class FixedOptionEntry<205>;

// Up to 512 choices (the network interfaces of the codec stream destinations).
class ChoiceList : public OptionList {
public:
    static constexpr int32_t kCapacity = 512;
    static constexpr int32_t kTextChars = 256;
    using Entry = FixedOptionEntry<kTextChars>;

    OptionEntry& At(int32_t index) override { return entries_[index]; }
    int32_t Count() const override { return count_; }

    // Inserts at the position (0..Count()); the entries from there move one place
    // up. Ignored when the list is full or the position is outside 0..Count().
    // The new entry has level 0 and is shown.
    void Insert(int32_t position, int32_t value, const char* short_text, const char* long_text);
    void Clear() { count_ = 0; }

private:
    Entry entries_[kCapacity];
    int32_t count_ = 0;
};

// Up to 47 choices (the reset menu).
class MenuList : public OptionList {
public:
    static constexpr int32_t kCapacity = 47;
    static constexpr int32_t kTextChars = 205;
    using Entry = FixedOptionEntry<kTextChars>;

    OptionEntry& At(int32_t index) override { return entries_[index]; }
    int32_t Count() const override { return count_; }

    // As ChoiceList::Insert, with the level and shown flag of the caller.
    void Insert(int32_t position, int32_t value, const char* short_text, const char* long_text,
                int32_t level, bool shown);
    void Clear() { count_ = 0; }

private:
    Entry entries_[kCapacity];
    int32_t count_ = 0;
};

// ---------------------------------------------------------------------------
// The fixed lists

// extern StaticOptionList opt_...; one per list of data/option_lists.tsv.
#include "model/option_list_declarations.inc"

// Builds the items of every fixed list, in build order, after setting the process
// locale; registers their release at exit. Runs once; later calls do nothing.
// Part of the program's start-up; a program that does not call it gets the lists
// built during static initialisation of this unit.
void init_option_lists();

// Every fixed list with its name, in build order.
struct NamedOptionList {
    const char* name;
    StaticOptionList* list;
};
std::span<const NamedOptionList> fixed_option_lists();
// The first fixed list of that name in build order; null when there is none.
StaticOptionList* find_fixed_option_list(const char* name);
