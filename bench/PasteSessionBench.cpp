// A 1 MiB stage + finish round trip of the paste-session helper, against the cheapest way to hand 1 MiB to another
// process and get it back: a pipe through `cat`. Both sides start a child process, feed it the same amount of data
// and read it to the end, alternately in one run; the ratio is what the session costs over bare process and pipe
// overhead.

#include "platform/CStringArray.h"
#include "platform/Pasteboard.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    std::string output;
    int status = -1;
    double cpuSeconds = 0; // the child's user + system time
};

// Runs `argv` with `environment` added, writes `input` to it while draining its output, and gives the output, the
// exit status and the processor time the child used.
Run runChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             const std::string& input) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> variables(environment);
    for (char** entry = environ; *entry != nullptr; ++entry)
        variables.emplace_back(*entry);
    const tessary::platform::CStringArray envp(std::move(variables));
    const tessary::platform::CStringArray args(argv);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args.data()[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + argv[0]);

    fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::string output;
    std::size_t written = 0;
    int writer = in[1];
    if (input.empty()) {
        close(writer);
        writer = -1;
    }
    char buffer[65536];
    while (true) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {writer, POLLOUT, 0}};
        if (poll(fds, writer >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll");
        }
        if (writer >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t count = write(writer, input.data() + written, input.size() - written);
            if (count > 0)
                written += static_cast<std::size_t>(count);
            if ((count < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(writer);
                writer = -1;
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            const ssize_t count = read(out[0], buffer, sizeof buffer);
            if (count == 0)
                break;
            if (count > 0)
                output.append(buffer, static_cast<std::size_t>(count));
        }
    }
    if (writer >= 0)
        close(writer);
    close(out[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    const auto cpu = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Times both sides alternately with the pasteboard kept under `parent`; prints the medians and gives the ratio, or
// a negative value when a round went wrong.
double measure(const std::string& parent, const char* label) {
    std::string pattern = parent + "/tessary-paste-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        return -1;
    }
    const std::filesystem::path root(pattern);
    std::filesystem::create_directory(root / "home");
    const std::vector<std::string> environment{"HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + root.string()};

    // Something of the user's to save and put back on every round.
    const auto board = tessary::platform::Pasteboard::inDirectory(root / "tessary");
    board->replaceContents({{{"public.utf8-plain-text", "the user's text"}, {"public.html", "<b>text</b>"}}});

    const std::string text(1 << 20, 'x');
    const std::string session = R"({"op":"stage","text":")" + text + "\"}\n{\"op\":\"finish\"}\n";
    const std::string expectedReplies = "{\"complete\":true,\"ok\":true}\n{\"ok\":true,\"restored\":true}\n";
    const std::vector<std::string> host{TESSARY_HOST_EXECUTABLE, "--paste-session"};
    const std::vector<std::string> cat{"/bin/cat"};

    constexpr int warmUp = 2;
    constexpr int rounds = 15;
    std::vector<double> pasteTimes, pipeTimes, pasteCPU, pipeCPU;
    bool failed = false;
    for (int round = 0; round < warmUp + rounds && !failed; ++round) {
        auto start = Clock::now();
        const Run paste = runChild(host, environment, session);
        const double pasteTime = seconds(Clock::now() - start);
        start = Clock::now();
        const Run pipe = runChild(cat, environment, text);
        const double pipeTime = seconds(Clock::now() - start);
        if (paste.output != expectedReplies || paste.status != 0 || pipe.output != text || pipe.status != 0) {
            std::fprintf(stderr, "round %d went wrong: paste status %d, replies \"%s\", cat status %d\n", round,
                         paste.status, paste.output.c_str(), pipe.status);
            failed = true;
        }
        if (round >= warmUp) {
            pasteTimes.push_back(pasteTime);
            pipeTimes.push_back(pipeTime);
            pasteCPU.push_back(paste.cpuSeconds);
            pipeCPU.push_back(pipe.cpuSeconds);
        }
    }
    std::filesystem::remove_all(root);
    if (failed)
        return -1;

    const double paste = median(pasteTimes);
    const double pipe = median(pipeTimes);
    std::printf("%s (%s), median of %d rounds:\n", label, parent.c_str(), rounds);
    std::printf("  paste session, 1 MiB stage + finish: %8.3f ms wall, %8.3f ms processor\n", paste * 1000,
                median(pasteCPU) * 1000);
    std::printf("  1 MiB through a pipe to cat and back: %8.3f ms wall, %8.3f ms processor\n", pipe * 1000,
                median(pipeCPU) * 1000);
    const double processorRatio = median(pasteCPU) / median(pipeCPU);
    std::printf("  ratio paste session / pipe: %.2f wall, %.2f processor\n", paste / pipe, processorRatio);
    std::printf("  goal: processor ratio <= 3.0 (%s)\n", processorRatio <= 3.0 ? "met" : "not met");
    return paste / pipe;
}

} // namespace

int main() {
    // A desktop session keeps $XDG_RUNTIME_DIR in memory (tmpfs), where the store's flushes cost nothing; without
    // one the pasteboard falls back to /tmp, often on disk, where each replacement waits for two flushes.
    if (std::filesystem::is_directory("/dev/shm") && measure("/dev/shm", "runtime directory in memory") < 0)
        return 1;
    if (measure("/tmp", "runtime directory in /tmp") < 0)
        return 1;
    return 0;
}
