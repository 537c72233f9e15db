/*
 * Runs ConnectCommand against real processes and checks the result: the output text on success, or
 * a failure for a missing part, a bad end, too much output or too much time. A test installs a
 * behaviour with tool and then calls execute, which blocks until the result is known. Scripts that
 * must be seen to die first write their process ids to files, which readPid and gone follow up.
 * The last test covers run, which returns at once and delivers through the main loop.
 */
#include "core/connect/ConnectCommand.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <csignal>
#include <sys/stat.h>
#include <thread>

namespace tessary {
namespace {

// A package whose interpreter is a shell script written by the test; the command-line script is an empty file.
class ConnectCommandTest : public ::testing::Test {
protected:
    // Creates everything but the interpreter, so running before tool is called finds none.
    ConnectCommandTest() : paths(directory / "Resources", test::testHome()) {
        std::filesystem::create_directories(paths.node().parent_path());
        std::filesystem::create_directories(paths.cliScript().parent_path());
        test::writeFile(paths.cliScript(), "");
    }

    // Replaces any earlier script. The first line makes the system start /bin/sh on this file, so
    // the arguments meant for the interpreter arrive as the script's own.
    void tool(const std::string& body) {
        test::writeFile(paths.node(), "#!/bin/sh\n" + body + "\n");
        ::chmod(paths.node().c_str(), 0755);
    }

    ConnectResult execute(std::vector<std::string> arguments = {"preflight"}, double timeout = 20,
                          std::size_t limit = ConnectCommand::defaultOutputLimit) {
        return ConnectCommand::execute(paths, arguments, timeout, limit);
    }

    static pid_t readPid(const std::filesystem::path& file) {
        pid_t pid = 0;
        EXPECT_TRUE(test::waitUntil([&] {
            const std::string text = std::filesystem::exists(file) ? test::readFile(file) : "";
            // The final newline shows that the number is complete; without this check a
            // half-written id could be read.
            if (text.empty() || text.back() != '\n')
                return false;
            pid = std::stoi(text);
            return true;
        }));
        return pid;
    }

    // Gone, or a zombie that nobody has reaped yet (a killed helper's new parent may not be a reaping init).
    static bool gone(pid_t pid) {
        // Signal 0 only asks whether the process exists. A zombie still exists for this call,
        // hence the look at its state below.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        const auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
        std::string text;
        try {
            text = test::readFile(stat);
        } catch (const std::exception&) {
            // The process can vanish between the two checks, and then its file can no longer be
            // read.
            return true;
        }
        // The name in parentheses may itself hold a parenthesis, so the last one is searched. In
        // "42 (sh) Z 1" it is at 6, and the state letter is two further, at 8.
        const auto end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z';
    }

    // Must stay declared before paths, which is built from it; members are initialised in this
    // order.
    test::TempDir directory;
    HostPaths paths;
};

TEST_F(ConnectCommandTest, RunsTheScriptWithTheArgumentsAndGivesItsOutput) {
    tool(R"(printf '%s|' "$@")");
    const ConnectResult result = execute({"skill", "prompt", "--profile", "a b'c"});
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // The script path comes first, then the arguments. The one with a blank and a quote arrives
    // whole, so no shell splits it on the way.
    EXPECT_EQ(std::get<std::string>(result), paths.cliScript().string() + "|skill|prompt|--profile|a b'c|");
}

TEST_F(ConnectCommandTest, RunsInTheWorkerEnvironmentWithQuietInputAndError) {
    test::EnvironmentGuard options("NODE_OPTIONS", "--inspect");
    // Standard input is the null device (cat ends at once) and standard error goes nowhere.
    tool("cat; echo noise >&2; printf '%s %s' \"${NODE_OPTIONS-none}\" \"$CUA_DRIVER_EMBEDDED\"");
    const ConnectResult result = execute();
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // "none" is printed only if NODE_OPTIONS is unset, so the value set above did not reach the
    // tool. Any input read by cat or a captured error line would also show up here.
    EXPECT_EQ(std::get<std::string>(result), "none 1");
}

TEST_F(ConnectCommandTest, CollectsOutputWrittenInPiecesAndAfterTheOutputIsClosed) {
    // The pause makes the output arrive in separate parts, and the 20000 bytes after it must be
    // joined on without loss.
    tool("printf a; sleep 0.2; printf b; head -c 20000 /dev/zero | tr '\\0' c");
    const ConnectResult pieces = execute();
    ASSERT_TRUE(std::holds_alternative<std::string>(pieces));
    EXPECT_EQ(std::get<std::string>(pieces), "ab" + std::string(20000, 'c'));

    // A tool that closes its output first is still waited for, and its status decides.
    tool("printf early; exec >&-; sleep 0.3; exit 0");
    EXPECT_EQ(std::get<std::string>(execute()), "early");
    tool("printf early; exec >&-; sleep 0.3; exit 4");
    // The text written before the close is given up once the status is not zero.
    EXPECT_EQ(execute(), ConnectResult(ConnectFailure(ConnectFailure::command)));
}

TEST_F(ConnectCommandTest, ReportsEachWayOfFailing) {
    struct Case {
        const char* name;
        std::string body; // empty: the interpreter is missing
        std::size_t limit;
        ConnectResult expected;
    };
    const std::size_t limit = 4096;
    // The limit is inclusive: 4096 bytes pass and 4097 fail. No output at all is a success with an
    // empty string, and output before a bad status or a signal does not count.
    const std::vector<Case> cases{
        {"no interpreter", "", limit, ConnectFailure(ConnectFailure::unavailable)},
        {"non-zero status", "echo '{}'; exit 3", limit, ConnectFailure(ConnectFailure::command)},
        {"ended by a signal", "printf x; kill -TERM $$", limit, ConnectFailure(ConnectFailure::command)},
        {"exactly the limit", "head -c 4096 /dev/zero", limit, std::string(4096, '\0')},
        {"one byte over the limit", "head -c 4097 /dev/zero", limit, ConnectFailure(ConnectFailure::output)},
        {"empty output", "exit 0", limit, std::string()},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Removes the script of the previous row, which would otherwise stand in for the missing
        // interpreter.
        std::filesystem::remove(paths.node());
        if (!entry.body.empty())
            tool(entry.body);
        EXPECT_EQ(execute({"preflight"}, 20, entry.limit), entry.expected);
    }
}

TEST_F(ConnectCommandTest, NeedsAnExecutableInterpreterAndAReadableScript) {
    tool("echo fine");
    ::chmod(paths.node().c_str(), 0644);
    EXPECT_EQ(execute(), ConnectResult(ConnectFailure(ConnectFailure::unavailable)));
    ::chmod(paths.node().c_str(), 0755);

    std::filesystem::remove(paths.cliScript());
    EXPECT_EQ(execute(), ConnectResult(ConnectFailure(ConnectFailure::unavailable)));
    // The path exists again, but a directory is not a script that can be read.
    std::filesystem::create_directory(paths.cliScript());
    EXPECT_EQ(execute(), ConnectResult(ConnectFailure(ConnectFailure::unavailable)));
}

TEST_F(ConnectCommandTest, UnreadableScriptIsUnavailable) {
    // Root may read a file whatever its permission bits say, so the check means nothing there.
    TESSARY_REQUIRE_NON_ROOT();
    tool("echo fine");
    ::chmod(paths.cliScript().c_str(), 0200);
    EXPECT_EQ(execute(), ConnectResult(ConnectFailure(ConnectFailure::unavailable)));
}

TEST_F(ConnectCommandTest, KillsAToolThatOutlivesItsTimeWithWhatItStarted) {
    const auto pidFile = directory / "tool.pid";
    const auto helperFile = directory / "helper.pid";
    // $! is the helper's id and $$ the shell's own. The final exec keeps that id, so the file
    // names the process that is still sleeping when the time runs out.
    tool("sleep 60 & echo $! > '" + helperFile.string() + "'; echo $$ > '" + pidFile.string() +
         "'; printf partial; exec sleep 60");
    // Long enough for a loaded machine to start the tool and its helper, which say who they are, before the kill.
    EXPECT_EQ(execute({"preflight"}, 3), ConnectResult(ConnectFailure(ConnectFailure::timeout)));
    const pid_t toolPid = readPid(pidFile);
    const pid_t helperPid = readPid(helperFile);
    EXPECT_TRUE(test::waitUntil([&] { return gone(toolPid); }));
    // The helper is not the tool's child once the tool is gone; it is killed all the same.
    EXPECT_TRUE(test::waitUntil([&] { return gone(helperPid); }));

    // Closing the output does not stop the clock.
    tool("exec >&-; exec sleep 60");
    EXPECT_EQ(execute({"preflight"}, 0.3), ConnectResult(ConnectFailure(ConnectFailure::timeout)));
}

TEST_F(ConnectCommandTest, KillsAToolThatWritesTooMuch) {
    const auto pidFile = directory / "tool.pid";
    // The exec keeps the recorded id for cat, which writes without end, so the output limit is
    // what stops it.
    tool("echo $$ > '" + pidFile.string() + "'; exec cat /dev/zero");
    EXPECT_EQ(execute(), ConnectResult(ConnectFailure(ConnectFailure::output)));
    const pid_t pid = readPid(pidFile);
    EXPECT_TRUE(test::waitUntil([&] { return gone(pid); }));
}

TEST_F(ConnectCommandTest, RunDeliversOnTheMainQueue) {
    tool("printf done");
    const auto mainThread = std::this_thread::get_id();
    std::optional<ConnectResult> delivered;
    bool onMain = false;
    // The callback writes to local variables by reference, so the test has to wait for it before
    // returning.
    ConnectCommand::run(paths, {"preflight"}, 20, 1024, [&](ConnectResult result) {
        onMain = std::this_thread::get_id() == mainThread;
        delivered = std::move(result);
    });
    // The test itself occupies the main thread, so nothing can be delivered until the loop below
    // runs, even if the tool has already finished.
    EXPECT_FALSE(delivered.has_value());
    ASSERT_TRUE(test::runMainLoopUntil([&] { return delivered.has_value(); }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(*delivered, ConnectResult(std::string("done")));
}

} // namespace
} // namespace tessary
