/*
 * Turns JSON into client records and answers questions about what a record grants. Both decode
 * overloads build an ObjectReader over the same key list and pass it to read(), which fills the
 * fields one by one, so a record looks the same whichever way it arrived. The access predicates
 * work on the optional fields alone and treat an absent flag as not granted.
 */
#include "core/clients/ClientRecord.h"

#include "core/base/UserText.h"

#include <array>
#include <string_view>

namespace tessary {
namespace {

using namespace std::string_view_literals;

// Holds exactly the names that read() asks for; a new member belongs in both places.
constexpr std::array keys{"id"sv,      "name"sv,       "appIds"sv,   "allApps"sv,
                          "browser"sv, "foreground"sv, "profiles"sv, "lastUsedAt"sv};

ClientRecord read(const json::ObjectReader& reader) {
    ClientRecord record;
    record.id = reader.requiredString("id");
    record.name = reader.requiredString("name");
    record.appIds = reader.optionalStringArray("appIds");
    record.allApps = reader.optionalBool("allApps");
    record.browser = reader.optionalBool("browser");
    record.foreground = reader.optionalBool("foreground");
    record.profiles = reader.optionalStringArray("profiles");
    record.lastUsedAt = reader.optionalInteger<std::int64_t>("lastUsedAt");
    return record;
}

} // namespace

ClientRecord::ClientRecord(std::string id_, std::string name_, std::optional<std::vector<std::string>> appIds_,
                           std::optional<bool> allApps_, std::optional<bool> browser_, std::optional<bool> foreground_,
                           std::optional<std::vector<std::string>> profiles_, std::optional<std::int64_t> lastUsedAt_)
    : id(std::move(id_)), name(std::move(name_)), appIds(std::move(appIds_)), allApps(allApps_), browser(browser_),
      foreground(foreground_), profiles(std::move(profiles_)), lastUsedAt(lastUsedAt_) {}

ClientRecord ClientRecord::decode(const json::Json& value, std::string path) {
    return read(json::ObjectReader(value, keys, std::move(path)));
}

ClientRecord ClientRecord::decode(const json::ObjectReader& parent, const json::Json& value, std::string path) {
    return read(parent.nested(value, keys, std::move(path)));
}

std::string ClientRecord::shortID(std::string_view identifier) {
    // Characters as a person counts them, so that a cut never splits a letter from its accent. The runtime's
    // identifiers are ASCII, where this is exactly the first eight bytes.
    return UserText::prefix(identifier, 8);
}

// An absent app list and an empty one both give no access; a single listed app is enough even when
// allApps is false.
bool ClientRecord::hasDesktopAccess() const {
    return allApps.value_or(false) || (appIds.has_value() && !appIds->empty());
}

bool ClientRecord::hasAllAppsAccess() const {
    return allApps.value_or(false) && foreground.value_or(false);
}

// Optionals are compared as they stand, so an absent allApps differs from false, and the same apps
// in another order count as a different grant.
bool ClientRecord::hasSameGrant(const ClientRecord& other) const {
    return id == other.id && name == other.name && appIds == other.appIds && allApps == other.allApps &&
           browser == other.browser && foreground == other.foreground;
}

void from_json(const json::Json& value, ClientRecord& record) {
    record = ClientRecord::decode(value);
}

} // namespace tessary
