/*
 * Reads a process's identity from the process table and converts it to and from JSON. Equality
 * compares all four fields, so an identity matches again after a round trip only if both
 * directions carry every one of them.
 */
#include "core/startup/HostProcessIdentity.h"

#include "platform/ProcessTable.h"

namespace tessary {

std::optional<HostProcessIdentity> HostProcessIdentity::read(std::int32_t pid) {
    const auto record = platform::ProcessTable::read(pid);
    if (!record)
        return std::nullopt;
    // The values are assigned by position, so they must follow the order in which the struct
    // declares its fields.
    return HostProcessIdentity{record->pid, record->effectiveUID, record->startTimeMicroseconds, record->executable};
}

nlohmann::ordered_json HostProcessIdentity::toJSON() const {
    // ordered_json keeps insertion order, so the assignments below fix the order of the keys.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["pid"] = pid;
    object["uid"] = uid;
    object["startTimeMicroseconds"] = startTimeMicroseconds;
    object["executable"] = executable;
    return object;
}

HostProcessIdentity HostProcessIdentity::fromJSON(const json::Json& value, const std::string& path) {
    const json::ObjectReader reader(value, path);
    HostProcessIdentity identity;
    identity.pid = reader.requiredInteger<std::int32_t>("pid");
    identity.uid = reader.requiredInteger<std::uint32_t>("uid");
    identity.startTimeMicroseconds = reader.requiredInteger<std::uint64_t>("startTimeMicroseconds");
    identity.executable = reader.requiredString("executable");
    return identity;
}

} // namespace tessary
