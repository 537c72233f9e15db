/*
 * Maps each failure case to its localized message for the requested language.
 */
#include "core/connect/ConnectFailure.h"

#include "core/l10n/L10n.h"

namespace tessary {

std::string ConnectFailure::description(HostLanguage language) const {
    switch (case_) {
    case unavailable:
        return L10n::text(L10nKey::connectCLIUnavailable, language);
    case timeout:
        return L10n::text(L10nKey::connectCLITimeout, language);
    case output:
        return L10n::text(L10nKey::connectCLIOutput, language);
    case command:
        return L10n::text(L10nKey::connectCLIFailed, language);
    }
    // Reached only if case_ holds a value outside the enumerators; it then reads as a failed
    // command.
    return L10n::text(L10nKey::connectCLIFailed, language);
}

} // namespace tessary
