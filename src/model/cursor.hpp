// Left-to-right reading of a short text, shared by the time and zone readers.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvirn::model {

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool Done() const { return i_ == s_.size(); }
    char Peek() const { return Done() ? '\0' : s_[i_]; }
    bool Eat(char c) {
        if (Peek() != c) return false;
        ++i_;
        return true;
    }
    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    // Exactly n ASCII digits.
    bool Digits(int n, int64_t& out) {
        if (s_.size() - i_ < static_cast<size_t>(n)) return false;
        int64_t v = 0;
        for (int k = 0; k < n; ++k) {
            const char c = s_[i_ + k];
            if (!IsDigit(c)) return false;
            v = v * 10 + (c - '0');
        }
        i_ += n;
        out = v;
        return true;
    }
    // A run of ASCII digits: its length, reading at most max + 1 of them; out is the value of
    // the first max.
    int Run(int max, int64_t& out) {
        int n = 0;
        int64_t v = 0;
        while (IsDigit(Peek()) && n <= max) {
            if (n < max) v = v * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        out = v;
        return n;
    }
    template <class Pred>
    std::string_view TakeWhile(Pred p) {
        const size_t b = i_;
        while (!Done() && p(s_[i_])) ++i_;
        return s_.substr(b, i_ - b);
    }
    bool SkipPast(char c) {
        const size_t p = s_.find(c, i_);
        if (p == std::string_view::npos) return false;
        i_ = p + 1;
        return true;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

}  // namespace kvirn::model
