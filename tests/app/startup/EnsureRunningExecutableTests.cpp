/*
 * Runs the built host executable as a child process and compares its exit status and the exact
 * line it prints. The fixture gives each test a package, a home and a runtime folder of its own. A
 * test first sets the scene, by changing a package file, writing a state through store_ or holding
 * a lock in the data folder, and then calls run(), which starts the child with that home. States
 * come from stateOf, which needs a running process to describe. Expected lines come from
 * failureLine, so a second line or a missing newline fails the comparison.
 */
#include "core/startup/HostLock.h"
#include "core/startup/HostProcessIdentity.h"
#include "core/startup/HostStartupGate.h"
#include "core/startup/HostStartupStore.h"
#include "platform/SecuritySession.h"
#include "tests/app/HelperProcess.h"
#include "tests/app/startup/StartupPackage.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

const std::string launchFailed = "Tessary could not be started. Open the installed app and check its status.";

// The message is put in without JSON escaping, so it must not hold a quote or a backslash. The raw
// string stops after the opening quote of the message, and the last piece closes it and adds the
// newline.
std::string failureLine(const std::string& code, const std::string& message) {
    return R"({"ok":false,"code":")" + code + R"(","message":")" + message + "\"}\n";
}
std::string launchFailureLine(const std::string& suffix) {
    return failureLine("launch_failed", launchFailed + " " + suffix);
}

// The real executable, copied into a package made here, run with a home of its own the way a command-line caller
// runs it. The mode refuses root, so as root the tests of an ordinary caller run again as an unprivileged user.
class EnsureRunningExecutable : public ::testing::Test {
protected:
    // The members are initialised in the order of their declaration: package_ needs root_, data_
    // needs home_, and store_ needs data_. Moving a declaration below one that uses it would break
    // this.
    EnsureRunningExecutable()
        : package_(root_.path(), TESSARY_HOST_EXECUTABLE, false), data_(test::dataFolder(home_.path())), store_(data_) {
        std::filesystem::permissions(runtimeFolder_.path(), std::filesystem::perms(0700));
    }

    struct Outcome {
        int status;
        std::string output;
    };

    // Without a graphic session both display variables are present but empty. WAYLAND_DISPLAY is
    // empty in either case, so DISPLAY alone makes the difference between the two environments.
    std::map<std::string, std::string> environment(bool graphic = true) const {
        return {{"HOME", home_.path().string()},
                {"XDG_RUNTIME_DIR", runtimeFolder_.path().string()},
                {"DISPLAY", graphic ? ":0" : ""},
                {"WAYLAND_DISPLAY", ""}};
    }

    Outcome run(const char* argument = "--ensure-running", bool graphic = true) const {
        return run(package_.executable(), argument, graphic);
    }
    // The executable has to be passed as a path object. With two string literals the overload
    // above would win, because a pointer converts to bool without a user-defined conversion, and
    // the argument would be lost.
    Outcome run(const std::filesystem::path& executable, const std::string& argument, bool graphic = true) const {
        test::HelperProcess process(executable.string(), {argument}, environment(graphic));
        // The limit must stay well above the 35 seconds the mode allows itself, or the timeout
        // test would end here before the mode has given its answer.
        const auto ending = process.finish(std::chrono::seconds(90));
        // Nothing may appear on standard error in any run. EXPECT is used because ASSERT cannot
        // return from a function that has a result.
        EXPECT_EQ(ending.error, "");
        return {ending.status, ending.output};
    }

    // A host of this package that is alive: the package's executable waiting in its paste-session mode.
    std::unique_ptr<test::HelperProcess> startStandInHost() const {
        auto host = std::make_unique<test::HelperProcess>(package_.executable().string(),
                                                          std::vector<std::string>{"--paste-session"}, environment());
        return host;
    }
    HostStartupState stateOf(pid_t pid, StartupPhase phase, std::optional<StartupBlock> reason = std::nullopt) const {
        std::optional<HostProcessIdentity> identity;
        // A child that was just started still shows the test binary as its executable until it has
        // called exec. Reading the identity too early would describe this test process's program,
        // so the wait goes on until the two paths differ.
        EXPECT_TRUE(test::waitUntil([&] {
            identity = HostProcessIdentity::read(pid);
            return identity && identity->executable != std::filesystem::canonical("/proc/self/exe").string();
        }));
        // The state carries the session of the test process, which also starts the executable
        // under test, so the session gives no ground for a refusal.
        return HostStartupState(*identity, platform::SecuritySession::caller()->sessionID, phase, reason);
    }

    test::TempDir root_;
    test::TempDir home_;
    test::TempDir runtimeFolder_;
    test::StartupPackage package_;
    std::filesystem::path data_;
    HostStartupStore store_;
};

// Whoever runs it: a caller without a graphic session is turned away, with exactly one line.
TEST_F(EnsureRunningExecutable, WithoutAGraphicSessionTheCallerIsTurnedAway) {
    const std::string line = failureLine("non_interactive", "Open Tessary in the signed-in user's graphical session.");
    for (const char* mode : {"--ensure-running", "--recover-fault"}) {
        const Outcome outcome = run(mode, false);
        EXPECT_EQ(outcome.status, 1) << mode;
        EXPECT_EQ(outcome.output, line) << mode;
    }
    // The missing lock file shows that the caller is turned away before the mode begins its work
    // in the data folder.
    EXPECT_FALSE(std::filesystem::exists(data_ / "startup.lock"));
}

TEST_F(EnsureRunningExecutable, RootIsTurnedAway) {
    TESSARY_REQUIRE_ROOT();
    // The environment here has a display, so the refusal comes from the user alone. It has the
    // same code and message as a missing graphic session.
    const Outcome outcome = run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output,
              failureLine("non_interactive", "Open Tessary in the signed-in user's graphical session."));
}

// A caller that stopped reading does not kill the mode: the status still tells the result.
TEST_F(EnsureRunningExecutable, AClosedOutputStillGivesTheStatus) {
    // The missing display makes the mode end with a refusal line. Writing that line to a pipe
    // without a reader raises SIGPIPE, whose default action would end the process before it could
    // return 1.
    test::HelperProcess process(package_.executable().string(), {"--ensure-running"}, environment(false));
    process.closeOutput();
    EXPECT_EQ(process.finish().status, 1);
}

TEST_F(EnsureRunningExecutable, BrokenPackagesNameWhatFailed) {
    TESSARY_RUN_UNPRIVILEGED();
    const std::filesystem::path resources = package_.resources();
    const std::filesystem::path receipt = resources / "build-receipt.json";

    // Each break below is undone before the next one, so every answer has a single cause. A
    // missing receipt is reported with the system's own error, ENOENT, which is 2.
    std::filesystem::rename(receipt, root_ / "receipt");
    EXPECT_EQ(run().output, launchFailureLine("[package:NSPOSIXErrorDomain_2]"));
    std::filesystem::rename(root_ / "receipt", receipt);

    // The receipt can be read and is valid JSON this time, but names another owner. That is not a
    // system error, so the code changes from NSPOSIXErrorDomain_2 to other_2.
    test::writeFile(receipt, R"({"owner":"someone-else"})");
    EXPECT_EQ(run().output, launchFailureLine("[package:other_2]"));
    test::writeFile(receipt, R"({"owner":"tessary-package-v1"})");

    const std::string plist = test::readFile(package_.app() / "Contents/Info.plist");
    std::string otherPlist = plist;
    // Both identifiers are 20 characters long, so only the identifier changes and the rest of the
    // file keeps its place. If the text were not found, replace would throw instead of leaving the
    // file as it was.
    otherPlist.replace(otherPlist.find("com.veltrano.tessary"), 20, "com.example.unrelate");
    test::writeFile(package_.app() / "Contents/Info.plist", otherPlist);
    EXPECT_EQ(run().output, launchFailureLine("[package:other_2]"));
    test::writeFile(package_.app() / "Contents/Info.plist", plist);

    std::filesystem::rename(resources / "runtime/cli.js", root_ / "cli.js");
    EXPECT_EQ(run().output, launchFailureLine("[package:other_2]"));
    std::filesystem::rename(root_ / "cli.js", resources / "runtime/cli.js");

    // The file is still there but cannot be read. Root would pass over the permission bits, which
    // is one reason why this test needs an unprivileged user.
    std::filesystem::permissions(resources / "runtime/host.js", std::filesystem::perms::none);
    EXPECT_EQ(run().output, launchFailureLine("[package:other_2]"));
    std::filesystem::permissions(resources / "runtime/host.js", test::readableMode);

    // The executable moved within the package: what runs is no longer the package's TessaryHost.
    std::filesystem::rename(package_.executable(), package_.executable().string() + "-old");
    // A copy goes back to the expected place, so the package itself is whole again. What is left
    // to refuse is that the running process was started from the path ending in -old.
    std::filesystem::copy_file(package_.executable().string() + "-old", package_.executable());
    const Outcome moved = run(std::filesystem::path(package_.executable().string() + "-old"), "--ensure-running");
    EXPECT_EQ(moved.status, 1);
    EXPECT_EQ(moved.output, launchFailureLine("[package:other_2]"));

    // An executable outside any package.
    EXPECT_EQ(run(std::filesystem::path(TESSARY_HOST_EXECUTABLE), "--ensure-running").output,
              launchFailureLine("[package:other_2]"));
    // Nothing was made in the data folder by any of them.
    EXPECT_FALSE(std::filesystem::exists(data_ / "startup.lock"));
}

TEST_F(EnsureRunningExecutable, ALoosenedStateFileIsUnsafe) {
    TESSARY_RUN_UNPRIVILEGED();
    test::IdleProcess host;
    // An idle process is not the package's executable, which would give existingIdentity later on.
    // Getting initialState instead shows that the file's mode is looked at first.
    store_.write(stateOf(host.pid(), StartupPhase::ready));
    std::filesystem::permissions(data_ / HostStartupStore::fileName, std::filesystem::perms(0644));
    EXPECT_EQ(run().output, launchFailureLine("[initialState:unsafe_state]"));
}

// Reported at once although the gate is held here for the whole test: a blocked or failed host is not waited for.
TEST_F(EnsureRunningExecutable, ABlockedOrFailedLiveHostIsReportedAtOnce) {
    TESSARY_RUN_UNPRIVILEGED();
    const HostStartupGate gate(data_, 0);
    test::IdleProcess host;
    // The idle process runs another program than the package's, yet these phases are reported as
    // they stand. The comparison of executables, which refuses a host that is starting, comes
    // later.
    const std::vector<std::tuple<HostStartupState, std::string, std::string>> table{
        {stateOf(host.pid(), StartupPhase::paused, StartupBlock::paused), "paused",
         "Tessary is paused. Resume it in the local app."},
        {stateOf(host.pid(), StartupPhase::stopped, StartupBlock::stopped), "stopped",
         "Tessary was stopped. Restart services in the local app."},
        {stateOf(host.pid(), StartupPhase::failed), "failed",
         "Tessary failed. Run CLI recover or restart services in the local app; do not replay the previous "
         "action."},
        {stateOf(host.pid(), StartupPhase::permissionsRequired), "permissions_required",
         "Open Tessary and grant Accessibility and Screen Recording in System Settings."},
    };
    for (const auto& [state, code, message] : table) {
        store_.write(state);
        const Outcome outcome = run();
        EXPECT_EQ(outcome.status, 1) << code;
        EXPECT_EQ(outcome.output, failureLine(code, message));
    }
}

TEST_F(EnsureRunningExecutable, AHostOfAnotherExecutableIsNotOurs) {
    TESSARY_RUN_UNPRIVILEGED();
    test::IdleProcess other;
    // The phase is starting because a blocked or failed phase would be answered before the
    // executable is compared.
    store_.write(stateOf(other.pid(), StartupPhase::starting));
    EXPECT_EQ(run().output, launchFailureLine("[existingIdentity:unavailable]"));
}

TEST_F(EnsureRunningExecutable, AReadyHostWithAListeningRuntimeIsReady) {
    TESSARY_RUN_UNPRIVILEGED();
    // The process, the socket and the state are all needed, and the first two must stay in scope
    // through both runs. The recovery mode gives the same answer, as a ready host has nothing to
    // recover.
    const auto host = startStandInHost();
    const test::ListeningSocket runtime(data_ / "runtime.sock");
    store_.write(stateOf(host->pid(), StartupPhase::ready));
    for (const char* mode : {"--ensure-running", "--recover-fault"}) {
        const Outcome outcome = run(mode);
        EXPECT_EQ(outcome.status, 0) << mode;
        EXPECT_EQ(outcome.output, "{\"ok\":true,\"state\":\"ready\"}\n") << mode;
    }
}

// The whole budget: a host holds its lock and never says it is ready.
TEST_F(EnsureRunningExecutable, ALockHolderThatNeverBecomesReadyTimesOut) {
    TESSARY_RUN_UNPRIVILEGED();
    // The test holds the lock without writing any state, so there is a host to wait for but none
    // to describe. This run takes the full 35 seconds.
    const HostLock host(data_);
    const Outcome outcome = run();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(
        outcome.output,
        failureLine("timeout", "Tessary did not become ready within 35 seconds. Check its status in the local app."));
}

} // namespace
} // namespace tessary
