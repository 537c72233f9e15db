#include "core/base/HostPaths.h"
#include "core/updates/ReleaseVersion.h"
#include "core/updates/UpdateInstaller.h"

#include <unistd.h>

// The checks that read the package's own description and signature, apart from the file-system helpers so that a
// program needing only those does not bring in the bundle and signing services.
namespace tessary::UpdateInstaller {

namespace fs = std::filesystem;

std::optional<BundleInfo> bundleInfo(const fs::path& app) {
    return platform::Bundle::info(app);
}

bool matches(const fs::path& app, const std::string& version, const std::optional<std::string>& currentVersion) {
    const auto info = bundleInfo(app);
    if (!info || info->identifier != HostPaths::bundleID || info->version != version)
        return false;
    const auto next = ReleaseVersion::parse(info->version);
    if (!next)
        return false;
    // A running version that is no release version (a development label) sets no bound.
    if (currentVersion) {
        if (const auto running = ReleaseVersion::parse(*currentVersion); running && !(*next > *running))
            return false;
    }
    return true;
}

UpdateResult<fs::path> prepare(const UpdateDownload& download, const fs::path& stage,
                               const std::optional<std::string>& currentVersion, const std::string& teamID,
                               const Verifier& verifier) {
    const auto failed = [](L10nKey key) { return UpdateFailure::verificationFailed(key); };
    const fs::path expanded = stage / "expanded";
    if (!verifier.module || !verifier.module->extract(download.path, expanded))
        return failed(L10nKey::verifyExtract);
    const auto app = expandedApp(expanded);
    if (!app)
        return failed(L10nKey::verifyExtract);
    if (!matches(*app, download.version, currentVersion))
        return failed(L10nKey::verifyBundle);
    const auto text = requirement(teamID, HostPaths::bundleID);
    if (!text)
        return failed(L10nKey::verifySignature);
    if (!verifier.module->satisfies(*app, *text, verifier.trust))
        return failed(L10nKey::verifySignature);
    if (runTool(verifier.assessor, {"--assess", "--type", "execute", app->string()}) != 0)
        return failed(L10nKey::verifyGatekeeper);
    return *app;
}

Verifier Verifier::standard() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    return Verifier{platform::TrustStore::standard(), executable.parent_path() / "tessary-assess",
                    UpdateModule::loadBesideExecutable()};
}

} // namespace tessary::UpdateInstaller
