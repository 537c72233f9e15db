#pragma once

#include "core/base/JSONDecoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// One paired client as the runtime reports it. The host never stores clients; it mirrors the runtime's list.
struct ClientRecord {
    std::string id;
    std::string name;
    std::optional<std::vector<std::string>> appIds;
    std::optional<bool> allApps;
    std::optional<bool> browser;
    std::optional<bool> foreground;
    // Local connection profiles using this client; absent means the runtime did not say, empty means none.
    std::optional<std::vector<std::string>> profiles;
    // Only its order matters: larger is more recent.
    std::optional<std::int64_t> lastUsedAt;

    ClientRecord() = default;
    ClientRecord(std::string id, std::string name, std::optional<std::vector<std::string>> appIds = std::nullopt,
                 std::optional<bool> allApps = std::nullopt, std::optional<bool> browser = std::nullopt,
                 std::optional<bool> foreground = std::nullopt,
                 std::optional<std::vector<std::string>> profiles = std::nullopt,
                 std::optional<std::int64_t> lastUsedAt = std::nullopt);

    // "id" and "name" must be strings; every other member may be missing or null. Unknown members are ignored.
    // Throws DecodingError.
    static ClientRecord decode(const json::Json& value, std::string path = "");
    // The same for a record inside a document that `parent` reads; strings are moved out when `parent` consumes.
    static ClientRecord decode(const json::ObjectReader& parent, const json::Json& value, std::string path);

    // The first 8 characters of the identifier, or all of it when shorter.
    std::string shortID() const { return shortID(id); }
    static std::string shortID(std::string_view identifier);

    bool hasDesktopAccess() const;
    // All apps together with foreground mouse and keyboard: nothing left to grant.
    bool hasAllAppsAccess() const;
    bool canGrantAllApps() const { return hasDesktopAccess() && !hasAllAppsAccess(); }
    // Same identity and the same access; the profiles and the last use may differ.
    bool hasSameGrant(const ClientRecord& other) const;

    bool operator==(const ClientRecord&) const = default;
};

// Lets any nlohmann-based reader decode a record with `value.get<ClientRecord>()`.
void from_json(const json::Json& value, ClientRecord& record);

} // namespace tessary
