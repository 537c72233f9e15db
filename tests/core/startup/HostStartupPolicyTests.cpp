/*
 * Checks the decisions that starting a host rests on: whether the workers recorded in an earlier
 * state are gone, whether a socket answers, whether the stored state blocks a start, and whether
 * that state describes a given running host. The worker rules are tried first with lookup
 * functions that answer from tables, then with real processes, so that both the logic and the
 * default probes are covered. Many cases start from a sample state and change a single field,
 * which ties a different answer to that field. Sockets and files are made in temporary
 * directories, and their permission bits are set explicitly because the answers depend on them.
 */
#include "core/base/HostFailure.h"
#include "core/startup/HostStartupPolicy.h"
#include "core/startup/LocalSocket.h"
#include "tests/core/ForkedChild.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::sampleIdentity;
using test::sampleState;

// The caller owns the returned descriptor and must close it. Closing does not remove the socket
// file, which is how a path with nobody behind it can be made. The path must fit in sun_path less
// one byte; the zeroed address supplies the terminating null that strncpy would not add to a full
// buffer.
int bindSocket(const fs::path& path, bool listening) {
    const int descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
        // The kernel completes connections up to the backlog without a call to accept, so a test
        // can connect to this socket from its own single thread.
        EXPECT_EQ(listen(descriptor, 4), 0);
    }
    return descriptor;
}

TEST(HostProcessIdentity, ReadsLivingProcessesAndTellsReusedPidsApart) {
    const auto self = HostProcessIdentity::read(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, getpid());
    EXPECT_EQ(self->uid, geteuid());
    // The link is resolved first, because the identity is expected to hold the real absolute path
    // of the program.
    EXPECT_EQ(self->executable, fs::canonical("/proc/self/exe").string());
    // 1.6e15 microseconds is more than fifty years, so a start time counted from boot would fail
    // here; it has to be counted from a fixed calendar origin.
    EXPECT_GT(self->startTimeMicroseconds, 1'600'000'000'000'000ull);
    // Two reads of one process must agree exactly, since a difference of a single microsecond is
    // later taken to mean another process.
    EXPECT_EQ(HostProcessIdentity::read(getpid()), self);

    test::ForkedChild child([] {});
    const auto identity = HostProcessIdentity::read(child.pid());
    ASSERT_TRUE(identity);
    // Equality is allowed because parent and child may start within the same step of the clock
    // that records start times.
    EXPECT_GE(identity->startTimeMicroseconds, self->startTimeMicroseconds);
    // The pid is copied while the child still runs, so that the lookup after finish does not
    // depend on what the child object then reports.
    const pid_t gone = child.pid();
    child.finish();
    EXPECT_FALSE(HostProcessIdentity::read(gone));
    // Zero and negative numbers are not the pid of a process; calls such as kill give them the
    // meaning of process groups, so no identity may come back for them.
    EXPECT_FALSE(HostProcessIdentity::read(0));
    EXPECT_FALSE(HostProcessIdentity::read(-1));
}

TEST(HostStartupPolicy, OldWorkersExitedWithFakeProbes) {
    auto previous = sampleState();
    const auto driver = previous.workers->at(0);
    const auto runtime = previous.workers->at(1);
    auto reused = runtime;
    // The smallest possible change of start time must already make the same pid and executable
    // count as a different process.
    reused.startTimeMicroseconds += 1;

    // The table holds the pids whose identity can be read. Those in unreadable are occupied but
    // yield no identity, and expected is the answer to whether the old workers have exited.
    struct Case {
        const char* name;
        std::map<std::int32_t, HostProcessIdentity> table;
        std::set<std::int32_t> unreadable;
        bool expected;
    };
    // One remaining worker is enough for the answer false, even if the other is gone. In the last
    // case read finds nothing for the driver's pid, but exists says true through the unreadable
    // set, so the worker must be presumed alive; in the first case exists says false as well, and
    // the worker counts as gone.
    const std::vector<Case> cases = {
        {"all gone", {}, {}, true},
        {"driver still runs", {{driver.pid, driver}}, {}, false},
        {"runtime still runs", {{runtime.pid, runtime}}, {}, false},
        {"pid reused by another process", {{runtime.pid, reused}}, {}, true},
        {"a process that cannot be identified", {}, {driver.pid}, false},
    };
    for (const auto& item : cases) {
        const auto read = [&](std::int32_t pid) -> std::optional<HostProcessIdentity> {
            const auto found = item.table.find(pid);
            return found == item.table.end() ? std::nullopt : std::optional(found->second);
        };
        const auto exists = [&](const HostProcessIdentity& worker) {
            return item.table.contains(worker.pid) || item.unreadable.contains(worker.pid);
        };
        EXPECT_EQ(HostStartupPolicy::oldWorkersExited(previous, read, exists), item.expected) << item.name;
    }
    // Fails the test when it is called at all, which proves that the three cases below are
    // answered without looking up a process.
    const auto never = [](std::int32_t) -> std::optional<HostProcessIdentity> {
        ADD_FAILURE() << "nothing to look up";
        return std::nullopt;
    };
    EXPECT_TRUE(HostStartupPolicy::oldWorkersExited(std::nullopt, never));
    // The list is emptied before it is reset, since clear needs the optional to hold a value. No
    // state, an empty list and no list all mean that there is nobody to wait for.
    previous.workers->clear();
    EXPECT_TRUE(HostStartupPolicy::oldWorkersExited(previous, never));
    previous.workers.reset();
    EXPECT_TRUE(HostStartupPolicy::oldWorkersExited(previous, never));
}

TEST(HostStartupPolicy, OldWorkersExitedWithRealProcesses) {
    test::ForkedChild worker([] {});
    const auto identity = HostProcessIdentity::read(worker.pid());
    ASSERT_TRUE(identity);
    auto previous = sampleState();
    previous.workers = std::vector<HostProcessIdentity>{*identity};
    EXPECT_FALSE(HostStartupPolicy::oldWorkersExited(previous));

    // The same pid with another start time is another process: the recorded worker is gone.
    previous.workers->front().startTimeMicroseconds -= 1'000'000;
    EXPECT_TRUE(HostStartupPolicy::oldWorkersExited(previous));

    // The true identity is put back first, so that the next answer can only come from the end of
    // the process and not from the altered start time.
    previous.workers->front() = *identity;
    worker.finish();
    EXPECT_TRUE(HostStartupPolicy::oldWorkersExited(previous));

    // Existence is a weaker question than identity. A finished child keeps its pid until its
    // parent has waited for it, so the last check also relies on finish having done that.
    EXPECT_TRUE(HostStartupPolicy::processExists(getpid()));
    EXPECT_TRUE(HostStartupPolicy::processExists(1)) << "a process of anyone counts";
    EXPECT_FALSE(HostStartupPolicy::processExists(identity->pid));
}

// A process at a worker's pid whose identity cannot be read may still be the worker only when what anyone can see of
// it, its user and its start time, is the worker's, or when not even that can be seen.
TEST(HostStartupPolicy, AnUnidentifiableProcessMayBeTheWorkerOnlyWithItsUserAndStartTime) {
    const auto worker = sampleIdentity(513, "/opt/Tessary.app/Contents/Resources/bin/cua-driver");
    // Builds what can be observed at the worker's pid, leaving the last field empty, so that user
    // and start time are what the decision has to go by.
    const auto seen = [&](std::uint32_t uid, std::uint64_t start) {
        return std::optional(platform::ProcessObservation{worker.pid, uid, start, std::nullopt});
    };
    struct Case {
        const char* name;
        std::optional<platform::ProcessObservation> observed;
        bool exists;
        bool expected;
    };
    // An observation, where there is one, decides alone: a different user or a start time off by
    // one gives false although exists says true. Only without an observation does the answer
    // follow exists.
    const std::vector<Case> cases = {
        {"nothing can be seen, but a process is there", std::nullopt, true, true},
        {"nothing there", std::nullopt, false, false},
        {"another user's process", seen(worker.uid + 1, worker.startTimeMicroseconds), true, false},
        {"started at another time", seen(worker.uid, worker.startTimeMicroseconds + 1), true, false},
        {"the worker's user and start time", seen(worker.uid, worker.startTimeMicroseconds), true, true},
    };
    for (const auto& item : cases) {
        const auto observe = [&](std::int32_t pid) {
            EXPECT_EQ(pid, worker.pid);
            return item.observed;
        };
        const auto exists = [&](std::int32_t pid) {
            EXPECT_EQ(pid, worker.pid);
            return item.exists;
        };
        EXPECT_EQ(HostStartupPolicy::mayStillBeWorker(worker, observe, exists), item.expected) << item.name;
    }
}

// The pids of a host's workers outlive them in the state file. When such a pid is taken by a process the user may not
// inspect, another user's (pid 1 for an unprivileged user) or a kernel thread (kthreadd, pid 2), that process is
// not the old worker and holds nothing back.
TEST(HostStartupPolicy, OldWorkersExitedWhenTheirPidsRunProcessesThatCannotBeInspected) {
    // Root could read the identity of these processes, and the first assertion in the loop would
    // then fail.
    TESSARY_RUN_UNPRIVILEGED();
    std::vector<std::int32_t> pids{1};
    // Inside a container pid 2 may be missing or an ordinary process, so it is used only when its
    // stat line shows the kernel thread.
    const std::string kernelThread = test::readFile("/proc/2/stat");
    if (kernelThread.starts_with("2 (kthreadd) "))
        pids.push_back(2);
    for (const std::int32_t pid : pids) {
        // Together these two conditions bring about the case under test: the pid is occupied, yet
        // no identity can be read for it.
        ASSERT_FALSE(HostProcessIdentity::read(pid)) << pid << " can be inspected after all";
        ASSERT_TRUE(HostStartupPolicy::processExists(pid)) << pid;
        auto previous = sampleState();
        previous.workers = std::vector<HostProcessIdentity>{
            sampleIdentity(pid, "/opt/Tessary.app/Contents/Resources/bin/node"),
            sampleIdentity(514, "/opt/Tessary.app/Contents/Resources/bin/node"),
        };
        EXPECT_TRUE(HostStartupPolicy::oldWorkersExited(previous)) << pid;

        // Nothing tells the worker apart from a process of its user that started when it did.
        const auto observed = platform::ProcessTable::observe(pid);
        ASSERT_TRUE(observed) << pid;
        previous.workers->front().uid = observed->effectiveUID;
        previous.workers->front().startTimeMicroseconds = observed->startTimeMicroseconds;
        EXPECT_FALSE(HostStartupPolicy::oldWorkersExited(previous)) << pid;
    }
}

TEST(HostStartupPolicy, SocketAcceptsConnections) {
    test::TempDir temp;
    EXPECT_FALSE(HostStartupPolicy::socketAcceptsConnections((temp / "missing.sock").string()));

    const int live = bindSocket(temp / "live.sock", true);
    const int dead = bindSocket(temp / "dead.sock", false);
    // Closing leaves the socket file in place, so a connection attempt is refused. That must give
    // false like a missing file, and not an error.
    close(dead);
    // The modes are set explicitly because bind applies the umask, which may leave access for
    // others, and a socket with mode 0777 is rejected below.
    chmod((temp / "live.sock").c_str(), 0600);
    chmod((temp / "dead.sock").c_str(), 0600);
    EXPECT_TRUE(HostStartupPolicy::socketAcceptsConnections((temp / "live.sock").string()));
    EXPECT_FALSE(HostStartupPolicy::socketAcceptsConnections((temp / "dead.sock").string()));

    // Each of the three paths has one thing wrong: the live socket is open to everyone, the second
    // is a regular file although its mode is 0600, and the third is a link although its target was
    // accepted for inspection above.
    chmod((temp / "live.sock").c_str(), 0777);
    test::writeFile(temp / "file", "");
    chmod((temp / "file").c_str(), 0600);
    fs::create_symlink(temp / "dead.sock", temp / "link.sock");
    for (const char* name : {"live.sock", "file", "link.sock"}) {
        try {
            HostStartupPolicy::socketAcceptsConnections((temp / name).string());
            ADD_FAILURE() << name;
        } catch (const StartupFailure& failure) {
            EXPECT_EQ(failure, StartupFailure::unsafeState) << name;
        }
    }
    close(live);

    // A path that runs through a regular file fails with ENOTDIR. It must surface as an error,
    // unlike the missing socket above, which simply means that nobody is listening.
    test::writeFile(temp / "not-a-directory", "");
    try {
        HostStartupPolicy::socketAcceptsConnections((temp / "not-a-directory/runtime.sock").string());
        ADD_FAILURE();
    } catch (const StartupFailure& failure) {
        EXPECT_EQ(failure, StartupFailure::ioError(ENOTDIR));
    }
}

TEST(HostStartupPolicy, SocketOfAnotherUserIsUnsafe) {
    TESSARY_REQUIRE_ROOT();
    test::TempDir temp;
    const int live = bindSocket(temp / "live.sock", true);
    chmod((temp / "live.sock").c_str(), 0600);
    // Changing the owner needs root. The socket is live and has mode 0600, so its owner is the one
    // remaining reason to throw.
    ASSERT_EQ(lchown((temp / "live.sock").c_str(), test::otherUserID(), test::otherUserID()), 0);
    EXPECT_THROW(HostStartupPolicy::socketAcceptsConnections((temp / "live.sock").string()), StartupFailure);
    close(live);
}

TEST(HostStartupPolicy, BlockingCode) {
    using Phase = StartupPhase;
    struct Case {
        std::optional<HostStartupState> state;
        bool live;
        bool recovering;
        std::optional<std::string> expected;
    };
    // An explicit block applies whether or not the host is live or recovering, as the stopped and
    // paused rows show. Without one, the phase counts only for a live host: failed blocks when
    // live is true and gives nothing when it is false. Recovering lifts failed, but not paused.
    const std::vector<Case> cases = {
        {std::nullopt, true, false, std::nullopt},
        {sampleState(Phase::ready, StartupBlock::stopped), false, false, "stopped"},
        {sampleState(Phase::failed, StartupBlock::paused), true, true, "paused"},
        {sampleState(Phase::failed), true, false, "failed"},
        {sampleState(Phase::failed), true, true, std::nullopt},
        {sampleState(Phase::failed), false, false, std::nullopt},
        {sampleState(Phase::paused), true, true, "paused"},
        {sampleState(Phase::stopped), true, false, "stopped"},
        {sampleState(Phase::permissionsRequired), true, false, "permissions_required"},
        {sampleState(Phase::permissionsRequired), false, false, std::nullopt},
        {sampleState(Phase::starting), true, false, std::nullopt},
        {sampleState(Phase::ready), true, false, std::nullopt},
        {sampleState(Phase::exited), true, false, std::nullopt},
    };
    for (const auto& item : cases)
        EXPECT_EQ(HostStartupPolicy::blockingCode(item.state, item.live, item.recovering), item.expected)
            << (item.state ? item.state->encode() : "none") << " live " << item.live;
}

TEST(HostStartupPolicy, MatchesAndReady) {
    const auto state = sampleState();
    const auto host = state.process;
    const std::string executable = host.executable;
    // A match needs the same process down to its start time, the same executable and the same
    // session; the calls below spoil one of these at a time.
    EXPECT_TRUE(HostStartupPolicy::matches(state, host, executable, 100007));
    EXPECT_FALSE(HostStartupPolicy::matches(state, std::nullopt, executable, 100007));
    EXPECT_FALSE(HostStartupPolicy::matches(state, host, "/other/TessaryHost", 100007));
    EXPECT_FALSE(HostStartupPolicy::matches(state, host, executable, 100008));
    auto restarted = host;
    restarted.startTimeMicroseconds += 1;
    EXPECT_FALSE(HostStartupPolicy::matches(state, restarted, executable, 100007));

    // Being ready asks for more than a match: the two states must be equal, the phase must be
    // ready with no block, and the final flag must be true.
    EXPECT_TRUE(HostStartupPolicy::ready(state, state, host, executable, 100007, true));
    EXPECT_FALSE(HostStartupPolicy::ready(state, state, host, executable, 100007, false));
    EXPECT_FALSE(HostStartupPolicy::ready(state, std::nullopt, host, executable, 100007, true));
    auto changed = state;
    changed.workers->pop_back();
    EXPECT_FALSE(HostStartupPolicy::ready(state, changed, host, executable, 100007, true)) << "workers differ";
    // The same state is passed twice here and in the blocked case, so that the refusal comes from
    // its phase or its block and not from a difference between the two.
    const auto starting = sampleState(StartupPhase::starting);
    EXPECT_FALSE(HostStartupPolicy::ready(starting, starting, host, executable, 100007, true));
    auto blockedReady = sampleState(StartupPhase::ready, StartupBlock::paused);
    EXPECT_FALSE(HostStartupPolicy::ready(blockedReady, blockedReady, host, executable, 100007, true));
    EXPECT_FALSE(HostStartupPolicy::ready(state, state, host, executable, 1, true));
}

} // namespace
} // namespace tessary
