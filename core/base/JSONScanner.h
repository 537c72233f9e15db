#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessary::json {

// The few steps shared by the direct readers of the lines the host reads most often (a paste session's request, a
// control event). Such a reader only ever accepts a subset of JSON, giving up at anything else so that the general
// parser decides: each step gives false rather than failing.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t position() const { return position_; }
    void moveTo(std::size_t position) { position_ = position; }
    bool atEnd() const { return position_ >= text_.size(); }
    char peek() const { return text_[position_]; }

    // JSON's four whitespace characters.
    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r'))
            ++position_;
    }
    bool take(char expected) {
        if (atEnd() || peek() != expected)
            return false;
        ++position_;
        return true;
    }
    bool literal(std::string_view word) {
        if (text_.substr(position_, word.size()) != word)
            return false;
        position_ += word.size();
        return true;
    }
    // An integer of at most 18 digits, optionally negative, without a leading zero, fraction or exponent: a number
    // any JSON parser reads as that very integer. Longer numbers, fractions and exponents are left alone.
    bool integer(std::int64_t& value) {
        const std::size_t begin = position_;
        const bool negative = take('-');
        const std::size_t start = position_;
        std::int64_t magnitude = 0;
        // Eighteen digits at most are taken (they fit in 63 bits); a nineteenth reads as a longer number below.
        while (!atEnd() && peek() >= '0' && peek() <= '9' && position_ - start < 18) {
            magnitude = magnitude * 10 + (peek() - '0');
            ++position_;
        }
        const std::size_t digits = position_ - start;
        const bool followedByNumber =
            !atEnd() && (peek() == '.' || peek() == 'e' || peek() == 'E' || (peek() >= '0' && peek() <= '9'));
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0') || followedByNumber) {
            position_ = begin;
            return false;
        }
        value = negative ? -magnitude : magnitude;
        return true;
    }

protected:
    // Open to readers built on the scanner, which step through strings themselves.
    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace tessary::json
