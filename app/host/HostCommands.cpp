// The person's commands (pause, resume, emergency stop, restart, the HTTP switch, grants and revocations) and the
// fault recovery that command-line callers ask for.

#include "app/host/Alerts.h"
#include "app/host/HostApplication.h"
#include "core/l10n/L10n.h"
#include "platform/Clock.h"

#include <algorithm>

namespace tessary {

using platform::RunLoop;

namespace {

// Carries out the person's commands and fault recovery by pairing two kinds of step: changes to
// the startup state, which persistBlock and clearBlock write to disk, and command lines sent to
// the running service. Pause, resume, stop and restart go through the block first and go no
// further when it cannot be written. Grants wait for a later "clients" event or for this timeout,
// whichever comes first. The generation value tells one run of the service from the next, so
// answers and timers of an earlier run are dropped.
constexpr double grantConfirmationSeconds = 15.0;

} // namespace

// The block is set in memory before the write and stays set if the write throws. clearBlock works
// the other way round, so a failed write leaves the host blocked in both cases. On false the
// callers here go no further.
bool HostApplication::persistBlock(StartupBlock reason) {
    if (!startupLifecycle_)
        return false;
    startupLifecycle_->block(reason);
    try {
        startupStore_.write(startupLifecycle_->state());
    } catch (const std::exception&) {
        stateStoreFailed();
        return false;
    }
    return true;
}

bool HostApplication::clearBlock() {
    if (!startupLifecycle_)
        return false;
    // The block is lifted on a copy, which replaces the live state only once it is on disk. If the
    // write throws, startupLifecycle_ still holds the block.
    auto resumed = *startupLifecycle_;
    resumed.resume();
    try {
        startupStore_.write(resumed.state());
    } catch (const std::exception&) {
        stateStoreFailed();
        return false;
    }
    startupLifecycle_ = std::move(resumed);
    // A successful write also ends an earlier persistence failure; while that flag is set, handle
    // ignores "ready" and recoverFault refuses.
    statePersistenceFailed_ = false;
    return true;
}

void HostApplication::togglePause() {
    if (serviceState_ == ServiceState::paused) {
        if (stopping_ || terminating_ || !clearBlock())
            return;
        // Paused without a running service happens when the host was launched with the pause still
        // on disk. There is nothing to send "resume" to, so the services are started instead.
        if (!running_) {
            startServices();
            return;
        }
        if (send("resume"))
            setStatus(tr(L10nKey::statusReady), ServiceState::ready);
        return;
    }
    // The block is on disk before the runtime hears of it, so a crash in between still relaunches paused.
    if (serviceState_ != ServiceState::ready || !running_ || !persistBlock(StartupBlock::paused))
        return;
    if (send("pause"))
        setStatus(tr(L10nKey::statusPaused), ServiceState::paused);
}

void HostApplication::emergencyStop() {
    // Takes back a restart that restartServices or recoverFault may have requested, before the
    // stop is recorded.
    if (startupLifecycle_)
        startupLifecycle_->cancelRestart();
    if (!persistBlock(StartupBlock::stopped))
        return;
    // With a stop already under way only the status changes; a second stopServices is not begun.
    if (stopping_)
        setStatus(tr(L10nKey::statusEmergencyStopped), ServiceState::stopped);
    else
        stopServices(tr(L10nKey::statusEmergencyStopped), ServiceState::stopped);
}

void HostApplication::restartServices() {
    if (terminating_ || !clearBlock())
        return;
    // Safe to dereference, because clearBlock returns true only when the lifecycle exists. The
    // request is recorded before the stop, and a stop already in progress finds it there too.
    startupLifecycle_->requestRestart();
    if (stopping_)
        return;
    stopServices(tr(L10nKey::statusRestarting), ServiceState::starting);
}

void HostApplication::setHTTPEnabled(bool enabled) {
    if (!running_ || enabled == httpEnabled_)
        return;
    // Set before the runtime confirms, so the switch shows the choice at once. The old status line
    // is dropped because it described the previous setting; the next one arrives through handle.
    httpEnabled_ = enabled;
    httpStatus_.reset();
    send(enabled ? "http_enable" : "http_disable");
    refresh();
}

// Each refusal is answered at once, and the order of the checks decides which answer wins: a host
// paused by the person reports its block even if permissions are missing too. Only a service in
// the failed state gets past the switch.
void HostApplication::recoverFault(const HostFaultRecoveryRequest& request) {
    const auto answer = [&](std::string_view result) { replyToRecovery(request, result); };
    if (startupLifecycle_ && startupLifecycle_->state().blockedReason) {
        answer(rawValue(*startupLifecycle_->state().blockedReason));
        return;
    }
    if (terminating_ || quittingForUpdate_ || statePersistenceFailed_) {
        answer("recovery_failed");
        return;
    }
    if (!services_.accessibilityTrusted() || !services_.screenCaptureGranted()) {
        answer("permissions_required");
        return;
    }
    switch (serviceState_) {
    case ServiceState::starting:
        answer("starting");
        return;
    case ServiceState::ready:
        answer("ready");
        return;
    case ServiceState::failed:
        break;
    default:
        answer("recovery_failed");
        return;
    }
    // One recovery at a time: recoveryRequest_ has room for a single caller waiting for its
    // answer.
    if (recoveryRequest_) {
        answer("recovery_failed");
        return;
    }
    // Asked only after the checks above, so calls they turn away do not use up an admission.
    if (!recoveryLimiter_.admit(platform::uptime())) {
        answer("recovery_limited");
        return;
    }
    if (!startupLifecycle_ || !startupLifecycle_->requestFaultRecovery()) {
        answer("recovery_failed");
        return;
    }
    // Answered by setStatus once the restarted service leaves `starting`.
    recoveryRequest_ = request;
    if (stopping_)
        setStatus(tr(L10nKey::statusRestarting), ServiceState::starting);
    else
        stopServices(tr(L10nKey::statusRestarting), ServiceState::starting);
}

void HostApplication::clearClientGrant() {
    cancelClientGrantTimer();
    clientGrants_.reset();
}

void HostApplication::cancelClientGrantTimer() {
    if (clientGrantTimer_)
        clientGrantTimer_->invalidate();
    clientGrantTimer_.reset();
}

// Runs in three stages: check the client and ask the person, check again after the alert, then
// send the command and arm the timer. Nothing is begun while another grant is pending.
void HostApplication::grantAllApps(const std::string& clientID) {
    if (!running_ || stopping_ || terminating_ || clientGrants_.state().isPending())
        return;
    const auto shown = std::find_if(clients_.begin(), clients_.end(),
                                    [&](const ClientRecord& client) { return client.id == clientID; });
    if (shown == clients_.end() || !shown->canGrantAllApps())
        return;
    // A copy, because a "clients" event during the alert replaces clients_ and would leave the
    // iterator dangling.
    const ClientRecord record = *shown;
    const platform::UUID generation = generation_;

    auto alert = Alerts::confirmation(tr(L10nKey::clientsGrantTitle, record.name), tr(L10nKey::clientsGrantBody),
                                      tr(L10nKey::clientsGrantConfirm), false, true);
    if (!Alerts::runConfirmation(alert))
        return;

    // Events kept flowing while the alert was up: the run, the service and the client must still be the ones shown.
    if (generation_ != generation || !running_ || stopping_ || terminating_)
        return;
    const auto current = std::find_if(clients_.begin(), clients_.end(),
                                      [&](const ClientRecord& client) { return client.id == clientID; });
    // A client that is still listed but whose grant changed during the alert is refused, since the
    // person agreed to something else.
    if (current == clients_.end() || !current->hasSameGrant(record))
        return;
    const auto request = clientGrants_.begin(*current, generation);
    if (!request)
        return;
    // Shows the pending grant before the command goes out.
    refresh();

    if (send("grant_all_apps", request->clientID, std::nullopt, std::nullopt, std::nullopt, request->requestID)) {
        std::weak_ptr<HostApplication> weak = weak_from_this();
        // If the answer comes after 3 seconds, handleClients cancels this timer; with none, it
        // fires at 15 and ends the request. The request is captured by value, so the timer asks
        // about its own request and not about one begun later.
        clientGrantTimer_ = RunLoop::main().after(grantConfirmationSeconds, [weak, generation, request = *request] {
            auto self = weak.lock();
            if (!self || self->generation_ != generation)
                return;
            if (self->clientGrants_.timeout(request)) {
                self->clientGrantTimer_.reset();
                self->refresh();
            }
        });
        return;
    }
    // The command was not sent, so no answer can come; the request is ended now rather than after
    // the full wait.
    clientGrants_.timeout(*request);
    refresh();
}

void HostApplication::revokeClient(const std::string& clientID) {
    if (input_ < 0)
        return;
    // A line that cannot be written stops the service; the client then stays listed and is not taken as revoked.
    if (!send("revoke", clientID))
        return;
    // The timer is cancelled only when the tracker says that the revocation touched its request. A
    // grant pending for another client keeps its timer.
    if (clientGrants_.revoke(clientID))
        cancelClientGrantTimer();
    // The row goes at once, without waiting for the runtime's next client list.
    std::erase_if(clients_, [&](const ClientRecord& client) { return client.id == clientID; });
    refresh();
}

} // namespace tessary
