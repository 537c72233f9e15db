#pragma once

#include "core/base/HostPaths.h"
#include "core/updates/UpdateFailure.h"
#include "core/updates/UpdateRecords.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

namespace platform {
class DispatchQueue;
class Subprocess;
} // namespace platform

// Runs the update component, the package's command-line script, once per operation: a check for the latest release
// or the download of one release's package. The host never talks to the release service itself; it only reads the
// component's exit status, one JSON document on standard output and JSON lines on standard error.
class UpdateCommand {
public:
    using Environment = std::map<std::string, std::string>;
    using Progress = std::function<void(std::int64_t downloaded, std::int64_t total)>;

    // The project's owner and name on the release-hosting service.
    static constexpr std::string_view repository = "veltranohq/tessary";
    // Standard output is held whole; more than this is no answer of the component's.
    static constexpr std::size_t outputLimit = 4 * 1024 * 1024;
    // Standard error is read line by line; a longer line is dropped.
    static constexpr std::int64_t errorLineLimit = 65536;

    // The package's interpreter running its command-line script, with the environment every child gets.
    UpdateCommand(const HostPaths& paths, const Environment& inheritedEnvironment);
    // Any program standing in for the component.
    UpdateCommand(std::filesystem::path executable, std::vector<std::string> leadingArguments, Environment environment);

    const std::filesystem::path& executable() const { return executable_; }
    const std::vector<std::string>& leadingArguments() const { return leadingArguments_; }
    const Environment& environment() const { return environment_; }

    // The handle of one running operation, kept by the caller only to cancel it.
    class Run {
    public:
        ~Run();
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;

        // The operation ends as `cancelled`, even when the component goes on to exit successfully, unless its
        // result has already been decided.
        void cancel();

    private:
        friend class UpdateCommand;
        Run() = default;

        bool isCancelled();
        void markCancelled();

        std::unique_ptr<platform::Subprocess> process_;
        std::mutex lock_;
        bool cancelledFlag_ = false;
    };

    // Every callback runs on `queue`, never inside these calls; the completion runs exactly once, after every
    // progress report. The queue must outlive the operation. Nothing is returned when the component could not be
    // started; the completion then receives `launch`.
    std::shared_ptr<Run> check(platform::DispatchQueue& queue,
                               std::function<void(UpdateResult<UpdateCheck>)> completion) const;
    // The download must name `version` and lie directly in `directory`; anything else is `unreadableOutput`. The
    // result's path is the package's in `directory`, spelled as `directory` is.
    std::shared_ptr<Run> download(const std::string& version, const std::filesystem::path& directory,
                                  platform::DispatchQueue& queue, Progress progress,
                                  std::function<void(UpdateResult<UpdateDownload>)> completion) const;

    // Starts `reader` on a thread of its own; throws std::system_error, as std::thread does, when no thread can be
    // started.
    using ThreadStarter = std::function<void(std::function<void()> reader)>;
    // How the thread that reads each operation's streams is started (tests make it fail).
    void setThreadStarter(ThreadStarter starter) { startThread_ = std::move(starter); }

    static std::vector<std::string> checkArguments();
    static std::vector<std::string> downloadArguments(const std::string& version,
                                                      const std::filesystem::path& directory);
    // Whether `download` is the answer to a download of `version` (a release version) into `directory`.
    static bool acceptsDownload(const UpdateDownload& download, const std::string& version,
                                const std::filesystem::path& directory);

private:
    std::shared_ptr<Run> start(std::vector<std::string> arguments, platform::DispatchQueue& queue, Progress progress,
                               std::function<void(UpdateResult<std::string>)> finish) const;

    // What the reader thread of one operation owns.
    struct Reading;
    // Reads both streams of the component until they end, waits for it, then decides and hands the result on.
    static void read(Reading& reading, platform::DispatchQueue& queue);
    static void startDetachedThread(std::function<void()> reader);

    std::filesystem::path executable_;
    std::vector<std::string> leadingArguments_;
    Environment environment_;
    ThreadStarter startThread_ = startDetachedThread;
};

} // namespace tessary
