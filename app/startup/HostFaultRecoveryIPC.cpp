/*
 * Carries a recovery request and its answer over the notification center, for the asking process
 * as well as the host. A requester calls observeReply and then postRequest; the host's observer
 * hands what trustedRequest accepts to its handler, and reply sends the request's own payload back
 * with a result added. acceptedReply compares that payload with the request that was sent, so an
 * answer to a different request is dropped. The posting functions turn std::system_error into
 * false, while the observing ones let it through.
 */
#include "app/startup/HostFaultRecoveryIPC.h"

#include <system_error>
#include <utility>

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
    if (!request->isTrusted(current, HostProcessIdentity::read(request->sender.pid)))
        return std::nullopt;
    return request;
}

std::optional<std::string> acceptedReply(const Center::Notification& notification,
                                         const HostFaultRecoveryRequest& sent) {
    if (notification.name != replyName || notification.object != sent.id)
        return std::nullopt;
    const auto answered = HostFaultRecoveryRequest::decode(notification.userInfo);
    if (answered != sent || !sentBy(notification, sent.target))
        return std::nullopt;
    // The host that answers must still be the incarnation that was asked.
    if (HostProcessIdentity::read(sent.target.pid) != sent.target)
        return std::nullopt;
    // A matching payload without "result" is not an answer: the missing key gives nullopt rather
    // than an empty string.
    const auto result = notification.userInfo.find("result");
    if (result == notification.userInfo.end())
        return std::nullopt;
    return result->second;
}

// The observer holds `current` and the handler by value, so it does not depend on the caller's
// arguments once this has returned.
Observation observeRequests(const HostProcessIdentity& current,
                            std::function<void(const HostFaultRecoveryRequest&)> handler, Center& center) {
    // The object filter means a request for an earlier incarnation of this host never even arrives.
    return center.addObserver(requestName, HostFaultRecoveryRequest::targetKey(current),
                              [current, handler = std::move(handler)](const Center::Notification& notification) {
                                  if (auto request = trustedRequest(notification, current))
                                      handler(*request);
                              });
}

bool reply(const HostFaultRecoveryRequest& request, const std::string& result, Center& center) {
    // The result joins the full payload because the requester decodes the map back into a request
    // and compares it with its own; a changed request field would make it drop the answer.
    HostFaultRecoveryRequest::UserInfo userInfo = request.payload();
    userInfo["result"] = result;
    try {
        center.post(replyName, request.id, userInfo);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

Observation observeReply(const HostFaultRecoveryRequest& request, std::function<void(const std::string&)> handler,
                         Center& center) {
    return center.addObserver(replyName, request.id,
                              [request, handler = std::move(handler)](const Center::Notification& notification) {
                                  if (auto result = acceptedReply(notification, request))
                                      handler(*result);
                              });
}

// Only std::system_error becomes false; an exception of another type reaches the caller.
bool postRequest(const HostFaultRecoveryRequest& request, Center& center) {
    try {
        center.post(requestName, request.targetKey(), request.payload());
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace tessary::HostFaultRecoveryIPC
