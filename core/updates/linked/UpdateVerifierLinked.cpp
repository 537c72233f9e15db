#include "core/updates/UpdateInstaller.h"

// Apart from the module's own code, so that the module does not carry the whole installer.
namespace tessary {

namespace UpdateInstaller {

Verifier Verifier::linked() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return Verifier{platform::TrustStore::standard(), executable.parent_path() / "tessary-assess",
                    UpdateModule::linked()};
}

UpdateResult<std::filesystem::path> prepare(const UpdateDownload& download, const std::filesystem::path& stage,
                                            const std::optional<std::string>& currentVersion,
                                            const std::string& teamID) {
    return prepare(download, stage, currentVersion, teamID, Verifier::linked());
}

} // namespace UpdateInstaller

} // namespace tessary
