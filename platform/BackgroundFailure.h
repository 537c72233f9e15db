#pragma once

#include <exception>
#include <functional>
#include <string_view>

namespace tessary::platform {

// Work that runs on a private thread (dispatch-queue work, subprocess termination handlers, socket servers) has
// nobody to throw to, and an exception escaping a thread ends the whole process. Such work is run contained: what
// escapes it is handed to the reporter and the thread carries on with its next piece of work.
using BackgroundFailureReporter = std::function<void(std::string_view place, std::exception_ptr failure)>;

// Installs `reporter` for the whole process and gives back the one it replaces; an empty reporter restores the
// default, which writes one line to standard error. The reporter runs on the failing thread and must not throw.
BackgroundFailureReporter setBackgroundFailureReporter(BackgroundFailureReporter reporter);

// Hands `failure`, caught while running the work named `place`, to the reporter. Never throws.
void reportBackgroundFailure(std::string_view place, std::exception_ptr failure) noexcept;

// Runs `work`, reporting whatever it throws instead of letting it escape.
template <typename Work> void runContained(std::string_view place, Work&& work) noexcept {
    try {
        work();
    } catch (...) {
        reportBackgroundFailure(place, std::current_exception());
    }
}

} // namespace tessary::platform
