/*
 * Checks the two filters for recovery messages: trustedRequest decides which requests a host acts
 * on, and acceptedReply which answers a requester takes. The notifications are built by hand and
 * passed straight to these functions, so nothing is posted. Real processes stand behind the
 * identities, because the filters also depend on whether the other side is still running and which
 * program it is. The tests that expect a refusal start from a message that would pass and change a
 * part of it.
 */
#include "app/startup/HostFaultRecoveryIPC.h"
#include "platform/UUID.h"
#include "tests/core/ForkedChild.h"
#include "tests/core/StartupTestSupport.h"
#include "tests/support/TestSupport.h"

#include <spawn.h>
#include <unistd.h>

namespace tessary {
namespace {

namespace IPC = HostFaultRecoveryIPC;
using Notification = IPC::Center::Notification;
using UserInfo = HostFaultRecoveryRequest::UserInfo;

using test::identityOf;

// These are the credentials that come with a message, apart from what its payload claims. Tests
// pair them with a payload that names someone else.
IPC::Center::Sender kernelSender(const HostProcessIdentity& identity) {
    return IPC::Center::Sender{identity.pid, identity.uid, getgid()};
}

// This test process plays the host; a forked copy of it (the same executable, as a command-line run of the host
// would be) plays the requester.
struct FaultRecoveryHostChecks : ::testing::Test {
    // The order matters, as each member uses the ones before it. The forked child must be running
    // when its identity is read, and the request names both processes.
    HostProcessIdentity current = identityOf(getpid());
    test::ForkedChild requesterProcess{[] {}};
    HostProcessIdentity requester = identityOf(requesterProcess.pid());
    HostFaultRecoveryRequest request = HostFaultRecoveryRequest::make(requester, current);

    // The key and the payload come from the request and the sender is given separately, so a test
    // can make the two disagree.
    Notification notification(const HostFaultRecoveryRequest& sent, const IPC::Center::Sender& sender) const {
        return Notification{IPC::requestName, sent.targetKey(), sent.payload(), sender};
    }
};

TEST_F(FaultRecoveryHostChecks, BelievesARequestSentByTheProcessItNames) {
    Notification received = notification(request, kernelSender(requester));
    EXPECT_EQ(IPC::trustedRequest(received, current), request);
    // Blanks after the JSON bring the text to exactly the largest size allowed, which must still
    // pass. One byte more is refused in the table further down.
    received.userInfo["request"].resize(HostFaultRecoveryRequest::maxEncodedBytes, ' ');
    EXPECT_EQ(IPC::trustedRequest(received, current), request);
}

TEST_F(FaultRecoveryHostChecks, IgnoresARequestSentByAnotherProcessThanItClaims) {
    // The claimed sender is a living copy of the host, so the identity checks alone would pass.
    ASSERT_TRUE(request.isTrusted(current, HostProcessIdentity::read(request.sender.pid)));
    test::ForkedChild forger([] {});
    const HostProcessIdentity forgerIdentity = identityOf(forger.pid());
    // The process is the right one and only the user differs, so a matching pid is not enough.
    auto otherUser = kernelSender(requester);
    otherUser.uid += 1;
    for (const auto& sender : {kernelSender(forgerIdentity), kernelSender(current), otherUser}) {
        SCOPED_TRACE(testing::Message() << "posted by pid " << sender.pid << " uid " << sender.uid);
        EXPECT_FALSE(IPC::trustedRequest(notification(request, sender), current));
    }
}

TEST_F(FaultRecoveryHostChecks, IgnoresRequestsThatAreNotForThisHostOrNotWellFormed) {
    const auto sender = kernelSender(requester);
    HostFaultRecoveryRequest earlierHost = request;
    // The pid stays the same and the start time differs by one microsecond. This is how a host is
    // told from an earlier process that had the same number.
    earlierHost.target.startTimeMicroseconds -= 1;
    HostFaultRecoveryRequest notUUID = request;
    notUUID.id = "recover-now";
    // Sender and target are both the host. In the table it is posted by the host too, so claim and
    // credentials agree and only asking oneself is left to refuse.
    HostFaultRecoveryRequest fromItself{request.id, current, current};

    Notification otherName = notification(request, sender);
    otherName.name = IPC::replyName;
    // Here the key and the payload both name the earlier host, while the next case corrects the
    // key. Together they show that the payload is checked as well as the key.
    Notification earlierKey = notification(earlierHost, sender);
    Notification earlierTarget = notification(earlierHost, sender);
    earlierTarget.object = request.targetKey(); // delivered under this host's key, but for another incarnation
    Notification empty = notification(request, sender);
    empty.userInfo.clear();
    // Blanks after the JSON are harmless but still count.
    Notification oversize = notification(request, sender);
    oversize.userInfo["request"].resize(HostFaultRecoveryRequest::maxEncodedBytes + 1, ' ');
    Notification truncated = notification(request, sender);
    // Dropping the last character leaves the JSON object without its end.
    truncated.userInfo["request"].pop_back();

    const struct {
        const char* name;
        Notification notification;
    } cases[] = {
        {"another notification name", otherName},
        {"another host's key", earlierKey},
        {"another incarnation as target", earlierTarget},
        {"identifier not a UUID", notification(notUUID, sender)},
        {"request text above the limit", oversize},
        {"from the host itself", notification(fromItself, kernelSender(current))},
        {"no request", empty},
        {"request text cut short", truncated},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(IPC::trustedRequest(item.notification, current));
    }
}

TEST_F(FaultRecoveryHostChecks, IgnoresARequesterThatIsGoneOrIsAnotherProgram) {
    const auto sender = kernelSender(requester);
    // The message is the one a running requester would get accepted. Once the process has ended,
    // its identity can no longer be confirmed.
    requesterProcess.finish();
    EXPECT_FALSE(IPC::trustedRequest(notification(request, sender), current));

    // Another program of the same user, honest about who it is.
    pid_t other = 0;
    ASSERT_EQ(test::spawnProcess(other, "/bin/sleep", {"30"}, {}, nullptr), 0);
    // Until the child has called exec it may still show this test's executable, and would then
    // pass as a copy of the host.
    ASSERT_TRUE(test::waitUntil([&] {
        const auto identity = HostProcessIdentity::read(other);
        return identity && identity->executable != current.executable;
    }));
    const HostProcessIdentity otherIdentity = identityOf(other);
    const auto otherRequest = HostFaultRecoveryRequest::make(otherIdentity, current);
    EXPECT_FALSE(IPC::trustedRequest(notification(otherRequest, kernelSender(otherIdentity)), current));
    // The wait after the kill collects the ended child, so no zombie is left for later tests.
    kill(other, SIGKILL);
    test::waitForProcess(other);
}

// This test process asks; a forked copy of it plays the host that answers.
struct FaultRecoveryRequesterChecks : ::testing::Test {
    HostProcessIdentity current = identityOf(getpid());
    test::ForkedChild hostProcess{[] {}};
    HostProcessIdentity host = identityOf(hostProcess.pid());
    HostFaultRecoveryRequest sent = HostFaultRecoveryRequest::make(current, host);

    // The notification is filed under the identifier of sent even when request is a different one.
    // An answer to another request thus arrives under the right name, and only its payload gives
    // it away.
    Notification answer(const HostFaultRecoveryRequest& request, const std::string& result,
                        const IPC::Center::Sender& sender) const {
        UserInfo userInfo = request.payload();
        userInfo["result"] = result;
        return Notification{IPC::replyName, sent.id, std::move(userInfo), sender};
    }
};

TEST_F(FaultRecoveryRequesterChecks, AcceptsTheTargetHostsAnswer) {
    EXPECT_EQ(IPC::acceptedReply(answer(sent, "recovery_limited", kernelSender(host)), sent), "recovery_limited");
}

TEST_F(FaultRecoveryRequesterChecks, IgnoresAnswersToOtherRequestsOrFromOtherProcesses) {
    const auto fromHost = kernelSender(host);
    HostFaultRecoveryRequest otherID = sent;
    // The new identifier is a proper UUID, so the answer is refused for not matching the request
    // and not for its form.
    otherID.id = platform::UUID().string();
    HostFaultRecoveryRequest otherSender = sent;
    otherSender.sender.pid += 1;
    HostFaultRecoveryRequest otherTarget = sent;
    // Only the start time of the target changes, so the answer speaks of another process with the
    // host's pid.
    otherTarget.target.startTimeMicroseconds += 1;
    Notification noResult = answer(sent, "ready", fromHost);
    noResult.userInfo.erase("result");
    Notification noRequest = answer(sent, "ready", fromHost);
    noRequest.userInfo.erase("request");
    Notification otherObject = answer(sent, "ready", fromHost);
    // The reverse of the first row in the table: the payload is right but the notification is
    // filed under another identifier.
    otherObject.object = otherID.id;
    Notification otherName = answer(sent, "ready", fromHost);
    otherName.name = IPC::requestName;
    // The impostor runs the same executable as the host, so the program alone cannot tell them
    // apart. The pid of the sender has to match the target.
    test::ForkedChild impostor([] {});
    auto otherUser = fromHost;
    otherUser.uid += 1;

    const struct {
        const char* name;
        Notification notification;
    } cases[] = {
        {"another request's identifier", answer(otherID, "ready", fromHost)},
        {"another sender", answer(otherSender, "ready", fromHost)},
        {"another target", answer(otherTarget, "ready", fromHost)},
        {"no result", noResult},
        {"no request", noRequest},
        {"under another identifier", otherObject},
        {"another notification name", otherName},
        {"posted by the requester itself", answer(sent, "ready", kernelSender(current))},
        {"posted by another copy of the host", answer(sent, "ready", kernelSender(identityOf(impostor.pid())))},
        {"posted under another user", answer(sent, "ready", otherUser)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_FALSE(IPC::acceptedReply(item.notification, sent));
    }
}

TEST_F(FaultRecoveryRequesterChecks, IgnoresAnAnswerArrivingAfterTheHostEnded) {
    // The answer is built while the host runs and has the form that is accepted above. The host is
    // looked up when the answer is examined, so one that ended in between makes it void.
    const Notification late = answer(sent, "ready", kernelSender(host));
    hostProcess.finish();
    EXPECT_FALSE(IPC::acceptedReply(late, sent));
}

} // namespace
} // namespace tessary
