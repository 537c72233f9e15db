// A fault-recovery request that comes from a process of another user. Two guards stand in its way: the user's
// notification folder, which another user cannot even enter, and the sender's credentials as the kernel reports
// them, which must be the user's own process that the request names. The second is tried with a socket that was
// opened for the other user's process, as a leaked descriptor would be; the user's own request right after it must
// still be answered and recover the service.

#include "app/startup/HostFaultRecoveryIPC.h"
#include "core/startup/HostProcessIdentity.h"
#include "platform/FileDescriptor.h"
#include "platform/UUID.h"
#include "tests/e2e/host/HostTestSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessary::e2e {
namespace {

namespace fs = std::filesystem;
namespace IPC = HostFaultRecoveryIPC;

// What a forked sender found: for the folder, whether it could connect by path (0 or the error), then for each socket
// it was given whether the datagram went out.
struct SendReport {
    int byPath = -1;
    std::vector<int> given;
};

// A process forked from this one (so it runs this very executable, as a command-line run of the host would) that,
// once told what to send, sends it and stays alive until it goes away, so that its identity can still be read while
// the host decides. With `user` it drops root for that user first. After the fork it does nothing but system calls:
// this process has threads.
class RequestSender {
public:
    RequestSender(std::vector<int> sockets, std::optional<fs::path> byPath, std::optional<uid_t> user)
        : count_(sockets.size()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (byPath) {
            const std::string path = byPath->string();
            if (path.size() >= sizeof address.sun_path)
                throw std::runtime_error("socket path too long");
            path.copy(address.sun_path, path.size());
        }
        int message[2];
        int report[2];
        int release[2];
        if (pipe2(message, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Only the parent's ends may keep these pipes open, or the reads below would never see their end.
            close(message[1]);
            close(report[0]);
            close(release[1]);
            if (user && (setgroups(0, nullptr) != 0 || setgid(*user) != 0 || setuid(*user) != 0))
                _exit(10);
            static char bytes[platform::DistributedNotificationCenter::maximumMessageSize];
            std::size_t length = 0;
            for (;;) {
                const ssize_t got = read(message[0], bytes + length, sizeof bytes - length);
                if (got > 0)
                    length += static_cast<std::size_t>(got);
                else if (got == 0 || errno != EINTR)
                    break;
            }
            int results[64] = {};
            results[0] = -1;
            if (byPath) {
                const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (socket < 0 || connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                    results[0] = errno;
                else
                    results[0] = ::send(socket, bytes, length, 0) < 0 ? errno : 0;
            }
            for (std::size_t index = 0; index < sockets.size() && index < 63; ++index)
                results[index + 1] = ::send(sockets[index], bytes, length, 0) < 0 ? errno : 0;
            if (write(report[1], results, sizeof results) != sizeof results)
                _exit(11);
            close(report[1]);
            char ignored;
            while (read(release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(message[0]);
        close(report[1]);
        close(release[0]);
        message_ = message[1];
        report_ = report[0];
        release_ = release[1];
    }
    ~RequestSender() {
        for (int descriptor : {message_, report_, release_})
            if (descriptor >= 0)
                close(descriptor);
        if (pid_ > 0)
            test::waitForProcess(pid_);
    }
    RequestSender(const RequestSender&) = delete;
    RequestSender& operator=(const RequestSender&) = delete;

    pid_t pid() const { return pid_; }

    // Sends `bytes` and gives what became of them.
    SendReport send(const std::string& bytes) {
        EXPECT_EQ(platform::writeAll(message_, bytes), 0);
        close(message_);
        message_ = -1;
        int results[64] = {};
        std::size_t got = 0;
        while (got < sizeof results) {
            pollfd readable{report_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(defaultDeadline.count())) <= 0)
                break;
            const ssize_t count = read(report_, reinterpret_cast<char*>(results) + got, sizeof results - got);
            if (count <= 0)
                break;
            got += static_cast<std::size_t>(count);
        }
        EXPECT_EQ(got, sizeof results) << "the sender reported nothing";
        SendReport report{results[0], {}};
        for (std::size_t index = 0; index < count_; ++index)
            report.given.push_back(results[index + 1]);
        return report;
    }

private:
    std::size_t count_;
    pid_t pid_ = -1;
    int message_ = -1;
    int report_ = -1;
    int release_ = -1;
};

class RecoverySenders : public InProcessHostTest {
protected:
    fs::path notificationFolder() const { return user.root() / "notifications"; }

    // A datagram socket connected to each observer in the user's notification folder now.
    std::vector<platform::FileDescriptor> connectToObservers() {
        std::vector<platform::FileDescriptor> sockets;
        for (const auto& entry : fs::directory_iterator(notificationFolder())) {
            if (!entry.is_socket())
                continue;
            platform::FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            entry.path().string().copy(address.sun_path, sizeof address.sun_path - 1);
            EXPECT_EQ(connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << entry.path();
            sockets.push_back(std::move(socket));
        }
        return sockets;
    }

    // The file of one observer in the folder (all are alike to a sender).
    fs::path firstObserver() const {
        for (const auto& entry : fs::directory_iterator(notificationFolder()))
            if (entry.is_socket())
                return entry.path();
        return notificationFolder() / "none";
    }

    static std::vector<int> descriptors(const std::vector<platform::FileDescriptor>& sockets) {
        std::vector<int> result;
        for (const auto& socket : sockets)
            result.push_back(socket.get());
        return result;
    }

    static std::string encoded(const HostFaultRecoveryRequest& request) {
        auto bytes =
            platform::DistributedNotificationCenter::encode(IPC::requestName, request.targetKey(), request.payload());
        EXPECT_TRUE(bytes);
        return bytes.value_or("");
    }
};

TEST_F(RecoverySenders, ARequestFromAnotherUsersProcessIsIgnoredAndTheUsersOwnIsAnswered) {
    TESSARY_REQUIRE_ROOT();
    // The service fails once, right after its first "ready".
    user.writeScenario({{"runtime", {{"exitAfterReady", {{"afterSeconds", 0}, {"status", 0}}}}}});
    launch(services(), true);
    ASSERT_TRUE(pumpUntil([&] { return host->serviceState() == ServiceState::failed; })) << host->statusText();
    const std::string failure = host->statusText();
    ASSERT_EQ(readState(user).value_or(Json())["state"], "failed");
    const std::size_t startsBefore = ControlLog(user).count("host_features");
    user.writeScenario(Json::object());

    // What the host's center delivers, seen by observers of the test: every request (with the kernel's word for its
    // sender) and every answer.
    std::vector<platform::DistributedNotificationCenter::Sender> requestsSeen;
    std::vector<std::pair<std::string, std::string>> answers;
    auto requests = notifications->addObserver(IPC::requestName, std::nullopt,
                                               [&](const platform::DistributedNotificationCenter::Notification& seen) {
                                                   requestsSeen.push_back(seen.sender);
                                               });
    auto replies = notifications->addObserver(
        IPC::replyName, std::nullopt, [&](const platform::DistributedNotificationCenter::Notification& seen) {
            answers.emplace_back(seen.object, seen.userInfo.count("result") ? seen.userInfo.at("result") : "");
        });

    const auto sockets = connectToObservers();
    ASSERT_GE(sockets.size(), 3u) << "the host's observers and the test's two";
    const auto current = HostProcessIdentity::read(getpid());
    ASSERT_TRUE(current);
    const uid_t other = test::otherUserID();

    // The user's own caller, alive while the host looks at it; the other user's process names it as the sender.
    RequestSender own(descriptors(sockets), std::nullopt, std::nullopt);
    const auto ownIdentity = HostProcessIdentity::read(own.pid());
    ASSERT_TRUE(ownIdentity);
    const HostFaultRecoveryRequest forged = HostFaultRecoveryRequest::make(*ownIdentity, *current);
    const HostFaultRecoveryRequest honest = HostFaultRecoveryRequest::make(*ownIdentity, *current);

    {
        RequestSender stranger(descriptors(sockets), firstObserver(), other);
        const SendReport report = stranger.send(encoded(forged));
        // First guard: the folder. Another user cannot reach a socket in it by name.
        EXPECT_EQ(report.byPath, EACCES) << std::strerror(report.byPath);
        // Past it (a socket opened for it), the datagram is delivered, with the kernel naming the other user.
        for (const int result : report.given)
            EXPECT_EQ(result, 0) << std::strerror(result);
        ASSERT_TRUE(pumpUntil([&] { return !requestsSeen.empty(); }));
        EXPECT_EQ(requestsSeen.front().uid, other);
        EXPECT_EQ(requestsSeen.front().pid, stranger.pid());
    }
    EXPECT_EQ(host->serviceState(), ServiceState::failed);
    EXPECT_EQ(host->statusText(), failure);

    // The user's own request comes after the forged one on the same sockets, so when it is answered the forged one
    // has long been handled. It is answered "ready", which it would not be had the forged one started a recovery
    // ("starting"), and the forged one gets no answer at all.
    const SendReport report = own.send(encoded(honest));
    for (const int result : report.given)
        EXPECT_EQ(result, 0) << std::strerror(result);
    ASSERT_TRUE(pumpUntil([&] { return !answers.empty(); })) << host->statusText();
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, std::string>>{{honest.id, "ready"}}));
    EXPECT_EQ(host->serviceState(), ServiceState::ready);
    EXPECT_EQ(readState(user).value_or(Json())["state"], "ready");
    EXPECT_EQ(ControlLog(user).count("host_features"), startsBefore + 1) << "one recovery, for one request";
    notifications->removeObserver(requests);
    notifications->removeObserver(replies);
}

} // namespace
} // namespace tessary::e2e
