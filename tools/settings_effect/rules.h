// Reading the enable and visibility rules of the page rows (the `enabled=`,
// `visible=` and `shown=` flags of data/pages/*.tsv, as the build keeps them in
// PageRow::flags) for the switches and choices that make a row active.
#pragma once

#include <string>
#include <vector>

namespace settings_effect {

// One condition on another widget, as the rule writes it: on(NAME),
// !on(NAME), val(NAME) <op> k, local <op> k, i < val(NAME), i < local; NAME
// may carry "+ i" (the row's own loop index) or "+ k".
struct Condition {
    enum Op { On, Off, Eq, Ne, Ge, Gt, Le, Lt };
    std::string name;      // identifier name, or a local of the page (`let=`)
    bool local = false;      // name is a local
    bool loop_bound = false; // i < NAME: NAME above the row's loop index
    bool plus_loop = false;  // NAME + i
    int offset = 0;          // NAME + k
    Op op = On;
    double value = 0.0;
};

// The conditions one way through a rule needs: every term of an "and", the
// first readable branch of an "or". Terms that are not of the forms above
// (helper calls, loop bounds) are counted in `unread` and left out.
struct RuleReading {
    std::vector<Condition> conditions;
    int unread = 0;
};
RuleReading read_rule(const std::string& expression);

// The expressions of `enabled=`, `visible=` and `shown=` in a flags cell.
std::vector<std::string> row_rules(const char* flags);

std::string describe(const Condition& c);

}  // namespace settings_effect
