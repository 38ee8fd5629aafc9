// Casts from Widget to the four number widget families by the widget's
// number_kind tag: the same answer as dynamic_cast (the families are disjoint
// and each sets its tag in its constructor) at the cost of one byte compare.
// Null in, null out. The class cast to must be complete where the cast is used.
#pragma once

#include "model/widget.h"

class BoolWidget;
class EnumWidget;
class FloatWidget;
class IntWidget;

// NumberKind::None for every class that is not one of the four.
template <class W> struct NumberKindOf { static constexpr NumberKind value = NumberKind::None; };
template <> struct NumberKindOf<FloatWidget> { static constexpr NumberKind value = NumberKind::Float; };
template <> struct NumberKindOf<IntWidget> { static constexpr NumberKind value = NumberKind::Int; };
template <> struct NumberKindOf<EnumWidget> { static constexpr NumberKind value = NumberKind::Enum; };
template <> struct NumberKindOf<BoolWidget> { static constexpr NumberKind value = NumberKind::Bool; };

template <class W>
W* number_widget_cast(Widget* w) {
    static_assert(NumberKindOf<W>::value != NumberKind::None, "not a number widget family");
    return w && w->number_kind == NumberKindOf<W>::value ? static_cast<W*>(w) : nullptr;
}
template <class W>
const W* number_widget_cast(const Widget* w) {
    static_assert(NumberKindOf<W>::value != NumberKind::None, "not a number widget family");
    return w && w->number_kind == NumberKindOf<W>::value ? static_cast<const W*>(w) : nullptr;
}
