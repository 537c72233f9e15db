// The desktop front-end's dialogs against the real model: alerts run modally on the main run loop, shown by the Qt
// front-end on Qt's offscreen platform, answered the way a person would answer them.

#include "desktop/QtFrontEnd.h"
#include "tests/desktop/DesktopTestSupport.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "tests/support/TestSupport.h"
#include "toolkit/Alert.h"
#include "toolkit/Application.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <gtest/gtest.h>
#include <thread>

namespace tessary::desktop::test {
namespace {

using platform::RunLoop;
using toolkit::Alert;
using toolkit::Application;
using toolkit::ModalResponse;

class AlertDialogs : public ::testing::Test {
protected:
    void SetUp() override {
        Application::shared().reset();
        RunLoop::main().setEventSource(&frontEnd().events());
        Application::shared().setFrontEnd(std::shared_ptr<toolkit::FrontEnd>(&frontEnd(), [](toolkit::FrontEnd*) {}));
    }
    void TearDown() override {
        Application::shared().reset();
        RunLoop::main().dispatch([] { RunLoop::main().stop(); });
        RunLoop::main().run();
        RunLoop::main().setEventSource(nullptr);
    }
};

// Something to do with the dialog on screen once `ready` holds for it.
struct Step {
    std::function<bool(AlertDialog&)> ready;
    std::function<void(AlertDialog&)> act;
};

// Runs `alert` modally while `steps` play out in turn against its dialog; each step waits for its condition with a
// generous deadline. A step that never becomes ready fails the test and aborts the session.
ModalResponse runAlert(const std::shared_ptr<Alert>& alert, std::vector<Step> steps) {
    std::size_t next = 0;
    const double deadline = platform::uptime() + 30;
    auto driver = RunLoop::main().scheduleTimer(
        0.01, true,
        [&](RunLoop::Timer& timer) {
            AlertDialog* dialog = frontEnd().frontDialog();
            if (next < steps.size() && dialog != nullptr && steps[next].ready(*dialog)) {
                steps[next++].act(*dialog);
                return;
            }
            if (platform::uptime() > deadline) {
                ADD_FAILURE() << "step " << next << " never became ready";
                timer.invalidate();
                Application::shared().abortModal();
            }
        },
        RunLoop::modalPanelMode);
    const ModalResponse response = alert->runModal();
    driver->invalidate();
    EXPECT_EQ(next, steps.size()) << "steps left undone";
    // The dialog lives exactly as long as the session.
    EXPECT_EQ(frontEnd().frontDialog(), nullptr);
    return response;
}

bool shown(AlertDialog& dialog) {
    return dialog.isVisible();
}

// A key press as the keyboard delivers it: to the focused control, which hands on what it does not use.
void press(AlertDialog& dialog, int key) {
    QWidget* target = dialog.focusWidget() != nullptr ? dialog.focusWidget() : &dialog;
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &up);
}

struct AlertCase {
    const char* name;
    std::function<std::shared_ptr<Alert>()> make;
    ModalResponse onReturn;
    std::optional<ModalResponse> onEscape; // nothing: the alert has no way back out and stays
};

std::shared_ptr<Alert> approval() {
    auto alert = Alert::make();
    alert->messageText = "Allow this client to control apps?";
    // A client names itself: its name is shown as it stands, never read as markup.
    alert->informativeText = "Client: <b>Demo</b> & co\nID: 1234";
    alert->addButton("Deny", Alert::ButtonRole::cancel);
    alert->addButton("Allow", Alert::ButtonRole::grant);
    return alert;
}

// A question whose Return key belongs to Cancel, so that a reflexive key press never confirms.
std::shared_ptr<Alert> cautiousConfirmation() {
    auto alert = Alert::make();
    alert->messageText = "Revoke this client?";
    alert->informativeText = "It loses every permission.";
    auto revoke = alert->addButton("Revoke & Forget");
    revoke->hasDestructiveAction = true;
    revoke->keyEquivalent.clear();
    auto cancel = alert->addButton("Cancel", Alert::ButtonRole::cancel);
    cancel->keyEquivalent = std::string(1, '\r');
    return alert;
}

std::shared_ptr<Alert> information() {
    auto alert = Alert::make();
    alert->messageText = "Tessary Cannot Start";
    alert->addButton("OK");
    return alert;
}

std::shared_ptr<Alert> twoChoices() {
    auto alert = Alert::make();
    alert->messageText = "Replace the command-line link?";
    alert->addButton("Replace");
    alert->addButton("Keep");
    return alert;
}

const std::vector<AlertCase>& alertCases() {
    static const std::vector<AlertCase> cases{
        {"approval", approval, Alert::firstButtonReturn, Alert::firstButtonReturn},
        {"cautious confirmation", cautiousConfirmation, Alert::secondButtonReturn, Alert::secondButtonReturn},
        {"information", information, Alert::firstButtonReturn, Alert::firstButtonReturn},
        {"two choices", twoChoices, Alert::firstButtonReturn, std::nullopt},
    };
    return cases;
}

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

TEST_F(AlertDialogs, ShowTheModelsTextsButtonsAndDefaultAndReturnChoosesIt) {
    for (const auto& alertCase : alertCases()) {
        SCOPED_TRACE(alertCase.name);
        const auto alert = alertCase.make();
        const auto response = runAlert(alert, {{shown, [&](AlertDialog& dialog) {
                                                    EXPECT_TRUE(dialog.isModal());
                                                    EXPECT_EQ(dialog.messageLabel()->text(), qt(alert->messageText));
                                                    EXPECT_EQ(dialog.informativeLabel()->text(),
                                                              qt(alert->informativeText));
                                                    EXPECT_EQ(dialog.messageLabel()->textFormat(), Qt::PlainText);
                                                    EXPECT_EQ(dialog.informativeLabel()->textFormat(), Qt::PlainText);
                                                    EXPECT_EQ(dialog.informativeLabel()->isVisible(),
                                                              !alert->informativeText.empty());
                                                    EXPECT_EQ(dialog.accessibleName(), qt(alert->messageText));
                                                    ASSERT_EQ(dialog.buttonCount(), alert->buttons().size());
                                                    for (std::size_t i = 0; i < dialog.buttonCount(); ++i) {
                                                        const auto& model = *alert->buttons()[i];
                                                        QPushButton* button = dialog.button(i);
                                                        // Shown as it stands: no "&" mnemonic.
                                                        EXPECT_EQ(button->text().replace("&&", "&"), qt(model.title));
                                                        EXPECT_EQ(button->isDefault(), model.keyEquivalent == "\r");
                                                    }
                                                    press(dialog, Qt::Key_Return);
                                                }}});
        EXPECT_EQ(response, alertCase.onReturn);
    }
}

TEST_F(AlertDialogs, EscapeAndClosingAnswerAsTheModelSays) {
    const std::vector<std::pair<const char*, std::function<void(AlertDialog&)>>> ways{
        {"Escape", [](AlertDialog& dialog) { press(dialog, Qt::Key_Escape); }},
        {"close", [](AlertDialog& dialog) { dialog.close(); }},
    };
    for (const auto& alertCase : alertCases())
        for (const auto& [way, backOut] : ways) {
            SCOPED_TRACE(std::string(alertCase.name) + ", " + way);
            const auto alert = alertCase.make();
            std::vector<Step> steps{{shown, backOut}};
            if (!alertCase.onEscape)
                // Nothing happened: the dialog is still up and the model still waits; a button ends it.
                steps.push_back({[&](AlertDialog& dialog) { return dialog.isVisible() && alert->isRunning(); },
                                 [](AlertDialog& dialog) { dialog.button(1)->click(); }});
            const auto response = runAlert(alert, steps);
            EXPECT_EQ(response, alertCase.onEscape.value_or(Alert::secondButtonReturn));
        }
}

TEST_F(AlertDialogs, TheGrantButtonIsRefusedForAboutASecondThenWorks) {
    const auto alert = approval();
    bool answeredEarly = false;
    const auto response =
        runAlert(alert, {{shown,
                          [&](AlertDialog& dialog) {
                              // A click meant for the window that was in front lands on nothing.
                              EXPECT_FALSE(dialog.button(1)->isEnabled());
                              dialog.button(1)->click();
                              answeredEarly = !alert->isRunning();
                          }},
                         {[](AlertDialog& dialog) { return dialog.button(1)->isEnabled(); },
                          [&](AlertDialog& dialog) {
                              EXPECT_TRUE(alert->isRunning());
                              dialog.button(1)->click();
                          }}});
    EXPECT_FALSE(answeredEarly);
    EXPECT_EQ(response, Alert::secondButtonReturn);
}

TEST_F(AlertDialogs, TheRunLoopKeepsItsModesWhileTheDialogIsUp) {
    const auto alert = approval();
    bool defaultFired = false;
    bool modalFired = false;
    std::atomic<bool> posted{false};
    bool defaultFiredDuringDialog = true;
    RunLoop::main().after(0, [&] { defaultFired = true; });
    auto modalTimer = RunLoop::main().after(0.05, [&] { modalFired = true; }, RunLoop::modalPanelMode);
    std::thread other;
    const auto response = runAlert(
        alert, {{shown,
                 [&](AlertDialog&) {
                     // Work posted from another thread wakes the loop out of its wait in Qt's events.
                     other = std::thread([&] { RunLoop::main().dispatch([&] { posted = true; }); });
                 }},
                {[&](AlertDialog&) { return modalFired && posted.load(); },
                 [&](AlertDialog& dialog) {
                     defaultFiredDuringDialog = defaultFired;
                     EXPECT_EQ(RunLoop::main().currentMode(), RunLoop::modalPanelMode);
                     dialog.button(0)->click();
                 }}});
    if (other.joinable())
        other.join();
    EXPECT_EQ(response, Alert::firstButtonReturn);
    EXPECT_FALSE(defaultFiredDuringDialog);
    RunLoop::main().after(0, [] { RunLoop::main().stop(); });
    RunLoop::main().runUntil(platform::uptime() + 20);
    EXPECT_TRUE(defaultFired);
}

TEST_F(AlertDialogs, ASessionTheModelEndsTakesItsDialogAway) {
    const auto alert = approval();
    QPointer<AlertDialog> shownDialog;
    const auto response = runAlert(alert, {{shown, [&](AlertDialog& dialog) {
                                                shownDialog = &dialog;
                                                // A withdrawn request: the model ends the session itself.
                                                Application::shared().abortModal();
                                            }}});
    EXPECT_EQ(response, toolkit::ModalResponses::abort);
    EXPECT_TRUE(shownDialog.isNull());
}

} // namespace
} // namespace tessary::desktop::test
