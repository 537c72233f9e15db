#pragma once

#include "core/startup/HostStartupState.h"

#include <filesystem>
#include <functional>
#include <optional>

namespace tessary {

// Reader and writer of "host-state.json" in the data directory. The file is only ever replaced whole, so a reader in
// another process sees the previous complete file or the new one. No descriptor stays open between calls.
class HostStartupStore {
public:
    static constexpr const char* fileName = "host-state.json";
    static constexpr std::size_t maxFileBytes = 65536;

    // `afterStatusCheck` runs in `read` right after the open file passed its checks, with its descriptor; tests use
    // it to change the file at that moment.
    explicit HostStartupStore(std::filesystem::path directory, std::function<void(int)> afterStatusCheck = {});

    const std::filesystem::path& directory() const { return directory_; }

    // The stored state, or nothing when there is no data directory or no file. Throws StartupFailure (io,
    // unsafeState, invalidState) or DecodingError.
    std::optional<HostStartupState> read() const;

    // Replaces the file atomically with `state`. Throws StartupFailure, or PosixError when a missing parent of the
    // data directory cannot be created. A failed write leaves the previous file in place and no temporary file, with
    // one exception: when only the flush of the folder after the rename fails, the new file is in place, whole, and
    // readers see it, but a crash could still bring the previous one back. That failure is thrown all the same, so
    // that the caller counts on neither file lasting.
    void write(const HostStartupState& state) const;

    // An open descriptor of the data directory (created with mode 0700 when `create` is true and it is missing), or
    // nothing when it does not exist and `create` is false. It must be a directory of the real user with no group or
    // other permission bits, else StartupFailure::unsafeState. The caller closes the descriptor.
    static std::optional<int> openDirectory(const std::filesystem::path& directory, bool create);

private:
    std::filesystem::path directory_;
    std::function<void(int)> afterStatusCheck_;
};

} // namespace tessary
