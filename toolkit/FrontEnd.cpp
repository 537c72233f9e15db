/*
 * Adapts the toolkit's model to the interfaces a front-end is given. An alert presentation shares
 * ownership of its alert and copies nothing, so questions are answered from the alert's present
 * state, and answers reach the alert only while it is the running modal window. Access to the
 * whole model keeps no state either and hands snapshots and requests to the automation handler.
 */
#include "toolkit/FrontEnd.h"

#include "toolkit/Application.h"
#include "toolkit/Automation.h"

namespace tessary::toolkit {
namespace {

class ModelAlertPresentation final : public AlertPresentation {
public:
    explicit ModelAlertPresentation(const std::shared_ptr<Alert>& alert) : alert_(alert) {}

    std::string messageText() const override { return alert_->messageText; }
    std::string informativeText() const override { return alert_->informativeText; }
    Alert::Style style() const override { return alert_->alertStyle; }

    std::vector<ButtonDescription> buttons() const override {
        std::vector<ButtonDescription> descriptions;
        // Descriptions keep the model's order, because respond() takes a position in this same
        // list.
        for (std::size_t index = 0; index < alert_->buttons().size(); ++index) {
            const Button& button = *alert_->buttons()[index];
            descriptions.push_back(
                {button.title, button.keyEquivalent, button.enabled, button.hasDestructiveAction, alert_->role(index)});
        }
        return descriptions;
    }

    bool respond(std::size_t index) override {
        // The index is checked against the buttons the alert has now: with two buttons, 2 is
        // refused.
        if (!inFront() || index >= alert_->buttons().size())
            return false;
        return alert_->buttons()[index]->performClick();
    }

    bool cancel() override { return inFront() && alert_->cancel(); }

private:
    // Another modal window on top of this alert takes every answer, as it does the keys.
    bool inFront() const { return alert_->isRunning() && Application::shared().modalWindow() == alert_->window(); }

    std::shared_ptr<Alert> alert_;
};

class AutomationModel final : public ModelAccess {
public:
    std::string snapshot() override { return Automation::snapshot(); }
    void perform(const std::string& request, Reply reply) override { Automation::handle(request, std::move(reply)); }
};

} // namespace

ModelAccess& applicationModel() {
    // Built on the first call and kept until the program exits, so the reference may be held.
    static AutomationModel model;
    return model;
}

std::unique_ptr<AlertPresentation> presentationOf(const std::shared_ptr<Alert>& alert) {
    return std::make_unique<ModelAlertPresentation>(alert);
}

} // namespace tessary::toolkit
