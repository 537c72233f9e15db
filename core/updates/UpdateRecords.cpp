/*
 * Turns the update component's JSON into typed records, member by member, so a record is either
 * complete or not returned at all. The parse functions read the bytes and hand the value to
 * decode, which passes a path along so that an error can name the member that failed. A check also
 * decodes its nested asset, and the one value judged for content is its latest version.
 */
#include "core/updates/UpdateRecords.h"

#include "core/updates/ReleaseVersion.h"

namespace tessary {

UpdateAsset UpdateAsset::decode(const json::Json& value, std::string path) {
    const json::ObjectReader reader(value, std::move(path));
    UpdateAsset asset;
    asset.name = reader.requiredString("name");
    asset.size = reader.requiredInteger<std::int64_t>("size");
    asset.sha256 = reader.optionalString("sha256");
    return asset;
}

std::optional<std::string> UpdateCheck::releasePage() const {
    // The prefix ends in a slash, so an address that merely starts alike, such as one under
    // "releases-old/", does not match.
    if (url.starts_with(releasePagePrefix))
        return url;
    return std::nullopt;
}

UpdateCheck UpdateCheck::decode(const json::Json& value, std::string path) {
    const json::ObjectReader reader(value, path);
    UpdateCheck check;
    // Unlike `latest`, this is taken as it stands and need not parse as a release version.
    check.current = reader.requiredString("current");
    check.latest = reader.requiredString("latest");
    // The download, its stage folder and the install are named after this version; anything but a strict version
    // could lead them out of the caches folder.
    if (!ReleaseVersion::parse(check.latest))
        throw DecodingError(DecodingError::dataCorrupted, reader.pathOf("latest") + ": not a release version");
    check.available = reader.requiredBool("available");
    check.platform = reader.requiredString("platform");
    check.tag = reader.requiredString("tag");
    check.url = reader.requiredString("url");
    check.publishedAt = reader.optionalString("publishedAt");
    check.notes = reader.requiredString("notes");
    // A check without an asset is still valid; one with a malformed asset fails as a whole.
    if (const json::Json* asset = reader.member("asset"))
        check.asset = UpdateAsset::decode(*asset, reader.pathOf("asset"));
    return check;
}

UpdateCheck UpdateCheck::parse(std::string_view bytes) {
    return decode(json::parse(bytes));
}

UpdateDownload UpdateDownload::decode(const json::Json& value, std::string path) {
    const json::ObjectReader reader(value, std::move(path));
    UpdateDownload download;
    // Not parsed as a release version here: UpdateInstaller::prepare requires it to equal the
    // bundle's version, which must parse as one.
    download.version = reader.requiredString("version");
    download.platform = reader.requiredString("platform");
    download.path = reader.requiredString("path");
    download.sha256 = reader.requiredString("sha256");
    download.bytes = reader.requiredInteger<std::int64_t>("bytes");
    download.signing = reader.requiredString("signing");
    download.commit = reader.requiredString("commit");
    return download;
}

UpdateDownload UpdateDownload::parse(std::string_view bytes) {
    return decode(json::parse(bytes));
}

} // namespace tessary
