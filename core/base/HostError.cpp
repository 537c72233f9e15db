#include "core/base/HostError.h"

#include "core/l10n/HostLanguage.h"

#include <cstring>

namespace tessary {

std::string HostError::description() const {
    return description(HostLanguage::current());
}

const char* HostError::what() const noexcept {
    if (what_.empty()) {
        try {
            what_ = description();
        } catch (...) {
            return "host error";
        }
    }
    return what_.c_str();
}

std::string PosixError::description(HostLanguage) const {
    // The system's own message; it is the same text in either UI language, as on the original platform.
    return std::strerror(number_);
}

} // namespace tessary
