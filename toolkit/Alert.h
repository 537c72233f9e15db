#pragma once

#include "toolkit/Application.h"
#include "toolkit/Controls.h"
#include "toolkit/Image.h"
#include "toolkit/StackView.h"
#include "toolkit/Window.h"

#include <memory>
#include <string>
#include <vector>

namespace tessary::toolkit {

// A modal alert. Buttons answer 1000, 1001, 1002… in the order they were added. The first button gets Return as
// its key equivalent and the cancel button gets Escape, as the platform does. The cancel button is known by its
// role, never by its title: the title is the catalogue's text in the person's language.
class Alert : public std::enable_shared_from_this<Alert> {
public:
    enum class Style { warning, informational, critical };
    // What a button is for, beyond its answer: `cancel` backs out of the question, so Escape and closing the alert
    // choose it (also when it is the first button, which keeps Return); `grant` gives a permission away, so a
    // desktop front-end holds it back for a moment after the alert appears, lest a click or key meant for another
    // window grant it.
    enum class ButtonRole { regular, cancel, grant };

    static constexpr ModalResponse firstButtonReturn = 1000;
    static constexpr ModalResponse secondButtonReturn = 1001;
    static constexpr ModalResponse thirdButtonReturn = 1002;

    static std::shared_ptr<Alert> make();
    ~Alert();
    Alert(const Alert&) = delete;
    Alert& operator=(const Alert&) = delete;

    std::string messageText;
    std::string informativeText;
    Style alertStyle = Style::warning;
    std::optional<Image> icon;

    std::shared_ptr<Button> addButton(const std::string& title, ButtonRole role = ButtonRole::regular);
    const std::vector<std::shared_ptr<Button>>& buttons() const { return buttons_; }
    ButtonRole role(std::size_t index) const { return index < roles_.size() ? roles_[index] : ButtonRole::regular; }
    // The button that backs out: the one with the cancel role, else a lone button; null when the alert has neither.
    std::shared_ptr<Button> cancelButton() const;
    // What Escape and closing the alert do: clicks the cancel button. False when there is none or it is disabled.
    bool cancel();
    // The alert's panel; its views exist from the start, so a button can be its initial first responder.
    std::shared_ptr<Window> window() const { return window_; }

    // Shows the alert and runs it as a modal session (a nested run of the main loop in the modal-panel mode);
    // returns the response of the chosen button, or the response given to stopModal or abortModal.
    ModalResponse runModal();
    bool isRunning() const { return running_; }

private:
    Alert() = default;
    void refreshPanel();
    void buttonClicked(std::size_t index);

    std::vector<std::shared_ptr<Button>> buttons_;
    std::vector<ButtonRole> roles_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<Label> messageLabel_;
    std::shared_ptr<Label> informativeLabel_;
    std::shared_ptr<StackView> buttonRow_;
    bool running_ = false;
};

} // namespace tessary::toolkit
