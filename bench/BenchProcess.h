#pragma once

#include "platform/CStringArray.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessary::bench {

struct ProcessRun {
    int status = -1; // the exit status; -1 when the program did not start or was killed
    double milliseconds = 0;
};

// An empty HOME of the benchmark's own for the programs it runs, made on first use and removed at exit: neither side
// of a comparison reads or writes the real home.
inline const std::filesystem::path& benchmarkHome() {
    static const struct Home {
        std::filesystem::path path;
        Home() {
            char pattern[] = "/tmp/tessary-bench-home-XXXXXX";
            if (::mkdtemp(pattern) == nullptr)
                throw std::system_error(errno, std::generic_category(), "mkdtemp");
            path = pattern;
        }
        ~Home() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } home;
    return home.path;
}

// Runs one program to its end, standard input from `input`, standard output into `output`, standard error to the
// null device, and times it from its start to its reaping. It sees `environment`, a plain PATH, the benchmark's own
// empty HOME and the caller's TESSDATA_PREFIX: both sides of a comparison start alike.
inline ProcessRun runProcess(const std::vector<std::string>& command, const std::filesystem::path& input,
                             const std::filesystem::path& output, const std::vector<std::string>& environment) {
    const platform::CStringArray argv(command);
    std::vector<std::string> env = environment;
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("HOME=" + benchmarkHome().string());
    if (const char* value = std::getenv("TESSDATA_PREFIX"))
        env.push_back(std::string("TESSDATA_PREFIX=") + value);
    const platform::CStringArray envp(std::move(env));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ProcessRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv.data()[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return run;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return run;
    }
    run.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace tessary::bench
