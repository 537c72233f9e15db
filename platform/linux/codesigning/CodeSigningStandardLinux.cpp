#include "platform/Bundle.h"
#include "platform/CodeSigning.h"

// The checks against the trust of the running package, kept apart from the rest of the stand-in so that programs
// which pass their own trust store do not need the bundle service.
namespace tessary::platform {

std::optional<std::string> CodeSigning::teamIdentifier(const std::filesystem::path& code) {
    return teamIdentifier(code, TrustStore::standard());
}

std::optional<std::string> CodeSigning::currentTeamIdentifier() {
    const auto bundle = Bundle::mainBundle();
    if (!bundle)
        return std::nullopt;
    return teamIdentifier(*bundle);
}

bool CodeSigning::satisfies(const std::filesystem::path& code, std::string_view requirement) {
    return satisfies(code, requirement, TrustStore::standard());
}

} // namespace tessary::platform
