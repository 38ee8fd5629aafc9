// A strict check of the JSON text the web server sends: one value (object,
// array, string, number, true, false, null) and nothing after it, strings
// with their escapes and without raw control bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace kvfuzz {

// Checks a text by recursive descent in one forward pass, without building a tree or copying the
// text. Valid starts Value at depth 0; Value picks a branch from the next character and calls
// itself for members and elements. All the methods share the position at_, which never moves back,
// so a false result ends the whole check.
class JsonCheck {
public:
    static bool Valid(std::string_view text) {
        JsonCheck c(text);
        if (!c.Value(0)) return false;
        c.Blank();
        // For "1 2" the position stops at 2 while the size is 3, so a second value is refused.
        return c.at_ == text.size();
    }

private:
    explicit JsonCheck(std::string_view t) : t_(t) {}
    bool More() const { return at_ < t_.size(); }
    // The '\0' at the end matches no digit, quote or bracket, so callers need no end check of
    // their own.
    char Peek() const { return More() ? t_[at_] : '\0'; }
    void Blank() {
        while (More() && (t_[at_] == ' ' || t_[at_] == '\n' || t_[at_] == '\r' || t_[at_] == '\t')) ++at_;
    }
    // Blanks stay skipped even when the character does not match.
    bool Take(char c) {
        Blank();
        if (Peek() != c) return false;
        ++at_;
        return true;
    }
    // Looks only at its own letters: "truex" passes here and fails at the leftover x.
    bool Word(std::string_view w) {
        if (t_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }
    bool String() {
        if (!Take('"')) return false;
        while (More()) {
            // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes.
            const unsigned char c = static_cast<unsigned char>(t_[at_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (!More()) return false;
            const char e = t_[at_++];
            if (e == 'u') {
                for (int i = 0; i < 4; ++i) {
                    const char h = Peek();
                    const bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
                    if (!hex) return false;
                    ++at_;
                }
            } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                return false;
            }
        }
        return false;
    }
    bool Number() {
        const size_t start = at_;
        if (Peek() == '-') ++at_;
        size_t digits = 0;
        while (Peek() >= '0' && Peek() <= '9') ++at_, ++digits;
        if (digits == 0) return false;
        if (Peek() == '.') {
            ++at_;
            digits = 0;
            while (Peek() >= '0' && Peek() <= '9') ++at_, ++digits;
            if (digits == 0) return false;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++at_;
            if (Peek() == '+' || Peek() == '-') ++at_;
            digits = 0;
            while (Peek() >= '0' && Peek() <= '9') ++at_, ++digits;
            if (digits == 0) return false;
        }
        return at_ > start;
    }
    bool Value(int depth) {
        // Bounds the recursion: 65 nested arrays pass, a 66th is refused.
        if (depth > 64) return false;
        Blank();
        switch (Peek()) {
        case '{':
            ++at_;
            if (Take('}')) return true;
            do {
                if (!String() || !Take(':') || !Value(depth + 1)) return false;
            } while (Take(','));
            return Take('}');
        case '[':
            ++at_;
            if (Take(']')) return true;
            do {
                // After a comma a value must follow: "[1,]" reaches Number at ']' and fails for
                // want of digits.
                if (!Value(depth + 1)) return false;
            } while (Take(','));
            return Take(']');
        case '"': return String();
        case 't': return Word("true");
        case 'f': return Word("false");
        case 'n': return Word("null");
        default: return Number();
        }
    }

    std::string_view t_;
    size_t at_ = 0;
};

}  // namespace kvfuzz
