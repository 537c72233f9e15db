#include "platform/FileDescriptor.h"
#include "platform/SecuritySession.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace tessary::platform {
namespace {

bool nonEmptyVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

} // namespace

bool SecuritySessionInfo::hasGraphicAccess() const {
    return (attributes & SecuritySession::sessionHasGraphicAccess) != 0;
}

std::optional<SecuritySessionInfo> SecuritySession::caller() {
    // The audit session identifier is inherited by every process of one login and cannot be changed by them; a
    // system without audit support reports 4294967295 for everyone, which still compares equal within the login.
    const FileDescriptor descriptor(open("/proc/self/sessionid", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (descriptor.get() < 0 || readAll(descriptor.get(), text, 32) != 0 || text.empty() || text.size() > 32)
        return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || (*end != '\0' && *end != '\n') || value > 0xFFFFFFFFull)
        return std::nullopt;
    SecuritySessionInfo info;
    info.sessionID = static_cast<std::uint32_t>(value);
    if (hasDisplay())
        info.attributes |= sessionHasGraphicAccess;
    return info;
}

bool SecuritySession::hasDisplay() {
    return nonEmptyVariable("WAYLAND_DISPLAY") || nonEmptyVariable("DISPLAY");
}

} // namespace tessary::platform
