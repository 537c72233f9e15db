#include "core/startup/StartupFailure.h"

#include "core/l10n/HostLanguage.h"

namespace tessary {

std::string StartupFailure::detail() const {
    switch (case_) {
    case io:
        return "errno_" + std::to_string(number_);
    case unsafeState:
        return "unsafe_state";
    case invalidState:
        return "invalid_state";
    case timedOut:
        return "timeout";
    }
    return "invalid_state";
}

std::string StartupFailure::description(HostLanguage language) const {
    // These failures have no catalogue text of their own; the user sees the platform's generic wording for an
    // error of the host, which names the case so that a report can be traced.
    const std::string number = std::to_string(code());
    if (language == HostLanguage::chinese)
        return "\u672a\u80fd\u5b8c\u6210\u64cd\u4f5c\u3002\uff08HostCore.StartupFailure\u9519\u8bef" + number +
               "\u3002\uff09";
    return "The operation couldn\u2019t be completed. (HostCore.StartupFailure error " + number + ".)";
}

} // namespace tessary
