/*
 * Forwards the UpdateModule interface to the extraction and signing functions linked into the same
 * binary, so code that holds only the interface needs no direct link to them. The object has no
 * state, and the caller of linked() owns it.
 */
#include "core/updates/UpdateInstaller.h"
#include "core/updates/UpdateModule.h"

namespace tessary {

namespace {

class LinkedUpdateModule final : public UpdateModule {
public:
    bool extract(const std::filesystem::path& archive, const std::filesystem::path& destination) override {
        // The qualifier is needed: a bare extract would find this method and recurse without end.
        return UpdateInstaller::extract(archive, destination);
    }
    std::optional<std::string> teamIdentifier(const std::filesystem::path& code,
                                              const platform::TrustStore& trust) override {
        return platform::CodeSigning::teamIdentifier(code, trust);
    }
    bool satisfies(const std::filesystem::path& code, std::string_view requirement,
                   const platform::TrustStore& trust) override {
        return platform::CodeSigning::satisfies(code, requirement, trust);
    }
};

} // namespace

std::unique_ptr<UpdateModule> UpdateModule::linked() {
    return std::make_unique<LinkedUpdateModule>();
}

} // namespace tessary
