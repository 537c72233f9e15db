#include "core/base/HostError.h"

#include "core/l10n/HostLanguage.h"

#include <cstring>

namespace tessary {

std::string HostError::description() const {
    return description(HostLanguage::current());
}

const char* HostError::what() const noexcept {
    try {
        // call_once publishes the text to every thread that returns from it.
        std::call_once(what_.once, [this] { what_.text = std::make_unique<const std::string>(description()); });
        return what_.text->c_str();
    } catch (...) {
        // A description that cannot be made now (no memory) leaves the flag unset for a later call.
        return "host error";
    }
}

std::string PosixError::description(HostLanguage) const {
    // The system's own message; it is the same text in either UI language, as on the original platform.
    return std::strerror(number_);
}

} // namespace tessary
