#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tessary::platform {

// How this layer reports a failed system call: the errno it left, with the call or the file it was about.
[[noreturn]] inline void fail(int number, const std::string& what) {
    throw std::system_error(number, std::generic_category(), what);
}

[[noreturn]] inline void fail(int number, const char* what) {
    fail(number, std::string(what));
}

[[noreturn]] inline void fail(int number, const std::filesystem::path& path) {
    fail(number, path.string());
}

} // namespace tessary::platform
