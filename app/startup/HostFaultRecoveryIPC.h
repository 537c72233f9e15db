#pragma once

#include "core/startup/HostFaultRecoveryRequest.h"
#include "core/startup/HostProcessIdentity.h"
#include "platform/DistributedNotificationCenter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Fault-recovery requests from a command-line caller to a failed host, and the host's answers, as notifications
// between the user's processes. Every handler runs on the main run loop.
//
// Neither end takes the message's word for who sent it: the center reports each notification's sender as the
// kernel saw it, and a request counts only when that pid and uid are the ones the request claims for its sender,
// a reply only when they are the target host's. Without this, any process of the user could name a living host
// process as the sender and pass the identity checks.
namespace tessary::HostFaultRecoveryIPC {

inline constexpr const char* requestName = "com.veltrano.tessary.recover-fault";
inline constexpr const char* replyName = "com.veltrano.tessary.recover-fault-result";

using Center = platform::DistributedNotificationCenter;
using Observation = std::shared_ptr<Center::Observation>;

// Host side: delivers each trusted request for the process `current` to `handler`; everything else is dropped
// without an answer. Throws std::system_error when the center cannot observe.
Observation observeRequests(const HostProcessIdentity& current,
                            std::function<void(const HostFaultRecoveryRequest&)> handler,
                            Center& center = Center::defaultCenter());

// Host side: answers `request` with one of the result codes ("ready", "recovery_limited", …). False when the
// answer could not be posted.
bool reply(const HostFaultRecoveryRequest& request, const std::string& result,
           Center& center = Center::defaultCenter());

// Requester side: delivers the result of each accepted answer to `request`. Register before posting, and remove
// the observation when done. Throws std::system_error when the center cannot observe.
Observation observeReply(const HostFaultRecoveryRequest& request, std::function<void(const std::string&)> handler,
                         Center& center = Center::defaultCenter());

// Requester side: sends `request` to its target host. False when it could not be posted.
bool postRequest(const HostFaultRecoveryRequest& request, Center& center = Center::defaultCenter());

// The checks behind the observers, one notification at a time.
// The request in `notification` when the host `current` may act on it.
std::optional<HostFaultRecoveryRequest> trustedRequest(const Center::Notification& notification,
                                                       const HostProcessIdentity& current);
// The result in `notification` when it is the target host's answer to `sent`.
std::optional<std::string> acceptedReply(const Center::Notification& notification,
                                         const HostFaultRecoveryRequest& sent);

} // namespace tessary::HostFaultRecoveryIPC
