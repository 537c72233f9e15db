// The package's update component (the command-line script stand-in's "update" commands) run by the host's own
// update runner, with the environment every child of the host gets.

#include "core/base/HostPaths.h"
#include "core/updates/UpdateCommand.h"
#include "platform/DispatchQueue.h"
#include "tests/e2e/support/E2ESupport.h"

#include <fstream>
#include <mutex>
#include <sstream>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the package's "update" commands through `UpdateCommand` and compares the answers with a
// folder of releases that the fixture builds on disk. Results and progress arrive in callbacks
// given to the runner along with a dispatch queue; they are stored in a shared `Delivery` under
// its mutex, and the test waits there for the final result. `check` blocks until that result is
// in, while `startDownload` returns at once so that a test can watch or cancel the run. A scenario
// must be written before the command starts. Files are read whole, as bytes, to compare a
// downloaded package with its source.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Shared by the callbacks and the waiting test, so both `progress` and `result` may be touched
// only with `mutex` held. It is kept in a `shared_ptr` that the callbacks also capture, so a
// callback that comes after a wait has given up still writes to a live object.
template <typename Value> struct Delivery {
    std::mutex mutex;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    std::optional<UpdateResult<Value>> result;

    UpdateResult<Value> wait() {
        // The lock is taken anew for each poll and released in between; holding it through the
        // whole wait would keep the callback from ever storing its result.
        EXPECT_TRUE(test::waitUntil(
            [&] {
                std::lock_guard guard(mutex);
                return result.has_value();
            },
            defaultDeadline));
        std::lock_guard guard(mutex);
        // When the deadline passes there is no result, and a launch failure is returned in its
        // place beside the failed EXPECT. The value is copied out, so `result` stays in the
        // object.
        return result.value_or(UpdateFailure(UpdateFailure::launch));
    }
};

class StandinUpdateTest : public ::testing::Test {
protected:
    StandinUpdateTest() {
        // Three folders, of which only 99.1.0 has a package and release data. 0.0.9 is an older
        // release without a package, and "not-a-version" has to be ignored when the newest is
        // chosen.
        fs::create_directories(releases / "0.0.9");
        fs::create_directories(releases / "99.1.0");
        fs::create_directories(releases / "not-a-version");
        fs::create_directories(download);
        // Odd sizes, so that the last progress step is a partial one.
        std::string package;
        // Appends multiples of 7919, one to a line, until there are at least 700001 bytes, and the
        // excess is then cut off. The text does not repeat, so a lost or misplaced block would
        // show when the files are compared. It takes about 71,000 lines, so the largest product is
        // near 565 million and fits a 32-bit int.
        for (int index = 0; package.size() < 700001; ++index)
            package += std::to_string(index * 7919) + "\n";
        package.resize(700001);
        test::writeFile(releases / "99.1.0" / "Tessary-99.1.0-linux.zip", package);
        test::writeFile(releases / "99.1.0" / "release.json",
                        R"({"notes":"## Fixes\n**Faster**","publishedAt":"2030-01-02T03:04:05Z","commit":"abc"})");
    }

    UpdateCommand command(std::map<std::string, std::string> extra = {}) {
        // `emplace` does not replace a key that is already there, so a caller's own value for the
        // releases folder, even an empty one, wins over the fixture's.
        extra.emplace("TESSARY_STANDIN_RELEASES", releases.string());
        std::map<std::string, std::string> environment;
        // The entries have the form NAME=value and are split at the first equals sign only, so a
        // value may itself contain one: "A=b=c" becomes A with "b=c".
        for (const auto& entry : user.environment(extra))
            environment.emplace(entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
        return UpdateCommand(HostPaths(Package::resources(), user.home()), environment);
    }

    UpdateResult<UpdateCheck> check(const UpdateCommand& component) {
        auto delivery = std::make_shared<Delivery<UpdateCheck>>();
        component.check(queue, [delivery](UpdateResult<UpdateCheck> result) {
            std::lock_guard guard(delivery->mutex);
            delivery->result = std::move(result);
        });
        return delivery->wait();
    }

    // The `UpdateCommand` may be a temporary that is gone when this returns, as in
    // `startDownload(command())`, and the download still has to finish. The run handle is passed
    // out only on request; without it the local handle is simply dropped.
    std::shared_ptr<Delivery<UpdateDownload>> startDownload(const UpdateCommand& component,
                                                            const std::string& version = "99.1.0",
                                                            std::shared_ptr<UpdateCommand::Run>* run = nullptr) {
        auto delivery = std::make_shared<Delivery<UpdateDownload>>();
        auto started = component.download(
            version, download, queue,
            [delivery](std::int64_t done, std::int64_t total) {
                std::lock_guard guard(delivery->mutex);
                delivery->progress.emplace_back(done, total);
            },
            [delivery](UpdateResult<UpdateDownload> result) {
                std::lock_guard guard(delivery->mutex);
                delivery->result = std::move(result);
            });
        if (run != nullptr)
            *run = started;
        return delivery;
    }

    // `releases` and `download` are computed from `user.root()`, so `user` has to stay declared
    // before them. The constructor body runs after all of these are ready.
    TestUser user;
    fs::path releases = user.root() / "releases";
    fs::path download = user.root() / "stage" / "download";
    platform::DispatchQueue queue{"standin-update-tests"};
};

TEST_F(StandinUpdateTest, CheckAnswersWithTheNewestReleaseOfTheFolder) {
    const auto result = check(command());
    // The streamed message is evaluated only when the assertion fails, that is, when the variant
    // does hold an `UpdateFailure`. On success `std::get` is not reached and cannot throw.
    ASSERT_TRUE(std::holds_alternative<UpdateCheck>(result)) << std::get<UpdateFailure>(result).describe();
    const auto& found = std::get<UpdateCheck>(result);
    EXPECT_EQ(found.current, TESSARY_PROJECT_VERSION);
    EXPECT_EQ(found.latest, "99.1.0");
    EXPECT_TRUE(found.available);
    EXPECT_EQ(found.notes, "## Fixes\n**Faster**");
    EXPECT_EQ(found.publishedAt, "2030-01-02T03:04:05Z");
    EXPECT_EQ(found.releasePage(), "https://github.com/veltranohq/tessary/releases/tag/v99.1.0");
    ASSERT_TRUE(found.asset);
    EXPECT_EQ(found.asset->name, "Tessary-99.1.0-linux.zip");
    EXPECT_EQ(found.asset->size, 700001);
}

TEST_F(StandinUpdateTest, CheckFindsNothingNewerWhenTheInstalledVersionIsTheNewest) {
    // What remains is 0.0.9 and the folder that is no version. The answer still names 0.0.9 as the
    // latest, but it is older than the installed version, so nothing is available and no asset is
    // given.
    fs::remove_all(releases / "99.1.0");
    const auto result = check(command());
    ASSERT_TRUE(std::holds_alternative<UpdateCheck>(result));
    EXPECT_FALSE(std::get<UpdateCheck>(result).available);
    EXPECT_EQ(std::get<UpdateCheck>(result).latest, "0.0.9");
    EXPECT_FALSE(std::get<UpdateCheck>(result).asset);
}

TEST_F(StandinUpdateTest, DownloadCopiesThePackageWithProgressAndItsDigest) {
    auto delivery = startDownload(command());
    const auto result = delivery->wait();
    ASSERT_TRUE(std::holds_alternative<UpdateDownload>(result)) << std::get<UpdateFailure>(result).describe();
    const auto& done = std::get<UpdateDownload>(result);
    EXPECT_EQ(done.path, (download / "Tessary-99.1.0-linux.zip").string());
    EXPECT_EQ(done.bytes, 700001);
    EXPECT_EQ(done.commit, "abc");
    EXPECT_EQ(readAll(done.path), readAll(releases / "99.1.0" / "Tessary-99.1.0-linux.zip"));
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(done.sha256.size(), 64u);
    // The digest is checked against an independent implementation.
    Process sum("/usr/bin/sha256sum", {done.path}, user.environment(), false);
    // `sha256sum` prints the digest first and the file name after it, so the first 64 characters
    // are the part to compare.
    EXPECT_EQ(sum.remainingOutput().substr(0, 64), done.sha256);
    EXPECT_FALSE(fs::exists(done.path + ".partial"));

    std::lock_guard guard(delivery->mutex);
    // At least a start, a middle and an end. The first report is 0 of 700001 and the last is the
    // full size, and the loop below requires each step to be strictly greater than the one before,
    // so a repeated count fails too.
    ASSERT_GE(delivery->progress.size(), 3u);
    EXPECT_EQ(delivery->progress.front(), std::make_pair(std::int64_t{0}, std::int64_t{700001}));
    EXPECT_EQ(delivery->progress.back(), std::make_pair(std::int64_t{700001}, std::int64_t{700001}));
    for (std::size_t index = 1; index < delivery->progress.size(); ++index)
        EXPECT_GT(delivery->progress[index].first, delivery->progress[index - 1].first);
}

// Each scenario, and each way the folder can fail, as the host's runner reports it.
TEST_F(StandinUpdateTest, ScenariosAndFaultsReachTheHostAsItsFailures) {
    struct Case {
        const char* name;
        Json scenario;
        bool download;
        std::optional<std::string> code; // the service failure's code; none for unreadable output
        std::map<std::string, std::string> environment;
    };
    // Two kinds of failure are expected. With a code, the component itself reported an error that
    // the host passes on. Without one, the host could not accept the answer: no error line, output
    // of 4194305 bytes (one over 4 MiB), a version that is really a path, a version other than the
    // requested 99.1.0, or a file outside the download folder.
    const std::vector<Case> cases = {
        {"failing check",
         {{"check", {{"fail", {{"code", "timeout"}, {"message", "It took too long."}}}}}},
         false,
         "timeout",
         {}},
        {"failing without an error line", {{"check", {{"fail", {{"status", 3}}}}}}, false, std::nullopt, {}},
        {"oversized output", {{"check", {{"outputBytes", 4 * 1024 * 1024 + 1}}}}, false, std::nullopt, {}},
        {"a path for the latest version", {{"check", {{"version", "../../../../tmp/x"}}}}, false, std::nullopt, {}},
        {"lying about the latest version", {{"download", {{"version", "99.2.0"}}}}, true, std::nullopt, {}},
        {"lying about the path", {{"download", {{"path", "/tmp/Tessary-99.1.0-linux.zip"}}}}, true, std::nullopt, {}},
        {"failing midway", {{"download", {{"failAfterBytes", 100000}}}}, true, "network", {}},
        {"no folder of releases", Json::object(), false, "network", {{"TESSARY_STANDIN_RELEASES", ""}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case starts with an empty folder, so the emptiness check after "failing midway"
        // sees only what that case left behind.
        fs::remove_all(download);
        fs::create_directories(download);
        user.writeScenario(Json{{"update", testCase.scenario}});
        // An empty value replaces the folder the fixture names.
        auto environment = testCase.environment;
        const auto component = command(environment);
        // Only a starting value, which both branches replace. Launch is neither of the kinds
        // expected below, so it could not pass for a correct result.
        UpdateFailure failure(UpdateFailure::launch);
        if (testCase.download) {
            const auto result = startDownload(component)->wait();
            ASSERT_TRUE(std::holds_alternative<UpdateFailure>(result));
            failure = std::get<UpdateFailure>(result);
        } else {
            const auto result = check(component);
            ASSERT_TRUE(std::holds_alternative<UpdateFailure>(result));
            failure = std::get<UpdateFailure>(result);
        }
        if (testCase.code) {
            EXPECT_EQ(failure.failure(), UpdateFailure::service);
            EXPECT_EQ(failure.serviceCode(), *testCase.code);
        } else {
            EXPECT_EQ(failure.failure(), UpdateFailure::unreadableOutput);
        }
        // The name is a `const char*`, so it is turned into a string to compare the text and not
        // the pointers. This case stops after 100000 of 700001 bytes, and the partial file must be
        // gone by the time the failure is reported.
        if (std::string(testCase.name) == "failing midway") {
            EXPECT_TRUE(fs::is_empty(download));
        }
    }
}

TEST_F(StandinUpdateTest, ASlowDownloadCanBeCancelled) {
    // The delay of 5 seconds at a step leaves time to cancel while the download is still under
    // way.
    user.writeScenario(Json{{"update", {{"download", {{"stepDelaySeconds", 5.0}}}}}});
    std::shared_ptr<UpdateCommand::Run> run;
    auto delivery = startDownload(command(), "99.1.0", &run);
    ASSERT_TRUE(run);
    // Waiting for the first progress report proves that the component is already running, so the
    // cancel hits a live download and not one that has yet to start.
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard guard(delivery->mutex);
        return !delivery->progress.empty();
    }));
    run->cancel();
    // A cancelled run still delivers through the same result callback, with a failure kind of its
    // own, so the caller does not need a separate path for it.
    const auto result = delivery->wait();
    ASSERT_TRUE(std::holds_alternative<UpdateFailure>(result));
    EXPECT_EQ(std::get<UpdateFailure>(result).failure(), UpdateFailure::cancelled);
}

} // namespace
} // namespace tessary::e2e
