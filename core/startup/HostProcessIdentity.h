#pragma once

#include "core/base/JSONDecoding.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessary {

// One running process, recognisable after its pid has been reused: a new process under the same pid has another
// start time.
struct HostProcessIdentity {
    std::int32_t pid = 0;
    // The effective user id of the process.
    std::uint32_t uid = 0;
    // Start time since the Unix epoch in microseconds.
    std::uint64_t startTimeMicroseconds = 0;
    // Absolute path of the executable with symbolic links resolved.
    std::string executable;

    // The identity of a living process, or nothing when it is gone or may not be inspected.
    static std::optional<HostProcessIdentity> read(std::int32_t pid);

    // Keys "pid", "uid", "startTimeMicroseconds", "executable", in that order.
    nlohmann::ordered_json toJSON() const;
    // Throws DecodingError; `path` names the object in error details.
    static HostProcessIdentity fromJSON(const json::Json& value, const std::string& path);

    bool operator==(const HostProcessIdentity&) const = default;
};

} // namespace tessary
