/*
 * Decides whether a single notification may count as a recovery request or as the answer to one.
 * Both tests begin with the name and object, go on to the decoded payload and the sender reported
 * by the center, and then read the other process's identity afresh. An empty result means the
 * notification is dropped, without saying which test it failed.
 */
#include "app/startup/HostFaultRecoveryIPC.h"

// The checks live apart from the center's use so that they can be exercised on their own.

namespace tessary::HostFaultRecoveryIPC {
namespace {

bool sentBy(const Center::Notification& notification, const HostProcessIdentity& identity) {
    return notification.sender.pid == identity.pid && notification.sender.uid == identity.uid;
}

} // namespace

std::optional<HostFaultRecoveryRequest> trustedRequest(const Center::Notification& notification,
                                                       const HostProcessIdentity& current) {
    if (notification.name != requestName || notification.object != HostFaultRecoveryRequest::targetKey(current))
        return std::nullopt;
    auto request = HostFaultRecoveryRequest::decode(notification.userInfo);
    if (!request || !sentBy(notification, request->sender))
        return std::nullopt;
    // The identity is read again by pid, so isTrusted gets the process that holds the pid now
    // beside what the payload claims.
    if (!request->isTrusted(current, HostProcessIdentity::read(request->sender.pid)))
        return std::nullopt;
    return request;
}

std::optional<std::string> acceptedReply(const Center::Notification& notification,
                                         const HostFaultRecoveryRequest& sent) {
    if (notification.name != replyName || notification.object != sent.id)
        return std::nullopt;
    const auto answered = HostFaultRecoveryRequest::decode(notification.userInfo);
    // An undecodable payload leaves `answered` empty, and an empty optional differs from `sent`,
    // so this comparison covers that case too.
    if (answered != sent || !sentBy(notification, sent.target))
        return std::nullopt;
    // The host that answers must still be the incarnation that was asked.
    if (HostProcessIdentity::read(sent.target.pid) != sent.target)
        return std::nullopt;
    const auto result = notification.userInfo.find("result");
    if (result == notification.userInfo.end())
        return std::nullopt;
    return result->second;
}

} // namespace tessary::HostFaultRecoveryIPC
