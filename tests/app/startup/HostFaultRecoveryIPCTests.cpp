#include "app/startup/HostFaultRecoveryIPC.h"
#include "platform/Clock.h"
#include "platform/FileDescriptor.h"
#include "platform/RunLoop.h"
#include "platform/UUID.h"
#include "tests/core/ForkedChild.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessary {
namespace {

namespace IPC = HostFaultRecoveryIPC;
using UserInfo = HostFaultRecoveryRequest::UserInfo;

using test::identityOf;

// Runs the main loop, where observers are called, until `condition` holds.
bool deliverUntil(const std::function<bool()>& condition) {
    return test::runMainLoopUntil(condition);
}

// Another process of this executable (a command-line run of the host would be one) that waits for its input, runs
// `body` with it, reports the body's answer and stays alive until it is finished, so that its identity can still be
// read while its notifications are handled. It is forked before this process opens any notification center, so that
// it starts with no thread but its own.
class Peer {
public:
    explicit Peer(const std::function<std::string(const std::string&)>& body) {
        int input[2];
        int output[2];
        int release[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Keep nothing of the other peers' pipes, or they would never see their ends.
            keepOnly({input[0], output[1], release[0]});
            std::string given;
            if (platform::readAll(input[0], given) != 0)
                _exit(2);
            try {
                if (platform::writeAll(output[1], body(given)) != 0)
                    _exit(3);
            } catch (...) {
                _exit(4);
            }
            close(output[1]);
            std::string ignored;
            platform::readAll(release[0], ignored);
            _exit(0);
        }
        close(input[0]);
        close(output[1]);
        close(release[0]);
        input_ = platform::FileDescriptor(input[1]);
        output_ = platform::FileDescriptor(output[0]);
        release_ = platform::FileDescriptor(release[1]);
    }
    ~Peer() { finish(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    pid_t pid() const { return pid_; }

    void start(const std::string& input) {
        ASSERT_EQ(platform::writeAll(input_.get(), input), 0);
        input_.reset();
    }

    // The body's answer, once it has given one (the process keeps running); empty when it failed or gave none
    // within 20 seconds.
    std::string answer() {
        std::string text;
        const double deadline = platform::uptime() + 20;
        for (;;) {
            pollfd readable{output_.get(), POLLIN, 0};
            const int remaining = static_cast<int>((deadline - platform::uptime()) * 1000);
            if (remaining <= 0 || (poll(&readable, 1, remaining) < 0 && errno != EINTR)) {
                ADD_FAILURE() << "no answer from the peer";
                return text;
            }
            char buffer[4096];
            const ssize_t count = read(output_.get(), buffer, sizeof buffer);
            if (count == 0)
                return text;
            if (count > 0)
                text.append(buffer, static_cast<std::size_t>(count));
            else if (errno != EINTR && errno != EAGAIN)
                return text;
        }
    }

    // Lets the process end and waits for it.
    void finish() {
        release_.reset();
        input_.reset();
        if (pid_ > 0) {
            test::waitForProcess(pid_);
            pid_ = -1;
        }
    }

private:
    static void keepOnly(std::array<int, 3> kept) {
        std::sort(kept.begin(), kept.end());
        unsigned first = 3;
        for (int descriptor : kept) {
            if (static_cast<unsigned>(descriptor) > first)
                close_range(first, static_cast<unsigned>(descriptor) - 1, 0);
            first = static_cast<unsigned>(descriptor) + 1;
        }
        close_range(first, ~0u, 0);
    }

    pid_t pid_ = -1;
    platform::FileDescriptor input_;
    platform::FileDescriptor output_;
    platform::FileDescriptor release_;
};

struct FaultRecoveryIPC : ::testing::Test {
    test::TempDir root;
    std::filesystem::path directory = root / "notifications";
    HostProcessIdentity current = identityOf(getpid());
};

TEST_F(FaultRecoveryIPC, ARequestFromAnotherRunOfTheHostIsAnsweredToIt) {
    // The peer asks this process to recover and waits for the answer on the main loop, as the command-line mode does.
    Peer requester([this](const std::string&) {
        IPC::Center center(directory);
        const auto request = HostFaultRecoveryRequest::make(identityOf(getpid()), current);
        std::optional<std::string> result;
        const auto observation = IPC::observeReply(
            request, [&](const std::string& answer) { result = answer; }, center);
        if (!IPC::postRequest(request, center))
            return std::string("not posted");
        const double deadline = platform::uptime() + 20;
        while (!result && platform::uptime() < deadline)
            platform::RunLoop::main().runUntil(platform::uptime() + 0.05);
        return request.id + " " + result.value_or("no answer");
    });

    IPC::Center center(directory);
    std::vector<HostFaultRecoveryRequest> received;
    const auto observation = IPC::observeRequests(
        current,
        [&](const HostFaultRecoveryRequest& request) {
            received.push_back(request);
            EXPECT_TRUE(IPC::reply(request, "ready", center));
        },
        center);
    requester.start("");
    ASSERT_TRUE(deliverUntil([&] { return !received.empty(); }));
    EXPECT_EQ(requester.answer(), received[0].id + " ready");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].sender, identityOf(requester.pid()));
    EXPECT_EQ(received[0].target, current);
}

TEST_F(FaultRecoveryIPC, ForgedAndMalformedRequestsAreDroppedAndTheHonestOneAfterThemIsHandled) {
    // A living copy of the host that a forger names as the sender.
    test::ForkedChild bystander([] {});
    const HostProcessIdentity bystanderIdentity = identityOf(bystander.pid());
    const std::string honestID = platform::UUID().string();
    Peer forger([&](const std::string&) {
        IPC::Center center(directory);
        const HostProcessIdentity self = identityOf(getpid());
        HostFaultRecoveryRequest impersonating = HostFaultRecoveryRequest::make(bystanderIdentity, current);
        HostFaultRecoveryRequest earlierHost = HostFaultRecoveryRequest::make(self, current);
        earlierHost.target.startTimeMicroseconds -= 1;
        HostFaultRecoveryRequest notUUID = HostFaultRecoveryRequest::make(self, current);
        notUUID.id = "recover";
        const HostFaultRecoveryRequest honest{honestID, self, current};
        UserInfo oversize = HostFaultRecoveryRequest::make(self, current).payload();
        oversize["request"].resize(HostFaultRecoveryRequest::maxEncodedBytes + 1, ' ');

        bool posted = IPC::postRequest(impersonating, center) && IPC::postRequest(earlierHost, center) &&
                      IPC::postRequest(notUUID, center);
        center.post(IPC::requestName, honest.targetKey(), oversize);
        // An earlier host's key, right under this host's name, and the honest request last.
        center.post(IPC::requestName, earlierHost.targetKey(), honest.payload());
        posted = posted && IPC::postRequest(honest, center);
        return std::string(posted ? "posted" : "not posted");
    });

    IPC::Center center(directory);
    std::vector<HostFaultRecoveryRequest> received;
    const auto observation = IPC::observeRequests(
        current, [&](const HostFaultRecoveryRequest& request) { received.push_back(request); }, center);
    forger.start("");
    EXPECT_EQ(forger.answer(), "posted");
    // One sender's notifications arrive in the order they were posted, so the honest one comes last.
    ASSERT_TRUE(deliverUntil([&] { return !received.empty(); }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].id, honestID);
}

TEST_F(FaultRecoveryIPC, OnlyTheTargetHostsAnswerToThisRequestIsBelieved) {
    // The peer plays the host asked to recover; it is given the request and answers it, wrongly first.
    Peer host([this](const std::string& text) {
        IPC::Center center(directory);
        const HostFaultRecoveryRequest request = HostFaultRecoveryRequest::decode(std::string_view(text));
        HostFaultRecoveryRequest otherRequest = request;
        otherRequest.id = platform::UUID().string();
        HostFaultRecoveryRequest otherSender = request;
        otherSender.sender.pid += 1;
        UserInfo otherInfo = otherRequest.payload();
        otherInfo["result"] = "stopped";
        center.post(IPC::replyName, request.id, otherInfo);
        bool posted = IPC::reply(otherSender, "paused", center);
        UserInfo noResult = request.payload();
        center.post(IPC::replyName, request.id, noResult);
        posted = posted && IPC::reply(request, "recovery_limited", center);
        return std::string(posted ? "posted" : "not posted");
    });
    // Another copy of the host that is not the target.
    Peer impostor([this](const std::string& text) {
        IPC::Center center(directory);
        return std::string(IPC::reply(HostFaultRecoveryRequest::decode(std::string_view(text)), "ready", center)
                               ? "posted"
                               : "not posted");
    });

    IPC::Center center(directory);
    const HostFaultRecoveryRequest sent = HostFaultRecoveryRequest::make(current, identityOf(host.pid()));
    std::vector<std::string> results;
    const auto observation = IPC::observeReply(
        sent, [&](const std::string& result) { results.push_back(result); }, center);
    // This process answering itself, then the impostor, then the host: each is posted before the next starts.
    ASSERT_TRUE(IPC::reply(sent, "ready", center));
    impostor.start(*sent.encode());
    EXPECT_EQ(impostor.answer(), "posted");
    host.start(*sent.encode());
    EXPECT_EQ(host.answer(), "posted");
    ASSERT_TRUE(deliverUntil([&] { return !results.empty(); }));
    EXPECT_EQ(results, std::vector<std::string>{"recovery_limited"});
}

} // namespace
} // namespace tessary
