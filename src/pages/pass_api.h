// What the generated walks of the processing pages and their hand-written pass
// steps use: the pass context (walk, S, P, C, host, the group's locals), the
// condition helpers of the rule expressions and the plain load and store of a
// bound field.
//
// Rule expressions in data/pages/*.tsv (visible=, enabled=, hide=, ...) read
//   val(ID)             value of a widget in the units of its field (0 when not made)
//   on(ID)              enabled and value != 0 (as in the creator)
//   eff(ID)             enabled and visible and value != 0
//   hear_gate(stage)    Hear is off or listens at `stage` or later
//   block_size()        the block size choice, read once per pass run
//   deprecated_shown()  "Show deprecated settings"
//   S, P                the settings record and its page fields
//   C                   the pages' own record (pages/config_fields.h)
// and, in hooks, the same names as members of `ctx`.
//
// A pass step written by hand (load=, store=, state=, status= flags):
//   void NAME(PassContext& ctx, Widget* w, const PageRow& row, const RowPos& at);
// registered as {"NAME", NAME} in the table of src/pages/pass_hooks_<group>.cpp
// that `PassHook find_<group>_pass_hook(const char* name)` searches, or in
// src/pages/pass_hooks.cpp (find_pass_hook) when groups share it.
#pragma once

#include <atomic>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>

#include "dsp/filters/peq_state.h"
#include "model/model.h"
#include "model/passes.h"
#include "model/widget_cast.h"
#include "model/widgets/bool_widget.h"
#include "model/widgets/button_widget.h"
#include "model/widgets/enum_widget.h"
#include "model/widgets/float_widget.h"
#include "model/widgets/int_widget.h"
#include "model/widgets/list_manager.h"
#include "model/widgets/page_widget.h"
#include "model/widgets/peq_curve_widget.h"
#include "model/widgets/small_display.h"
#include "model/widgets/text_widget.h"
#include "pages/config_fields.h"
#include "pages/page_row.h"
#include "pages/processing_fields.h"

// The settings record stays incomplete here: its fields are reached by the
// group's field sources (see FieldStep below) and by the pass steps that include
// chain/settings_record.h themselves, so an edit of one module's settings
// header rebuilds those and not every page.
struct DspSettings;

// Pass codes handed to the shared refreshes (PeqWidget::UpdateFromProcessing,
// the bandpass displays): 3 load, 2 store, 1 state, 4 status.
constexpr int32_t pass_code(PassKind kind) {
    return kind == PassKind::Load ? 3 : kind == PassKind::Store ? 2 : kind == PassKind::State ? 1 : 4;
}

class PassContext {
public:
    // The walk must carry its sources (ModelPasses::sources set).
    explicit PassContext(PassWalk& w);

    PassWalk& walk;
    const PassKind kind;
    Model& model;
    DspSettings& S;
    ProcessingFields& P;
    ConfigFields& C;
    PassHost& host;
    // The group's own locals (a struct a group declares in
    // src/pages/pass_support_<group>.h as `<group>_pass_locals`), null otherwise.
    void* locals = nullptr;
    // OR of changed flags a group's steps take (curve refresh pending).
    bool taken_any = false;

    template <class T>
    T& Locals() { return *static_cast<T*>(locals); }

    // Widget value in the units of its field; 0 when the widget was not made.
    double val(int32_t id) const;
    // Enabled (bypass counted) and value != 0.
    bool on(int32_t id) const;
    // Enabled and visible and value != 0.
    bool eff(int32_t id) const;
    // True while Hear is off or listens at `stage` or a later stage.
    bool hear_gate(int32_t stage) const;
    int32_t block_size() const { return walk.block_size; }
    bool deprecated_shown() const;
    int32_t code() const { return pass_code(kind); }

    // The let= locals of the group, by name (null when the group has none of
    // that name). The generated walk binds them.
    int32_t* let(const char* name) const;
    void BindLets(const char* const* names, int32_t* const* values, int32_t count) {
        let_names_ = names;
        let_values_ = values;
        let_count_ = count;
    }

private:
    const char* const* let_names_ = nullptr;
    int32_t* const* let_values_ = nullptr;
    int32_t let_count_ = 0;
};

using PassHook = void (*)(PassContext& ctx, Widget* w, const PageRow& row, const RowPos& at);
// One row of a pass hooks file's table (pass_hooks_<group>.cpp): a pass step
// and the name the page rows give it.
struct PassHookEntry {
    const char* name;
    PassHook hook;
};
// The shared pass steps (src/pages/pass_hooks.cpp); null when unknown.
PassHook find_pass_hook(const char* name);

// Stops loudly when a pass step runs at another widget than the ones it was
// written for (a row moved away from its step).
void expect_pass_step_at(const Widget* w, std::initializer_list<int32_t> ids, const char* step);

// One bound row instance of the field manifest: the widget's identifier, its
// row, and where its field lies with the field's C++ type class.
struct FieldManifestEntry {
    int32_t id;
    const PageRow* row;
    const char* group;
    const void* address;  // the field
    uint32_t size;        // sizeof the field
    char type;            // 'f' float, 'd' double, 'i' signed/unsigned integer of size > 1, 'b' bool or byte,
                          // 'e' enumeration, 'r' record (curves)
};

template <class T>
FieldManifestEntry manifest_entry(int32_t id, const PageRow& row, const char* group, T& field) {
    using U = std::remove_cv_t<T>;
    char type = 'r';
    if constexpr (std::is_same_v<U, float>) type = 'f';
    else if constexpr (std::is_same_v<U, double>) type = 'd';
    else if constexpr (std::is_enum_v<U>) type = 'e';
    else if constexpr (std::is_same_v<U, bool> || (std::is_integral_v<U> && sizeof(U) == 1)) type = 'b';
    else if constexpr (std::is_integral_v<U>) type = 'i';
    return {id, &row, group, &field, static_cast<uint32_t>(sizeof(U)), type};
}

// The access to one field bound in S of a generated row. The generator writes,
// per such row, one function in <build>/generated/pages/<group>_fields.cpp (the
// only generated source that includes the settings record); the walk, the
// creator and the manifest call it with the row's loop indexes.
enum class FieldStep : uint8_t { Load, Store, Start, Address, Manifest };
struct FieldIo {
    Widget* w = nullptr;            // Load, Store
    double start = 0.0;             // Start: the field's value as a number
    void* address = nullptr;        // Address: the field (curve editors)
    int32_t id = 0;                 // Manifest: the entry's identifier, row and group
    const PageRow* row = nullptr;
    const char* group = nullptr;
    FieldManifestEntry entry{};     // Manifest: the entry made
};
using FieldAccess = void (*)(FieldStep step, DspSettings& S, FieldIo& io, int32_t l0, int32_t l1, int32_t l2);

namespace pass_fields {

inline void load_via(FieldAccess f, DspSettings& S, Widget* w, int32_t l0, int32_t l1, int32_t l2) {
    FieldIo io;
    io.w = w;
    f(FieldStep::Load, S, io, l0, l1, l2);
}
inline void store_via(FieldAccess f, DspSettings& S, Widget* w, int32_t l0, int32_t l1, int32_t l2) {
    FieldIo io;
    io.w = w;
    f(FieldStep::Store, S, io, l0, l1, l2);
}
inline double start_via(FieldAccess f, DspSettings& S, int32_t l0, int32_t l1, int32_t l2) {
    FieldIo io;
    f(FieldStep::Start, S, io, l0, l1, l2);
    return io.start;
}
inline void* address_via(FieldAccess f, DspSettings& S, int32_t l0, int32_t l1, int32_t l2) {
    FieldIo io;
    f(FieldStep::Address, S, io, l0, l1, l2);
    return io.address;
}
inline FieldManifestEntry manifest_via(FieldAccess f, DspSettings& S, int32_t id, const PageRow& row,
                                       const char* group, int32_t l0, int32_t l1, int32_t l2) {
    FieldIo io;
    io.id = id;
    io.row = &row;
    io.group = group;
    f(FieldStep::Manifest, S, io, l0, l1, l2);
    return io.entry;
}

// Relaxed atomic access of one scalar field: the processing reads the fields
// every block without a lock.
template <class T>
T read(T& field) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
// A write of the value the field already holds (bit for bit) stores
// nothing: the passes that run beside the processing (the web server's
// status pass, the enable pass) then only read the fields they derive again
// unchanged; a field that really changes is written, as the store pass does
// while the processing is held.
template <class T>
void write(T& field, T v) {
    static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
    std::atomic_ref<T> ref(field);
    const T old = ref.load(std::memory_order_relaxed);
    if (std::memcmp(&old, &v, sizeof(T)) == 0) return;
    ref.store(v, std::memory_order_relaxed);
}

// Word-wise relaxed copy of a record (curves): each word is written whole;
// a block sees a consistent record through the store sequence counter.
void copy_record(void* destination, const void* source, size_t bytes);
// Word-wise relaxed read of a record into `destination`.
void read_record(void* destination, const void* source, size_t bytes);

// Curve editors: the load takes the curve points (and the extra key) of the
// processing's record into the widget's value; the store copies the widget's
// points into the record (PeqWidget::CopyCurve) and raises the record's
// version when they changed, so the processing rebuilds its tables.
void load_curve(PeqWidget* w, ResponseCurve& field);
void store_curve(const PeqWidget* w, ResponseCurve& field);

// The numeric value a widget holds, in its field's units.
double widget_number(const Widget* w);

// Plain load: the widget takes the value (float: snapped to its special ends by
// SetValue; integer: as it is, lowered to a special value by SetValue; bool: != 0).
void load_number(Widget* w, double v);

// Converts a widget value to a field type T (bool and bytes: 0 or 1 from a
// switch; integers truncate like the creator's start value).
template <class T>
T convert(double v) {
    if constexpr (std::is_same_v<T, bool>) return v != 0.0;
    else if constexpr (std::is_enum_v<T>) return static_cast<T>(static_cast<std::underlying_type_t<T>>(v));
    else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
    else {
        // Integers: saturate instead of the undefined conversion of a far value.
        constexpr double lo = static_cast<double>(std::numeric_limits<T>::lowest());
        constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
        if (!(v == v)) return T{};
        return static_cast<T>(std::clamp(v, lo, hi));
    }
}

// The number a widget hands to its field. A whole-number setting is a count,
// a size, a band or stage number or a code: the processing cannot work with
// one outside the widget's range (a loop of 2^63 rounds, band 99 of 10), while
// a settings file may hold any number and keeps it. So the field gets the
// value limited to the range; the widget keeps what it holds.
double field_number(const Widget* w);

template <class T>
void load(Widget* w, T& field) {
    if constexpr (std::is_same_v<std::remove_cv_t<T>, PeqState>) {
        if (auto* peq = dynamic_cast<PeqWidget*>(w)) load_curve(peq, field);
    } else if constexpr (std::is_enum_v<T>) {
        load_number(w, static_cast<double>(static_cast<std::underlying_type_t<T>>(read(field))));
    } else {
        const double v = static_cast<double>(read(field));
        // A field that holds the limited form of the widget's own value
        // (field_number) leaves the widget's value as it is.
        using U = std::remove_cv_t<T>;
        if (number_widget_cast<IntWidget>(w) && v == static_cast<double>(convert<U>(field_number(w)))) return;
        load_number(w, v);
    }
}

// Plain store: the widget's value, converted to the field's type, written to
// the field. Float widgets write their float directly (no double detour).
template <class T>
void store(const Widget* w, T& field) {
    if constexpr (std::is_same_v<std::remove_cv_t<T>, PeqState>) {
        if (auto* peq = dynamic_cast<const PeqWidget*>(w)) store_curve(peq, field);
    } else if constexpr (std::is_same_v<T, float>) {
        if (auto* f = number_widget_cast<FloatWidget>(w)) {
            write(field, f->value);
            return;
        }
        write(field, static_cast<float>(field_number(w)));
    } else {
        write(field, convert<T>(field_number(w)));
    }
}

}  // namespace pass_fields
