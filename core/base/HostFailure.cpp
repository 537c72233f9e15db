/*
 * Turns a host failure into user-visible text by mapping its case to a catalogue key and looking
 * that key up in the requested language.
 */
#include "core/base/HostFailure.h"

#include "core/l10n/L10n.h"

namespace tessary {

L10nKey HostFailure::catalogueKey(Case failure) {
    switch (failure) {
    case unsafeDirectory:
        return L10nKey::errorUnsafeDirectory;
    case alreadyRunning:
        return L10nKey::errorAlreadyRunning;
    case resourcesUnavailable:
        return L10nKey::errorResourcesUnavailable;
    case lineTooLong:
        return L10nKey::errorLineTooLong;
    case invalidEvent:
        return L10nKey::errorInvalidEvent;
    case socketPathTooLong:
        return L10nKey::errorSocketPathTooLong;
    case socketOccupied:
        return L10nKey::errorSocketOccupied;
    }
    // Only a value outside the enumerators gets here; without a default label, compilers can warn
    // about an unhandled case.
    return L10nKey::errorInvalidEvent;
}

std::string HostFailure::description(HostLanguage language) const {
    return L10n::text(catalogueKey(case_), language);
}

} // namespace tessary
