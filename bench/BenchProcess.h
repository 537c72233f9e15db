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
#include <vector>

namespace tessary::bench {

struct ProcessRun {
    int status = -1; // the exit status; -1 when the program did not start or was killed
    double milliseconds = 0;
};

// Runs one program to its end, standard input from `input`, standard output into `output`, standard error to the
// null device, and times it from its start to its reaping. It sees `environment`, a plain PATH and the benchmark's
// own HOME and TESSDATA_PREFIX: both sides of a comparison start alike.
inline ProcessRun runProcess(const std::vector<std::string>& command, const std::filesystem::path& input,
                             const std::filesystem::path& output, const std::vector<std::string>& environment) {
    const platform::CStringArray argv(command);
    std::vector<std::string> env = environment;
    env.push_back("PATH=/usr/bin:/bin");
    for (const char* name : {"HOME", "TESSDATA_PREFIX"}) {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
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
