#pragma once

#include "core/startup/HostStartupState.h"
#include "core/startup/StartupFailure.h"

#include <ostream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tessary {

inline void PrintTo(const StartupFailure& failure, std::ostream* out) {
    *out << failure.detail();
}

} // namespace tessary

namespace tessary::test {

inline HostProcessIdentity sampleIdentity(std::int32_t pid, const std::string& executable) {
    return HostProcessIdentity{pid, static_cast<std::uint32_t>(getuid()), 1'734'000'000'123'456ull + pid, executable};
}

// The identity of a live process, as a host would record it; a process that cannot be read ends the test.
inline HostProcessIdentity identityOf(pid_t pid) {
    const auto identity = HostProcessIdentity::read(pid);
    if (!identity)
        throw std::runtime_error("cannot read process " + std::to_string(pid));
    return *identity;
}

inline const std::string sampleHost = "/opt/Tessary.app/Contents/MacOS/TessaryHost";

// A ready host of the current user with its two workers.
inline HostStartupState sampleState(StartupPhase phase = StartupPhase::ready,
                                    std::optional<StartupBlock> reason = std::nullopt) {
    HostStartupState state(sampleIdentity(512, sampleHost), 100007, phase, reason);
    state.workers = std::vector<HostProcessIdentity>{
        sampleIdentity(513, "/opt/Tessary.app/Contents/Resources/bin/cua-driver"),
        sampleIdentity(514, "/opt/Tessary.app/Contents/Resources/bin/node"),
    };
    return state;
}

} // namespace tessary::test
