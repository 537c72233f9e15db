#pragma once

#include "platform/CodeSigning.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// The parts of the update pipeline that need libarchive and OpenSSL: extracting a package and checking signatures.
// Command-line callers start the executable before every piece of work, and loading those libraries would add to
// every start; so the executable reaches them only through the module TessaryUpdates.so beside it, loaded the first
// time the host needs its own team or verifies a package. Tests and tools link the same code directly (`linked`).
class UpdateModule {
public:
    virtual ~UpdateModule() = default;

    // UpdateInstaller::extract.
    virtual bool extract(const std::filesystem::path& archive, const std::filesystem::path& destination) = 0;
    // CodeSigning::teamIdentifier.
    virtual std::optional<std::string> teamIdentifier(const std::filesystem::path& code,
                                                      const platform::TrustStore& trust) = 0;
    // CodeSigning::satisfies.
    virtual bool satisfies(const std::filesystem::path& code, std::string_view requirement,
                           const platform::TrustStore& trust) = 0;

    // The implementation linked into this program; only programs linked with HostCoreUpdates have it.
    static std::unique_ptr<UpdateModule> linked();
    // The module at `path` (absolute), loaded once and kept for the life of the process; nothing when it cannot be
    // loaded.
    static std::shared_ptr<UpdateModule> load(const std::filesystem::path& path);
    // TessaryUpdates.so beside the running executable.
    static std::shared_ptr<UpdateModule> loadBesideExecutable();
};

inline constexpr const char* updateModuleName = "TessaryUpdates.so";
// extern "C" UpdateModule* tessary_update_module_v1(): a new module object, owned by the caller.
inline constexpr const char* updateModuleEntryPoint = "tessary_update_module_v1";

} // namespace tessary
