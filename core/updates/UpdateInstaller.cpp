/*
 * Tells whether the application can be replaced where it lies, lays out private staging folders
 * and builds the shell command that performs the swap. The functions keep no state between calls;
 * `makeStage` and `removeStages` meet only in the folder that `updatesDirectory` names. The swap
 * is left to a separate shell because its script waits for the host process to end before it
 * touches the application. On failure `requirement` and `expandedApp` return nothing, `runTool`
 * returns -1 and `makeStage` throws.
 */
#include "core/updates/UpdateInstaller.h"

#include "core/updates/ReleaseVersion.h"
#include "platform/Environment.h"
#include "platform/Subprocess.h"
#include "platform/UUID.h"

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary::UpdateInstaller {

namespace fs = std::filesystem;

// The new application takes the old one's place in a single exchange, so that a swap ended at any point (a logout
// kills it with the session) leaves an application in place, the old or the new one. Only where the two cannot be
// exchanged (another file system, or one that cannot exchange) does it fall back to two moves, with a moment between
// them at which there is none.
const std::string_view swapScript = "pid=$1 current=$2 next=$3 backup=$4 opener=$5 limit=$6 exchange=$7\n"
                                    "waited=0\n"
                                    "while /bin/kill -0 \"$pid\" 2>/dev/null; do\n"
                                    "  if [ \"$waited\" -ge \"$limit\" ]; then exit 3; fi\n"
                                    "  /bin/sleep 0.1\n"
                                    "  waited=$((waited + 1))\n"
                                    "done\n"
                                    "if \"$exchange\" \"$next\" \"$current\" 2>/dev/null; then\n"
                                    "  if ! /bin/mv \"$next\" \"$backup\"; then\n"
                                    "    \"$exchange\" \"$next\" \"$current\"\n"
                                    "    \"$opener\" -g \"$current\" --args --background\n"
                                    "    exit 4\n"
                                    "  fi\n"
                                    "elif ! /bin/mv \"$current\" \"$backup\"; then\n"
                                    "  \"$opener\" -g \"$current\" --args --background\n"
                                    "  exit 4\n"
                                    "elif ! /bin/mv \"$next\" \"$current\"; then\n"
                                    "  /bin/mv \"$backup\" \"$current\"\n"
                                    "  \"$opener\" -g \"$current\" --args --background\n"
                                    "  exit 5\n"
                                    "fi\n"
                                    "\"$opener\" -g \"$current\" --args --background";

namespace {

// With `mayExist`, a folder already there is accepted and keeps its mode, so a concurrent creation
// of the same parent does no harm. Without it, an existing path is an error, which guarantees that
// the caller gets a new folder.
void makePrivateDirectory(const fs::path& path, bool mayExist) {
    if (mkdir(path.c_str(), 0700) != 0) {
        if (!(mayExist && errno == EEXIST && fs::is_directory(path)))
            throw PosixError(errno);
        return;
    }
    // The mode is exact whatever the umask.
    if (chmod(path.c_str(), 0700) != 0)
        throw PosixError(errno);
}

} // namespace

bool isTranslocated(const fs::path& app) {
    return app.string().find("/AppTranslocation/") != std::string::npos;
}

// Returns the first obstacle found, or nothing when the swap can go ahead. Translocation is tested
// first because that copy is read-only and would otherwise be reported as `notWritable`.
std::optional<Blocker> blocker(const fs::path& app) {
    if (isTranslocated(app))
        return Blocker::translocated;
    if (app.extension() != ".app")
        return Blocker::notBundle;
    // A bare "Tessary.app" has an empty parent, which stands for the current directory.
    const fs::path folder = app.parent_path().empty() ? fs::path(".") : app.parent_path();
    if (access(folder.c_str(), W_OK) != 0)
        return Blocker::notWritable;
    // Moving a folder to another parent can need write permission on the folder itself, not just
    // on the one that holds it.
    if (access(app.c_str(), W_OK) != 0)
        return Blocker::notWritable;
    return std::nullopt;
}

std::optional<std::string> requirement(std::string_view teamID, std::string_view bundleID) {
    // Both values are placed between quotes in the requirement text, so they must not contain a
    // quote that would end the string early and change the rule.
    if (!platform::isTeamIdentifier(teamID) || !platform::isCodeIdentifier(bundleID))
        return std::nullopt;
    std::string text = "anchor apple generic and identifier ";
    text += "\"" + std::string(bundleID) + "\"";
    text += " and certificate 1[field.1.2.840.113635.100.6.2.6] exists";
    text += " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
    text += " and certificate leaf[subject.OU] = ";
    text += "\"" + std::string(teamID) + "\"";
    return text;
}

std::optional<fs::path> expandedApp(const fs::path& folder) {
    std::error_code error;
    std::vector<std::string> names;
    for (fs::directory_iterator item(folder, error), end; !error && item != end; item.increment(error)) {
        const std::string name = item->path().filename().string();
        if (!name.starts_with('.') && name != "__MACOSX")
            names.push_back(name);
    }
    // A second visible item beside the application is refused too, as is a folder that could not
    // be read to its end.
    if (error || names.size() != 1 || names.front() != appName)
        return std::nullopt;
    const fs::path app = folder / appName;
    // The status is taken without following links, so a symbolic link named "Tessary.app" is
    // refused even when it leads to a folder.
    if (!fs::is_directory(fs::symlink_status(app, error)))
        return std::nullopt;
    return app;
}

std::int32_t runTool(const fs::path& tool, const std::vector<std::string>& arguments) {
    platform::Subprocess::Configuration configuration;
    configuration.executable = tool.string();
    configuration.arguments = arguments;
    configuration.environment = platform::Environment::variables();
    try {
        const auto process = platform::Subprocess::launch(std::move(configuration));
        const auto termination = process->waitUntilExit();
        // An exit status is passed on as it is, so a caller can tell a tool that ran and refused
        // from one that gave no answer.
        return termination.reason == platform::Subprocess::Termination::exit ? termination.status : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

fs::path updatesDirectory(const fs::path& caches) {
    return caches / "com.veltrano.tessary" / "Updates";
}

fs::path makeStage(const fs::path& caches, const std::string& version) {
    // The version names a folder: only a strict version keeps it a single step inside Updates.
    if (!ReleaseVersion::parse(version))
        throw PosixError(EINVAL);
    const fs::path updates = updatesDirectory(caches);
    // Every missing folder on the way is private too, like the platform's "with intermediate directories".
    std::vector<fs::path> missing;
    // Walks up from Updates to the first folder that exists. If only `caches` exists, `missing`
    // holds Updates and then "com.veltrano.tessary", and the loop below creates them in reverse,
    // parent first.
    for (fs::path folder = updates; !folder.empty() && !fs::exists(fs::symlink_status(folder));
         folder = folder.parent_path()) {
        missing.push_back(folder);
        // The root is its own parent, so without this the walk would never end there.
        if (folder == folder.parent_path())
            break;
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder)
        makePrivateDirectory(*folder, true);
    // The walk does not follow links and takes any existing item as present, so a plain file or a
    // dangling link at Updates is caught only here.
    if (!fs::is_directory(updates))
        throw PosixError(ENOTDIR);
    // The UUID keeps repeated attempts at one version in separate folders.
    const fs::path stage = updates / (version + "-" + platform::UUID().string());
    makePrivateDirectory(stage, false);
    makePrivateDirectory(stage / "download", false);
    return stage;
}

// Removes the Updates folder itself along with its contents; the next `makeStage` creates it
// again.
void removeStages(const fs::path& caches) {
    std::error_code ignored;
    fs::remove_all(updatesDirectory(caches), ignored);
}

std::pair<std::string, std::vector<std::string>> swapCommand(pid_t pid, const fs::path& current, const fs::path& next,
                                                             const fs::path& backup, const std::string& opener,
                                                             int waitTenths, const std::string& exchanger) {
    // After "-c" and the script, the shell takes "tessary-update" as `$0`, so the pid becomes `$1`
    // and the exchanger `$7`; this order must match the script's first line. Paths are separate
    // arguments, so spaces in them need no escaping. A `waitTenths` of 300 allows about 30
    // seconds.
    return {"/bin/sh",
            {"-c", std::string(swapScript), "tessary-update", std::to_string(pid), current.string(), next.string(),
             backup.string(), opener, std::to_string(waitTenths), exchanger}};
}

} // namespace tessary::UpdateInstaller
