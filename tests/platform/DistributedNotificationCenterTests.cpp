/*
 * Exercises notification delivery between centers that share a directory, where each observer owns
 * a Unix datagram socket file and a post is sent to the sockets found there. Handlers run on the
 * main run loop, so a test must keep running that loop after a post before it can look at what was
 * recorded. Most tests use a fixture with one center for observing and another for posting over
 * the same fresh directory. Some go below the centers and write raw datagrams to a socket file, or
 * fork a child to get a second real process. Counting the directory's entries shows when sockets
 * are made and removed.
 */
#include "platform/Clock.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/FileDescriptor.h"
#include "platform/PrivateDirectory.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace tessary::platform {
namespace {

using Notification = DistributedNotificationCenter::Notification;
using UserInfo = std::map<std::string, std::string>;

// Runs the main loop (where handlers are delivered) until `condition` holds.
bool deliverUntil(const std::function<bool()>& condition) {
    // Each poll runs the main loop for a slice of 0.01 on the uptime clock and then tests the
    // condition. Waiting without running the loop would never deliver anything, since handlers are
    // called from it. The result is false when the wait gives up, so callers assert on it.
    return test::waitUntil([&] {
        RunLoop::main().runUntil(uptime() + 0.01);
        return condition();
    });
}

// Returns every entry's name, not just those of sockets, so a stray file is counted too. The
// iterator promises no order, so a caller that looks at more than one name must sort first. A
// directory that does not exist makes it throw.
std::vector<std::string> socketFiles(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

// Sends `bytes` as one datagram straight to the socket file at `path`, the way a foreign program would.
void sendRaw(const std::filesystem::path& path, const std::string& bytes) {
    // An ASSERT in this helper returns from the helper alone, so the calling test goes on after a
    // failure here. An empty string is a valid datagram of length 0, for which sendto gives 0 and
    // the comparison still holds.
    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(socket.get(), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because strcpy also writes the terminating zero into the fixed array.
    ASSERT_LT(path.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(sendto(socket.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof address),
              static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
}

// Members are built in this order and destroyed in reverse: the path needs the root, the centers
// need the path, and the folder must outlast both centers. Two centers on one directory stand in
// for two programs.
struct NotificationFixture : ::testing::Test {
    test::TempDir root;
    std::filesystem::path directory = root / "notifications";
    DistributedNotificationCenter receiver{directory};
    DistributedNotificationCenter sender{directory};
};

TEST_F(NotificationFixture, APostReachesObserversOfAnotherCenterWithTheKernelsSender) {
    // Declared before the observation, so that it is destroyed after it: the handler holds a
    // reference to this vector.
    std::vector<Notification> received;
    auto observation = receiver.addObserver(
        "com.example.ping", std::nullopt, [&](const Notification& notification) { received.push_back(notification); });
    // Values that a text format could spoil: quotes and braces, an empty value, and bytes outside
    // ASCII. They must come back byte for byte.
    const UserInfo info{{"request", "{\"id\":\"x\"}"}, {"empty", ""}, {"unicode", "\xE4\xBD\xA0\xE5\xA5\xBD"}};
    sender.post("com.example.ping", "501:812:1700000000123456", info);

    ASSERT_TRUE(deliverUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].name, "com.example.ping");
    EXPECT_EQ(received[0].object, "501:812:1700000000123456");
    EXPECT_EQ(received[0].userInfo, info);
    EXPECT_EQ(received[0].sender.pid, getpid());
    EXPECT_EQ(received[0].sender.uid, getuid());
    EXPECT_EQ(received[0].sender.gid, getgid());
    // The directory is private, and its sockets are all that is in it.
    struct stat status {};
    ASSERT_EQ(lstat(directory.c_str(), &status), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so equality means
    // owner access and no other bit at all.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    // The one file belongs to the receiver's observer. The sending center has no observer and
    // leaves no file of its own.
    EXPECT_EQ(socketFiles(directory).size(), 1u);
}

TEST_F(NotificationFixture, ObserversSeeOnlyTheirNameAndObject) {
    std::map<std::string, std::vector<std::string>> seen;
    // The observer's name is captured by value, since the reference parameter is gone by the time
    // the handler runs; the map is shared by reference. An entry reads name/object, with /end
    // added for a marker, so an empty object gives "X/" or "X//end".
    const auto recorder = [&](const std::string& observer) {
        return [&seen, observer](const Notification& notification) {
            seen[observer].push_back(notification.name + "/" + notification.object +
                                     (notification.userInfo.count("end") ? "/end" : ""));
        };
    };
    // Three filters on one name: a given object, no filter, and the empty string, which accepts
    // just posts whose object is empty and is not the same as no filter. The fourth observer sits
    // on the other center, so the sender also hears its own post.
    auto exact = receiver.addObserver("X", std::string("a"), recorder("X/a"));
    auto anyObject = receiver.addObserver("X", std::nullopt, recorder("X/*"));
    auto emptyObject = receiver.addObserver("X", std::string(""), recorder("X/''"));
    auto other = sender.addObserver("Y", std::nullopt, recorder("Y/*"));

    sender.post("X", "a", {});
    sender.post("X", "b", {});
    sender.post("X", "", {});
    sender.post("Y", "a", {});
    sender.post("x", "a", {}); // names are compared exactly
    // Each observer's datagrams arrive in order, so a last notification it accepts marks the end of the run.
    sender.post("X", "a", {{"end", ""}});
    sender.post("X", "", {{"end", ""}});
    sender.post("Y", "a", {{"end", ""}});

    const auto ended = [&](const std::string& observer) {
        // The emptiness test comes first because indexing the map creates an empty vector, and
        // back() on that would be undefined.
        return !seen[observer].empty() && seen[observer].back().ends_with("/end");
    };
    // The unfiltered observer accepts both X markers, so the first one does not end its run. Its
    // five entries are a, b, the empty object and the two markers, hence a count in place of the
    // marker test.
    ASSERT_TRUE(deliverUntil([&] { return ended("X/a") && ended("X/''") && ended("Y/*") && seen["X/*"].size() == 5; }));
    EXPECT_EQ(seen["X/a"], (std::vector<std::string>{"X/a", "X/a/end"}));
    EXPECT_EQ(seen["X/*"], (std::vector<std::string>{"X/a", "X/b", "X/", "X/a/end", "X//end"}));
    EXPECT_EQ(seen["X/''"], (std::vector<std::string>{"X/", "X//end"}));
    EXPECT_EQ(seen["Y/*"], (std::vector<std::string>{"Y/a", "Y/a/end"}));
}

TEST_F(NotificationFixture, AnotherProcessIsNamedByItsRealPid) {
    std::vector<Notification> received;
    auto observation = receiver.addObserver(
        "com.example.child", std::nullopt, [&](const Notification& notification) { received.push_back(notification); });
    // The message cannot name another sender: the pid comes from the kernel. The receiver's thread runs already, so
    // the child makes only system calls, on what was prepared before the fork.
    const auto message = DistributedNotificationCenter::encode("com.example.child", "", {{"pid", "1"}});
    ASSERT_TRUE(message);
    const auto sockets = socketFiles(directory);
    ASSERT_EQ(sockets.size(), 1u);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (directory / sockets[0]).string();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    // No terminator is copied: the address was zeroed, and the size check leaves at least one zero
    // byte after the path.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool sent = socket >= 0 && ::sendto(socket, message->data(), message->size(), 0,
                                                  reinterpret_cast<const sockaddr*>(&address),
                                                  sizeof address) == static_cast<ssize_t>(message->size());
        // _exit skips the test framework, destructors and exit handlers, which belong to the
        // parent and here would act on its socket files. The status tells the parent whether the
        // whole datagram was sent.
        _exit(sent ? 0 : 2);
    }
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which also
    // reaps it. A child still running at the end of the wait is killed and reaped below, so that a
    // failed test leaves no process behind.
    const bool ended = test::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        test::waitForProcess(child);
    }
    ASSERT_TRUE(ended) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(deliverUntil([&] { return !received.empty(); }));
    // The true pid stands in the sender, while the claimed "1" arrives as plain user info and
    // carries no weight.
    EXPECT_EQ(received[0].sender.pid, child);
    EXPECT_EQ(received[0].sender.uid, getuid());
    EXPECT_EQ(received[0].userInfo.at("pid"), "1");
}

TEST_F(NotificationFixture, TheSocketOfAnObserverThatDiedIsRemovedByTheNextPost) {
    // The pipe tells the parent when the child's observer exists; without it the kill could come
    // before there is any socket file to leave behind.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        try {
            // Both the center and the observation are allocated and never freed, because
            // destroying either would remove the socket file this test needs to find orphaned.
            auto* own = new DistributedNotificationCenter(directory);
            // Kept until the process is killed.
            new auto(own->addObserver("com.example.dead", std::nullopt, [](const Notification&) {}));
        } catch (...) {
            // Leaving closes the child's write end, so the parent's read gives 0 and its assertion
            // fails at once.
            _exit(2);
        }
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(3);
        for (;;)
            pause();
    }
    // The parent must drop its own copy of the write end. Otherwise a child that ended early would
    // never bring end of file, and the read below would block for ever.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Killed, the process cannot remove its socket file.
    kill(child, SIGKILL);
    // Waiting for the end makes sure the kernel has closed the child's socket before the post is
    // sent to it.
    test::waitForProcess(child);
    ASSERT_EQ(socketFiles(directory).size(), 1u);

    // A file that is not a socket is no observer and is left alone.
    test::writeFile(directory / "stray.sock", "x");
    std::vector<Notification> received;
    auto live = receiver.addObserver("com.example.dead", std::nullopt,
                                     [&](const Notification& notification) { received.push_back(notification); });
    // Three entries: the dead child's socket, the stray file and the new observer's socket. Adding
    // an observer cleans up nothing; that is left to the post.
    EXPECT_EQ(socketFiles(directory).size(), 3u);
    sender.post("com.example.dead", "", {});
    ASSERT_TRUE(deliverUntil([&] { return received.size() == 1; }));
    auto left = socketFiles(directory);
    // Socket names start with a pid, and digits sort before letters, so the live socket comes
    // first and stray.sock second.
    std::sort(left.begin(), left.end());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1], "stray.sock");
    // The dash matters: without it pid 12 would also match a name that starts with 123.
    EXPECT_TRUE(left[0].starts_with(std::to_string(getpid()) + "-")) << left[0];
}

TEST_F(NotificationFixture, MalformedDatagramsAreDroppedAndTheObserverKeepsListening) {
    std::vector<Notification> received;
    auto observation = receiver.addObserver(
        "N", std::nullopt, [&](const Notification& notification) { received.push_back(notification); });
    const auto files = socketFiles(directory);
    ASSERT_EQ(files.size(), 1u);
    const auto socket = directory / files[0];

    const std::string good = *DistributedNotificationCenter::encode("N", "o", {{"k", "v"}});
    std::string wrongVersion = good;
    // Byte 4 is the first of the version field, right after the four bytes of magic.
    wrongVersion[4] = 2;
    std::string duplicateKey = *DistributedNotificationCenter::encode("N", "o", {{"k", "v"}, {"l", "w"}});
    // The message ends with the second key, four bytes of length and the one-byte value. Counted
    // from the end, "w" is at 1, its length at 5 to 2, and "l" at 6.
    duplicateKey[duplicateKey.size() - 6] = 'k'; // the second key becomes "k" as well
    std::string hugeCount = *DistributedNotificationCenter::encode("N", "o", {});
    // With no user info the count is the last field. It now claims the largest number a 32-bit
    // field holds, with no entry following, so a decoder must not reserve room on its word.
    hugeCount.replace(hugeCount.size() - 4, 4, std::string("\xFF\xFF\xFF\xFF", 4));
    // In order: empty, no header, one byte short, one byte over, wrong magic, then the three
    // altered messages, and last a valid message padded past the size limit.
    const std::vector<std::string> garbage{
        "",
        "hello",
        good.substr(0, good.size() - 1),
        good + "x",
        "XXXX" + good.substr(4),
        wrongVersion,
        duplicateKey,
        hugeCount,
        good + std::string(DistributedNotificationCenter::maximumMessageSize, 'x'),
    };
    // Each is checked twice: directly against the decoder, and over the socket to show that the
    // receiving side survives it.
    for (const auto& bytes : garbage) {
        EXPECT_FALSE(DistributedNotificationCenter::decode(bytes).has_value()) << bytes.size();
        sendRaw(socket, bytes);
    }
    sendRaw(socket, good);
    ASSERT_TRUE(deliverUntil([&] { return !received.empty(); }));
    // The loop runs a little longer, so that a bad datagram wrongly accepted would show up as a
    // second entry.
    RunLoop::main().runUntil(uptime() + 0.05);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].object, "o");
    EXPECT_EQ(received[0].userInfo, (UserInfo{{"k", "v"}}));
}

TEST_F(NotificationFixture, APostOverTheLimitFailsAndOneAtTheLimitArrives) {
    std::vector<Notification> received;
    auto observation = receiver.addObserver(
        "N", std::nullopt, [&](const Notification& notification) { received.push_back(notification); });
    // Header (magic, version), name, object, count, one key and one value with their lengths.
    const std::size_t fixed = 4 + 4 + (4 + 1) + 4 + 4 + (4 + 1) + 4;
    const std::string fits(DistributedNotificationCenter::maximumMessageSize - fixed, 'v');
    // A try block, because the error's code is checked as well as its type. One byte over the
    // limit must give EMSGSIZE.
    try {
        sender.post("N", "", {{"k", fits + "v"}});
        FAIL() << "an oversized post was sent";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EMSGSIZE);
    }
    sender.post("N", "", {{"k", fits}});
    ASSERT_TRUE(deliverUntil([&] { return !received.empty(); }));
    EXPECT_EQ(received[0].userInfo.at("k").size(), fits.size());
}

TEST_F(NotificationFixture, RemovedObserversHearNothingAndLeaveNoSocket) {
    int calls = 0;
    auto removed = receiver.addObserver("N", std::nullopt, [&](const Notification&) { ++calls; });
    int witnessCalls = 0;
    auto witness = receiver.addObserver("N", std::nullopt, [&](const Notification&) { ++witnessCalls; });
    // Sent, perhaps already received by the receiving thread, but not yet delivered on the main loop.
    sender.post("N", "", {});
    // Removal happens before the loop has run again, so a notification already queued for this
    // observer must be discarded. The witness, which gets the same post, shows that delivery
    // itself worked.
    receiver.removeObserver(removed);
    receiver.removeObserver(removed); // twice is harmless
    ASSERT_TRUE(deliverUntil([&] { return witnessCalls == 1; }));
    sender.post("N", "", {});
    ASSERT_TRUE(deliverUntil([&] { return witnessCalls == 2; }));
    EXPECT_EQ(calls, 0);

    // Dropping the last reference removes an observation too.
    witness.reset();
    // Empty although `removed` still holds its pointer: removeObserver takes the file away at
    // once, without waiting for the last reference.
    EXPECT_TRUE(socketFiles(directory).empty());
    // A later observer hears the next post: by then the dropped one would have heard it too.
    int laterCalls = 0;
    auto later = receiver.addObserver("N", std::nullopt, [&](const Notification&) { ++laterCalls; });
    sender.post("N", "", {});
    ASSERT_TRUE(deliverUntil([&] { return laterCalls == 1; }));
    EXPECT_EQ(witnessCalls, 2);
    EXPECT_EQ(calls, 0);
}

TEST(DistributedNotificationCenter, ACenterStopsItsObserversWhenDestroyed) {
    test::TempDir root;
    const auto directory = root / "notifications";
    // Declared outside the block so that the observation survives its center. The center's
    // destructor must remove the socket file even while someone still holds the observation.
    std::shared_ptr<DistributedNotificationCenter::Observation> outliving;
    {
        DistributedNotificationCenter center(directory);
        outliving = center.addObserver("N", std::nullopt, [](const Notification&) {});
        EXPECT_EQ(socketFiles(directory).size(), 1u);
    }
    EXPECT_TRUE(socketFiles(directory).empty());
    outliving.reset(); // after its center: nothing left to do, nothing to crash
}

TEST(DistributedNotificationCenter, ADirectoryOthersCanReachIsRefused) {
    test::TempDir root;
    const auto directory = root / "notifications";
    std::filesystem::create_directory(directory);
    // Mode 0750, set explicitly because the umask affects what create_directory makes. Group
    // access alone is enough for a refusal.
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec);
    // Construction succeeds even on an unacceptable directory; the refusal comes from the first
    // call that uses it.
    DistributedNotificationCenter center(directory);
    EXPECT_THROW(center.addObserver("N", std::nullopt, [](const Notification&) {}), std::system_error);
    EXPECT_THROW(center.post("N", "", {}), std::system_error);
    // Nor is a symbolic link followed to a private directory elsewhere.
    const auto elsewhere = root / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    // The target is private, so the link itself is the one thing left to object to.
    std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
    std::filesystem::create_directory_symlink(elsewhere, root / "link");
    DistributedNotificationCenter linked(root / "link");
    EXPECT_THROW(linked.post("N", "", {}), std::system_error);
}

TEST(DistributedNotificationCenter, TheDefaultCenterLivesInTheUsersPrivateFolder) {
    std::vector<Notification> received;
    auto& center = DistributedNotificationCenter::defaultCenter();
    auto observation = center.addObserver("com.example.default", std::string("k"),
                                          [&](const Notification& notification) { received.push_back(notification); });
    // This directory is not made fresh for the test, so a count of one also requires that no other
    // observer has a socket there at this moment.
    EXPECT_EQ(socketFiles(PrivateDirectory::location("tessary") / "notifications").size(), 1u);
    center.post("com.example.default", "k", {});
    ASSERT_TRUE(deliverUntil([&] { return !received.empty(); }));
    // This center outlives the test while the handler refers to a local vector, so the observation
    // must not remain.
    center.removeObserver(observation);
}

} // namespace
} // namespace tessary::platform
