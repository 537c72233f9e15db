/*
 * Builds the outcome of a startup attempt and turns it into one line of JSON. A failure code picks
 * a fixed message from a table, and a launch failure adds the stage and a short name for the
 * caught exception. That name is made from listed domain names, numbers and a startup failure's
 * own detail, so the exception's message text does not reach the output. Text that JSON cannot
 * hold ends as an empty optional rather than an exception.
 */
#include "core/startup/HostStartupResult.h"

#include "core/base/HostError.h"
#include "core/startup/StartupFailure.h"

#include <array>
#include <system_error>

namespace tessary {
namespace {

constexpr std::string_view launchFailedMessage =
    "Tessary could not be started. Open the installed app and check its status.";

struct CodeMessage {
    std::string_view code;
    std::string_view message;
};

// The size is part of the type and has to change with the rows: one row too many does not compile,
// and one too few leaves a blank entry at the end.
constexpr std::array<CodeMessage, 8> messages{{
    {"paused", "Tessary is paused. Resume it in the local app."},
    {"stopped", "Tessary was stopped. Restart services in the local app."},
    {"failed", "Tessary failed. Run CLI recover or restart services in the local app; do not replay the previous "
               "action."},
    {"recovery_failed",
     "Tessary could not recover its workers. Check the local app; do not replay the previous action."},
    {"recovery_limited", "Tessary fault recovery is limited to three attempts per minute. Wait before trying again."},
    {"permissions_required", "Open Tessary and grant Accessibility and Screen Recording in System Settings."},
    {"non_interactive", "Open Tessary in the signed-in user's graphical session."},
    {"timeout", "Tessary did not become ready within 35 seconds. Check its status in the local app."},
}};

bool isStandardDomain(std::string_view domain) {
    return domain == "NSCocoaErrorDomain" || domain == "NSPOSIXErrorDomain" || domain == "NSOSStatusErrorDomain" ||
           domain == "NSMachErrorDomain";
}

// "NSCocoaErrorDomain" with 4 gives "NSCocoaErrorDomain_4", while an unlisted domain with 7 gives
// "other_7", so an unlisted name is never printed.
std::string domainDetail(std::string_view domain, long code) {
    return std::string(isStandardDomain(domain) ? domain : "other") + "_" + std::to_string(code);
}

} // namespace

std::string_view caseName(HostStartupStage stage) {
    switch (stage) {
    case HostStartupStage::identity:
        return "identity";
    case HostStartupStage::package:
        return "package";
    case HostStartupStage::initialState:
        return "initialState";
    case HostStartupStage::gate:
        return "gate";
    case HostStartupStage::state:
        return "state";
    case HostStartupStage::existingIdentity:
        return "existingIdentity";
    case HostStartupStage::socket:
        return "socket";
    case HostStartupStage::confirmedState:
        return "confirmedState";
    case HostStartupStage::launch:
        return "launch";
    }
    // Reached only by a value outside the enumerators, since each stage returns above.
    return "launch";
}

HostStartupResult HostStartupResult::success() {
    HostStartupResult result;
    result.ok = true;
    result.state = "ready";
    return result;
}

HostStartupResult HostStartupResult::failure(const std::string& code) {
    HostStartupResult result;
    result.code = code;
    result.message = std::string(launchFailedMessage);
    for (const CodeMessage& entry : messages) {
        if (entry.code == code) {
            result.message = std::string(entry.message);
            break;
        }
    }
    return result;
}

HostStartupResult HostStartupResult::launchFailure(HostStartupStage stage, const std::exception_ptr& error) {
    // "launch_failed" has no row in the table, so the text is the generic start message. A message
    // is set whether or not a row matches, which is why the append can dereference it.
    HostStartupResult result = failure("launch_failed");
    *result.message += " [" + std::string(caseName(stage)) + ":" + detail(error) + "]";
    return result;
}

std::string HostStartupResult::detail(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined behaviour, so it is answered before the try block.
    if (!error)
        return "unavailable";
    // Handlers are tried in order and StartupFailure derives from HostError, so it has to come
    // first. Otherwise an io failure with errno 13 would be named "other_0", from its domain and
    // case number, instead of "errno_13".
    try {
        std::rethrow_exception(error);
    } catch (const StartupFailure& failure) {
        return failure.detail();
    } catch (const HostError& hostError) {
        return domainDetail(hostError.domain(), hostError.code());
    } catch (const std::system_error& systemError) {
        // The standard library's file and thread errors carry an errno in the generic or system category.
        const std::error_category& category = systemError.code().category();
        if (category == std::generic_category() || category == std::system_category())
            return domainDetail("NSPOSIXErrorDomain", systemError.code().value());
        return domainDetail("other", systemError.code().value());
    } catch (...) {
        // An error with neither domain nor code of its own.
        return domainDetail("other", 0);
    }
}

nlohmann::ordered_json HostStartupResult::toJSON() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["ok"] = ok;
    if (state)
        object["state"] = *state;
    if (code)
        object["code"] = *code;
    if (message)
        object["message"] = *message;
    return object;
}

std::optional<std::string> HostStartupResult::encode() const {
    try {
        return toJSON().dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

} // namespace tessary
