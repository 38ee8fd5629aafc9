// The pass context of the processing pages and the pass steps that several
// page groups share (find_pass_hook). A group's own steps live in
// src/pages/pass_hooks_<group>.cpp.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/identifiers.h"
#include "pages/pass_api.h"

// The walk's sources, the three pointers read from them and the host are dereferenced here, so all
// must be set before a context is built.
PassContext::PassContext(PassWalk& w)
    : walk(w),
      kind(w.kind),
      model(w.model),
      S(*w.sources->settings),
      P(*w.sources->fields),
      C(*w.sources->config),
      host(*w.host) {}

double PassContext::val(int32_t id) const { return pass_fields::widget_number(model.GetWidget(id)); }

// Asks the widget's effective enabled state, where eff() tests its own enabled and visible flags.
// A missing widget counts as off in both.
bool PassContext::on(int32_t id) const {
    const Widget* w = model.GetWidget(id);
    return w && w->IsEffectivelyEnabled() && pass_fields::widget_number(w) != 0.0;
}

bool PassContext::eff(int32_t id) const {
    const Widget* w = model.GetWidget(id);
    return w && w->enabled && w->visible && pass_fields::widget_number(w) != 0.0;
}

// With hear_active at 0 every stage passes. Otherwise stages up to hear_stage pass: at hear_stage
// 3, stage 3 passes and stage 4 does not.
bool PassContext::hear_gate(int32_t stage) const {
    return pass_fields::read(P.hear_active) == 0 || pass_fields::read(P.hear_stage) >= stage;
}

bool PassContext::deprecated_shown() const { return walk.sources && walk.sources->show_deprecated; }

int32_t* PassContext::let(const char* name) const {
    for (int32_t k = 0; k < let_count_; ++k)
        if (std::strcmp(let_names_[k], name) == 0) return let_values_[k];
    return nullptr;
}

// Steps cast the widget to a concrete type right after this check, so a step bound to the wrong
// row must stop the program here. The list must not be empty: the message names its first entry.
void expect_pass_step_at(const Widget* w, std::initializer_list<int32_t> ids, const char* step) {
    if (w)
        for (int32_t id : ids)
            if (w->id == id) return;
    std::fprintf(stderr, "pages: pass step %s runs at %s, written for %s\n", step,
                 w ? identifier_name(w->id) : "no widget", identifier_name(*ids.begin()));
    std::abort();
}

namespace pass_fields {

// Another thread may read the destination meanwhile, so it is written in relaxed atomic units. No
// aligned word is torn, but the record as a whole is no snapshot. Ten bytes at an aligned
// destination go as two words and two single bytes; an unaligned one goes bytewise.
void copy_record(void* destination, const void* source, size_t bytes) {
    auto* d = static_cast<unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    size_t k = 0;
    if (reinterpret_cast<uintptr_t>(d) % alignof(uint32_t) == 0) {
        for (; k + 4 <= bytes; k += 4) {
            uint32_t word;
            std::memcpy(&word, s + k, 4);
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(d + k)).store(word, std::memory_order_relaxed);
        }
    }
    for (; k < bytes; ++k) std::atomic_ref<unsigned char>(d[k]).store(s[k], std::memory_order_relaxed);
}

void read_record(void* destination, const void* source, size_t bytes) {
    auto* d = static_cast<unsigned char*>(destination);
    // atomic_ref needs a non-const object here; the source is still only loaded from.
    auto* s = static_cast<unsigned char*>(const_cast<void*>(source));
    size_t k = 0;
    if (reinterpret_cast<uintptr_t>(s) % alignof(uint32_t) == 0) {
        for (; k + 4 <= bytes; k += 4) {
            const uint32_t word =
                std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(s + k)).load(std::memory_order_relaxed);
            std::memcpy(d + k, &word, 4);
        }
    }
    for (; k < bytes; ++k) d[k] = std::atomic_ref<unsigned char>(s[k]).load(std::memory_order_relaxed);
}

void load_curve(PeqWidget* w, ResponseCurve& field) {
    // Starting from the widget's own state keeps whatever the field does not hold.
    PeqState copy = w->value;
    read_record(copy.curve, field.curve, sizeof copy.curve);
    copy.extra_key = read(field.extra_key);
    w->SetValue(copy);
}

void store_curve(const PeqWidget* w, ResponseCurve& field) {
    float now[kCurvePoints];
    read_record(now, field.curve, sizeof now);
    // Compares bits, so 0.0 against -0.0 counts as a change and an identical NaN does not.
    const bool changed = std::memcmp(now, w->value.curve, sizeof now) != 0;
    if (!changed && read(field.extra_key) == w->value.extra_key) return;
    copy_record(field.curve, w->value.curve, sizeof field.curve);
    write(field.extra_key, w->value.extra_key);
    // The version moves only with the curve points, after they are written; a new extra_key alone
    // leaves it.
    if (changed) write(field.version, read(field.version) + 1);
}

double widget_number(const Widget* w) {
    if (!w) return 0.0;
    if (auto* f = number_widget_cast<FloatWidget>(w)) return static_cast<double>(f->value);
    if (auto* n = number_widget_cast<IntWidget>(w)) return static_cast<double>(n->value);
    if (auto* e = number_widget_cast<EnumWidget>(w)) return static_cast<double>(e->value);
    if (auto* b = number_widget_cast<BoolWidget>(w)) return b->value ? 1.0 : 0.0;
    return static_cast<double>(w->GetValueAsFloat());
}

double field_number(const Widget* w) {
    if (auto* n = number_widget_cast<IntWidget>(w); n && !n->IsUnbounded()) {
        // std::clamp needs ordered bounds, so a maximum below the minimum counts as the minimum:
        // limits 5 and 2 give 5.
        return static_cast<double>(std::clamp(n->value, n->minimum, std::max(n->minimum, n->maximum)));
    }
    return widget_number(w);
}

void load_number(Widget* w, double v) {
    if (auto* f = number_widget_cast<FloatWidget>(w)) {
        f->SetValue(static_cast<float>(v));
    } else if (auto* n = number_widget_cast<IntWidget>(w)) {
        // The field's number as it is, also outside the slider's range (the
        // widget keeps what a settings file gave it).
        const int64_t x = std::isfinite(v) ? static_cast<int64_t>(std::clamp(v, -9.2e18, 9.2e18)) : n->value;
        // A NaN or infinite number keeps the present value; finite ones are first limited to what
        // int64_t can hold, as casting beyond that is undefined.
        n->SetValue(x);
    } else if (auto* e = number_widget_cast<EnumWidget>(w)) {
        e->SetValue(convert<int32_t>(v));
    } else if (auto* b = number_widget_cast<BoolWidget>(w)) {
        b->SetValue(v != 0.0 ? 1 : 0);
    }
}

}  // namespace pass_fields

namespace {


// Shared pass steps: {"NAME", function}.
const PassHookEntry kPassHooks[] = {
    {nullptr, nullptr},
};

}  // namespace

PassHook find_pass_hook(const char* name) {
    // The name test must precede strcmp, because the table's placeholder entry has a null name.
    for (const PassHookEntry& e : kPassHooks)
        if (e.name && std::strcmp(e.name, name) == 0) return e.hook;
    return nullptr;
}
