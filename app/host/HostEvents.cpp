// What the host does with each event of the runtime, and the approval alerts.

#include "app/host/HostApplication.h"
#include "core/base/UserText.h"
#include "core/events/ApprovalButtons.h"
#include "core/l10n/L10n.h"

namespace tessary {

using platform::RunLoop;
using platform::UUID;

namespace {

// Turns the runtime's events into host state, status text and replies, and runs the approval
// alerts. Approval requests pass from handle into a queue, from there through the run loop to
// showApproval, and the person's choice goes back as a command. One alert is up at a time, and
// closing it brings the next. Because events keep arriving during an alert, its answer is sent
// only if the run is the same and the request has not been withdrawn. The client list also settles
// the grants that the host itself asked for.
constexpr std::size_t statusMessageCharacters = 200;
// The shorter limit applies to the menu's status line only; an HTTP status keeps up to 200
// characters.
constexpr std::size_t statusLineCharacters = 120;

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clips to the text's length, so a text shorter than the prefix compares unequal:
    // "HTTP" does not start with "HTTP listener".
    return text.substr(0, prefix.size()) == prefix;
}

// allApps outranks the list, and a missing allApps counts as false. The apps "a" and "b" give "a"
// and "b" on two lines; a missing or empty list gives the text for none.
std::string scope(const HostEvent& event) {
    if (event.allApps == true)
        return tr(L10nKey::approvalAllApps);
    std::string joined;
    if (event.appIds) {
        for (const auto& app : *event.appIds) {
            if (!joined.empty())
                joined += '\n';
            joined += app;
        }
    }
    return joined.empty() ? tr(L10nKey::approvalNone) : joined;
}

} // namespace

// Dispatches on the event's name; a name that matches no branch is ignored.
void HostApplication::handle(const HostEvent& event) {
    const auto& name = event.event;
    if (name == "ready") {
        // A pause or stop recorded while the service was starting wins over a "ready" that arrives
        // late.
        if ((startupLifecycle_ && startupLifecycle_->state().autoStartBlocked) || statePersistenceFailed_)
            return;
        invalidateStartupTimer();
        running_ = true;
        setStatus(tr(L10nKey::statusReady), ServiceState::ready);
    } else if (name == "status") {
        const std::string message = UserText::prefix(event.message.value_or(""), statusMessageCharacters);
        // These two prefixes mark messages about the HTTP endpoint, which must not overwrite the
        // menu's status line.
        if (startsWith(message, "Local MCP: ") || startsWith(message, "HTTP listener")) {
            httpStatus_ = message;
            // Besides being shown, a listener message turns the switch off. setHTTPEnabled ignores
            // a request for the value already set, so without this the person could not switch it
            // on again.
            if (startsWith(message, "HTTP listener"))
                httpEnabled_ = false;
        } else {
            statusText_ = UserText::prefix(message, statusLineCharacters);
        }
        refresh();
    } else if (name == "fatal") {
        fail(event.message ? *event.message : tr(L10nKey::failureRuntime));
    } else if (name == "clients") {
        handleClients(event);
    } else if (name == "pair_request" || name == "foreground_request" || name == "grant_request") {
        // Queued even while an alert is up; presentNextAlert then returns at once, and
        // showApproval calls it again when it closes.
        approvals_.enqueue(event);
        presentNextAlert();
    } else if (name == "decision_finished") {
        if (!event.requestId)
            return;
        // Read before finish, which changes the queue.
        const bool active = approvals_.activeID() == event.requestId;
        const bool finished = approvals_.finish(*event.requestId);
        if (active)
            abortActiveAlert();
        // Only a request that the queue still knew and that was not approved is reported as
        // expired.
        if (!finished || event.approved == true)
            return;
        statusText_ = tr(L10nKey::statusRequestExpired);
        refresh();
    } else if (name == "control_begin") {
        if (!event.pid)
            return;
        // Registration follows the lease's result, but "control_ready" is sent for each begin that
        // names a process, after the registration.
        if (controlLease_.begin(*event.pid))
            registerComputerControl(static_cast<std::int32_t>(*event.pid), true);
        send("control_ready", std::nullopt, std::nullopt, *event.pid);
        refresh();
    } else if (name == "control_end") {
        if (!event.pid)
            return;
        if (controlLease_.end(*event.pid))
            registerComputerControl(static_cast<std::int32_t>(*event.pid), false);
        refresh();
    }
}

void HostApplication::handleClients(const HostEvent& event) {
    // A missing list counts as empty. The tracker filters the list first, and the same filtered
    // list then serves to settle the pending grant.
    auto visible = clientGrants_.visibleClients(event.clients.value_or(std::vector<ClientRecord>{}));
    if (event.operation && clientGrants_.receive(*event.operation, visible, generation_))
        cancelClientGrantTimer();
    clients_ = std::move(visible);
    refresh();
}

void HostApplication::presentNextAlert() {
    if (alertActive_ || stopping_)
        return;
    auto next = approvals_.activateNext();
    if (!next)
        return;
    // Set now and not when the alert appears, so that a second request in the same turn of the
    // loop does not activate another.
    alertActive_ = true;
    const UUID token = generation_;
    std::weak_ptr<HostApplication> weak = weak_from_this();
    // Through the run loop, in both modes, so that the alert also comes up while another modal panel runs.
    RunLoop::main().after(
        0,
        [weak, token, event = std::move(*next)] {
            if (auto self = weak.lock())
                self->showApproval(event, token);
        },
        RunLoop::commonModes);
}

void HostApplication::showApproval(const HostEvent& event, const UUID& token) {
    // Asked twice: before the alert, since the run may have changed while the call waited in the
    // loop, and after it, since events were handled during runModal.
    auto stale = [&] { return generation_ != token || stopping_ || approvals_.activeWithdrawn(); };
    if (!stale()) {
        auto alert = toolkit::Alert::make();
        if (event.event == "pair_request") {
            alert->messageText = tr(L10nKey::approvalPairTitle);
            alert->informativeText = pairingMessage(event);
        } else if (event.event == "grant_request") {
            alert->messageText = tr(L10nKey::approvalGrantTitle);
            alert->informativeText = grantRequestMessage(event);
        } else {
            alert->messageText = tr(L10nKey::approvalForegroundTitle);
            alert->informativeText = foregroundMessage(event);
        }
        // Deny comes first, so that it is the default button and Return denies; Escape and closing deny too. The
        // button that allows is the one a dialog holds back for a moment.
        for (std::size_t index = 0; index < approvalButtons.size(); ++index)
            alert->addButton(tr(approvalButtons[index]), index == approvalAllowButton
                                                             ? toolkit::Alert::ButtonRole::grant
                                                             : toolkit::Alert::ButtonRole::cancel);
        // Stored before runModal, so that abortActiveAlert can find the window while the alert is
        // up.
        activeAlert_ = alert;
        toolkit::Application::shared().activate(true);
        const auto response = alert->runModal();

        if (!stale()) {
            // Only the allow button's own code allows. The codes count up from firstButtonReturn
            // in the order of adding; Escape, closing or an abort gives another value and reads as
            // a denial.
            const bool allowed =
                response == toolkit::Alert::firstButtonReturn + toolkit::ModalResponse(approvalAllowButton);
            if (event.event == "pair_request") {
                // The all-apps flag goes along only when the person allowed and the request asked
                // for it; otherwise it is left out rather than sent as false.
                send(allowed ? "pair_allow" : "pair_deny", event.clientId, event.sessionId, std::nullopt,
                     allowed && event.allApps == true ? std::optional<bool>(true) : std::nullopt);
            } else if (event.event == "foreground_request") {
                send(allowed ? "foreground_allow" : "foreground_deny", event.clientId, event.sessionId);
            } else {
                const char* command = !allowed ? "grant_deny" : event.allApps ? "grant_allow" : "grant_all_apps";
                send(command, event.clientId, std::nullopt, std::nullopt, std::nullopt, event.requestId);
            }
        }
    }
    // Also reached when the request was stale. The flag must be cleared before presentNextAlert,
    // which otherwise returns at once and leaves the queue waiting.
    alertActive_ = false;
    activeAlert_.reset();
    approvals_.deactivate();
    presentNextAlert();
}

void HostApplication::abortActiveAlert() {
    auto& application = toolkit::Application::shared();
    // Another modal panel may be in front, and aborting would close that one instead. The alert is
    // then left up, and its answer is dropped by the stale check when it closes.
    if (activeAlert_ && application.modalWindow() == activeAlert_->window())
        application.abortModal();
}

// Missing fields read differently: browser access counts as allowed only when it is true,
// foreground access unless it is false.
std::string HostApplication::pairingMessage(const HostEvent& event) {
    return tr(L10nKey::approvalPairBody, event.name.value_or(""), event.clientId.value_or(""), scope(event),
              tr(event.browser == true ? L10nKey::approvalAllowed : L10nKey::approvalNotAllowed),
              tr(event.foreground == false ? L10nKey::approvalNotAllowed : L10nKey::approvalForegroundAllowed));
}

std::string HostApplication::grantRequestMessage(const HostEvent& event) {
    // Brings its own leading line break, so the body has no empty line when no app was named.
    const std::string requested =
        event.requestedAppId ? "\n" + tr(L10nKey::approvalRequestedApp, *event.requestedAppId) : std::string();
    return tr(L10nKey::approvalGrantBody, event.name.value_or(""), ClientRecord::shortID(event.clientId.value_or("")),
              requested, scope(event));
}

std::string HostApplication::foregroundMessage(const HostEvent& event) {
    return tr(L10nKey::approvalForegroundBody, event.clientName.value_or(""), event.targetTitle.value_or(""),
              event.sessionId.value_or(""));
}

} // namespace tessary
