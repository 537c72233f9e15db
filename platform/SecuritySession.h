#pragma once

#include <cstdint>
#include <optional>

namespace tessary::platform {

// The login session a process belongs to: every process of one login shares its identifier, so a host and a caller
// can tell whether they were started in the same session.
struct SecuritySessionInfo {
    std::uint32_t sessionID = 0;
    std::uint32_t attributes = 0;

    bool hasGraphicAccess() const;
};

namespace SecuritySession {

// The attribute bit of a session that can show windows.
inline constexpr std::uint32_t sessionHasGraphicAccess = 0x10;

// The caller's own session, or nothing when the system cannot tell.
std::optional<SecuritySessionInfo> caller();

// Whether the caller can reach a display to show windows on: what gives a session graphic access.
bool hasDisplay();

} // namespace SecuritySession
} // namespace tessary::platform
