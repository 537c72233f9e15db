/*
 * Builds alerts, runs them modally and defers work to the main run loop. confirmation only builds
 * its alert; runConfirmation shows it and takes the first button as a yes, so the order in which
 * the buttons are added carries the meaning.
 */
#include "app/host/Alerts.h"

#include "core/l10n/L10n.h"
#include "platform/RunLoop.h"
#include "toolkit/Application.h"

namespace tessary::Alerts {

using toolkit::Application;

std::shared_ptr<toolkit::Alert> confirmation(const std::string& title, const std::string& message,
                                             const std::string& confirm, bool destructive, bool defaultCancel) {
    auto alert = toolkit::Alert::make();
    alert->messageText = title;
    alert->informativeText = message;
    auto confirmButton = alert->addButton(confirm);
    confirmButton->hasDestructiveAction = destructive;
    auto cancel = alert->addButton(tr(L10nKey::commonCancel), toolkit::Alert::ButtonRole::cancel);
    if (defaultCancel) {
        // Return is taken from the confirm button before Cancel gets it, so that the two never
        // both claim the key.
        confirmButton->keyEquivalent.clear();
        // (Assigned as a one-character string: GCC 12 misreads the short literal assignment as overlapping.)
        cancel->keyEquivalent = std::string(1, '\r');
        alert->window()->initialFirstResponder = cancel;
    }
    return alert;
}

bool runConfirmation(const std::shared_ptr<toolkit::Alert>& alert) {
    // Escape reaches Cancel by its role, also where Return belongs to it.
    auto& application = Application::shared();
    application.activate(true);
    return alert->runModal() == toolkit::Alert::firstButtonReturn;
}

void information(const std::string& title, const std::string& text) {
    auto alert = toolkit::Alert::make();
    alert->messageText = title;
    alert->informativeText = text;
    alert->addButton(tr(L10nKey::commonOK));
    Application::shared().activate(true);
    alert->runModal();
}

void later(std::function<void()> callback) {
    // A delay of zero still goes through the loop instead of calling back from here. The default
    // mode holds the callback back while the loop runs in another mode.
    platform::RunLoop::main().after(0, std::move(callback), platform::RunLoop::defaultMode);
}

} // namespace tessary::Alerts
