#include "core/updates/UpdateCommand.h"

#include "core/events/LineFramer.h"
#include "core/updates/ReleaseVersion.h"
#include "platform/DispatchQueue.h"
#include "platform/FileDescriptor.h"
#include "platform/Subprocess.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <system_error>
#include <thread>

namespace tessary {

namespace {

struct ProgressLine {
    std::string event;
    std::int64_t downloaded = 0;
    std::int64_t total = 0;
};

std::optional<ProgressLine> progressLine(const json::Json& value) {
    try {
        const json::ObjectReader reader(value);
        return ProgressLine{reader.requiredString("event"), reader.requiredInteger<std::int64_t>("downloaded"),
                            reader.requiredInteger<std::int64_t>("total")};
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

struct ErrorLine {
    std::string code;
    std::string message;
};

std::optional<ErrorLine> errorLine(const json::Json& value) {
    try {
        const json::ObjectReader reader(value);
        const json::ObjectReader error(reader.required("error"), "error");
        return ErrorLine{error.requiredString("code"), error.requiredString("message")};
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// What the two readers gathered, read by the finisher once both streams and the process have ended.
struct Gathered {
    std::string output;
    bool outputOverflow = false;
    std::optional<ErrorLine> lastError;
};

// The next chunk of `stream`; empty at its end, and after a read error, which ends the stream's reading as its end
// would.
std::string readChunkOrEnd(const platform::FileDescriptor& stream) {
    try {
        return HostEventReader::readChunk(stream.get());
    } catch (const HostError&) {
        return {};
    }
}

// The path without a trailing separator and without "." and ".." steps, the way two spellings of one folder are
// compared without touching the file system.
std::filesystem::path standardized(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (normal.has_relative_path() && normal.filename().empty())
        normal = normal.parent_path();
    return normal;
}

} // namespace

struct UpdateCommand::Reading {
    std::shared_ptr<Run> run;
    platform::FileDescriptor output;
    platform::FileDescriptor error;
    Progress progress;
    std::function<void(UpdateResult<std::string>)> finish;
};

UpdateCommand::UpdateCommand(const HostPaths& paths, const Environment& inheritedEnvironment)
    : executable_(paths.node()), leadingArguments_{paths.cliScript().string()},
      environment_(HostPaths::childEnvironment(inheritedEnvironment)) {}

UpdateCommand::UpdateCommand(std::filesystem::path executable, std::vector<std::string> leadingArguments,
                             Environment environment)
    : executable_(std::move(executable)), leadingArguments_(std::move(leadingArguments)),
      environment_(std::move(environment)) {}

UpdateCommand::Run::~Run() = default;

void UpdateCommand::Run::cancel() {
    markCancelled();
    // Ignored once the component has ended.
    process_->terminate();
}

bool UpdateCommand::Run::isCancelled() {
    std::lock_guard guard(lock_);
    return cancelledFlag_;
}

void UpdateCommand::Run::markCancelled() {
    std::lock_guard guard(lock_);
    cancelledFlag_ = true;
}

std::vector<std::string> UpdateCommand::checkArguments() {
    return {"update", "check"};
}

std::vector<std::string> UpdateCommand::downloadArguments(const std::string& version,
                                                          const std::filesystem::path& directory) {
    return {"update", "download", "--out", directory.string(), "--release", version, "--progress"};
}

bool UpdateCommand::acceptsDownload(const UpdateDownload& download, const std::string& version,
                                    const std::filesystem::path& directory) {
    if (download.version != version || !ReleaseVersion::parse(version))
        return false;
    const std::filesystem::path path(download.path);
    // The last step must name a file: "download/.." would otherwise pass as lying in the download folder.
    const std::filesystem::path name = path.filename();
    if (!path.is_absolute() || name.empty() || name == "." || name == "..")
        return false;
    return standardized(path.parent_path()) == standardized(directory);
}

std::shared_ptr<UpdateCommand::Run>
UpdateCommand::check(platform::DispatchQueue& queue, std::function<void(UpdateResult<UpdateCheck>)> completion) const {
    return start(checkArguments(), queue, nullptr, [&queue, completion](UpdateResult<std::string> result) {
        UpdateResult<UpdateCheck> outcome = UpdateFailure(UpdateFailure::unreadableOutput);
        if (auto* failure = std::get_if<UpdateFailure>(&result)) {
            outcome = std::move(*failure);
        } else {
            try {
                outcome = UpdateCheck::parse(std::get<std::string>(result));
            } catch (const DecodingError&) {
            }
        }
        queue.async([completion, outcome = std::move(outcome)] { completion(outcome); });
    });
}

std::shared_ptr<UpdateCommand::Run>
UpdateCommand::download(const std::string& version, const std::filesystem::path& directory,
                        platform::DispatchQueue& queue, Progress progress,
                        std::function<void(UpdateResult<UpdateDownload>)> completion) const {
    return start(downloadArguments(version, directory), queue, std::move(progress),
                 [&queue, completion, version, directory](UpdateResult<std::string> result) {
                     UpdateResult<UpdateDownload> outcome = UpdateFailure(UpdateFailure::unreadableOutput);
                     if (auto* failure = std::get_if<UpdateFailure>(&result)) {
                         outcome = std::move(*failure);
                     } else {
                         try {
                             UpdateDownload download = UpdateDownload::parse(std::get<std::string>(result));
                             if (acceptsDownload(download, version, directory)) {
                                 // The package is read where the host asked for it, not through the component's
                                 // spelling: "x/.." steps in it pass through links.
                                 download.path = (standardized(directory) /
                                                  std::filesystem::path(download.path).filename())
                                                     .string();
                                 outcome = std::move(download);
                             }
                         } catch (const DecodingError&) {
                         }
                     }
                     queue.async([completion, outcome = std::move(outcome)] { completion(outcome); });
                 });
}

std::shared_ptr<UpdateCommand::Run> UpdateCommand::start(std::vector<std::string> arguments,
                                                         platform::DispatchQueue& queue, Progress progress,
                                                         std::function<void(UpdateResult<std::string>)> finish) const {
    platform::Subprocess::Configuration configuration;
    configuration.executable = executable_.string();
    configuration.arguments = leadingArguments_;
    configuration.arguments.insert(configuration.arguments.end(), arguments.begin(), arguments.end());
    configuration.environment = environment_;
    configuration.standardInput = platform::Subprocess::Stream::nullDevice;
    configuration.standardOutput = platform::Subprocess::Stream::pipe;
    configuration.standardError = platform::Subprocess::Stream::pipe;

    std::shared_ptr<Run> run(new Run());
    try {
        run->process_ = platform::Subprocess::launch(std::move(configuration));
    } catch (const std::exception&) {
        finish(UpdateFailure(UpdateFailure::launch));
        return nullptr;
    }
    // The child's ends of the pipes are already closed here, so each stream ends when the child and anything it
    // passed them to are gone.
    platform::FileDescriptor output(run->process_->takeStandardOutput());
    platform::FileDescriptor error(run->process_->takeStandardError());

    // One thread per operation reads both streams and then decides. A blocking reader on a shared pool of fixed size
    // would hold up every other operation's readers, and a component blocked on a full pipe that nobody reads never
    // ends.
    const auto reading = std::make_shared<Reading>(
        Reading{run, std::move(output), std::move(error), std::move(progress), std::move(finish)});
    try {
        startThread_([reading, &queue] { read(*reading, queue); });
    } catch (const std::system_error&) {
        // No thread is left for the reader (the process or the user is at its limit). Nobody would read the
        // component or decide its result, so it is ended for sure (it may ignore SIGTERM) and reaped, and the
        // operation fails as one whose component could not start, through the caller's completion as always.
        run->process_->sendSignal(SIGKILL);
        run->process_->waitUntilExit();
        reading->finish(UpdateFailure(UpdateFailure::launch));
        return nullptr;
    }
    return run;
}

void UpdateCommand::read(Reading& reading, platform::DispatchQueue& queue) {
    const std::shared_ptr<Run>& run = reading.run;
    platform::FileDescriptor& output = reading.output;
    platform::FileDescriptor& error = reading.error;
    const Progress& progress = reading.progress;
    const auto& finish = reading.finish;
    Gathered gathered;
    auto framer = std::make_unique<LineFramer>(errorLineLimit);
    bool skippingOverlongLine = false;
    const auto handleLine = [&](std::string_view line) {
        json::Json value;
        try {
            value = json::parse(line);
        } catch (const DecodingError&) {
            return; // free text
        }
        if (const auto report = progressLine(value); report && report->event == "progress") {
            if (progress)
                queue.async([progress, report = *report] { progress(report.downloaded, report.total); });
            return;
        }
        if (auto reported = errorLine(value))
            gathered.lastError = std::move(reported);
    };

    while (output.get() >= 0 || error.get() >= 0) {
        pollfd streams[2] = {{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}};
        if (poll(streams, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (streams[0].revents != 0) {
            const std::string chunk = readChunkOrEnd(output);
            if (chunk.empty()) {
                output.reset();
            } else if (gathered.output.size() + chunk.size() > outputLimit) {
                gathered.outputOverflow = true;
                run->markCancelled();
                run->process_->terminate();
                output.reset();
            } else {
                gathered.output += chunk;
            }
        }
        if (streams[1].revents != 0) {
            const std::string chunk = readChunkOrEnd(error);
            if (chunk.empty()) {
                error.reset();
                continue;
            }
            // Framed a line at a time, so that an overlong line costs only itself: the lines after it in the same
            // chunk still count, and its own rest is skipped up to its line feed instead of read as a new line.
            std::string_view rest = chunk;
            while (!rest.empty()) {
                const std::size_t feed = rest.find('\n');
                const std::size_t size = feed == std::string_view::npos ? rest.size() : feed + 1;
                const std::string_view piece = rest.substr(0, size);
                rest.remove_prefix(size);
                if (skippingOverlongLine) {
                    skippingOverlongLine = feed == std::string_view::npos;
                    continue;
                }
                try {
                    for (const std::string_view line : framer->frame(piece))
                        handleLine(line);
                } catch (const HostError&) {
                    framer = std::make_unique<LineFramer>(errorLineLimit);
                    skippingOverlongLine = feed == std::string_view::npos;
                }
            }
        }
    }
    output.reset();
    error.reset();
    const platform::Subprocess::Termination termination = run->process_->waitUntilExit();

    if (run->isCancelled() && !gathered.outputOverflow)
        finish(UpdateFailure(UpdateFailure::cancelled));
    else if (gathered.outputOverflow)
        finish(UpdateFailure(UpdateFailure::unreadableOutput));
    else if (termination.reason != platform::Subprocess::Termination::exit || termination.status != 0)
        finish(gathered.lastError
                   ? UpdateFailure::serviceError(gathered.lastError->code, gathered.lastError->message)
                   : UpdateFailure(UpdateFailure::unreadableOutput));
    else
        finish(std::move(gathered.output));
}

void UpdateCommand::startDetachedThread(std::function<void()> reader) {
    std::thread(std::move(reader)).detach();
}

} // namespace tessary
