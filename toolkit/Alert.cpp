/*
 * Builds a modal alert from ordinary views and turns a button click into the response of a modal
 * session. Callers set the texts and add buttons, then runModal() copies the texts into the
 * labels, fits the window and runs the session, which a click ends. A button's index links its
 * entry in buttons_, its role and its response.
 */
#include "toolkit/Alert.h"

namespace tessary::toolkit {

std::shared_ptr<Alert> Alert::make() {
    auto alert = std::shared_ptr<Alert>(new Alert());
    alert->window_ = Window::make({420, 120}, Window::borderless);
    alert->window_->releasedWhenClosed = false;
    alert->window_->alert_ = alert.get();

    alert->messageLabel_ = Label::wrapping("");
    alert->messageLabel_->font = Font::system(Font::systemSize, Font::Weight::bold);
    alert->messageLabel_->preferredMaxLayoutWidth = 380;
    alert->messageLabel_->identifier = "alert-message";
    alert->informativeLabel_ = Label::wrapping("");
    alert->informativeLabel_->font = Font::small();
    alert->informativeLabel_->preferredMaxLayoutWidth = 380;
    alert->informativeLabel_->identifier = "alert-informative";
    alert->buttonRow_ = StackView::make(UserInterfaceLayoutOrientation::horizontal);
    alert->buttonRow_->identifier = "alert-buttons";

    auto content = StackView::make(UserInterfaceLayoutOrientation::vertical,
                                   {alert->messageLabel_, alert->informativeLabel_, alert->buttonRow_});
    content->alignment = StackView::Alignment::leading;
    content->spacing = 12;
    content->edgeInsets = {20, 20, 20, 20};
    alert->window_->setContentView(content);
    return alert;
}

Alert::~Alert() {
    // The window holds a plain pointer to the alert and may outlive it through other owners, so
    // the pointer is cleared first.
    if (window_) {
        window_->alert_ = nullptr;
        window_->orderOut();
    }
}

std::shared_ptr<Button> Alert::addButton(const std::string& title, ButtonRole role) {
    auto button = Button::make(title);
    const std::size_t index = buttons_.size();
    // Position wins over role: a cancel button added first answers to Return, not Escape.
    if (index == 0)
        button->keyEquivalent = "\r";
    else if (role == ButtonRole::cancel)
        button->keyEquivalent = "\x1b";
    button->keyEquivalentModifierMask = 0;
    // A strong reference here would form a cycle, as the alert owns its buttons.
    button->action = [weak = weak_from_this(), index](Button&) {
        if (auto alert = weak.lock())
            alert->buttonClicked(index);
    };
    buttons_.push_back(button);
    roles_.push_back(role);
    buttonRow_->addArrangedSubview(button);
    return button;
}

std::shared_ptr<Button> Alert::cancelButton() const {
    for (std::size_t index = 0; index < buttons_.size(); ++index)
        if (roles_[index] == ButtonRole::cancel)
            return buttons_[index];
    // A lone button also counts as cancel; with several and no cancel role the result is null and
    // cancel() returns false.
    return buttons_.size() == 1 ? buttons_.front() : nullptr;
}

bool Alert::cancel() {
    const auto button = cancelButton();
    return button && button->performClick();
}

void Alert::buttonClicked(std::size_t index) {
    // Only the alert of the current modal session may end it; a click on a stale alert changes nothing.
    if (running_ && Application::shared().modalWindow() == window_)
        Application::shared().stopModal(firstButtonReturn + ModalResponse(index));
}

void Alert::refreshPanel() {
    // The added button stays, so a second run does not add another.
    if (buttons_.empty())
        addButton("OK");
    messageLabel_->text = messageText;
    informativeLabel_->text = informativeText;
    // Set before the fitting size is measured, as the window's height follows from it.
    informativeLabel_->hidden = informativeText.empty();
    const Size fitting = window_->contentView()->fittingSize();
    window_->setContentSize({std::max(420.0, fitting.width), fitting.height});
    window_->center();
}

ModalResponse Alert::runModal() {
    // Keeps the alert alive if its last outside owner lets go during the session.
    std::shared_ptr<Alert> keepAlive = shared_from_this();
    // One alert, one session: running it again from inside its own session would stack two on one window.
    if (running_)
        return ModalResponses::abort;
    refreshPanel();
    running_ = true;
    const ModalResponse response = Application::shared().runModalSession(window_, keepAlive);
    running_ = false;
    window_->orderOut();
    return response;
}

} // namespace tessary::toolkit
