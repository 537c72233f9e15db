// The stand-in driver, run as the host runs it.

#include "tests/e2e/support/E2ESupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tessary::e2e {
namespace {

// lstat looks at the path itself without following a symbolic link. A missing path gives false
// too, so EXPECT_FALSE(isSocket(...)) holds once the socket file is gone.
bool isSocket(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

// The mask keeps the setuid, setgid and sticky bits beside the nine permission bits, so a match
// with 0600 also means those three are clear. When lstat fails, the zeroed status gives 0.
mode_t permissions(const std::string& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

// A socket file bound by nobody any more, as a crashed worker leaves it.
void leaveStaleSocket(const std::string& path) {
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy writes no terminator. The address was zeroed and one byte is held back, so sun_path
    // still ends in a null.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding creates the file and closing the descriptor does not unlink it. As listen was not
    // called, a connection to it is refused.
    ASSERT_EQ(::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(descriptor);
}

TEST(StandinDriver, ServesItsSocketUntilEndOfInput) {
    TestUser user;
    user.createDataDirectory();
    auto driver = startDriver(user);
    LineClient client(user.driverSocket());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(permissions(user.driverSocket()), 0600u);
    const Json reply = client.request(Json{{"op", "ping"}});
    EXPECT_EQ(reply["ok"], true);
    // The matching pid shows that the answer comes from the process started here and not from
    // another listener on that path.
    EXPECT_EQ(reply["pid"], driver->pid());

    // The host closes the pipe first on every stop.
    driver->closeInput();
    EXPECT_EQ(driver->waitForExit(), 0);
    EXPECT_FALSE(isSocket(user.driverSocket()));
}

TEST(StandinDriver, EndsOnSigtermAndRemovesItsSocket) {
    TestUser user;
    user.createDataDirectory();
    auto driver = startDriver(user);
    // A connection first proves that the driver is up, so the signal meets a serving driver and
    // not one still starting.
    ASSERT_TRUE(LineClient(user.driverSocket()).connected());
    driver->signal(SIGTERM);
    EXPECT_EQ(driver->waitForExit(), 0);
    EXPECT_FALSE(isSocket(user.driverSocket()));
}

TEST(StandinDriver, ReplacesAStaleSocketAndRefusesAnythingElse) {
    TestUser user;
    user.createDataDirectory();
    leaveStaleSocket(user.driverSocket());
    {
        auto driver = startDriver(user);
        EXPECT_EQ(LineClient(user.driverSocket()).request(Json{{"op", "ping"}})["ok"], true);
        {
            // A second driver finds the first one listening and leaves it alone.
            auto second = startDriver(user);
            EXPECT_EQ(second->waitForExit(), 2);
            EXPECT_NE(second->errorOutput().find("already listens"), std::string::npos) << second->errorOutput();
        }
        // Answering again shows that the second driver neither removed nor replaced the first
        // one's socket file.
        EXPECT_EQ(LineClient(user.driverSocket()).request(Json{{"op", "ping"}})["ok"], true);
    }
    // remove only returns false when the path is already gone, so this works whether or not the
    // first driver took its socket away.
    std::filesystem::remove(user.driverSocket());
    test::writeFile(user.driverSocket(), "not a socket");
    auto driver = startDriver(user);
    EXPECT_EQ(driver->waitForExit(), 2);
    EXPECT_EQ(test::readFile(user.driverSocket()), "not a socket");
}

TEST(StandinDriver, ScenarioWithoutSocketExitsWithItsStatus) {
    TestUser user;
    user.createDataDirectory();
    // Status 7 differs from the 0 and 2 expected elsewhere in these tests, so it can only come
    // from the scenario.
    user.writeScenario(Json{{"driver", {{"createSocket", false}, {"exitAfterSeconds", 0.2}, {"exitStatus", 7}}}});
    auto driver = startDriver(user);
    EXPECT_EQ(driver->waitForExit(), 7);
    EXPECT_FALSE(std::filesystem::exists(user.driverSocket()));
}

TEST(StandinDriver, ScenarioIgnoringSigtermAndEndOfInputNeedsSigkill) {
    TestUser user;
    user.createDataDirectory();
    user.writeScenario(Json{{"driver", {{"ignoreSigterm", true}, {"ignoreEndOfInput", true}}}});
    auto driver = startDriver(user);
    LineClient client(user.driverSocket());
    ASSERT_TRUE(client.connected());
    driver->signal(SIGTERM);
    driver->closeInput();
    // A signal is delivered before the process runs again, so an answer after it proves the driver ignored it.
    EXPECT_EQ(client.request(Json{{"op", "ping"}})["ok"], true);
    EXPECT_TRUE(driver->running());
    // 128 plus the signal number is the shell's way of writing death by a signal: 128 + 9 = 137.
    EXPECT_EQ(driver->stop(std::chrono::milliseconds(200)), 128 + SIGKILL);
}

TEST(StandinDriver, RefusesABadScenarioLoudly) {
    TestUser user;
    user.createDataDirectory();
    user.writeScenario(Json{{"driver", {{"exitAfterSeconds", "soon"}}}});
    auto driver = startDriver(user);
    EXPECT_EQ(driver->waitForExit(), 2);
    EXPECT_NE(driver->errorOutput().find("exitAfterSeconds"), std::string::npos) << driver->errorOutput();
}

} // namespace
} // namespace tessary::e2e
