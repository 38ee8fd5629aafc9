/*
 * Turns the text of an enable or visibility rule into a flat list of conditions plus a count of
 * the terms it could not read. The rule text is cut out of a flags cell first, then parsed by
 * recursive descent: "or" calls "and", which calls the unary level, which handles "!" and brackets
 * or passes a single term on to regular expressions. The levels share one read position that only
 * moves forward. A condition can be turned back into short text for display.
 */
#include "rules.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace settings_effect {
namespace {

class RuleParser {
public:
    explicit RuleParser(const std::string& text) : s_(text) {}

    RuleReading Parse() {
        RuleReading r = Or();
        return r;
    }

private:
    void Skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool Take(const char* op) {
        Skip();
        const size_t n = std::char_traits<char>::length(op);
        if (s_.compare(pos_, n, op) == 0) {
            pos_ += n;
            return true;
        }
        return false;
    }

    // Binds loosest, so "on(A) && on(B) || on(C)" has the two branches "on(A) && on(B)" and
    // "on(C)". Every branch is parsed before one is picked, since the position must end up behind
    // the whole "or" for the caller to go on.
    RuleReading Or() {
        std::vector<RuleReading> branches{And()};
        while (Take("||")) branches.push_back(And());
        if (branches.size() == 1) return branches[0];
        // One way through is enough: the first fully readable branch that asks
        // for something, else the first that asks for something.
        for (const RuleReading& b : branches)
            if (b.unread == 0 && !b.conditions.empty()) return b;
        // Reached when each branch has an unread term or asks for nothing. The branch chosen keeps
        // its unread count: "on(A) && f(x) || true" gives on(A) with unread 1.
        for (const RuleReading& b : branches)
            if (!b.conditions.empty()) return b;
        return branches[0];
    }

    RuleReading And() {
        RuleReading all = Unary();
        while (Take("&&")) {
            RuleReading next = Unary();
            all.conditions.insert(all.conditions.end(), next.conditions.begin(), next.conditions.end());
            all.unread += next.unread;
        }
        return all;
    }

    RuleReading Unary() {
        Skip();
        // A "!" followed by "=" belongs to an operator and is left to the term.
        if (pos_ < s_.size() && s_[pos_] == '!' && (pos_ + 1 >= s_.size() || s_[pos_ + 1] != '=')) {
            ++pos_;
            RuleReading inner = Unary();
            RuleReading negated;
            // !on(X) is read as X off; any other negation is not read.
            if (inner.conditions.size() == 1 && inner.unread == 0 && inner.conditions[0].op == Condition::On) {
                Condition c = inner.conditions[0];
                c.op = Condition::Off;
                negated.conditions.push_back(c);
            } else {
                negated.unread = 1;
            }
            return negated;
        }
        if (pos_ < s_.size() && s_[pos_] == '(') {
            ++pos_;
            RuleReading inner = Or();
            Take(")");
            return inner;
        }
        return Term();
    }

    // A term runs to the next "&&", "||" or unmatched ")" outside brackets.
    RuleReading Term() {
        Skip();
        const size_t start = pos_;
        // Brackets inside the term are counted so that the ")" of "on(A)" stays in it, while in
        // "(on(A))" the second ")" is met at depth 0 and ends it.
        int depth = 0;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '(') ++depth;
            else if (c == ')') {
                if (depth == 0) break;
                --depth;
            } else if (depth == 0 && (s_.compare(pos_, 2, "&&") == 0 || s_.compare(pos_, 2, "||") == 0)) {
                break;
            }
            ++pos_;
        }
        return ReadTerm(s_.substr(start, pos_ - start));
    }

    // The patterns admit just six operators, so what falls through to the last case is "<".
    static Condition::Op ReadOp(const std::string& op) {
        return op == "==" ? Condition::Eq
               : op == "!=" ? Condition::Ne
               : op == ">=" ? Condition::Ge
               : op == ">"  ? Condition::Gt
               : op == "<=" ? Condition::Le
                            : Condition::Lt;
    }

    static RuleReading ReadTerm(const std::string& term) {
        static const std::regex on_form(R"(^\s*(?:on|eff)\(\s*(\w+)\s*(?:\+\s*(i|\d+)\s*)?\)\s*$)");
        static const std::regex flag_form(R"(^\s*(?:\w+::)?enabled_flag\(\s*ctx\s*,\s*(\w+)\s*\)\s*$)");
        static const std::regex val_form(
            R"(^\s*val\(\s*(\w+)\s*(?:\+\s*(i|\d+)\s*)?\)\s*(==|!=|>=|<=|>|<)\s*(-?[0-9]+(?:\.[0-9]+)?)\s*$)");
        static const std::regex local_form(R"(^\s*([a-z_][a-z_0-9]*)\s*(==|!=|>=|<=|>|<)\s*(-?[0-9]+(?:\.[0-9]+)?)\s*$)");
        // Needs a name on the right. "i < 4" does not match here, and the local form is refused
        // for i, so it counts as unread.
        static const std::regex bound_form(R"(^\s*i\s*<\s*(?:val\(\s*(\w+)\s*\)|([a-z_][a-z_0-9]*))\s*$)");
        static const std::regex constant_true(R"(^\s*true\s*$)");
        RuleReading r;
        std::smatch m;
        Condition c;
        if (std::regex_match(term, m, on_form) || std::regex_match(term, m, flag_form)) {
            c.name = m[1];
            c.op = Condition::On;
        } else if (std::regex_match(term, m, val_form)) {
            c.name = m[1];
            c.op = ReadOp(m[3]);
            c.value = std::strtod(m[4].str().c_str(), nullptr);
        } else if (std::regex_match(term, m, bound_form)) {
            c.loop_bound = true;
            // The comparison is stored turned round, as NAME > i; value stays 0 and loop_bound
            // marks that the limit is the loop index.
            c.op = Condition::Gt;
            c.local = !m[1].matched;
            c.name = c.local ? m[2] : m[1];
            r.conditions.push_back(c);
            return r;
        } else if (std::regex_match(term, m, local_form) && m[1] != "i") {
            c.local = true;
            c.name = m[1];
            c.op = ReadOp(m[2]);
            c.value = std::strtod(m[3].str().c_str(), nullptr);
            r.conditions.push_back(c);
            return r;
        } else if (std::regex_match(term, m, constant_true)) {
            // Neither a condition nor an unread term, so "true && on(A)" reads the same as
            // "on(A)".
            return r;
        } else {
            r.unread = 1;
            return r;
        }
        // Group 2 is the "+ i" or "+ k" suffix only in the on and val forms. The flag form has no
        // such group, and the bound and local forms, where group 2 is a name or an operator, have
        // returned already.
        if (m.size() > 2 && m[2].matched) {
            if (m[2] == "i") c.plus_loop = true;
            else c.offset = std::atoi(m[2].str().c_str());
        }
        r.conditions.push_back(c);
        return r;
    }

    // A reference, not a copy: the text must outlive the parser, which read_rule ensures by using
    // it within one call.
    const std::string& s_;
    size_t pos_ = 0;
};

}  // namespace

RuleReading read_rule(const std::string& expression) { return RuleParser(expression).Parse(); }

std::vector<std::string> row_rules(const char* flags) {
    std::vector<std::string> rules;
    if (!flags) return rules;
    const std::string all(flags);
    size_t start = 0;
    // At the last flag, end is all.size(), so start becomes one past it and the loop stops.
    // "enabled=on(A);x=1;shown=on(B)" gives "on(A)" and "on(B)"; the prefix must stand at the very
    // start of a flag.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        const std::string flag = all.substr(start, end - start);
        for (const char* name : {"enabled=", "visible=", "shown="}) {
            const size_t n = std::char_traits<char>::length(name);
            if (flag.compare(0, n, name) == 0) rules.push_back(flag.substr(n));
        }
        start = end + 1;
    }
    return rules;
}

std::string describe(const Condition& c) {
    // Indexed by Condition::Op, so the order must match that enum.
    static const char* ops[] = {"on", "off", "==", "!=", ">=", ">", "<=", "<"};
    std::string name = c.name;
    if (c.loop_bound) return name + " > i";
    if (c.plus_loop) name += "+i";
    else if (c.offset) name += "+" + std::to_string(c.offset);
    if (c.op == Condition::On || c.op == Condition::Off) return std::string(ops[c.op]) + "(" + name + ")";
    char value[32];
    // %g drops trailing zeros: val(A + 2) >= 3.0 becomes "A+2 >= 3".
    std::snprintf(value, sizeof value, "%g", c.value);
    return name + " " + ops[c.op] + " " + value;
}

}  // namespace settings_effect
