#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The pairing state of one local connection profile, as the command-line tool reports it.
enum class ConnectProfileState { missing, invalid, unverified, valid, unauthorized };

// The state named by its wire value ("missing", …); nothing for any other text.
std::optional<ConnectProfileState> connectProfileState(std::string_view value);
std::string_view toString(ConnectProfileState state);

// The tool's answer to "preflight --profile NAME": the local profiles and the state of the one asked for. Only
// `profiles` and `profile` are used; the rest is decoded so that a document missing them is refused as a whole.
struct ConnectPreflight {
    struct Paths {
        std::string node;
        std::string cli;
        std::optional<std::string> host;
        std::optional<std::string> packageRoot;
    };
    struct Profile {
        std::string name;
        ConnectProfileState state = ConnectProfileState::missing;
    };

    std::int64_t schemaVersion = 0;
    std::string version;
    std::string platform;
    Paths paths;
    std::string hostState;
    std::vector<std::string> profiles;
    Profile profile;

    // Decodes the tool's standard output. Throws DecodingError for anything that is not one JSON object with every
    // required member of the right type, or whose profile state is not one of the known ones. Unknown members are
    // ignored. Whether the document answers the question asked is the caller's to check.
    static ConnectPreflight decode(std::string_view bytes);
};

} // namespace tessary
