// The judged settings, read from the built Model: every saved setting whose
// page row binds a processing field (S.* or P.*) in the repair, processing,
// bass/highs/limiting and broadcasting groups, one entry per loop member.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "rules.h"

class Model;
struct DspSettings;
class Widget;
struct PageRow;

namespace settings_effect {

// One line of a settings file: "[section]" then "name=text".
struct Assignment {
    std::string section;
    std::string name;
    std::string text;
};
std::string format_assignment(const Assignment& a);  // "[section] name=text"

struct Setting {
    int32_t id = 0;
    const PageRow* row = nullptr;
    std::string group;     // page group (data file name)
    std::string area;      // repair, processing, bass/highs/limiting, broadcasting
    int32_t loop_index = 0;  // index of the loop member (0 outside loops)
    Widget* widget = nullptr;
    std::string section;   // settings-file section
    std::string name;      // settings-file long name
    std::string default_text;
    bool is_switch = false;  // two states: a change is the other one
    // What the runs set: the values to try and the base the row needs.
    std::vector<std::string> changes;
    std::vector<Assignment> base;
    int unread_terms = 0;        // rule terms that are not of the readable forms
    std::vector<std::string> unresolved;  // conditions that found no value
    std::string not_varied;      // why no change is made, empty otherwise
    // A curve (one widget, many settings-file entries): every entry takes the
    // change's value; `name` is the first entry.
    std::vector<std::string> curve_entries;

    std::string Label() const { return "[" + section + "] " + name; }
};

// Builds the list from the Model (and the processing record its pages bind) and the generated page rows:
// the changes of every setting and its base from its rules.
std::vector<Setting> build_catalogue(Model& model, DspSettings& settings);

// The settings-file form of a widget's value (its entry 0) for the value v.
std::string value_text(Widget* w, double v);
// The widget's current value as a number (switches 0/1, choices their value).
bool widget_number(Widget* w, double* out);

}  // namespace settings_effect
