// The host's own Settings window through the desktop front-end: its six panes as tabs of the window's toolbar, its
// controls named for assistive technology, and a click on a pane's button reaching the host.

#include "app/settings/SettingsWindowController.h"
#include "desktop/WindowPresenter.h"
#include "tests/app/settings/FakeHostContext.h"
#include "tests/desktop/FrontEndTestSupport.h"
#include "tests/support/TestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QToolBar>
#include <QToolButton>

namespace tessary::desktop::test {
namespace {

class SettingsOnTheDesktop : public FrontEndTest {
protected:
    void TearDown() override {
        controller.reset();
        FrontEndTest::TearDown();
    }
    void refresh() {
        controller->window()->layoutIfNeeded();
        frontEnd().refresh();
    }
    WindowPresenter& presenter() { return *frontEnd().windows(); }

    tessary::test::TempDir root;
    tessary::test::FakeHostContext context{root.path()};
    std::shared_ptr<SettingsWindowController> controller;
};

TEST_F(SettingsOnTheDesktop, ShowsThePanesAsToolbarTabsWithNamedControlsThatReachTheHost) {
    context.isRunning = true;
    context.state = ServiceState::ready;
    controller = SettingsWindowController::make(context);
    controller->show(SettingsPane::status);
    refresh();
    QWidget* window = presenter().window(controller->window()->title);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    QToolBar* tabs = presenter().toolbar(controller->window()->title);
    ASSERT_NE(tabs, nullptr);
    QStringList labels;
    for (QAction* tab : tabs->actions())
        labels << tab->text();
    EXPECT_EQ(labels, QStringList({"General", "Status", "Clients", "Connect", "Updates", "About"}));
    EXPECT_TRUE(tabs->actions()[1]->isChecked());

    auto* pause = window->findChild<QAbstractButton*>("status.pause");
    ASSERT_NE(pause, nullptr);
    EXPECT_TRUE(pause->isVisibleTo(window));
    EXPECT_TRUE(pause->isEnabled());
    pause->click();
    EXPECT_EQ(context.calls, std::vector<std::string>{"togglePause"});

    // Every control a person can reach on each pane says what it is.
    for (int pane = 0; pane < int(tabs->actions().size()); ++pane) {
        SCOPED_TRACE(pane);
        qobject_cast<QToolButton*>(tabs->widgetForAction(tabs->actions()[pane]))->click();
        refresh();
        EXPECT_TRUE(tabs->actions()[pane]->isChecked());
        for (QWidget* control : window->findChildren<QWidget*>()) {
            const bool reachable = control->isVisibleTo(window) && control->parentWidget() != tabs &&
                                   (qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control) ||
                                    qobject_cast<QComboBox*>(control));
            // The line edit and buttons inside a combo box or search field are parts of the control named above.
            const bool part = qobject_cast<QLineEdit*>(control->parentWidget()) != nullptr ||
                              qobject_cast<QComboBox*>(control->parentWidget()) != nullptr;
            if (reachable && !part) {
                EXPECT_FALSE(control->accessibleName().isEmpty()) << control->objectName().toStdString();
            }
        }
    }
    EXPECT_NE(window->findChild<QWidget*>("about.version"), nullptr);
}

} // namespace
} // namespace tessary::desktop::test
