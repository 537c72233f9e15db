/*
 * Keeps one process-wide reporter behind a mutex and passes each contained failure to a copy of
 * it, or to standard error while none is installed.
 */
#include "platform/BackgroundFailure.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tessary::platform {
namespace {

std::mutex reporterMutex;

BackgroundFailureReporter& installedReporter() {
    // Never destroyed: a background thread may still report while the process exits.
    static auto* reporter = new BackgroundFailureReporter();
    return *reporter;
}

void reportToStandardError(std::string_view place, std::exception_ptr failure) {
    std::string what = "an exception of unknown type";
    try {
        // An exception_ptr can only be inspected by throwing it again; a thrown int, say, leaves
        // the initial text in place.
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        what = exception.what();
    } catch (...) {
    }
    // The precision bounds the read, since a string_view need not end in NUL.
    std::fprintf(stderr, "tessary: %.*s failed on its thread: %s\n", static_cast<int>(place.size()), place.data(),
                 what.c_str());
}

} // namespace

BackgroundFailureReporter setBackgroundFailureReporter(BackgroundFailureReporter reporter) {
    std::lock_guard lock(reporterMutex);
    std::swap(installedReporter(), reporter);
    return reporter;
}

void reportBackgroundFailure(std::string_view place, std::exception_ptr failure) noexcept {
    try {
        BackgroundFailureReporter reporter;
        {
            // The lock covers only the copy, so a reporter may itself install another without
            // deadlock; a replaced one may still be running after the swap.
            std::lock_guard lock(reporterMutex);
            reporter = installedReporter();
        }
        if (reporter)
            reporter(place, failure);
        else
            reportToStandardError(place, failure);
    } catch (...) {
        // A reporter that fails has nowhere further to report to.
    }
}

} // namespace tessary::platform
