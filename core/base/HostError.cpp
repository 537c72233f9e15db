#include "core/base/HostError.h"

#include "core/l10n/HostLanguage.h"

#include <cstring>
#include <memory>

namespace tessary {

std::string HostError::description() const {
    return description(HostLanguage::current());
}

const char* HostError::what() const noexcept {
    if (const std::string* text = what_.text.load(std::memory_order_acquire))
        return text->c_str();
    try {
        auto made = std::make_unique<const std::string>(description());
        const std::string* expected = nullptr;
        // Two threads may both make the text; the first one stored is the one every caller sees.
        if (what_.text.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
            return made.release()->c_str();
        return expected->c_str();
    } catch (...) {
        return "host error";
    }
}

std::string PosixError::description(HostLanguage) const {
    // The system's own message; it is the same text in either UI language, as on the original platform.
    return std::strerror(number_);
}

} // namespace tessary
