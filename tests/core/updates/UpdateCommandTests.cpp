/*
 * Runs UpdateCommand against small shell scripts and checks how exit status, standard output and
 * the lines on standard error become one UpdateResult. The fixture writes each script to a file of
 * its own, starts a check or download, and lets the callbacks on its queue fill a Delivery, which
 * the test thread reads under the same mutex. Later tests follow real processes by pid through
 * cancellation and failed starts, where the order of exit, end of output and completion matters.
 * The last test starts no process and checks the texts and the equality of UpdateFailure.
 */
#include "core/base/HostPaths.h"
#include "core/l10n/L10n.h"
#include "core/updates/UpdateCommand.h"
#include "platform/DispatchQueue.h"
#include "tests/support/TestSupport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <sys/stat.h>
#include <system_error>

namespace tessary {
namespace {

namespace fs = std::filesystem;

// A complete answer to a check. It contains no single quote, so the tests can put it between
// single quotes in a shell script.
const char* const checkJSON = R"({"current":"1.0.0","latest":"1.1.0","available":true,"platform":"linux-x64",)"
                              R"("tag":"v1.1.0","url":"https://github.com/veltranohq/tessary/releases/tag/v1.1.0",)"
                              R"("notes":"Fixes"})";

// What one operation delivered on its callback queue, in order.
template <typename Value> struct Delivery {
    // Guards the members below, which the callback queue writes and the test thread reads.
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // Empty until the completion arrives. A second completion would simply replace the first, so
    // this cannot show that there was only one.
    std::optional<UpdateResult<Value>> result;
    bool progressAfterCompletion = false;

    bool finished() {
        std::lock_guard guard(mutex);
        return result.has_value();
    }
    UpdateResult<Value> wait() {
        EXPECT_TRUE(test::waitUntil([&] { return finished(); }));
        // finished() takes and releases the mutex itself, so it has to be over before the lock is
        // taken here.
        std::lock_guard guard(mutex);
        // Reached without a result only after a time-out, which the check above has already
        // reported; the launch failure just gives the caller something to return.
        return result.value_or(UpdateFailure(UpdateFailure::launch));
    }
};

// The update component played by a shell script written into the test's folder.
class UpdateCommandTest : public ::testing::Test {
protected:
    UpdateCommand component(const std::string& body) {
        // The counter gives component1, component2 and so on, so a new script never overwrites one
        // that may still be running.
        const auto script = directory / ("component" + std::to_string(++scripts));
        test::writeFile(script, "#!/bin/sh\n" + body + "\n");
        chmod(script.c_str(), 0755);
        // "--leading" must turn up before the command's own arguments. RELEASES tells a script
        // where the test's folder is, and PATH is all it has to find its tools. Nothing starts
        // until check or download is called.
        return UpdateCommand(script, {"--leading"}, {{"PATH", "/usr/bin:/bin"}, {"RELEASES", directory.string()}});
    }

    UpdateResult<UpdateCheck> check(const UpdateCommand& command) {
        // Shared with the callback, so a completion that comes after the wait has timed out still
        // finds its Delivery alive.
        auto delivery = std::make_shared<Delivery<UpdateCheck>>();
        command.check(queue, [delivery](UpdateResult<UpdateCheck> result) {
            std::lock_guard guard(delivery->mutex);
            delivery->result = std::move(result);
        });
        return delivery->wait();
    }

    std::shared_ptr<Delivery<UpdateDownload>> startDownload(const UpdateCommand& command,
                                                            std::shared_ptr<UpdateCommand::Run>* run = nullptr,
                                                            const std::string& version = "1.1.0") {
        auto delivery = std::make_shared<Delivery<UpdateDownload>>();
        auto started = command.download(
            version, directory / "download", queue,
            [delivery](std::int64_t downloaded, std::int64_t total) {
                std::lock_guard guard(delivery->mutex);
                // Compared under the same lock that the completion takes, and kept once true, so a
                // single late report is enough to show.
                delivery->progressAfterCompletion |= delivery->result.has_value();
                delivery->progress.emplace_back(downloaded, total);
            },
            [delivery](UpdateResult<UpdateDownload> result) {
                std::lock_guard guard(delivery->mutex);
                delivery->result = std::move(result);
            });
        // Only tests that cancel need the Run; the others pass nothing and let it go.
        if (run != nullptr)
            *run = started;
        return delivery;
    }

    // The order of these members matters: directory is built from temporary, and destruction runs
    // backwards, so the queue goes before the folder.
    test::TempDir temporary;
    std::filesystem::path directory = temporary.path();
    platform::DispatchQueue queue{"update-command-tests"};
    int scripts = 0;
};

std::string failureText(const UpdateResult<UpdateCheck>& result) {
    const auto* failure = std::get_if<UpdateFailure>(&result);
    return failure == nullptr ? "success" : failure->describe(HostLanguage::english);
}

TEST_F(UpdateCommandTest, DecidesTheOutcomeFromTheExitStatusTheOutputAndTheLastErrorLine) {
    // Quoted for the shell, to be passed to printf as the argument of %s.
    const std::string json = std::string("'") + checkJSON + "'";
    std::string pathAsLatest = checkJSON;
    // The first "1.1.0" in the text is the value of "latest", since "current" is 1.0.0. The tag
    // and the url keep the real version.
    pathAsLatest.replace(pathAsLatest.find("1.1.0"), 5, "../../../../tmp/x");
    const struct {
        std::string script;
        std::optional<UpdateFailure> failure; // none: success
    } cases[] = {
        {"echo 'checking releases' >&2; echo '{\"event\":\"progress\",\"downloaded\":1,\"total\":2}' >&2; printf %s " +
             json,
         std::nullopt},
        {"exit 0", UpdateFailure::unreadableOutput},
        {"printf 'not json'", UpdateFailure::unreadableOutput},
        {"printf '{\"current\":\"1.0.0\"}'", UpdateFailure::unreadableOutput},
        {"echo '{\"error\":{\"code\":\"timeout\",\"message\":\"slow\"}}' >&2; exit 1",
         UpdateFailure::serviceError("timeout", "slow")},
        {"echo '{\"error\":{\"code\":\"a\",\"message\":\"first\"}}' >&2; echo '{\"error\":{\"code\":\"b\",\"message\":"
         "\"second\"}}' >&2; echo 'free text' >&2; exit 1",
         UpdateFailure::serviceError("b", "second")},
        {"printf %s " + json + "; exit 1", UpdateFailure::unreadableOutput},
        {"echo '{\"error\":{\"code\":\"x\",\"message\":\"ignored\"}}' >&2; printf %s " + json, std::nullopt},
        {"echo '{\"error\":{\"code\":\"x\"}}' >&2; exit 2", UpdateFailure::unreadableOutput},
        // A "latest" that is no release version would name the stage folder and the download.
        {"printf %s '" + pathAsLatest + "'", UpdateFailure::unreadableOutput},
        {"echo '{\"error\":{\"code\":\"killed\",\"message\":\"by a signal\"}}' >&2; printf %s " + json +
             "; kill -KILL $$",
         UpdateFailure::serviceError("killed", "by a signal")},
    };
    // Together the cases give the rule. Exit status 0 with a readable answer succeeds even if an
    // error line was written. After another status or a signal, the last complete error line
    // decides: "b" wins over "a" although free text follows it. An error without a message does
    // not count, and where no error line is left the result is unreadableOutput, even if the
    // answer itself was good.
    for (const auto& testCase : cases) {
        const auto result = check(component(testCase.script));
        if (!testCase.failure) {
            ASSERT_TRUE(std::holds_alternative<UpdateCheck>(result)) << testCase.script << ": " << failureText(result);
            EXPECT_EQ(std::get<UpdateCheck>(result).latest, "1.1.0");
        } else {
            ASSERT_TRUE(std::holds_alternative<UpdateFailure>(result)) << testCase.script;
            EXPECT_EQ(std::get<UpdateFailure>(result), *testCase.failure)
                << testCase.script << ": " << failureText(result);
        }
    }
}

TEST_F(UpdateCommandTest, RunsTheComponentWithExactlyItsArgumentsAndEnvironment) {
    // Set in the test's own process before the component starts, to show that it is not inherited.
    setenv("UPDATE_COMMAND_TESTS_LEAK", "1", 1);
    // Records one argument per line and the whole environment, then answers properly so that the
    // check succeeds.
    const auto command = component("printf '%s\\n' \"$@\" > \"$RELEASES/arguments\"; env > \"$RELEASES/environment\"; "
                                   "printf %s '" +
                                   std::string(checkJSON) + "'");
    EXPECT_TRUE(std::holds_alternative<UpdateCheck>(check(command)));
    EXPECT_EQ(test::readFile(directory / "arguments"), "--leading\nupdate\ncheck\n");
    const std::string environment = test::readFile(directory / "environment");
    // Single names are looked for because a shell may add variables of its own, so the whole text
    // could not be compared.
    EXPECT_NE(environment.find("RELEASES=" + directory.string() + "\n"), std::string::npos);
    EXPECT_EQ(environment.find("UPDATE_COMMAND_TESTS_LEAK"), std::string::npos);
    EXPECT_EQ(environment.find("HOME="), std::string::npos);
    // The variable would otherwise stay set for later tests in this process.
    unsetenv("UPDATE_COMMAND_TESTS_LEAK");

    // The leading arguments are not part of this list.
    EXPECT_EQ(UpdateCommand::downloadArguments("1.2.3", "/stage/download"),
              (std::vector<std::string>{"update", "download", "--out", "/stage/download", "--release", "1.2.3",
                                        "--progress"}));

    // These paths need not exist: the command is only built and asked what it would run.
    const HostPaths paths("/Applications/Tessary.app/Contents/Resources", "/home/someone");
    const UpdateCommand packaged(paths, {{"PATH", "/bin"}, {"NODE_OPTIONS", "--inspect"}});
    EXPECT_EQ(packaged.executable(), paths.node());
    EXPECT_EQ(packaged.leadingArguments(), std::vector<std::string>{paths.cliScript().string()});
    EXPECT_EQ(packaged.environment(), HostPaths::childEnvironment({{"PATH", "/bin"}, {"NODE_OPTIONS", "--inspect"}}));
    EXPECT_EQ(UpdateCommand::repository, "veltranohq/tessary");
}

TEST_F(UpdateCommandTest, ReportsProgressInOrderBeforeTheCompletionAndIgnoresOtherLines) {
    // Long enough for a line to be dropped. The first overlong line is a well-formed progress
    // event padded with it, so {7, 9} would be reported if length did not matter.
    const std::string overlong(70000, 'x');
    // The lines passed over each fail in one way: another event name, no total, too long, or no
    // JSON. The second overlong line ends in what looks like a progress event. Seeing {7, 9} from
    // there would mean that reading had resumed in the middle of a line.
    const auto delivery = startDownload(component(
        "echo '{\"event\":\"progress\",\"downloaded\":0,\"total\":300}' >&2\n"
        "echo '{\"event\":\"done\",\"downloaded\":1,\"total\":1}' >&2\n"
        "echo '{\"event\":\"progress\",\"downloaded\":5}' >&2\n"
        "printf '{\"event\":\"progress\",\"downloaded\":7,\"total\":9,\"pad\":\"%s\"}\\n' " +
        overlong +
        " >&2\n"
        "echo '{\"event\":\"progress\",\"downloaded\":100,\"total\":300}' >&2\n"
        // An overlong line written at once with the line after it: only the overlong one is lost, whatever the
        // reads' boundaries.
        "printf '%s{\"event\":\"progress\",\"downloaded\":7,\"total\":9}\\n{\"event\":\"progress\",\"downloaded\":200,"
        "\"total\":300}\\n' " +
        overlong +
        " >&2\n"
        "echo 'Downloading Tessary.zip' >&2\n"
        "printf '{\"event\":\"progress\",\"downloaded\":300,\"total\":300}' >&2\n" // no line feed: never complete
        "echo >&2\n"
        "touch \"$RELEASES/download/Tessary.zip\"\n"
        "printf '{\"version\":\"1.1.0\",\"platform\":\"linux-x64\",\"path\":\"%s\",\"sha256\":\"00\",\"bytes\":300,"
        "\"signing\":\"signed\",\"commit\":\"abc\"}' \"$RELEASES/download/Tessary.zip\""));
    std::filesystem::create_directory(directory / "download");
    const auto result = delivery->wait();
    ASSERT_TRUE(std::holds_alternative<UpdateDownload>(result)) << std::get<UpdateFailure>(result).describe();
    EXPECT_EQ(std::get<UpdateDownload>(result).path, (directory / "download/Tessary.zip").string());
    std::lock_guard guard(delivery->mutex);
    // The script writes its last event without a line feed, and the bare echo after it supplies
    // one, so {300, 300} arrives as well.
    EXPECT_EQ(delivery->progress,
              (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 300}, {100, 300}, {200, 300}, {300, 300}}));
    EXPECT_FALSE(delivery->progressAfterCompletion);
}

TEST_F(UpdateCommandTest, AcceptsADownloadOnlyOfTheRequestedVersionDirectlyInTheTargetFolder) {
    // Fixes the other fields, so that the cases differ only in version and path.
    const auto download = [](std::string version, std::string path) {
        return UpdateDownload{std::move(version), "p", std::move(path), "00", 1, "s", "c"};
    };
    const struct {
        UpdateDownload download;
        bool accepted;
    } cases[] = {
        {download("1.1.0", "/stage/download/Tessary.zip"), true},
        {download("1.1.0", "/stage/./download/Tessary.zip"), true},
        {download("1.1.0", "/stage/x/../download/Tessary.zip"), true},
        {download("v1.1.0", "/stage/download/Tessary.zip"), false},
        {download("1.1.0 ", "/stage/download/Tessary.zip"), false},
        {download("1.1.0", "/stage/download/sub/Tessary.zip"), false},
        {download("1.1.0", "/stage/Tessary.zip"), false},
        {download("1.1.0", "/stage/download/.."), false},
        {download("1.1.0", "/stage/download/."), false},
        {download("1.1.0", "download/Tessary.zip"), false},
        {download("1.1.0", "/elsewhere/download/Tessary.zip"), false},
    };
    // The path is judged by its normalised text, and these files need not exist:
    // "/stage/x/../download/Tessary.zip" becomes "/stage/download/Tessary.zip", which lies
    // directly in the target. The version must match to the character, so neither "v1.1.0" nor
    // "1.1.0 " passes. The slash at the end of the target makes no difference.
    for (const auto& testCase : cases) {
        EXPECT_EQ(UpdateCommand::acceptsDownload(testCase.download, "1.1.0", "/stage/download/"), testCase.accepted)
            << testCase.download.version << " " << testCase.download.path;
    }
    // Only a release version names a download, even when the component repeats what it was asked for.
    EXPECT_FALSE(
        UpdateCommand::acceptsDownload(download("../x", "/stage/download/Tessary.zip"), "../x", "/stage/download"));

    // The same rule in a whole run: the script exits with 0 and names the right version, but a
    // path one folder too deep makes the answer count as unreadable.
    std::filesystem::create_directory(directory / "download");
    const auto nested = startDownload(
        component("printf '{\"version\":\"1.1.0\",\"platform\":\"p\",\"path\":\"%s\",\"sha256\":\"00\",\"bytes\":1,"
                  "\"signing\":\"s\",\"commit\":\"c\"}' \"$RELEASES/download/sub/Tessary.zip\""));
    EXPECT_EQ(std::get<UpdateFailure>(nested->wait()), UpdateFailure::unreadableOutput);
}

TEST_F(UpdateCommandTest, TheAcceptedDownloadIsReadFromTheTargetFolderWhateverItsSpelling) {
    // "x/.." leads back into the stage only on paper: x is a link elsewhere, where a package of another origin waits.
    std::filesystem::create_directory(directory / "download");
    std::filesystem::create_directories(directory / "elsewhere/inside");
    std::filesystem::create_directory(directory / "elsewhere/download");
    // The system resolves x first, so x/.. is "elsewhere" and the reported path would open the
    // planted file. Read as text, x/.. cancels out and the path names the file in the download
    // folder.
    std::filesystem::create_directory_symlink(directory / "elsewhere/inside", directory / "x");
    test::writeFile(directory / "download/Tessary.zip", "fetched");
    test::writeFile(directory / "elsewhere/download/Tessary.zip", "planted");
    const auto delivery = startDownload(
        component("printf '{\"version\":\"1.1.0\",\"platform\":\"p\",\"path\":\"%s\",\"sha256\":\"00\",\"bytes\":1,"
                  "\"signing\":\"s\",\"commit\":\"c\"}' \"$RELEASES/x/../download/Tessary.zip\""));
    const auto result = delivery->wait();
    ASSERT_TRUE(std::holds_alternative<UpdateDownload>(result)) << std::get<UpdateFailure>(result).describe();
    // The result carries the path in the target folder, not the spelling the component reported,
    // so whoever opens it later gets the fetched file.
    EXPECT_EQ(std::get<UpdateDownload>(result).path, (directory / "download/Tessary.zip").string());
    EXPECT_EQ(test::readFile(std::get<UpdateDownload>(result).path), "fetched");
}

TEST_F(UpdateCommandTest, HoldsFourMebibytesOfOutputAndRefusesOneByteMore) {
    // The limit counts the answer and the padding together. With an answer of 200 bytes, 4194304 -
    // 200 leaves room for 4194104 blanks.
    const std::size_t padding = UpdateCommand::outputLimit - std::string(checkJSON).size();
    // tr turns the zero bytes into blanks, which JSON allows after a value, so the answer stays
    // readable and only its length can decide.
    const std::string body = "printf %s '" + std::string(checkJSON) + "'; head -c ";
    EXPECT_TRUE(std::holds_alternative<UpdateCheck>(
        check(component(body + std::to_string(padding) + " /dev/zero | tr '\\0' ' '"))));
    EXPECT_EQ(
        std::get<UpdateFailure>(check(component(body + std::to_string(padding + 1) + " /dev/zero | tr '\\0' ' '"))),
        UpdateFailure::unreadableOutput);
    // A component that never stops writing is stopped.
    EXPECT_EQ(std::get<UpdateFailure>(check(component("exec cat /dev/zero"))), UpdateFailure::unreadableOutput);
}

TEST_F(UpdateCommandTest, CancelEndsAsCancelledEvenWhenTheComponentThenSucceeds) {
    std::filesystem::create_directory(directory / "download");
    std::shared_ptr<UpdateCommand::Run> run;
    // On SIGTERM the script prints a complete, acceptable answer and exits with 0. Judged by
    // status and output alone, this run would be a success.
    const auto delivery = startDownload(
        component(
            "trap 'printf %s \"{\\\"version\\\":\\\"1.1.0\\\",\\\"platform\\\":\\\"p\\\",\\\"path\\\":\\\"$RELEASES/"
            "download/T.zip\\\",\\\"sha256\\\":\\\"0\\\",\\\"bytes\\\":1,\\\"signing\\\":\\\"s\\\",\\\"commit\\\":"
            "\\\"c\\\"}\"; exit 0' TERM\n"
            "echo '{\"event\":\"progress\",\"downloaded\":1,\"total\":10}' >&2\n"
            "while :; do sleep 0.05; done"),
        &run);
    ASSERT_TRUE(run);
    // The trap is set before the progress line is written, so once progress arrives the script is
    // ready for the signal. An earlier SIGTERM would end it at once and the late success would not
    // be tested.
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard guard(delivery->mutex);
        return !delivery->progress.empty();
    }));
    run->cancel();
    EXPECT_EQ(std::get<UpdateFailure>(delivery->wait()), UpdateFailure::cancelled);
}

TEST_F(UpdateCommandTest, CancelAfterTheComponentExitedStillCancelsAnUndecidedResult) {
    // The component exits at once, but a process it left behind holds standard output open until told to go.
    std::shared_ptr<UpdateCommand::Run> run;
    auto delivery = std::make_shared<Delivery<UpdateCheck>>();
    // The subshell in the background inherits standard output, so the output does not end when the
    // component exits. The pid is written to another name and then moved, which lets the waiting
    // test see either no file or a whole one.
    run = component(
              "printf %s '" + std::string(checkJSON) +
              "'\n(while [ ! -e \"$RELEASES/release\" ]; do sleep 0.02; done) &\n"
              "echo $$ > \"$RELEASES/component.tmp\"; mv \"$RELEASES/component.tmp\" \"$RELEASES/component\"; exit 0")
              .check(queue, [delivery](UpdateResult<UpdateCheck> result) {
                  std::lock_guard guard(delivery->mutex);
                  delivery->result = std::move(result);
              });
    ASSERT_TRUE(run);
    ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(directory / "component"); }));
    const pid_t pid = std::stoi(test::readFile(directory / "component"));
    // Signal 0 only asks whether the process exists. A zombie still does, so a failure here means
    // that it has been reaped and not merely that it ended.
    ASSERT_TRUE(test::waitUntil([&] { return kill(pid, 0) != 0; })) << "the component has exited and been reaped";
    // The exit status is settled by now but the output is still open, so no result has been
    // decided and cancelling must still count.
    run->cancel();
    // Lets the subshell leave its loop, which closes standard output and allows the run to finish.
    test::writeFile(directory / "release", "");
    EXPECT_EQ(std::get<UpdateFailure>(delivery->wait()), UpdateFailure::cancelled);
}

TEST_F(UpdateCommandTest, AComponentThatCannotStartFailsAsLaunchAfterTheCallReturns) {
    auto delivery = std::make_shared<Delivery<UpdateCheck>>();
    // The queue is held busy until the call has returned, so a completion delivered properly cannot run early,
    // while one made inside the call (on this thread, or on another before the call returns) is seen as early
    // instead of blocking the call.
    std::atomic<bool> returned = false;
    std::atomic<bool> completedBeforeReturn = false;
    const auto gate = std::make_shared<std::mutex>();
    // Taken before the block is queued, so that the block has to wait on the gate and keeps the
    // queue busy.
    std::unique_lock hold(*gate);
    queue.async([gate] { std::lock_guard wait(*gate); });
    const auto run =
        UpdateCommand(directory / "missing", {}, {}).check(queue, [&, delivery](UpdateResult<UpdateCheck> r) {
            // Stored before the result, so the flag is final by the time wait() returns.
            completedBeforeReturn = !returned;
            std::lock_guard guard(delivery->mutex);
            delivery->result = std::move(r);
        });
    // Must come before the unlock; a completion that rightly waited for the queue would otherwise
    // be counted as early.
    returned = true;
    hold.unlock();
    // A component that never started leaves no Run to cancel, and the completion is the only
    // report of the failure.
    EXPECT_FALSE(run);
    EXPECT_EQ(std::get<UpdateFailure>(delivery->wait()), UpdateFailure::launch);
    EXPECT_FALSE(completedBeforeReturn);

    // This file exists but has not been made executable, which must end the same way as a missing
    // one.
    test::writeFile(directory / "not-executable", "#!/bin/sh\n");
    EXPECT_EQ(std::get<UpdateFailure>(check(UpdateCommand(directory / "not-executable", {}, {}))),
              UpdateFailure::launch);
}

TEST_F(UpdateCommandTest, AReaderThatCannotStartEndsTheComponentAndFailsAsLaunchOnce) {
    // The component ignores SIGTERM, so that only a sure end of it passes.
    UpdateCommand command = component("trap '' TERM\necho $$ > \"$RELEASES/pid.tmp\"; mv \"$RELEASES/pid.tmp\" "
                                      "\"$RELEASES/pid\"\nexec sleep 60");
    // exec keeps both the pid and the ignored signal, so the number in this file is that of a
    // sleep which SIGTERM does not end.
    const fs::path pidFile = directory / "pid";
    // Takes the place of the step that starts the reader's thread and throws the error std::thread
    // gives when the system has no thread left.
    command.setThreadStarter([&](const std::function<void()>&) {
        // The component runs by now; once it has said who it is, no thread is left for its reader.
        EXPECT_TRUE(test::waitUntil([&] { return fs::exists(pidFile); }));
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for the reader");
    });
    std::mutex mutex;
    // A list instead of a Delivery, because a second completion must show up and not replace the
    // first.
    std::vector<UpdateResult<UpdateCheck>> results;
    std::shared_ptr<UpdateCommand::Run> run;
    // The starter's exception has to be turned into a completion inside check and must not reach
    // the caller.
    EXPECT_NO_THROW(run = command.check(queue, [&](UpdateResult<UpdateCheck> result) {
        std::lock_guard guard(mutex);
        results.push_back(std::move(result));
    }));
    ASSERT_TRUE(fs::exists(pidFile));
    const pid_t pid = std::stoi(test::readFile(pidFile));
    // Whatever happens below, the test leaves no component behind.
    struct EndLeftover {
        pid_t pid;
        // Runs as well when an ASSERT below leaves the test early.
        ~EndLeftover() {
            if (kill(pid, 0) == 0)
                kill(pid, SIGKILL);
        }
    } endLeftover{pid};
    EXPECT_FALSE(run);
    EXPECT_TRUE(test::waitUntil([&] {
        std::lock_guard guard(mutex);
        return !results.empty();
    }));
    // Whatever is still queued comes out before this.
    queue.sync([] {});
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(std::get<UpdateFailure>(results.front()), UpdateFailure::launch);
    }
    // Ended and reaped before the failure was delivered: no process, not even a zombie, is left.
    errno = 0;
    // ESRCH means that there is no such process. errno is cleared first so that the value can only
    // come from this call.
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(UpdateFailureTests, DescribesEachCaseWithItsCatalogueText) {
    const auto english = [](const UpdateFailure& failure) { return failure.describe(HostLanguage::english); };
    // The rows with code "x" share one code and yet expect different texts, so there the message
    // has to decide. Anything after the known beginning, such as a version in brackets, does not
    // change the choice.
    const struct {
        UpdateFailure failure;
        L10nKey key;
    } cases[] = {
        {UpdateFailure::serviceError("timeout", "Cannot reach the update server"), L10nKey::updateErrorTimeout},
        {UpdateFailure::serviceError("network", "Cannot reach the update server: ENOTFOUND"),
         L10nKey::updateErrorNetwork},
        {UpdateFailure::serviceError("rate", "GitHub rate limit reached until 12:00"), L10nKey::updateErrorRateLimit},
        {UpdateFailure::serviceError("x", "The latest release changed"), L10nKey::updateErrorChanged},
        {UpdateFailure::serviceError("x", "The latest release has no package for this computer."),
         L10nKey::updateErrorNoPackage},
        {UpdateFailure::serviceError("x", "This build is already up to date (1.2.3)"), L10nKey::updateErrorUpToDate},
        {UpdateFailure::launch, L10nKey::updateErrorLaunch},
        {UpdateFailure::unreadableOutput, L10nKey::updateErrorOutput},
        {UpdateFailure::cancelled, L10nKey::commonCancel},
    };
    for (const auto& testCase : cases) {
        // Compared with the catalogue in both languages, so a changed wording does not break these
        // rows while a wrong key does.
        EXPECT_EQ(english(testCase.failure), L10n::text(testCase.key, HostLanguage::english));
        EXPECT_EQ(testCase.failure.describe(HostLanguage::chinese), L10n::text(testCase.key, HostLanguage::chinese));
    }

    // One lower-case letter is enough to miss the known beginning; the message is then shown as it
    // came, after a general introduction.
    EXPECT_EQ(english(UpdateFailure::serviceError("x", "cannot reach the update server")),
              "The update service reported: cannot reach the update server")
        << "prefixes are case-sensitive";
    EXPECT_EQ(english(UpdateFailure::verificationFailed(L10nKey::verifySignature)),
              "The package failed verification: Its signature does not match this app's developer.");

    // 500 characters, each an "e" with a combining accent (three bytes): the cut keeps 300 whole characters.
    std::string accented;
    for (int i = 0; i < 500; ++i)
        accented += "e\xcc\x81";
    // 300 characters of three bytes make 900 of the 1500 bytes. A limit of 300 bytes would keep
    // only 100 of these characters, and one of 300 code points only 150.
    EXPECT_EQ(english(UpdateFailure::serviceError("x", accented)),
              "The update service reported: " + accented.substr(0, 300 * 3));
    const std::string plain(500, 'm');
    EXPECT_EQ(english(UpdateFailure::serviceError("x", plain)), "The update service reported: " + plain.substr(0, 300));

    // Equality takes in the details as well as the case: a different message or a different
    // verification text makes two failures of the same kind unequal.
    EXPECT_EQ(UpdateFailure::serviceError("a", "b"), UpdateFailure::serviceError("a", "b"));
    EXPECT_NE(UpdateFailure::serviceError("a", "b"), UpdateFailure::serviceError("a", "c"));
    EXPECT_NE(UpdateFailure::verificationFailed(L10nKey::verifyBundle),
              UpdateFailure::verificationFailed(L10nKey::verifyExtract));
    EXPECT_NE(UpdateFailure(UpdateFailure::launch), UpdateFailure(UpdateFailure::cancelled));
}

} // namespace
} // namespace tessary
