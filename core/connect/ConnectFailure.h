#pragma once

#include "core/base/HostError.h"
#include "core/l10n/HostLanguage.h"

#include <string>
#include <variant>

namespace tessary {

// Why the package's command-line tool gave no usable setup information. The Connect pane shows the description.
class ConnectFailure : public HostError {
public:
    enum Case {
        unavailable, // the interpreter or the script is missing, or the tool could not be started
        timeout,     // the tool did not finish in time and was killed
        output,      // too much output, an unreadable pipe, or an answer that is not what was asked for
        command,     // the tool ended with another status or by a signal
    };

    ConnectFailure(Case failure) : case_(failure) {}

    Case failure() const { return case_; }

    std::string domain() const override { return "HostCore.ConnectFailure"; }
    long code() const override { return static_cast<long>(case_); }
    std::string description(HostLanguage language) const override;
    using HostError::description;

    bool operator==(const ConnectFailure& other) const { return case_ == other.case_; }
    bool operator==(Case other) const { return case_ == other; }

private:
    Case case_;
};

// What one run of the tool gives: its standard output, or why there is none.
using ConnectResult = std::variant<std::string, ConnectFailure>;

} // namespace tessary
