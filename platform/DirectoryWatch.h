#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessary::platform {

// Notices entries of one directory as they are created, moved in or rewritten, on a thread of its own: the prompt
// counterpart of looking at the directory now and then. It only says that something may have changed; callers
// still look for themselves, and keep looking now and then, since a notice can come before the change is complete
// (a socket is created before it listens) and a directory may not be watchable at all.
class DirectoryWatch {
public:
    using Notice = std::function<void()>;

    // Watches `directory` for changes to the entries named in `names` (any entry when empty) and calls `notice` on
    // the watch's thread once for each batch of them. `notice` must not wait for the thread that destroys the
    // watch. Gives nothing when the directory cannot be watched (missing, not a directory, no watch left).
    static std::unique_ptr<DirectoryWatch> start(const std::filesystem::path& directory, std::vector<std::string> names,
                                                 Notice notice);

    // Stops watching and waits for the thread: no notice is called after this returns.
    virtual ~DirectoryWatch() = default;

protected:
    DirectoryWatch() = default;
};

} // namespace tessary::platform
