/*
 * Runs modal sessions on the main run loop and checks how they are answered, nested, aborted and
 * cleaned up. Because runModal blocks until its session ends, a test queues the answer first, as a
 * timer in modalPanelMode or as dispatched work, and the nested loop delivers it. A click, a key
 * event, stopModal or abortModal then decides the response that runModal returns. The application
 * and the main run loop are shared between tests, so sessions, repeating timers and event monitors
 * must be gone when a test ends.
 */
#include "platform/Clock.h"
#include "tests/toolkit/ToolkitTestSupport.h"
#include "toolkit/Alert.h"
#include "toolkit/Window.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tessary::toolkit::test {
namespace {

using platform::RunLoop;

class ModalSession : public ToolkitTest {};

// An alert with buttons titled `titles`; the last one backs out of the question when `lastCancels`.
std::shared_ptr<Alert> makeAlert(const std::string& message, std::vector<std::string> titles,
                                 bool lastCancels = false) {
    // Buttons keep the order of `titles`, and the tests rely on it: buttons()[0] answers with
    // firstButtonReturn and buttons()[1] with secondButtonReturn.
    auto alert = Alert::make();
    alert->messageText = message;
    for (std::size_t i = 0; i < titles.size(); ++i)
        alert->addButton(titles[i], lastCancels && i + 1 == titles.size() ? Alert::ButtonRole::cancel
                                                                          : Alert::ButtonRole::regular);
    return alert;
}

TEST_F(ModalSession, AlertAnsweredFromAnotherThreadWhileModalTimersFireAndDefaultTimersWait) {
    auto alert = makeAlert("Allow this client to control apps?", {"Deny", "Allow"});
    // The counter is atomic because the other thread polls it while the main thread counts; the
    // two flags are touched on the main thread alone.
    std::atomic<int> modalTicks{0};
    bool defaultFired = false;
    bool defaultFiredBeforeAnswer = false;
    auto modalTimer = RunLoop::main().scheduleTimer(
        0.002, true, [&](RunLoop::Timer&) { ++modalTicks; }, RunLoop::modalPanelMode);
    // Scheduled without a mode, this timer belongs to the default mode. It is due after 1 ms, well
    // before the third 2 ms tick, so it is overdue when the alert is answered and only the mode
    // can be holding it back.
    RunLoop::main().after(0.001, [&] { defaultFired = true; });

    std::thread other([&] {
        // Three ticks prove that the nested loop is running before the answer is sent.
        ASSERT_TRUE(tessary::test::waitUntil([&] { return modalTicks.load() >= 3; }));
        // The click is handed over to the main loop, so the alert and the application are used on
        // the main thread only. Dispatched work runs during a modal session too.
        RunLoop::main().dispatch([&] {
            defaultFiredBeforeAnswer = defaultFired;
            EXPECT_EQ(Application::shared().modalWindow(), alert->window());
            EXPECT_EQ(RunLoop::main().currentMode(), RunLoop::modalPanelMode);
            alert->buttons()[1]->performClick();
        });
    });
    const ModalResponse response = alert->runModal();
    other.join();
    // The timer repeats and holds references to locals of this test, so it must stop before they
    // go out of scope.
    modalTimer->invalidate();

    EXPECT_EQ(response, Alert::secondButtonReturn);
    EXPECT_FALSE(defaultFiredBeforeAnswer);
    EXPECT_FALSE(alert->window()->isVisible());
    EXPECT_EQ(Application::shared().modalWindow(), nullptr);
    // Back in the default mode, the waiting timer fires.
    RunLoop::main().after(0, [&] { RunLoop::main().stop(); });
    // The time limit only keeps a failing test from hanging; normally the stop queued just before
    // ends the run, after the older timer has had its turn.
    RunLoop::main().runUntil(platform::uptime() + 20);
    EXPECT_TRUE(defaultFired);
}

TEST_F(ModalSession, AbortModalEndsTheSessionWithTheAbortResponse) {
    auto alert = makeAlert("Quit?", {"OK"});
    // The timer needs the modal mode: in the default mode it would wait for the very session it is
    // meant to end.
    RunLoop::main().after(
        0, [] { Application::shared().abortModal(); }, RunLoop::modalPanelMode);
    EXPECT_EQ(alert->runModal(), ModalResponses::abort);
    // Without a session, stopping and aborting do nothing.
    Application::shared().abortModal();
    EXPECT_EQ(Application::shared().modalDepth(), 0u);
}

// Work that throws inside the nested run leaves it; the session must not stay registered, or the next stopModal
// would end a session nobody runs any more.
TEST_F(ModalSession, WorkThatThrowsOutOfTheNestedRunEndsTheSession) {
    auto window = Window::make({200, 100});
    // Queued before the session starts, so the nested loop is what runs it and the exception
    // travels out through runModal.
    RunLoop::main().dispatch([] { throw std::runtime_error("work failed"); });
    EXPECT_THROW(Application::shared().runModal(window), std::runtime_error);
    EXPECT_EQ(Application::shared().modalDepth(), 0u);
    EXPECT_EQ(Application::shared().modalWindow(), nullptr);
    // A later session runs and ends as usual.
    RunLoop::main().after(
        0, [] { Application::shared().stopModal(ModalResponses::ok); }, RunLoop::modalPanelMode);
    // The same window is used again, so anything the failed session had left on it or in the
    // application would show here.
    EXPECT_EQ(Application::shared().runModal(window), ModalResponses::ok);
    EXPECT_EQ(Application::shared().modalDepth(), 0u);
}

TEST_F(ModalSession, AlertOpenedDuringAnotherModalSessionNestsAndOnlyTheInnerOneAnswers) {
    auto outer = makeAlert("Outer", {"Deny", "Allow"});
    auto inner = makeAlert("Inner", {"OK", "Cancel"}, true);
    std::vector<std::string> order;
    ModalResponse innerResponse = 0;

    // This callback starts the inner session and stays suspended in inner->runModal() until that
    // is answered. The timer below is due 1 ms later and so fires inside the inner session, at
    // depth 2.
    RunLoop::main().after(
        0,
        [&] {
            EXPECT_EQ(Application::shared().currentAlert(), outer);
            // A timer of both modes shows the second alert while the first one runs.
            innerResponse = inner->runModal();
            order.push_back("inner returned");
            EXPECT_EQ(Application::shared().currentAlert(), outer);
            EXPECT_TRUE(outer->window()->isKeyWindow());
            // The click is queued and not made here, so this callback returns first and the outer
            // session's own loop handles the answer.
            RunLoop::main().dispatch([&] {
                order.push_back("outer answered");
                outer->buttons()[0]->performClick();
            });
        },
        RunLoop::commonModes);
    RunLoop::main().after(
        0.001,
        [&] {
            EXPECT_EQ(Application::shared().modalDepth(), 2u);
            EXPECT_EQ(Application::shared().currentAlert(), inner);
            // A click on the outer alert's button while the inner one is on top does not end either session.
            outer->buttons()[1]->performClick();
            EXPECT_EQ(Application::shared().modalDepth(), 2u);
            order.push_back("inner answered");
            EXPECT_TRUE(Application::shared().sendEvent(Event::escapeKey()));
        },
        RunLoop::modalPanelMode);

    const ModalResponse outerResponse = outer->runModal();
    EXPECT_EQ(innerResponse, Alert::secondButtonReturn); // Escape belongs to the cancel button
    // The ignored click was on the second button and the real one on the first, so this value also
    // shows that the early click was not kept for later.
    EXPECT_EQ(outerResponse, Alert::firstButtonReturn);
    EXPECT_EQ(order, (std::vector<std::string>{"inner answered", "inner returned", "outer answered"}));
}

// Escape goes to the button that backs out of the question, in whatever language it is titled; a title alone gives
// a button no key.
TEST_F(ModalSession, EscapeChoosesTheCancelButtonByItsRoleNotItsTitle) {
    struct Case {
        const char* title;
        bool cancels;
    };
    // The first and last cases share a title and differ in role alone, so a rule based on the
    // title would fail one of them.
    for (const Case& c : {Case{"Cancel", true}, Case{"取消", true}, Case{"Cancel", false}}) {
        SCOPED_TRACE(std::string(c.title) + (c.cancels ? " as the cancel button" : " as a plain button"));
        auto alert = makeAlert("Install?", {"Install", c.title}, c.cancels);
        // The first button gets Return by default, whatever the role of the other one.
        EXPECT_EQ(alert->buttons()[0]->keyEquivalent, "\r");
        EXPECT_EQ(alert->buttons()[1]->keyEquivalent, c.cancels ? "\x1b" : "");
        bool handled = false;
        RunLoop::main().after(
            0,
            [&] {
                // The result tells whether anything took the key. For the plain button it is false
                // and the session stays open, so without the click below runModal would not
                // return.
                handled = Application::shared().sendEvent(Event::escapeKey());
                // A plain button leaves Escape unanswered; the alert is then answered with the first button.
                if (Application::shared().modalWindow() == alert->window())
                    alert->buttons()[0]->performClick();
            },
            RunLoop::modalPanelMode);
        EXPECT_EQ(alert->runModal(), c.cancels ? Alert::secondButtonReturn : Alert::firstButtonReturn);
        EXPECT_EQ(handled, c.cancels);
    }
}

// Escape backs out through the cancel role also where no button has Escape as its key: a cancel button that holds
// Return (the approvals' Deny, a cautious confirmation's Cancel) or an alert's lone button.
TEST_F(ModalSession, EscapeBacksOutWhereNoButtonHasItsKey) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, Alert::ButtonRole>> buttons;
        bool returnToLast;
        ModalResponse expected;
    };
    // In the approval the cancel button comes first and therefore holds Return. The lone button
    // has no cancel role at all, yet Escape still has to choose it.
    const Case cases[] = {
        {"an approval", {{"Deny", Alert::ButtonRole::cancel}, {"Allow", Alert::ButtonRole::grant}}, false,
         Alert::firstButtonReturn},
        {"Cancel holding Return", {{"Revoke", Alert::ButtonRole::regular}, {"Cancel", Alert::ButtonRole::cancel}},
         true, Alert::secondButtonReturn},
        {"a lone button", {{"OK", Alert::ButtonRole::regular}}, false, Alert::firstButtonReturn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alert = Alert::make();
        for (const auto& [title, role] : c.buttons)
            alert->addButton(title, role);
        if (c.returnToLast) {
            // Return moves from the first button to the last: it is cleared here so that two
            // buttons do not share it, and the assignment below overwrites the Escape key that the
            // cancel role had given.
            alert->buttons().front()->keyEquivalent.clear();
            alert->buttons().back()->keyEquivalent = std::string(1, '\r');
        }
        // Makes sure of the starting point: with Escape on no button, the answer below can come
        // from the cancel role or the lone button only.
        for (const auto& button : alert->buttons())
            EXPECT_NE(button->keyEquivalent, "\x1b");
        bool handled = false;
        RunLoop::main().after(
            0, [&] { handled = Application::shared().sendEvent(Event::escapeKey()); }, RunLoop::modalPanelMode);
        EXPECT_EQ(alert->runModal(), c.expected);
        EXPECT_TRUE(handled);
    }
}

// What the confirmation utilities build: Cancel owns Return, and an Escape monitor clicks it.
TEST_F(ModalSession, KeyEquivalentsAndAnEscapeMonitorAnswerTheAlert) {
    struct Case {
        const char* name;
        bool defaultCancel;
        Event key;
        ModalResponse expected;
    };
    const Case cases[] = {
        {"Return on the plain alert chooses the first button", false, Event::returnKey(), Alert::firstButtonReturn},
        {"Escape on the plain alert chooses Cancel", false, Event::escapeKey(), Alert::secondButtonReturn},
        {"Return with Cancel as default cancels", true, Event::returnKey(), Alert::secondButtonReturn},
        {"Escape through the monitor cancels", true, Event::escapeKey(), Alert::secondButtonReturn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto alert = makeAlert("Revoke “A”?", {"Revoke", "Cancel"}, true);
        // Marking the button destructive does not take Return away from it, as the first case
        // shows.
        alert->buttons()[0]->hasDestructiveAction = true;
        std::shared_ptr<EventMonitor> monitor;
        int swallowed = 0;
        if (c.defaultCancel) {
            alert->buttons()[0]->keyEquivalent.clear();
            alert->buttons()[1]->keyEquivalent = "\r";
            alert->window()->initialFirstResponder = alert->buttons()[1];
            // The monitor holds the alert weakly, so it does not keep it alive, and simply passes
            // events on once the alert is gone.
            monitor = Application::shared().addLocalMonitorForEvents(
                keyDownMask, [&, weak = std::weak_ptr<Alert>(alert)](const Event& event) -> std::optional<Event> {
                    auto current = weak.lock();
                    // A key pressed with any of these modifier bits set is passed on unchanged.
                    const unsigned mask = 0x1E0000;
                    // The key must be meant for the alert's own window and that window must be the
                    // current modal one, so the monitor stays out of the way while another session
                    // is on top.
                    if (current && event.window.lock() == current->window() &&
                        Application::shared().modalWindow() == current->window() && event.keyCode == 53 &&
                        (event.modifierFlags & mask) == 0) {
                        ++swallowed;
                        current->buttons()[1]->performClick();
                        // Returning nothing swallows the event, so the same key press cannot go on
                        // to answer the alert a second time.
                        return std::nullopt;
                    }
                    return event;
                });
        }
        RunLoop::main().after(
            0, [&] { Application::shared().sendEvent(c.key); }, RunLoop::modalPanelMode);
        EXPECT_EQ(alert->runModal(), c.expected);
        if (monitor) {
            // Escape would reach Cancel through its role as well, with the same response, so only
            // this count proves that the monitor answered. Return must pass through it uncounted.
            EXPECT_EQ(swallowed, c.key.keyCode == KeyCode::escape ? 1 : 0);
            EXPECT_EQ(alert->window()->firstResponder(), alert->buttons()[1]);
            // The monitor refers to `swallowed`, a local of this loop pass, and would also see the
            // keys of later cases, so it is removed before the pass ends.
            Application::shared().removeMonitor(monitor);
        }
    }
}

TEST_F(ModalSession, WindowRunModalRestoresTheKeyWindowAndTerminationEndsNestedSessions) {
    auto main = Window::make({300, 200});
    main->makeKeyAndOrderFront();
    auto panel = Window::make({200, 100});
    // Queued before runModal, this runs inside the session and sees the panel as key window;
    // afterwards the key status must return to the window that had it.
    RunLoop::main().after(
        0,
        [&] {
            EXPECT_TRUE(panel->isKeyWindow());
            Application::shared().stopModal(ModalResponses::ok);
        },
        RunLoop::modalPanelMode);
    EXPECT_EQ(Application::shared().runModal(panel), ModalResponses::ok);
    EXPECT_TRUE(main->isKeyWindow());

    // Terminating from inside two nested sessions ends both and the application's run.
    auto alert = makeAlert("Outer", {"OK"});
    bool alertReturned = false;
    // Without a mode the timer waits for the default mode, so it fires once run() has started
    // below.
    RunLoop::main().after(0, [&] {
        // Fires in the panel's session and ends it. The alert's runModal is called only after
        // that, and as nobody clicks its button it has to return by itself because the application
        // has terminated.
        RunLoop::main().after(
            0, [] { Application::shared().terminate(); }, RunLoop::modalPanelMode);
        Application::shared().runModal(panel);
        alert->runModal();
        alertReturned = true;
    });
    Application::shared().run();
    EXPECT_TRUE(Application::shared().hasTerminated());
    // Set after both runModal calls, so it shows that neither was left blocking when run()
    // returned.
    EXPECT_TRUE(alertReturned);
    EXPECT_EQ(Application::shared().modalDepth(), 0u);
}

} // namespace
} // namespace tessary::toolkit::test
