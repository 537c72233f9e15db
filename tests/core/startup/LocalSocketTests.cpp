/*
 * Checks how LocalSocket judges a Unix-domain socket path and what removeStale is willing to
 * delete, with real sockets in a temporary directory. connectionError gives an errno value, 0 for
 * a connection made, and acceptsConnections answers yes or no. removeStale accepts a missing path,
 * deletes the user's own socket that refuses connections, and otherwise throws HostFailure and
 * leaves the path in place. BoundSocket and makeDeadSocket supply the live and dead sockets for
 * this.
 */
#include "core/base/HostFailure.h"
#include "core/startup/LocalSocket.h"
#include "tests/core/ForkedChild.h"
#include "tests/support/TestSupport.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A Unix-domain socket bound at `path`; listening or, like the leftover of a crashed worker, not.
class BoundSocket {
public:
    BoundSocket(const fs::path& path, bool listening) {
        descriptor_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed address and the byte held back keep the path terminated. On Linux sun_path
        // has 108 bytes, so the 104-byte path used below still fits whole.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (descriptor_ < 0 || bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (listening && listen(descriptor_, 8) != 0))
            throw std::runtime_error("cannot bind " + path.string() + ": " + std::strerror(errno));
    }
    // Closing does not unlink the path: the socket file stays behind, and connecting to it is
    // refused.
    ~BoundSocket() { close(descriptor_); }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;

private:
    int descriptor_ = -1;
};

// A socket file that nobody listens on any more.
void makeDeadSocket(const fs::path& path) {
    // The unnamed object is destroyed at the end of this statement, which leaves only the file.
    BoundSocket(path, false);
}

std::string pathOfLength(const TempDir& temp, std::size_t length) {
    // Appending an empty name gives the directory with a closing slash. If that is 20 bytes, a
    // length of 103 adds 83 letters. The length must not be below the directory's own, or the
    // unsigned subtraction wraps round.
    std::string path = (temp / "").string();
    path += std::string(length - path.size(), 's');
    return path;
}

TEST(LocalSocket, PathLimitIs103Bytes) {
    TempDir temp;
    // ENOENT shows that a path of exactly 103 bytes is tried; there is just nothing there.
    EXPECT_EQ(LocalSocket::connectionError(pathOfLength(temp, 103)), ENOENT);
    EXPECT_FALSE(LocalSocket::acceptsConnections(pathOfLength(temp, 103)));
    for (std::size_t length : {104, 200}) {
        try {
            // A path that is too long must throw. Answering false would look the same as a socket
            // nobody listens on.
            LocalSocket::acceptsConnections(pathOfLength(temp, length));
            ADD_FAILURE() << length << " bytes accepted";
        } catch (const HostFailure& failure) {
            EXPECT_EQ(failure, HostFailure::socketPathTooLong);
        }
    }
    // Linux itself takes a little more, so a leftover socket at 104 bytes can exist; it is not touched.
    const std::string tooLong = pathOfLength(temp, 104);
    makeDeadSocket(tooLong);
    try {
        LocalSocket::removeStale(tooLong);
        ADD_FAILURE() << "removed";
    } catch (const HostFailure& failure) {
        EXPECT_EQ(failure, HostFailure::socketPathTooLong);
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(tooLong)));
}

TEST(LocalSocket, TellsListeningFromDeadSockets) {
    TempDir temp;
    const BoundSocket live(temp / "live.sock", true);
    makeDeadSocket(temp / "dead.sock");
    EXPECT_EQ(LocalSocket::connectionError((temp / "live.sock").string()), 0);
    EXPECT_TRUE(LocalSocket::acceptsConnections((temp / "live.sock").string()));
    // A refusal means that the file exists without a listener, which sets it apart from a missing
    // path.
    EXPECT_EQ(LocalSocket::connectionError((temp / "dead.sock").string()), ECONNREFUSED);
    EXPECT_FALSE(LocalSocket::acceptsConnections((temp / "dead.sock").string()));
    EXPECT_FALSE(LocalSocket::acceptsConnections((temp / "missing.sock").string()));

    // A listener in another process, as the workers are.
    test::ForkedChild other([&] { new BoundSocket(temp / "other.sock", true); });
    // The child never deletes its BoundSocket, so the listener stays open while the child lives.
    EXPECT_TRUE(LocalSocket::acceptsConnections((temp / "other.sock").string()));
}

TEST(LocalSocket, RemoveStaleDeletesOnlyTheUsersOwnRefusingSocket) {
    TempDir temp;
    const fs::path missing = temp / "missing.sock";
    // Nothing to remove is not a failure.
    LocalSocket::removeStale(missing.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));

    const fs::path dead = temp / "dead.sock";
    makeDeadSocket(dead);
    LocalSocket::removeStale(dead.string());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dead)));

    struct Case {
        const char* name;
        // Puts something at the path that removeStale must refuse with the expected failure.
        std::function<void(const fs::path&)> make;
        HostFailure::Case expected;
    };
    // Keeps the listener open until the test ends. Destroyed inside make, it would be a dead
    // socket, which may be removed.
    std::vector<std::unique_ptr<BoundSocket>> listeners;
    const std::vector<Case> cases = {
        {"regular", [](const fs::path& path) { test::writeFile(path, "x"); }, HostFailure::socketOccupied},
        {"directory", [](const fs::path& path) { fs::create_directory(path); }, HostFailure::socketOccupied},
        {"link to a dead socket",
         [&](const fs::path& path) {
             // The target alone could be removed, so this case shows that the link itself is
             // judged and not what it leads to.
             makeDeadSocket(temp / "target.sock");
             fs::create_symlink(temp / "target.sock", path);
         },
         HostFailure::socketOccupied},
        {"listening", [&](const fs::path& path) { listeners.push_back(std::make_unique<BoundSocket>(path, true)); },
         HostFailure::alreadyRunning},
    };
    for (const auto& item : cases) {
        const fs::path path = temp / (std::string("case-") + std::to_string(&item - cases.data()));
        item.make(path);
        try {
            LocalSocket::removeStale(path.string());
            ADD_FAILURE() << item.name << ": removed";
        } catch (const HostFailure& failure) {
            EXPECT_EQ(failure, item.expected) << item.name;
        }
        // symlink_status looks at the path itself, so a link counts as present whatever its
        // target.
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << item.name << " must be left alone";
    }
    EXPECT_TRUE(fs::exists(temp / "target.sock"));
}

TEST(LocalSocket, RemoveStaleLeavesAnotherUsersDeadSocket) {
    TESSARY_REQUIRE_ROOT();
    TempDir temp;
    const fs::path theirs = temp / "theirs.sock";
    makeDeadSocket(theirs);
    // Only the owner changes; the socket is as dead as the one removed in the test above.
    ASSERT_EQ(lchown(theirs.c_str(), test::otherUserID(), test::otherUserID()), 0);
    EXPECT_THROW(LocalSocket::removeStale(theirs.string()), HostFailure);
    EXPECT_TRUE(fs::exists(fs::symlink_status(theirs)));
}

} // namespace
} // namespace tessary
