#pragma once

#include "core/startup/HostProcessIdentity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The phase of the host, stored by its raw string.
enum class StartupPhase { starting, ready, paused, stopped, failed, permissionsRequired, exited };

// Why automatic start is blocked, stored by its raw string.
enum class StartupBlock { paused, stopped };

std::string_view rawValue(StartupPhase phase);
std::string_view rawValue(StartupBlock block);
std::optional<StartupPhase> startupPhaseFromRawValue(std::string_view raw);
std::optional<StartupBlock> startupBlockFromRawValue(std::string_view raw);

// The record of "host-state.json": who the host is, in which session, how far it got, whether automatic start is
// blocked and which workers it last ran.
struct HostStartupState {
    static constexpr std::int64_t currentSchemaVersion = 1;
    // At most the desktop driver and the runtime.
    static constexpr std::size_t maxWorkers = 2;

    std::int64_t schemaVersion = currentSchemaVersion;
    HostProcessIdentity process;
    std::uint32_t sessionID = 0;
    StartupPhase state = StartupPhase::starting;
    bool autoStartBlocked = false;
    std::optional<StartupBlock> blockedReason;
    std::optional<std::vector<HostProcessIdentity>> workers;

    HostStartupState(HostProcessIdentity process, std::uint32_t sessionID, StartupPhase state,
                     std::optional<StartupBlock> blockedReason = std::nullopt);

    // Throws StartupFailure::invalidState unless every rule of a well-formed record holds.
    void validate() const;

    // Compact JSON with the keys in declaration order; an absent reason or worker list is left out, an empty worker
    // list is written as [].
    std::string encode() const;
    // Accepts the keys in any order and ignores unknown ones; throws DecodingError. Does not validate.
    static HostStartupState decode(std::string_view bytes);

    bool operator==(const HostStartupState&) const = default;
};

} // namespace tessary
