#include "app/startup/HostFaultRecoveryIPC.h"

#include <system_error>
#include <utility>

namespace tessary::HostFaultRecoveryIPC {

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

bool postRequest(const HostFaultRecoveryRequest& request, Center& center) {
    try {
        center.post(requestName, request.targetKey(), request.payload());
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace tessary::HostFaultRecoveryIPC
