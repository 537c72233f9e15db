#pragma once

#include "core/updates/UpdateFailure.h"
#include "core/updates/UpdateModule.h"
#include "core/updates/UpdateRecords.h"
#include "platform/Bundle.h"
#include "platform/CodeSigning.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tessary {

// Whether a downloaded package may replace the running application, and the file-system side of an update: the
// staging folders, the extraction, the identity, version, signature and assessment checks, the conditions under
// which the application cannot replace itself, and the script that swaps it after the host has quit.
namespace UpdateInstaller {

// The only name the extracted package may hold.
inline constexpr std::string_view appName = "Tessary.app";

enum class Blocker {
    translocated, // running from the system's randomized read-only copy
    notWritable,  // the application or its folder cannot be written by the user
    notBundle,    // the running code is not inside a folder named "*.app"
};

using BundleInfo = platform::BundleInfo;

// Waits up to `limit` tenths of a second for the host to exit, exchanges the new application with the old one (or,
// where the two cannot be exchanged, moves the old one aside and the new one into place), keeps the old one at the
// backup place and opens the new one; on failure puts the old one back and reopens it. Exit statuses: 3 the host did
// not exit, 4 the old application could not be moved aside, 5 the new one could not be moved in.
extern const std::string_view swapScript;

// What checks a package beyond its identity: the trust the signature is checked against, the assessment tool (the
// Gatekeeper stand-in, run as "<assessor> --assess --type execute <app>") and the code that extracts and checks
// signatures (without it every package fails to extract).
struct Verifier {
    platform::TrustStore trust;
    std::filesystem::path assessor;
    std::shared_ptr<UpdateModule> module;

    // The running package's trust, the assessment tool "tessary-assess" beside the running executable and the
    // updates module beside it: what the host uses.
    static Verifier standard();
    // The same with the code linked into this program (HostCoreUpdates) instead of the module.
    static Verifier linked();
};

bool isTranslocated(const std::filesystem::path& app);
std::optional<Blocker> blocker(const std::filesystem::path& app);

// The designated requirement of an application of `bundleID` signed by `teamID`; nothing unless the team is ten
// upper-case letters or digits and the identifier letters, digits, dots and hyphens.
std::optional<std::string> requirement(std::string_view teamID, std::string_view bundleID);

// The identity in the package's Contents/Info.plist (shared with the ensure-running mode).
std::optional<BundleInfo> bundleInfo(const std::filesystem::path& app);

// The one visible item of `folder`, when it is a real folder named "Tessary.app"; names starting with "." and
// "__MACOSX" are ignored.
std::optional<std::filesystem::path> expandedApp(const std::filesystem::path& folder);

// Whether `app` is this application, at exactly `version`, newer than `currentVersion` when that is a version.
bool matches(const std::filesystem::path& app, const std::string& version,
             const std::optional<std::string>& currentVersion);

// Extracts the zip archive `archive` into `destination` (created when missing); linked in HostCoreUpdates. Refuses, and
// answers false for, an archive with an absolute path, a ".." step, a symbolic or hard link that leads out of
// `destination` (alone or through other links of the archive), or an item that is neither a file, a folder nor a
// link.
bool extract(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Extracts the download into `<stage>/expanded` and checks it; the application's address, or `verification` with
// the key of the first check that failed. Blocks while it reads the whole package. Without a verifier, the linked
// one (HostCoreUpdates).
UpdateResult<std::filesystem::path> prepare(const UpdateDownload& download, const std::filesystem::path& stage,
                                            const std::optional<std::string>& currentVersion, const std::string& teamID,
                                            const Verifier& verifier);
UpdateResult<std::filesystem::path> prepare(const UpdateDownload& download, const std::filesystem::path& stage,
                                            const std::optional<std::string>& currentVersion,
                                            const std::string& teamID);

// Runs `tool` with `arguments`, its streams on the null device and the host's environment, and waits for it: the
// exit status, or -1 when it could not start or was ended by a signal.
std::int32_t runTool(const std::filesystem::path& tool, const std::vector<std::string>& arguments);

// <caches>/com.veltrano.tessary/Updates
std::filesystem::path updatesDirectory(const std::filesystem::path& caches);
// A new private stage "<version>-<UUID>" with its "download" folder. Throws PosixError (EINVAL when `version` is no
// release version).
std::filesystem::path makeStage(const std::filesystem::path& caches, const std::string& version);
// Deletes every stage, and with them the application kept by the last swap; errors are ignored.
void removeStages(const std::filesystem::path& caches);

// "/bin/sh" and its arguments for running `swapScript`; `exchanger` is the program that exchanges two paths
// ("tessary-exchange A B").
std::pair<std::string, std::vector<std::string>> swapCommand(pid_t pid, const std::filesystem::path& current,
                                                             const std::filesystem::path& next,
                                                             const std::filesystem::path& backup,
                                                             const std::string& opener, int waitTenths,
                                                             const std::string& exchanger);

} // namespace UpdateInstaller
} // namespace tessary
