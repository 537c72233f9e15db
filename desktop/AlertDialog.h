#pragma once

#include "toolkit/FrontEnd.h"

#include <QDialog>
#include <QTimer>
#include <cstddef>
#include <vector>

class QLabel;
class QPushButton;

namespace tessary::desktop {

// A model alert as a real dialog: its texts, its buttons in the model's order (the first, the default one, on the
// right as the desktop's dialogs have it), Return for the model's Return button, Escape and the window's close
// button for the model's way back out. The dialog only passes on what the person chose; the model answers, and the
// dialog goes away when the model ends the alert's session, never on its own.
class AlertDialog final : public QDialog {
public:
    // How long a button that grants a permission stays disabled after the dialog appears: long enough that a click
    // or a key press meant for the window that was in front lands on nothing.
    static constexpr int grantDelayMilliseconds = 1000;

    explicit AlertDialog(toolkit::AlertPresentation& alert);

    // The push button of the model's button `index`; null when there is none.
    QPushButton* button(std::size_t index) const;
    std::size_t buttonCount() const { return buttons_.size(); }
    QLabel* messageLabel() const { return message_; }
    QLabel* informativeLabel() const { return informative_; }

    // The model ended the session: the dialog may close now.
    void finish();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    void releaseGrantButtons();

    toolkit::AlertPresentation& alert_;
    std::vector<toolkit::AlertPresentation::ButtonDescription> descriptions_;
    std::vector<QPushButton*> buttons_;
    QLabel* message_ = nullptr;
    QLabel* informative_ = nullptr;
    bool finished_ = false;
    bool grantTimerStarted_ = false;
    // The dialog's own, so that it stops with the dialog: a single shot bound to the dialog would still wake the
    // idle host once the dialog had gone.
    QTimer grantTimer_;
};

} // namespace tessary::desktop
