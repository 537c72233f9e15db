#pragma once

#include "platform/PropertyList.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tessary::platform {

// What an application package says about itself in its Contents/Info.plist.
struct BundleInfo {
    std::string identifier; // CFBundleIdentifier
    std::string version;    // CFBundleShortVersionString
    std::string build;      // CFBundleVersion, or empty when missing or not a text
    std::string executable; // CFBundleExecutable, or empty when missing or not a text

    bool operator==(const BundleInfo&) const = default;
};

namespace Bundle {

// The application package the running executable belongs to: the folder three levels above
// Contents/MacOS/<executable>, with symbolic links resolved. Nothing when the executable does not sit in such a
// layout (a test binary, a build-tree executable outside the package).
std::optional<std::filesystem::path> mainBundle();
// The same for an executable at `executable` (its symbolic links are resolved first).
std::optional<std::filesystem::path> bundleContaining(const std::filesystem::path& executable);

// The package's Contents/Resources folder.
std::filesystem::path resources(const std::filesystem::path& bundle);

// The whole of `bundle`/Contents/Info.plist (XML or binary property list). Nothing when the file cannot be read or
// parsed, or its top level is not a dictionary.
std::optional<PropertyList::Dictionary> infoDictionary(const std::filesystem::path& bundle);

// Reads `bundle`/Contents/Info.plist. Nothing when infoDictionary gives nothing, or the identifier or the version is
// not a text.
std::optional<BundleInfo> info(const std::filesystem::path& bundle);

} // namespace Bundle
} // namespace tessary::platform
