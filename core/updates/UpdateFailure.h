#pragma once

#include "core/base/HostError.h"
#include "core/l10n/HostLanguage.h"
#include "core/l10n/L10nKey.h"

#include <string>
#include <variant>

namespace tessary {

// The one failure of the whole update pipeline: a check, a download, the verification of a package.
class UpdateFailure : public HostError {
public:
    enum Case {
        service,          // the component failed and said why in an error line
        verification,     // a check of the downloaded package failed
        launch,           // the component could not be started
        unreadableOutput, // its output was too large, missing or not the expected JSON
        cancelled,
    };

    static UpdateFailure serviceError(std::string code, std::string message) {
        return UpdateFailure(service, std::move(code), std::move(message), L10nKey::verifyFailed);
    }
    static UpdateFailure verificationFailed(L10nKey key) { return UpdateFailure(verification, {}, {}, key); }
    UpdateFailure(Case failure) : UpdateFailure(failure, {}, {}, L10nKey::verifyFailed) {}

    Case failure() const { return case_; }
    // The payload of `service`.
    const std::string& serviceCode() const { return code_; }
    const std::string& serviceMessage() const { return message_; }
    // The payload of `verification`.
    L10nKey verificationKey() const { return key_; }

    // The text shown to the user in `language`.
    std::string describe(HostLanguage language = HostLanguage::current()) const;

    std::string domain() const override { return "HostCore.UpdateFailure"; }
    long code() const override { return static_cast<long>(case_); }
    std::string description(HostLanguage language) const override { return describe(language); }
    using HostError::description;

    bool operator==(const UpdateFailure& other) const;

private:
    UpdateFailure(Case failure, std::string code, std::string message, L10nKey key)
        : case_(failure), code_(std::move(code)), message_(std::move(message)), key_(key) {}

    Case case_;
    std::string code_;
    std::string message_;
    L10nKey key_;
};

// The outcome of one update operation.
template <typename Value> using UpdateResult = std::variant<Value, UpdateFailure>;

} // namespace tessary
