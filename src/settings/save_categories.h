// Save categories: what a save, load or reset covers, as a half-open range of
// positions in the Model's creation order, and the categories behind the menu
// indexes of the web interface's preset commands.
#pragma once

#include <cstdint>

class Model;

// Model::GetCategoryRange: [start, end) of the category's creation-order
// positions. A save category spans its begin and end markers (the whole
// settings count for ID_SAVE_TOTALINI); a sub-level spans the widgets after
// it up to the next sub-level of the same or a smaller depth. Anything else -
// an identifier outside 0..15065, one without a widget, one whose widget is
// not a sub-level, a category whose markers are missing - is an empty range,
// so that a reset or save given such an identifier touches nothing.
void get_category_range(const Model& model, int32_t category, uint32_t* start, uint32_t* end);

// The category behind a menu index: 0 none (-1), 1..24 the table's
// categories, above 10,000 the value itself, anything else -1. An identifier
// the build does not define maps to -1.
int32_t save_category_id(int32_t index);
