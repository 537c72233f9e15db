// What a ready host costs the machine while nothing happens: over a window of 10 seconds, the voluntary context
// switches of each of its threads (every one is a wake-up: a thread that sleeps in poll, epoll or a futex and is
// woken), and its resident memory. While the host is idle and ready none of its timers is due, so every wake-up is
// a regression. Baselines measured over the same window: `sleep` (a process that does nothing) and the toolkit's
// demonstration application with its automation socket (the same application framework, without a supervisor).
//
//   IdleHostBench [seconds]
//
// Each thread is shown with its name (all inherit the executable's unless one names itself) and the system call it
// waits in at the end of the window, which tells the threads apart: the main run loop, the event reader, the
// automation socket's thread, the notification receiver, the watchers of the two workers.

#include "bench/HostBenchSupport.h"

#include <fstream>
#include <sstream>
#include <sys/syscall.h>

namespace {

using namespace tessary::bench;

struct ThreadSample {
    std::string name;
    long voluntary = 0;
    long involuntary = 0;
    std::string waitsIn;
};

struct ProcessSample {
    std::map<pid_t, ThreadSample> threads;
    double residentMiB = 0;
    double peakMiB = 0;
};

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The value of "Key:" in a /proc status file; -1 when it is missing.
long statusValue(const std::string& status, const std::string& key) {
    const auto at = status.find("\n" + key + ":");
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

std::string syscallName(long number) {
    switch (number) {
#ifdef SYS_poll
    case SYS_poll:
        return "poll";
#endif
    case SYS_ppoll:
        return "ppoll";
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
        return "epoll_wait";
#endif
    case SYS_epoll_pwait:
        return "epoll_pwait";
    case SYS_futex:
        return "futex";
    case SYS_waitid:
        return "waitid";
    case SYS_wait4:
        return "wait4";
    case SYS_read:
        return "read";
    case SYS_nanosleep:
        return "nanosleep";
    case SYS_clock_nanosleep:
        return "clock_nanosleep";
    case SYS_pselect6:
        return "pselect6";
    case SYS_accept4:
        return "accept4";
    case SYS_rt_sigtimedwait:
        return "sigtimedwait";
    default:
        return "syscall " + std::to_string(number);
    }
}

// The system call the thread is blocked in, from /proc/<pid>/task/<tid>/syscall (readable for our own children).
std::string waitsIn(const fs::path& task) {
    const std::string text = readFile(task / "syscall");
    if (text.empty())
        return "?";
    if (text.rfind("running", 0) == 0)
        return "running";
    return syscallName(std::strtol(text.c_str(), nullptr, 10));
}

ProcessSample sample(pid_t pid) {
    ProcessSample result;
    const fs::path process = fs::path("/proc") / std::to_string(pid);
    const std::string status = readFile(process / "status");
    result.residentMiB = static_cast<double>(statusValue(status, "VmRSS")) / 1024;
    result.peakMiB = static_cast<double>(statusValue(status, "VmHWM")) / 1024;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(process / "task", error)) {
        const std::string taskStatus = readFile(task.path() / "status");
        if (taskStatus.empty())
            continue;
        ThreadSample thread;
        std::string comm = readFile(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        thread.name = comm;
        thread.voluntary = statusValue(taskStatus, "voluntary_ctxt_switches");
        thread.involuntary = statusValue(taskStatus, "nonvoluntary_ctxt_switches");
        thread.waitsIn = waitsIn(task.path());
        result.threads[static_cast<pid_t>(std::stol(task.path().filename().string()))] = thread;
    }
    if (result.threads.empty())
        fail("process " + std::to_string(pid) + " is gone");
    return result;
}

struct Subject {
    std::string name;
    pid_t pid;
    ProcessSample before;
    ProcessSample after;
};

// Prints each thread's wake-ups in the window; gives the process's total.
long report(const Subject& subject) {
    long total = 0;
    std::printf("  %s (pid %d): resident %.2f MiB (peak %.2f MiB), %zu threads\n", subject.name.c_str(), subject.pid,
                subject.after.residentMiB, subject.after.peakMiB, subject.after.threads.size());
    for (const auto& [tid, thread] : subject.after.threads) {
        const auto earlier = subject.before.threads.find(tid);
        const bool isNew = earlier == subject.before.threads.end();
        const long woken = thread.voluntary - (isNew ? 0 : earlier->second.voluntary);
        const long preempted = thread.involuntary - (isNew ? 0 : earlier->second.involuntary);
        total += woken;
        std::printf("    tid %-7d %-16s waits in %-12s wake-ups %5ld  preempted %3ld%s%s\n", tid, thread.name.c_str(),
                    thread.waitsIn.c_str(), woken, preempted, tid == subject.pid ? "  (main thread)" : "",
                    isNew ? "  (started during the window)" : "");
    }
    for (const auto& [tid, thread] : subject.before.threads)
        if (!subject.after.threads.contains(tid))
            std::printf("    tid %-7d %-16s ended during the window\n", tid, thread.name.c_str());
    return total;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::clamp(std::atof(argv[1]), 1.0, 600.0) : 10.0;

    BenchUser user;
    const pid_t sleeper = spawn({"sleep", "100000"}, user.environment());
    const fs::path demoSocket = user.root() / "demo/ui.sock";
    fs::create_directories(demoSocket.parent_path());
    fs::permissions(demoSocket.parent_path(), fs::perms::owner_all);
    const pid_t demo = spawn({TESSARY_TOOLKIT_DEMO, "--socket", demoSocket.string()}, user.environment());
    BenchHost host(user);
    host.waitUntilReady();
    const auto demoDeadline = Clock::now() + std::chrono::seconds(30);
    while (!socketAccepts(demoSocket.string())) {
        if (Clock::now() >= demoDeadline)
            fail("the toolkit demonstration did not open its socket");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What the start left to do (the last writes, the probes above being answered) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<Subject> subjects{{"TessaryHost --background, ready", host.pid(), {}, {}},
                                  {"toolkit-demo, idle", demo, {}, {}},
                                  {"sleep", sleeper, {}, {}}};
    for (auto& subject : subjects)
        subject.before = sample(subject.pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    for (auto& subject : subjects)
        subject.after = sample(subject.pid);

    std::printf("idle for %.1f s; wake-ups are voluntary context switches in the window\n", seconds);
    std::vector<long> totals;
    for (const auto& subject : subjects)
        totals.push_back(report(subject));
    const Subject& hostSubject = subjects[0];
    std::printf("  summary\n");
    for (std::size_t index = 0; index < subjects.size(); ++index)
        std::printf(
            "    %-36s wake-ups %5ld (%.1f/s)  resident %6.2f MiB  ratio to sleep %5.2f, to toolkit-demo %5.2f\n",
            subjects[index].name.c_str(), totals[index], static_cast<double>(totals[index]) / seconds,
            subjects[index].after.residentMiB, subjects[index].after.residentMiB / subjects[2].after.residentMiB,
            subjects[index].after.residentMiB / subjects[1].after.residentMiB);
    std::printf("  goal: the host's wake-ups 0 (no timer runs while it is idle and ready), resident <= 16 MiB: %s\n",
                totals[0] == 0 && hostSubject.after.residentMiB <= 16 ? "met" : "MISSED");

    stopProcess(demo);
    stopProcess(sleeper);
    return 0;
}
