/*
 * Turns a failed update operation into the text the user reads and decides when two failures are
 * equal. The case picks the wording. A `service` failure is sorted further by its code and then by
 * the start of its message, while a `verification` failure wraps the text of its key.
 */
#include "core/updates/UpdateFailure.h"

#include "core/base/UserText.h"
#include "core/l10n/L10n.h"

#include <array>
#include <string_view>
#include <utility>

namespace tessary {

namespace {

// The component's own messages for the failures the user can act on, tried in this order.
constexpr std::array<std::pair<std::string_view, L10nKey>, 5> knownMessages{{
    {"Cannot reach the update server", L10nKey::updateErrorNetwork},
    {"GitHub rate limit reached", L10nKey::updateErrorRateLimit},
    {"The latest release changed", L10nKey::updateErrorChanged},
    {"The latest release has no package", L10nKey::updateErrorNoPackage},
    {"This build is already up to date", L10nKey::updateErrorUpToDate},
}};

// Long enough for any message worth reading, short enough for a status line.
constexpr std::size_t genericMessageCharacters = 300;

} // namespace

std::string UpdateFailure::describe(HostLanguage language) const {
    switch (case_) {
    case service:
        // The code is tested before the message, so a timeout gets its own text whatever the
        // message says.
        if (code_ == "timeout")
            return L10n::text(L10nKey::updateErrorTimeout, language);
        for (const auto& [prefix, key] : knownMessages) {
            // A case-sensitive prefix match leaves room for detail: "GitHub rate limit reached,
            // wait" still gives `updateErrorRateLimit`.
            if (message_.starts_with(prefix))
                return L10n::text(key, language);
        }
        return L10n::format(L10nKey::updateErrorGeneric, {UserText::prefix(message_, genericMessageCharacters)},
                            language);
    case verification:
        return L10n::format(L10nKey::verifyFailed, {L10n::text(key_, language)}, language);
    case launch:
        return L10n::text(L10nKey::updateErrorLaunch, language);
    case unreadableOutput:
        return L10n::text(L10nKey::updateErrorOutput, language);
    case cancelled:
        return L10n::text(L10nKey::commonCancel, language);
    }
    // Reached only when `case_` holds a value outside the enum, since each named case returns
    // above.
    return L10n::text(L10nKey::updateErrorOutput, language);
}

bool UpdateFailure::operator==(const UpdateFailure& other) const {
    if (case_ != other.case_)
        return false;
    // Only the payload belonging to the case is compared.
    if (case_ == service)
        return code_ == other.code_ && message_ == other.message_;
    if (case_ == verification)
        return key_ == other.key_;
    return true;
}

} // namespace tessary
