/*
 * Keeps one shared pasteboard for the interface, fetched from the platform on first use unless a
 * replacement is already set, and sends string copies through it.
 */
#include "toolkit/GeneralPasteboard.h"

#include "platform/Pasteboard.h"

namespace tessary::toolkit {

namespace {

std::shared_ptr<platform::Pasteboard>& current() {
    static std::shared_ptr<platform::Pasteboard> pasteboard;
    return pasteboard;
}

} // namespace

std::shared_ptr<platform::Pasteboard> generalPasteboard() {
    if (!current())
        current() = platform::Pasteboard::general();
    return current();
}

void setGeneralPasteboard(std::shared_ptr<platform::Pasteboard> pasteboard) {
    // Null empties the slot, and the next generalPasteboard() call fetches the platform's
    // pasteboard again.
    current() = std::move(pasteboard);
}

bool copyStringToPasteboard(const std::string& text) {
    try {
        // Fetching lies inside the try as well, so an exception from it also gives false.
        generalPasteboard()->replaceContents(
            {platform::Pasteboard::Item{{std::string(platform::Pasteboard::stringType), text}}});
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace tessary::toolkit
