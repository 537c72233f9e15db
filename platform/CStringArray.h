#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tessary::platform {

// Strings in the shape that execve and posix_spawn take an argument or environment list: pointers to
// NUL-terminated strings, ended by a null pointer. The array owns its copies, so the pointers stay valid however
// the caller's strings change; it is built whole before a fork, since after one only async-signal-safe calls are
// allowed. Moving it keeps every pointer valid; copying is not offered, since a copy would point into the original.
class CStringArray {
public:
    CStringArray() { pointers_.push_back(nullptr); }
    explicit CStringArray(std::vector<std::string> strings) : strings_(std::move(strings)) {
        pointers_.reserve(strings_.size() + 1);
        for (auto& string : strings_)
            pointers_.push_back(string.data());
        pointers_.push_back(nullptr);
    }
    // `first` followed by `rest`, as a program's name comes before its arguments.
    CStringArray(std::string first, const std::vector<std::string>& rest) : CStringArray(prepend(first, rest)) {}

    CStringArray(CStringArray&&) noexcept = default;
    CStringArray& operator=(CStringArray&&) noexcept = default;
    CStringArray(const CStringArray&) = delete;
    CStringArray& operator=(const CStringArray&) = delete;

    char* const* data() const { return pointers_.data(); }
    std::size_t size() const { return strings_.size(); }

private:
    static std::vector<std::string> prepend(std::string& first, const std::vector<std::string>& rest) {
        std::vector<std::string> strings;
        strings.reserve(rest.size() + 1);
        strings.push_back(std::move(first));
        strings.insert(strings.end(), rest.begin(), rest.end());
        return strings;
    }

    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

} // namespace tessary::platform
