#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The step of the ensure-running mode at which a launch failure happened; the case name appears in the message.
enum class HostStartupStage {
    identity,
    package,
    initialState,
    gate,
    state,
    existingIdentity,
    socket,
    confirmedState,
    launch,
};

std::string_view caseName(HostStartupStage stage);

// The one line that the ensure-running mode prints: {"ok":true,"state":"ready"} on success, otherwise "ok" false
// with a "code" and an English "message" for the user.
struct HostStartupResult {
    bool ok = false;
    std::optional<std::string> state;
    std::optional<std::string> code;
    std::optional<std::string> message;

    static HostStartupResult success();
    // A failure whose fixed English message is chosen by `code`; an unknown code gets the generic start message.
    static HostStartupResult failure(const std::string& code);
    // failure("launch_failed") with " [<stage>:<detail>]" appended; a null `error` has the detail "unavailable".
    static HostStartupResult launchFailure(HostStartupStage stage, const std::exception_ptr& error);

    // How a launch failure names `error`: a startup failure by its own detail ("errno_13", "unsafe_state", …), an
    // error of one of the platform's four standard domains as "<domain>_<code>", any other as "other_<code>".
    static std::string detail(const std::exception_ptr& error);

    // Keys "ok", "state", "code", "message" in that order; absent ones are left out.
    nlohmann::ordered_json toJSON() const;
    // The compact one-line JSON text, or nothing when it cannot be encoded (a code that is not valid UTF-8).
    std::optional<std::string> encode() const;

    bool operator==(const HostStartupResult&) const = default;
};

} // namespace tessary
