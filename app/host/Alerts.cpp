#include "app/host/Alerts.h"

#include "core/l10n/L10n.h"
#include "platform/RunLoop.h"
#include "toolkit/Application.h"
#include "toolkit/Event.h"

namespace tessary::Alerts {

using toolkit::Application;
using toolkit::Event;

std::shared_ptr<toolkit::Alert> confirmation(const std::string& title, const std::string& message,
                                             const std::string& confirm, bool destructive, bool defaultCancel) {
    auto alert = toolkit::Alert::make();
    alert->messageText = title;
    alert->informativeText = message;
    auto confirmButton = alert->addButton(confirm);
    confirmButton->hasDestructiveAction = destructive;
    auto cancel = alert->addButton(tr(L10nKey::commonCancel), toolkit::Alert::ButtonRole::cancel);
    if (defaultCancel) {
        confirmButton->keyEquivalent.clear();
        // (Assigned as a one-character string: GCC 12 misreads the short literal assignment as overlapping.)
        cancel->keyEquivalent = std::string(1, '\r');
        alert->window()->initialFirstResponder = cancel;
    }
    return alert;
}

bool runConfirmation(const std::shared_ptr<toolkit::Alert>& alert) {
    auto cancel = alert->buttons().at(1);
    auto& application = Application::shared();
    std::shared_ptr<toolkit::EventMonitor> monitor;
    if (cancel->keyEquivalent == "\r") {
        // Return belongs to Cancel now, so Escape needs a way to it too.
        monitor = application.addLocalMonitorForEvents(
            toolkit::keyDownMask,
            [weak = std::weak_ptr<toolkit::Alert>(alert)](const Event& event) -> std::optional<Event> {
                auto current = weak.lock();
                constexpr unsigned modifiers = toolkit::ModifierFlag::shift | toolkit::ModifierFlag::control |
                                               toolkit::ModifierFlag::option | toolkit::ModifierFlag::command;
                if (current && event.window.lock() == current->window() &&
                    Application::shared().modalWindow() == current->window() &&
                    event.keyCode == toolkit::KeyCode::escape && (event.modifierFlags & modifiers) == 0) {
                    current->buttons().at(1)->performClick();
                    return std::nullopt;
                }
                return event;
            });
    }
    application.activate(true);
    const auto response = alert->runModal();
    if (monitor)
        application.removeMonitor(monitor);
    return response == toolkit::Alert::firstButtonReturn;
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
    platform::RunLoop::main().after(0, std::move(callback), platform::RunLoop::defaultMode);
}

} // namespace tessary::Alerts
