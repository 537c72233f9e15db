#pragma once

#include "core/base/JSONDecoding.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The records that carry a release from the update component's answers to the installer. Each decodes strictly:
// a missing required member or a member of the wrong type fails the whole record (DecodingError); unknown members
// are ignored; an optional member that is missing or null is absent.

// The downloadable package of a release for this computer.
struct UpdateAsset {
    std::string name;
    std::int64_t size = 0; // bytes
    std::optional<std::string> sha256;

    static UpdateAsset decode(const json::Json& value, std::string path = "");
    bool operator==(const UpdateAsset&) const = default;
};

// What one update check found.
struct UpdateCheck {
    std::string current; // the version the component considers installed
    std::string latest;  // the newest release's version, always a strict one; the download and the install name it
    bool available = false;
    std::string platform;
    std::string tag;
    std::string url;
    std::optional<std::string> publishedAt;
    std::string notes;
    std::optional<UpdateAsset> asset;

    // Every address of the project's release pages begins with this.
    static constexpr std::string_view releasePagePrefix = "https://github.com/veltranohq/tessary/releases/";

    // `url` when it lies under the project's release pages; nothing for any other address, so that the interface
    // never opens an address a release's text chose.
    std::optional<std::string> releasePage() const;

    static UpdateCheck decode(const json::Json& value, std::string path = "");
    // One JSON document; throws DecodingError.
    static UpdateCheck parse(std::string_view bytes);
    bool operator==(const UpdateCheck&) const = default;
};

// A finished download; every member is required.
struct UpdateDownload {
    std::string version;
    std::string platform;
    std::string path; // absolute path of the package file
    std::string sha256;
    std::int64_t bytes = 0;
    std::string signing;
    std::string commit;

    static UpdateDownload decode(const json::Json& value, std::string path = "");
    static UpdateDownload parse(std::string_view bytes);
    bool operator==(const UpdateDownload&) const = default;
};

} // namespace tessary
