#pragma once

#include "core/base/HostError.h"

#include <cstdint>
#include <string>

namespace tessary {

// Failures of the startup state store, the startup gate and the startup policy checks.
class StartupFailure : public HostError {
public:
    enum Case { io, unsafeState, invalidState, timedOut };

    static StartupFailure ioError(std::int32_t number) { return StartupFailure(io, number); }
    StartupFailure(Case failure) : case_(failure) {}

    Case failure() const { return case_; }
    // The errno of an `io` failure; 0 for every other case.
    std::int32_t errorNumber() const { return number_; }

    // How a command-line result names this failure: "errno_<n>", "unsafe_state", "invalid_state" or "timeout".
    std::string detail() const;

    // Like every enumeration of the host's own errors, the domain is the type and the code the case number
    // (io 0, unsafeState 1, invalidState 2, timedOut 3); command-line results print `detail` instead.
    std::string domain() const override { return "HostCore.StartupFailure"; }
    long code() const override { return static_cast<long>(case_); }
    std::string description(HostLanguage language) const override;
    using HostError::description;

    bool operator==(const StartupFailure& other) const { return case_ == other.case_ && number_ == other.number_; }
    bool operator==(Case other) const { return case_ == other; }

private:
    StartupFailure(Case failure, std::int32_t number) : case_(failure), number_(number) {}

    Case case_;
    std::int32_t number_ = 0;
};

} // namespace tessary
