#include "platform/UnixSocket.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

int errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

// One limit for every socket the host and its tools make or reach, whatever room this system's address has.
TEST(UnixSocket, AddressesHoldAtMost103BytesAndNoNul) {
    const std::string longest(UnixSocket::maxPathBytes, 'a');
    const auto address = UnixSocket::addressOf(longest);
    EXPECT_EQ(std::string(address.address.sun_path), longest);
    EXPECT_EQ(address.length, offsetof(sockaddr_un, sun_path) + 104);
    EXPECT_EQ(errorOf([&] { UnixSocket::addressOf(longest + "a"); }), ENAMETOOLONG);
    EXPECT_EQ(errorOf([&] { UnixSocket::connectionError(longest + "a"); }), ENAMETOOLONG);
    EXPECT_EQ(errorOf([] { UnixSocket::addressOf(""); }), EINVAL);
    EXPECT_EQ(errorOf([] { UnixSocket::addressOf(std::string("/tmp/a\0b", 8)); }), EINVAL);
}

struct Listener {
    explicit Listener(const std::string& path, bool listening) {
        const auto address = UnixSocket::addressOf(path);
        descriptor = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(descriptor, address.get(), address.length), 0);
        if (listening) {
            EXPECT_EQ(listen(descriptor, 4), 0);
        }
    }
    ~Listener() { close(descriptor); }
    int descriptor = -1;
};

TEST(UnixSocket, RemoveStaleTakesOnlyTheUsersOwnDeadSocket) {
    test::TempDir temp;
    const std::string path = (temp / "a.sock").string();
    EXPECT_EQ(UnixSocket::removeStale(path).check, UnixSocket::StaleCheck::free);

    { Listener dead(path, false); }
    EXPECT_EQ(UnixSocket::connectionError(path), ECONNREFUSED);
    EXPECT_EQ(UnixSocket::removeStale(path).check, UnixSocket::StaleCheck::free);
    EXPECT_FALSE(std::filesystem::exists(path));

    {
        Listener live(path, true);
        EXPECT_EQ(UnixSocket::connectionError(path), 0);
        const auto result = UnixSocket::removeStale(path);
        EXPECT_EQ(result.check, UnixSocket::StaleCheck::inUse);
        EXPECT_EQ(result.error, 0);
        const int connected = UnixSocket::connectTo(path);
        EXPECT_GE(connected, 0);
        close(connected);
    }
    std::filesystem::remove(path);

    test::writeFile(path, "not a socket");
    EXPECT_EQ(UnixSocket::removeStale(path).check, UnixSocket::StaleCheck::notOwnSocket);
    EXPECT_EQ(test::readFile(path), "not a socket");
}

// What a server about to bind a path is told: nothing when it may, else why not, as an errno.
TEST(UnixSocket, RemoveStaleOrThrowNamesWhatHoldsThePath) {
    test::TempDir temp;
    const std::string path = (temp / "b.sock").string();
    EXPECT_EQ(errorOf([&] { UnixSocket::removeStaleOrThrow(path); }), 0);
    { Listener dead(path, false); }
    EXPECT_EQ(errorOf([&] { UnixSocket::removeStaleOrThrow(path); }), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    {
        Listener live(path, true);
        EXPECT_EQ(errorOf([&] { UnixSocket::removeStaleOrThrow(path); }), EADDRINUSE);
    }
    std::filesystem::remove(path);
    test::writeFile(path, "not a socket");
    EXPECT_EQ(errorOf([&] { UnixSocket::removeStaleOrThrow(path); }), EEXIST);
    EXPECT_EQ(errorOf([] { UnixSocket::removeStaleOrThrow(""); }), EINVAL);
    // A folder that cannot be searched hides what is at the path: the step's own errno (root searches any folder).
    if (!test::runningAsRoot()) {
        std::filesystem::create_directory(temp / "closed");
        std::filesystem::permissions(temp / "closed", std::filesystem::perms::none);
        EXPECT_EQ(errorOf([&] { UnixSocket::removeStaleOrThrow((temp / "closed" / "c.sock").string()); }), EACCES);
        std::filesystem::permissions(temp / "closed", std::filesystem::perms::owner_all);
    }
}

// Where the directory lets others create files, a dead socket there may be another user's: it is never removed.
TEST(UnixSocket, RemoveStaleLeavesAnotherUsersDeadSocket) {
    TESSARY_REQUIRE_ROOT();
    test::TempDir temp;
    const std::string path = (temp / "theirs.sock").string();
    { Listener dead(path, false); }
    ASSERT_EQ(lchown(path.c_str(), test::otherUserID(), test::otherUserID()), 0);
    EXPECT_EQ(UnixSocket::removeStale(path).check, UnixSocket::StaleCheck::notOwnSocket);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

} // namespace
} // namespace tessary::platform
