/*
 * Fixes the exact text of the result that a start of the host reports, as callers read it. Success
 * and failure results are encoded as one JSON object and compared as whole strings, so key order
 * and omitted fields count too. Failures take their message from their code, and a launch failure
 * also appends the stage and a short name derived from the exception. Changing a message, a key or
 * a suffix therefore means changing the expectations here.
 */
#include "core/base/HostFailure.h"
#include "core/base/JSONDecoding.h"
#include "core/l10n/HostLanguage.h"
#include "core/startup/HostStartupResult.h"
#include "core/startup/StartupFailure.h"

#include <gtest/gtest.h>
#include <system_error>

namespace tessary {
namespace {

TEST(HostStartupResult, SuccessIsOkAndReadyAndNothingElse) {
    // Code and message are left out altogether for a success, not written as null.
    EXPECT_EQ(HostStartupResult::success().encode(), R"({"ok":true,"state":"ready"})");
}

TEST(HostStartupResult, EveryCodeHasItsMessage) {
    // The last two rows have no message of their own and fall back to the text of launch_failed.
    // The result still keeps the code it was given, so starting_over is reported as starting_over.
    const std::vector<std::pair<std::string, std::string>> table{
        {"paused", "Tessary is paused. Resume it in the local app."},
        {"stopped", "Tessary was stopped. Restart services in the local app."},
        {"failed", "Tessary failed. Run CLI recover or restart services in the local app; do not replay the "
                   "previous action."},
        {"recovery_failed",
         "Tessary could not recover its workers. Check the local app; do not replay the previous action."},
        {"recovery_limited",
         "Tessary fault recovery is limited to three attempts per minute. Wait before trying again."},
        {"permissions_required", "Open Tessary and grant Accessibility and Screen Recording in System Settings."},
        {"non_interactive", "Open Tessary in the signed-in user's graphical session."},
        {"timeout", "Tessary did not become ready within 35 seconds. Check its status in the local app."},
        {"launch_failed", "Tessary could not be started. Open the installed app and check its status."},
        {"starting_over", "Tessary could not be started. Open the installed app and check its status."},
        {"", "Tessary could not be started. Open the installed app and check its status."},
    };
    for (const auto& [code, message] : table) {
        const HostStartupResult result = HostStartupResult::failure(code);
        EXPECT_FALSE(result.ok) << code;
        EXPECT_EQ(result.state, std::nullopt) << code;
        EXPECT_EQ(result.code, code);
        EXPECT_EQ(result.message, message) << code;
    }
}

TEST(HostStartupResult, FailureLineHasOkCodeMessageInThatOrder) {
    // The comparison is made on text and not on parsed JSON, so reordered keys or a state written
    // as null would fail.
    EXPECT_EQ(HostStartupResult::failure("paused").encode(),
              R"({"ok":false,"code":"paused","message":"Tessary is paused. Resume it in the local app."})");
}

// An error the host cannot name precisely still leaves a trace a report can be matched against.
class NamedError : public HostError {
public:
    // Pairs any domain with any code, which makes it possible to try domains that no error class
    // used here produces.
    NamedError(std::string domain, long code) : domain_(std::move(domain)), code_(code) {}
    std::string domain() const override { return domain_; }
    long code() const override { return code_; }
    // Overriding one overload hides the others of the base class; the using declaration below
    // makes them visible again.
    std::string description(HostLanguage) const override { return "named"; }
    using HostError::description;

private:
    std::string domain_;
    long code_;
};

TEST(HostStartupResult, LaunchFailureNamesStageAndError) {
    // The trailing space belongs to the expected message, as the bracketed suffix is appended
    // directly to it.
    const std::string base = "Tessary could not be started. Open the installed app and check its status. ";
    // The error is held as an exception_ptr, which keeps its concrete type, so one table can mix
    // unrelated exception classes as well as no error at all.
    struct Case {
        HostStartupStage stage;
        std::exception_ptr error;
        std::string suffix;
    };
    // No error gives unavailable, and a StartupFailure gives its own detail, such as errno_13 for
    // ioError(13). Other errors give domain and number when the domain is one of those reported by
    // name; the rest are reduced to other and the number, as with NSURLErrorDomain and -1100. A
    // system_error of the generic category is reported under the POSIX domain, so EACCES becomes
    // NSPOSIXErrorDomain_13. An exception without a code counts as 0.
    const std::vector<Case> table{
        {HostStartupStage::identity, nullptr, "[identity:unavailable]"},
        {HostStartupStage::package, std::make_exception_ptr(HostFailure(HostFailure::resourcesUnavailable)),
         "[package:other_2]"},
        {HostStartupStage::initialState, std::make_exception_ptr(StartupFailure(StartupFailure::unsafeState)),
         "[initialState:unsafe_state]"},
        {HostStartupStage::state, std::make_exception_ptr(StartupFailure::ioError(13)), "[state:errno_13]"},
        {HostStartupStage::confirmedState, std::make_exception_ptr(StartupFailure(StartupFailure::invalidState)),
         "[confirmedState:invalid_state]"},
        {HostStartupStage::gate, std::make_exception_ptr(StartupFailure(StartupFailure::timedOut)), "[gate:timeout]"},
        {HostStartupStage::existingIdentity, nullptr, "[existingIdentity:unavailable]"},
        {HostStartupStage::socket, std::make_exception_ptr(HostFailure(HostFailure::socketPathTooLong)),
         "[socket:other_5]"},
        {HostStartupStage::initialState, std::make_exception_ptr(DecodingError(DecodingError::dataCorrupted, "")),
         "[initialState:NSCocoaErrorDomain_4864]"},
        {HostStartupStage::state, std::make_exception_ptr(DecodingError(DecodingError::typeMismatch, "")),
         "[state:NSCocoaErrorDomain_4864]"},
        {HostStartupStage::state, std::make_exception_ptr(DecodingError(DecodingError::keyNotFound, "")),
         "[state:NSCocoaErrorDomain_4865]"},
        {HostStartupStage::state, std::make_exception_ptr(DecodingError(DecodingError::valueNotFound, "")),
         "[state:NSCocoaErrorDomain_4865]"},
        {HostStartupStage::package, std::make_exception_ptr(PosixError(2)), "[package:NSPOSIXErrorDomain_2]"},
        {HostStartupStage::launch, std::make_exception_ptr(NamedError("NSOSStatusErrorDomain", -10810)),
         "[launch:NSOSStatusErrorDomain_-10810]"},
        {HostStartupStage::launch, std::make_exception_ptr(NamedError("NSMachErrorDomain", 268435459)),
         "[launch:NSMachErrorDomain_268435459]"},
        {HostStartupStage::launch, std::make_exception_ptr(NamedError("NSCocoaErrorDomain", 260)),
         "[launch:NSCocoaErrorDomain_260]"},
        {HostStartupStage::launch, std::make_exception_ptr(NamedError("NSURLErrorDomain", -1100)),
         "[launch:other_-1100]"},
        {HostStartupStage::gate, std::make_exception_ptr(std::system_error(EACCES, std::generic_category())),
         "[gate:NSPOSIXErrorDomain_13]"},
        {HostStartupStage::launch, std::make_exception_ptr(std::runtime_error("no code")), "[launch:other_0]"},
    };
    for (const Case& entry : table) {
        const HostStartupResult result = HostStartupResult::launchFailure(entry.stage, entry.error);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, "launch_failed");
        EXPECT_EQ(result.message, base + entry.suffix);
    }
}

TEST(HostStartupResult, ACodeThatIsNotUTF8IsNotEncoded) {
    // The byte 0xff cannot occur in UTF-8. The failure can still be created with it; encoding is
    // the step that refuses, by returning no value instead of a broken line.
    EXPECT_EQ(HostStartupResult::failure("bad\xff").encode(), std::nullopt);
}

} // namespace
} // namespace tessary
