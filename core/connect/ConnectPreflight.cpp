/*
 * Decodes the tool's preflight document into a typed value and converts profile states to and from
 * their wire names. decode() parses the whole text, then reads the top level and its nested
 * objects in turn, and the first problem throws, so a caller never receives a partly filled
 * result.
 */
#include "core/connect/ConnectPreflight.h"

#include "core/base/JSONDecoding.h"

#include <array>
#include <utility>

namespace tessary {

namespace {

// Serves both directions of the conversion, so a new state needs one entry here.
constexpr std::array<std::pair<std::string_view, ConnectProfileState>, 5> stateNames{{
    {"missing", ConnectProfileState::missing},
    {"invalid", ConnectProfileState::invalid},
    {"unverified", ConnectProfileState::unverified},
    {"valid", ConnectProfileState::valid},
    {"unauthorized", ConnectProfileState::unauthorized},
}};

} // namespace

std::optional<ConnectProfileState> connectProfileState(std::string_view value) {
    for (const auto& [name, state] : stateNames)
        if (name == value)
            return state;
    return std::nullopt;
}

std::string_view toString(ConnectProfileState state) {
    for (const auto& [name, known] : stateNames)
        if (known == state)
            return name;
    // Used only for a value that is not in the table.
    return "missing";
}

ConnectPreflight ConnectPreflight::decode(std::string_view bytes) {
    const json::Json document = json::parse(bytes);
    const json::ObjectReader reader(document);
    ConnectPreflight preflight;
    // Only the type is checked here; ConnectAccess::acceptPreflight() insists on version 1.
    preflight.schemaVersion = reader.requiredInteger<std::int64_t>("schemaVersion");
    preflight.version = reader.requiredString("version");
    preflight.platform = reader.requiredString("platform");

    const json::ObjectReader paths(reader.required("paths"), "paths");
    preflight.paths.node = paths.requiredString("node");
    preflight.paths.cli = paths.requiredString("cli");
    preflight.paths.host = paths.optionalString("host");
    preflight.paths.packageRoot = paths.optionalString("packageRoot");

    const json::ObjectReader host(reader.required("host"), "host");
    preflight.hostState = host.requiredString("state");

    preflight.profiles = reader.requiredStringArray("profiles");

    const json::ObjectReader profile(reader.required("profile"), "profile");
    preflight.profile.name = profile.requiredString("name");
    const std::string state = profile.requiredString("state");
    const auto known = connectProfileState(state);
    // An unfamiliar state is refused instead of being passed off as "missing", the default of the
    // field.
    if (!known)
        throw DecodingError(DecodingError::dataCorrupted,
                            profile.pathOf("state") + ": unknown state \"" + state + "\"");
    preflight.profile.state = *known;
    return preflight;
}

} // namespace tessary
