/*
 * Instantiates the widget template for four value types and adds two helpers that set a widget's
 * value.
 */
#include "model/value_widget.h"

template class ValueWidget<float>;
template class ValueWidget<uint8_t>;
template class ValueWidget<int32_t>;
template class ValueWidget<int64_t>;

bool reset_widget_for_category(Widget& widget, int32_t source, int32_t view) {
    if (!widget.IsResetByCategory()) return false;
    if (widget.IsLoadableInView(true, view)) return widget.SelectValue(-1, source, false);
    // A widget that is loadable but not in this view keeps its value. Otherwise both runtime
    // sources are replaced by the base source.
    if (!widget.IsLoadable(true)) {
        const int32_t s = (source == kSourceRuntimeReplacingStored || source == kSourceRuntime)
                              ? kSourceBase
                              : source;
        return widget.SelectValue(-1, s, false);
    }
    return false;
}

void set_value_and_remember(ValueWidget<int32_t>* widget, int32_t* remembered, int32_t value) {
    widget->SetValue(value);
    *remembered = value;
}
