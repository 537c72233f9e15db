#include "platform/Bundle.h"
#include "platform/CStringArray.h"
#include "platform/DispatchQueue.h"
#include "platform/FileDescriptor.h"
#include "platform/Workspace.h"
#include "platform/linux/ProgramSearch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char** environ;

namespace tessary::platform::Workspace {
namespace {

// A detached start in two forks: the first child makes a session of its own, forks the program's process and ends at
// once, so that the program is nobody's child and never becomes a zombie of the caller. Everything the children need
// is prepared before the first fork; after it only async-signal-safe calls are made. A pipe that closes on exec
// carries the errno of a failed step back, so the caller learns whether the program really started.
class DetachedLaunch {
public:
    DetachedLaunch(std::string executable, const std::vector<std::string>& arguments, bool inheritStandardStreams)
        : executable_(std::move(executable)), argv_(executable_, arguments) {
        std::vector<std::string> environment;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        envp_ = CStringArray(std::move(environment));
        for (int stream = 0; stream < 3; ++stream) {
            const int flags = inheritStandardStreams ? fcntl(stream, F_GETFD) : -1;
            inherit_[stream] = flags >= 0 && (flags & FD_CLOEXEC) == 0;
        }
        rlimit limit{};
        descriptorLimit_ = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                               ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                               : 1 << 16;
    }

    // Starts the program; gives 0 or an errno. On 0, `wait` tells whether the program started.
    int start() {
        nullDevice_.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (nullDevice_.get() < 0 || !moveAboveStandardStreams(nullDevice_))
            return errno;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return errno;
        result_.reset(ends[0]);
        FileDescriptor report(ends[1]);
        if (!moveAboveStandardStreams(result_) || !moveAboveStandardStreams(report))
            return errno;

        const pid_t intermediate = fork();
        if (intermediate < 0)
            return errno;
        if (intermediate == 0)
            runIntermediate(report.get());
        report.reset();
        int status = 0;
        while (waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
        }
        return 0;
    }

    // Blocks until the program has been executed (0) or a step failed (its errno).
    int wait() {
        int number = 0;
        std::size_t received = 0;
        while (received < sizeof number) {
            const ssize_t count =
                read(result_.get(), reinterpret_cast<char*>(&number) + received, sizeof number - received);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            received += static_cast<std::size_t>(count);
        }
        result_.reset();
        if (received == 0)
            return 0; // closed on exec
        return received == sizeof number && number != 0 ? number : EIO;
    }

private:
    [[noreturn]] static void report(int descriptor, int number) {
        [[maybe_unused]] const ssize_t written = write(descriptor, &number, sizeof number);
        _exit(127);
    }

    [[noreturn]] void runIntermediate(int reportDescriptor) {
        if (setsid() < 0)
            report(reportDescriptor, errno);
        const pid_t program = fork();
        if (program < 0)
            report(reportDescriptor, errno);
        if (program > 0)
            _exit(0);
        runProgram(reportDescriptor);
    }

    [[noreturn]] void runProgram(int reportDescriptor) {
        for (int stream = 0; stream < 3; ++stream) {
            if (!inherit_[stream] && dup2(nullDevice_.get(), stream) < 0)
                report(reportDescriptor, errno);
        }
        // The caller may ignore or block signals (the host ignores SIGPIPE); ignored signals would stay ignored
        // across exec.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal)
            sigaction(signal, &defaults, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Every descriptor above the standard streams closes on exec, the report pipe included: its closing tells
        // the caller that the program runs.
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int descriptor = 3; descriptor < descriptorLimit_; ++descriptor)
                if (descriptor != reportDescriptor)
                    close(descriptor);
        }
        execve(executable_.c_str(), argv_.data(), envp_.data());
        report(reportDescriptor, errno);
    }

    std::string executable_;
    CStringArray argv_;
    CStringArray envp_;
    bool inherit_[3] = {false, false, false};
    int descriptorLimit_ = 0;
    FileDescriptor nullDevice_;
    FileDescriptor result_;
};

std::filesystem::path executableOf(const std::filesystem::path& bundle) {
    std::string name;
    if (const auto info = Bundle::info(bundle)) {
        const std::filesystem::path declared(info->executable);
        // Only a plain file name: the package names a program inside it, never one elsewhere.
        if (!info->executable.empty() && declared.filename() == declared && info->executable != "." &&
            info->executable != "..")
            name = info->executable;
    }
    if (name.empty())
        name = bundle.filename().extension() == ".app" ? bundle.filename().stem().string() : bundle.filename().string();
    return bundle / "Contents" / "MacOS" / name;
}

bool runOpener(const std::string& argument) {
    if (argument.empty() || argument.front() == '-')
        return false;
    const std::string opener = findProgram("xdg-open");
    if (opener.empty())
        return false;
    DetachedLaunch launch(opener, {argument}, false);
    return launch.start() == 0 && launch.wait() == 0;
}

} // namespace

void openApplication(const std::filesystem::path& bundle, const OpenConfiguration& configuration,
                     std::function<void(std::exception_ptr)> completion) {
    const auto finish = [completion = std::move(completion)](int number) {
        std::exception_ptr error;
        if (number != 0)
            error = std::make_exception_ptr(std::system_error(number, std::generic_category(), "open application"));
        DispatchQueue::main().async([completion, error] {
            if (completion)
                completion(error);
        });
    };
    auto launch = std::make_shared<DetachedLaunch>(executableOf(bundle).string(), configuration.arguments, true);
    const int number = launch->start();
    if (number != 0) {
        finish(number);
        return;
    }
    // Waiting for the exec takes a moment; the caller's thread is not held up for it.
    DispatchQueue::global().async([launch, finish] { finish(launch->wait()); });
}

bool openURL(const std::string& url) {
    return runOpener(url);
}

bool activateFileViewerSelecting(const std::vector<std::filesystem::path>& files) {
    std::vector<std::filesystem::path> folders;
    for (const auto& file : files) {
        std::error_code error;
        const auto folder = std::filesystem::absolute(file, error).parent_path();
        if (!error && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    bool opened = false;
    for (const auto& folder : folders)
        opened = runOpener(folder.string()) || opened;
    return opened;
}

} // namespace tessary::platform::Workspace
