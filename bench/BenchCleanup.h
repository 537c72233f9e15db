#pragma once

// What a benchmark must undo however it ends: its fail() exits at once, past the destructors that would stop the
// hosts it started and remove its folders, so those register here what fail() has to do in their place.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessary::bench {

class OnFailure {
public:
    explicit OnFailure(std::function<void()> undo) : undo_(std::move(undo)) { registered().push_back(this); }
    ~OnFailure() { std::erase(registered(), this); }
    OnFailure(const OnFailure&) = delete;
    OnFailure& operator=(const OnFailure&) = delete;

    // The undoing of everything still registered, the latest first.
    static void runAll() {
        const std::vector<OnFailure*> pending = registered();
        registered().clear();
        for (auto entry = pending.rbegin(); entry != pending.rend(); ++entry)
            (*entry)->undo_();
    }

private:
    static std::vector<OnFailure*>& registered() {
        static std::vector<OnFailure*> entries;
        return entries;
    }
    std::function<void()> undo_;
};

// Reports `what`, undoes what is registered and ends the benchmark with status 1.
[[noreturn]] inline void failBenchmark(const char* name, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", name, what.c_str());
    OnFailure::runAll();
    std::exit(1);
}

// SIGKILL to every process of ours whose environment or command line names `folder`: what the benchmark started
// there, including a host that left the process group it was started in.
inline void killProcessesNaming(const std::filesystem::path& folder) {
    const std::string marker = folder.string();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == ::getpid())
            continue;
        for (const char* part : {"environ", "cmdline"}) {
            std::ifstream in(entry.path() / part, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.find(marker) != std::string::npos) {
                ::kill(pid, SIGKILL);
                break;
            }
        }
    }
}

} // namespace tessary::bench
