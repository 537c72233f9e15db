// The model's windows through the desktop front-end: real toolkit windows on the real model, shown by the Qt
// front-end on Qt's offscreen platform, and the person's clicks, typing and keys going back into the model.

#include "desktop/WindowPresenter.h"
#include "tests/desktop/FrontEndTestSupport.h"
#include "tests/support/TestSupport.h"
#include "platform/Clock.h"
#include "toolkit/Alert.h"
#include "toolkit/Controls.h"
#include "toolkit/Event.h"
#include "toolkit/GridView.h"
#include "toolkit/Image.h"
#include "toolkit/ScrollView.h"
#include "toolkit/StackView.h"
#include "toolkit/TabViewController.h"
#include "toolkit/ViewController.h"
#include "toolkit/Window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolBar>
#include <QToolButton>
#include <functional>
#include <string>
#include <vector>

namespace tessary::desktop::test {
namespace {

using namespace toolkit;

// Keys as the keyboard delivers them: to the focused widget, which hands on what it does not use.
void pressKey(QWidget& target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, const QString& text = {}) {
    // sendEvent delivers synchronously and takes no ownership, so both events can live on the
    // stack, and whatever the key causes in the model has happened by the time this returns.
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(&target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(&target, &up);
}

// Sends one press and release per character, so a field reports each intermediate text. Qt's key
// codes for letters are the upper-case ones while the text argument carries the character itself:
// "Ad" goes out as key A with text "A", then key D with text "d".
void typeInto(QWidget& target, const QString& text) {
    for (const QChar character : text)
        pressKey(target, character.toUpper().unicode(), Qt::NoModifier, QString(character));
}

// A window of every kind of view, each named by an identifier, with a log of what reached the model.
class WindowPresenterTest : public FrontEndTest {
public:
    // The base class comes first because it resets the shared application and installs the
    // front-end; a window made before that would be wiped out. The closing refresh gives each test
    // widgets that already match the model.
    void SetUp() override {
        FrontEndTest::SetUp();
        label = Label::make("Hello");
        label->selectable = true;
        label->textColor = NamedColor::systemRed;
        field = Label::make("");
        field->editable = true;
        field->placeholder = "Name";
        // Handlers write plain strings into the log, and the tests compare the whole log, so
        // wording and order here are part of the expectations in inputCases().
        field->onTextChange = [this](Label& edited) { log.push_back("typed " + edited.text); };
        field->onEndEditing = [this](Label& edited) { log.push_back("committed " + edited.text); };
        // The ampersand is deliberate: Qt reads a single one as a mnemonic mark, so the button
        // must carry "Apply && Close" while its accessible name keeps the single one.
        apply = Button::make("Apply & Close", [this](Button&) { log.push_back("pressed"); });
        // Return makes this the default button, which is why the cases that end an edit with
        // Return also hear "pressed" last.
        apply->keyEquivalent = "\r";
        apply->toolTip = "Applies the name";
        checkbox = Button::checkbox("Enabled", [this](Button& box) {
            log.push_back(std::string("checkbox ") + (box.state == ControlState::on ? "on" : "off"));
        });
        shortcut = Button::make("Settings", [this](Button&) { log.push_back("shortcut"); });
        // A comma with the command modifier; the test sends it as Control+comma to the window
        // itself rather than to this button.
        shortcut->keyEquivalent = ",";
        shortcut->keyEquivalentModifierMask = ModifierFlag::command;
        combo = ComboBox::make();
        // This box can only be chosen from, whereas the profile box below is left editable and is
        // typed into through its inner line edit.
        combo->editable = false;
        combo->items = {"English", "中文"};
        combo->text = "English";
        combo->onSelectionChange = [this](ComboBox& box) { log.push_back("chose " + box.text); };
        profile = ComboBox::make();
        profile->items = {"default", "strict"};
        profile->onTextChange = [this](ComboBox& box) { log.push_back("profile typed " + box.text); };
        profile->onEndEditing = [this](ComboBox& box) { log.push_back("profile committed " + box.text); };
        search = SearchField::make();
        search->placeholder = "Search";
        search->onTextChange = [this](SearchField& box) { log.push_back("searched " + box.text); };
        notes = TextView::make();
        notes->text = "First line\nSecond line";
        notes->editable = false;
        progress = ProgressIndicator::make();
        progress->indeterminate = false;
        // Read back as a percentage by the progress case, which expects "40" until the indicator
        // turns indeterminate.
        progress->doubleValue = 40;
        spinner = ProgressIndicator::make();
        spinner->style = ProgressIndicator::Style::spinning;
        icon = ImageView::make(Image::systemSymbol("gearshape"));
        icon->accessibilityLabel = "Settings icon";
        disclosure = Button::make("Advanced");
        disclosure->accessibilityExpanded = false;
        panel = View::make();
        panel->background = View::Background{NamedColor::controlBackground, 6, NamedColor::separator, 1};
        auto panelText = Label::make("In a panel");
        panelText->identifier = "panelText";
        panel->addSubview(panelText);
        panel->fixedWidth = 200;
        panel->fixedHeight = 30;
        auto grid = GridView::make(2);
        grid->addRow({Label::make("Name:"), field});
        // Six lines inside a view 40 high leave part of the document out of sight, so the scroll
        // case has room to move to 20.
        auto longText = Label::make("A long document\nwith\nmany\nlines\nthat\nscroll");
        longText->identifier = "longText";
        scroll = ScrollView::make(longText);
        scroll->fixedWidth = 200;
        scroll->fixedHeight = 40;
        // The identifiers tie the two sides together: find() looks them up in the model tree, and
        // widget() looks them up as Qt object names. A view added to the page needs an entry here
        // before a case can refer to it.
        const std::vector<std::pair<std::shared_ptr<View>, const char*>> named = {
            {label, "label"},       {apply, "apply"},   {checkbox, "checkbox"}, {shortcut, "shortcut"},
            {combo, "combo"},       {profile, "profile"}, {search, "search"}, {notes, "notes"},       {progress, "progress"},
            {spinner, "spinner"},   {icon, "icon"},     {disclosure, "disclosure"}, {panel, "panel"},
            {scroll, "scroll"},     {field, "field"},
        };
        for (const auto& [view, identifier] : named)
            view->identifier = identifier;
        // The order matters to the Tab test, which starts in the field inside the grid and expects
        // apply, checkbox, shortcut, combo, profile and search to follow.
        page = StackView::make(UserInterfaceLayoutOrientation::vertical,
                               {label, grid, apply, checkbox, shortcut, combo, profile, search, notes, progress, spinner, icon,
                                disclosure, panel, scroll});
        window = Window::make({420, 640});
        window->title = "Demo";
        // Keeps the window after it is closed, so that the close test can order the same one to
        // the front again and find the same widget showing it.
        window->releasedWhenClosed = false;
        window->setContentView(page);
        window->makeKeyAndOrderFront();
        refresh();
    }

    // What a turn of the host's loop does before it waits: the model lays out, the front-end catches up.
    void refresh() {
        // Layout goes first because the front-end takes the frames as it finds them; the other way
        // round, widgets would show the positions from before the change. It lays out the Demo
        // window alone, so tests with further windows lay those out themselves.
        window->layoutIfNeeded();
        frontEnd().refresh();
    }

    WindowPresenter& presenter() { return *frontEnd().windows(); }
    // Searches all descendants of the Qt window found by the model's title. Null means that either
    // the window or the widget is absent, which the tests on vanishing elements rely on.
    QWidget* widget(const std::string& identifier) {
        QWidget* top = presenter().window(window->title);
        return top != nullptr ? top->findChild<QWidget*>(qt(identifier)) : nullptr;
    }
    // Throws instead of returning null, so a missing or wrong widget fails the test with its
    // identifier rather than crashing at the call. The reference should be fetched again after a
    // refresh that may replace the widget.
    template <typename Kind>
    Kind& as(const std::string& identifier) {
        auto* found = qobject_cast<Kind*>(widget(identifier));
        if (found == nullptr)
            throw std::runtime_error(identifier + " is not shown as the expected kind of widget");
        return *found;
    }

    // Declared ahead of the views, so it is destroyed after them and outlives the handlers that
    // write to it. The view pointers below keep their objects alive even once a test takes them
    // out of the tree.
    std::vector<std::string> log;
    std::shared_ptr<Label> label, field;
    std::shared_ptr<Button> apply, checkbox, shortcut, disclosure;
    std::shared_ptr<ComboBox> combo, profile;
    std::shared_ptr<SearchField> search;
    std::shared_ptr<TextView> notes;
    std::shared_ptr<ProgressIndicator> progress, spinner;
    std::shared_ptr<ImageView> icon;
    std::shared_ptr<View> panel;
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<StackView> page;
    std::shared_ptr<Window> window;
};

// Depth-first search below `root`, which is itself not considered. The first match wins, and null
// comes back when there is none; most callers dereference the result at once, so they must name a
// view that is in the tree.
std::shared_ptr<View> find(const View& root, const std::string& identifier) {
    for (const auto& child : root.subviews()) {
        if (child->identifier == identifier)
            return child;
        if (auto found = find(*child, identifier))
            return found;
    }
    return nullptr;
}

// Rounds origin and size separately, not the far edges: x 10.4 with width 10.4 gives 10 and 10,
// although the right edge at 20.8 would round to 21. The geometry checks are exact, so the
// presenter has to round the same way.
QRect qtFrame(const View& view) {
    return {int(std::lround(view.frame.origin.x)), int(std::lround(view.frame.origin.y)),
            int(std::lround(view.frame.size.width)), int(std::lround(view.frame.size.height))};
}

// One kind of view: the widget that shows it, what the widget shows of the model, and a change of the model.
struct RoleCase {
    const char* identifier;
    // Checked apart from the contents, so that a widget of the wrong class is reported as such.
    std::function<bool(QWidget&)> isExpectedKind;
    std::function<QString(QWidget&)> shows;
    // Touches the model alone; the widget is expected to follow at the next refresh.
    std::function<void(WindowPresenterTest&)> change;
    // What `shows` returns before and after the change. The two may be equal, as for the icon and
    // the disclosure button, where the point is that the change leaves that aspect intact.
    QString before;
    QString after;
};

// Written as a template so that an instance such as kind<QLabel> can stand directly in the table.
// The cast also accepts subclasses, so the presenter is free to derive its own widgets.
template <typename Kind>
bool kind(QWidget& widget) {
    return qobject_cast<Kind*>(&widget) != nullptr;
}

// Turns Qt's three check states into words, since a role's contents are compared as text.
QString stateOf(QWidget& widget) {
    const auto state = static_cast<QCheckBox&>(widget).checkState();
    return state == Qt::Checked ? "on" : state == Qt::PartiallyChecked ? "mixed" : "off";
}

// Built once and shared by the tests, so the entries hold no fixture state: each function gets the
// widget or the fixture of the running test as its argument.
const std::vector<RoleCase>& roleCases() {
    static const std::vector<RoleCase> cases{
        {"label", kind<QLabel>, [](QWidget& w) { return static_cast<QLabel&>(w).text(); },
         [](WindowPresenterTest& t) { t.label->text = "Hello again"; }, "Hello", "Hello again"},
        {"field", kind<QLineEdit>, [](QWidget& w) { return static_cast<QLineEdit&>(w).text(); },
         [](WindowPresenterTest& t) { t.field->text = "Ada"; }, "", "Ada"},
        {"apply", kind<QPushButton>, [](QWidget& w) { return static_cast<QPushButton&>(w).text(); },
         [](WindowPresenterTest& t) { t.apply->title = "Apply"; }, "Apply && Close", "Apply"},
        {"checkbox", kind<QCheckBox>, stateOf, [](WindowPresenterTest& t) { t.checkbox->state = ControlState::mixed; },
         "off", "mixed"},
        {"combo", kind<QComboBox>, [](QWidget& w) { return static_cast<QComboBox&>(w).currentText(); },
         [](WindowPresenterTest& t) { t.combo->text = "中文"; }, "English", "中文"},
        {"search", kind<QLineEdit>, [](QWidget& w) { return static_cast<QLineEdit&>(w).placeholderText(); },
         [](WindowPresenterTest& t) { t.search->placeholder = "Find"; }, "Search", "Find"},
        {"notes", kind<QPlainTextEdit>, [](QWidget& w) { return static_cast<QPlainTextEdit&>(w).toPlainText(); },
         [](WindowPresenterTest& t) { t.notes->text = "Rewritten"; }, "First line\nSecond line", "Rewritten"},
        {"progress", kind<QProgressBar>,
         [](QWidget& w) {
             // A maximum of 0 is how a Qt progress bar shows that it is busy, and testing for it
             // first also avoids dividing by zero. Scaling to a percentage frees the check from
             // the bar's range: 400 out of 1000 reads as 40.
             auto& bar = static_cast<QProgressBar&>(w);
             return bar.maximum() == 0 ? QString("busy") : QString::number(bar.value() * 100 / bar.maximum());
         },
         [](WindowPresenterTest& t) { t.progress->indeterminate = true; }, "40", "busy"},
        {"spinner", [](QWidget& w) { return !kind<QProgressBar>(w) && !kind<QLabel>(w); },
         [](QWidget& w) { return QString::number(w.property("animating").toBool()); },
         [](WindowPresenterTest& t) { t.spinner->startAnimation(); }, "0", "1"},
        {"icon", kind<QLabel>, [](QWidget& w) { return QString::number(!static_cast<QLabel&>(w).pixmap().isNull()); },
         [](WindowPresenterTest& t) { t.icon->contentTintColor = NamedColor::systemBlue; }, "1", "1"},
        {"disclosure", kind<QPushButton>, [](QWidget& w) { return w.accessibleName(); },
         [](WindowPresenterTest& t) { t.disclosure->accessibilityExpanded = true; }, "Advanced", "Advanced"},
        {"panel", [](QWidget& w) { return w.findChild<QLabel*>("panelText") != nullptr; },
         [](QWidget& w) { return w.findChild<QLabel*>("panelText")->text(); },
         [](WindowPresenterTest& t) {
             // The cast relies on the panel's first subview being the label added in SetUp.
             std::static_pointer_cast<Label>(t.panel->subviews().front())->text = "Still in the panel";
         },
         "In a panel", "Still in the panel"},
        {"scroll", kind<QScrollArea>,
         [](QWidget& w) { return QString::number(static_cast<QScrollArea&>(w).verticalScrollBar()->value()); },
         [](WindowPresenterTest& t) { t.scroll->scrollTo(20); }, "0", "20"},
    };
    return cases;
}

// Three passes over the table: as built, after every model change with the views disabled, and
// after hiding them all. Each pass follows a single refresh, so one refresh has to carry the
// changes of many views at once.
TEST_F(WindowPresenterTest, EveryRoleShowsItsModelAndFollowsItsChanges) {
    QWidget* top = presenter().window("Demo");
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(top->isVisible());
    EXPECT_TRUE(top->isWindow());
    EXPECT_EQ(top->windowTitle(), "Demo");
    // An ASSERT inside a lambda leaves just the lambda, so a missing widget ends its own check and
    // the loop goes on with the next role.
    const auto check = [&](const RoleCase& role, const QString& expected) {
        SCOPED_TRACE(role.identifier);
        QWidget* shown = widget(role.identifier);
        ASSERT_NE(shown, nullptr);
        EXPECT_TRUE(role.isExpectedKind(*shown));
        EXPECT_EQ(role.shows(*shown), expected);
        const auto& view = *find(*window->contentView(), role.identifier);
        // Both rectangles are relative to the parent, so this holds only if the widgets are nested
        // the way the views are.
        EXPECT_EQ(shown->geometry(), qtFrame(view));
        EXPECT_EQ(shown->isEnabled(), view.enabled);
        // isVisibleTo asks whether the widget would show if the window did, so the check concerns
        // the view's own hidden flag and that of its ancestors up to the window.
        EXPECT_EQ(shown->isVisibleTo(top), !view.hidden);
    };
    for (const auto& role : roleCases())
        check(role, role.before);
    for (const auto& role : roleCases()) {
        role.change(*this);
        auto view = find(*window->contentView(), role.identifier);
        view->enabled = false;
    }
    refresh();
    for (const auto& role : roleCases())
        check(role, role.after);
    // The second check still expects the changed contents: a hidden view keeps its widget,
    // geometry and text, and merely stops being visible.
    for (const auto& role : roleCases())
        find(*window->contentView(), role.identifier)->hidden = true;
    refresh();
    for (const auto& role : roleCases())
        check(role, role.after);
}

// One thing the person does, and what the model heard of it.
struct InputCase {
    const char* name;
    std::function<void(WindowPresenterTest&)> act;
    // The complete log of the action, in order, so an extra or repeated report fails the case as
    // much as a missing one.
    std::vector<std::string> heard;
    // Runs after a refresh, when the widgets have caught up; nullptr where the log already says
    // everything.
    std::function<void(WindowPresenterTest&)> thenShows;
};

// The cases run one after another on a single fixture, so state carries over. The checkbox case
// expects "checkbox on" because the box is still off when its turn comes; a second click on it
// would be heard as "checkbox off".
const std::vector<InputCase>& inputCases() {
    static const std::vector<InputCase> cases{
        {"a click presses the button", [](WindowPresenterTest& t) { t.as<QPushButton>("apply").click(); },
         {"pressed"}, nullptr},
        {"a click on a checkbox asks the model, which flips it",
         [](WindowPresenterTest& t) { t.as<QCheckBox>("checkbox").click(); }, {"checkbox on"},
         [](WindowPresenterTest& t) {
             // Both sides are compared, since a widget that flipped itself without the model, or
             // the reverse, would pass either check alone.
             EXPECT_EQ(t.checkbox->state, ControlState::on);
             EXPECT_EQ(t.as<QCheckBox>("checkbox").checkState(), Qt::Checked);
         }},
        // Ending the edit sends the text with the commit, as the socket's setText does, which reports it once more.
        {"typing reaches the field and Return ends the edit, then presses the default button",
         [](WindowPresenterTest& t) {
             // Three characters give the first three entries. Return then accounts for the other
             // three: the text once more, the commit, and the press of the default button.
             typeInto(t.as<QLineEdit>("field"), "Ada");
             pressKey(t.as<QLineEdit>("field"), Qt::Key_Return);
         },
         {"typed A", "typed Ad", "typed Ada", "typed Ada", "committed Ada", "pressed"},
         [](WindowPresenterTest& t) { EXPECT_EQ(t.field->text, "Ada"); }},
        {"choosing an item selects it in the model",
         [](WindowPresenterTest& t) { emit t.as<QComboBox>("combo").activated(1); }, {"chose 中文"},
         [](WindowPresenterTest& t) { EXPECT_EQ(t.as<QComboBox>("combo").currentText(), "中文"); }},
        {"an editable combo box is typed into like a field",
         [](WindowPresenterTest& t) {
             // Qt gives a combo box a line edit only while it is editable, and typing goes to that
             // inner widget rather than to the box.
             QLineEdit& line = *t.as<QComboBox>("profile").lineEdit();
             typeInto(line, "my");
             pressKey(line, Qt::Key_Return);
         },
         {"profile typed m", "profile typed my", "profile typed my", "profile committed my", "pressed"},
         [](WindowPresenterTest& t) { EXPECT_EQ(t.profile->text, "my"); }},
        {"a search is typed as it goes", [](WindowPresenterTest& t) { typeInto(t.as<QLineEdit>("search"), "ab"); },
         {"searched a", "searched ab"}, nullptr},
        {"Control+comma is the model's Command-comma",
         [](WindowPresenterTest& t) { pressKey(*t.presenter().window("Demo"), Qt::Key_Comma, Qt::ControlModifier, ","); },
         {"shortcut"}, nullptr},
    };
    return cases;
}

// The model measures every character as half as wide as it is tall; Chinese characters are about twice that.
TEST_F(WindowPresenterTest, ALabelWhoseTextRunsWiderThanTheModelMeasuredGrowsRatherThanClips) {
    // If characters are 12 high, the six in the first text measure 36 wide in the model but need
    // about 72 on screen, so a label kept to its model frame would cut off half of them.
    for (const auto& [text, alignment] : std::vector<std::pair<std::string, TextAlignment>>{
             {"自动检查更新", TextAlignment::natural}, {"命令行：", TextAlignment::right}}) {
        SCOPED_TRACE(text);
        label->text = text;
        label->alignment = alignment;
        refresh();
        auto& shown = as<QLabel>("label");
        EXPECT_EQ(shown.text(), qt(text));
        // Measured with the widget's own font, because the width needed depends on the font Qt
        // actually picked.
        EXPECT_GE(shown.width(), QFontMetrics(shown.font()).horizontalAdvance(shown.text()));
        // The widget may extend past the model's frame but must still cover it, so growing cannot
        // move the label away from its place.
        EXPECT_TRUE(shown.geometry().contains(qtFrame(*label)));
        // Qt clips a child to its parent, so growth beyond this rectangle would cut the text off
        // again.
        EXPECT_TRUE(shown.parentWidget()->rect().contains(shown.geometry()));
    }
}

TEST_F(WindowPresenterTest, InputReachesTheModelAsTheAutomationRequestsDo) {
    for (const auto& input : inputCases()) {
        SCOPED_TRACE(input.name);
        log.clear();
        input.act(*this);
        // Compared before the refresh: input has to reach the model during the event itself, not
        // when the front-end next catches up.
        EXPECT_EQ(log, input.heard);
        refresh();
        if (input.thenShows)
            input.thenShows(*this);
    }
}

TEST_F(WindowPresenterTest, TheModelsTextNeverReplacesWhatThePersonIsTyping) {
    QWidget* top = presenter().window("Demo");
    // A widget has the keyboard focus only while its window is the active one, so activation must
    // precede setFocus.
    QApplication::setActiveWindow(top);
    auto& shown = as<QLineEdit>("field");
    shown.setFocus();
    // Activation and focus may arrive through queued events, and no loop is running here, so the
    // test pumps them until the field reports focus.
    ASSERT_TRUE(tessary::test::waitUntil([&] {
        QApplication::processEvents();
        return shown.hasFocus();
    }));
    typeInto(shown, "Ad");
    // The model rewrites the field on its own while the person is still typing.
    field->text = "stale";
    // The typing had already brought the model to "Ad" before "stale" replaced it. This refresh
    // therefore sees model and widget disagree, and must leave the widget alone while it is being
    // edited.
    refresh();
    EXPECT_EQ(shown.text(), "Ad");
    // Once the edit ends, what was typed is the model's, and later changes of the model show again.
    as<QPushButton>("apply").setFocus();
    // Moving the focus away ends the edit at once, without a refresh, and the commit overwrites
    // "stale" with what was typed.
    EXPECT_EQ(field->text, "Ad");
    EXPECT_EQ(log.back(), "committed Ad");
    field->text = "Bob";
    // With the focus elsewhere the field is no longer protected, so the model's text is shown
    // again.
    refresh();
    EXPECT_EQ(shown.text(), "Bob");
}

TEST_F(WindowPresenterTest, ControlsAreNamedDescribedAndReachedByTabInReadingOrder) {
    // The accessible name is read out as it stands, so it has the single ampersand that the
    // visible text must double.
    EXPECT_EQ(as<QPushButton>("apply").accessibleName(), "Apply & Close");
    // The model has one tool tip, which serves both as the hover text and as the accessible
    // description.
    EXPECT_EQ(as<QPushButton>("apply").accessibleDescription(), "Applies the name");
    EXPECT_EQ(as<QPushButton>("apply").toolTip(), "Applies the name");
    EXPECT_TRUE(as<QPushButton>("apply").isDefault());
    // The field has neither a text nor an accessibility label, so its placeholder has to name it.
    EXPECT_EQ(as<QLineEdit>("field").accessibleName(), "Name");
    EXPECT_EQ(as<QLabel>("icon").accessibleName(), "Settings icon");
    EXPECT_EQ(as<QLabel>("label").accessibleName(), "Hello");
    // The text of a label is the person's to read, never markup.
    EXPECT_EQ(as<QLabel>("label").textFormat(), Qt::PlainText);

    // Tab pressed from the name field, as the keyboard does it; an editable combo box's own line edit is the box.
    QApplication::setActiveWindow(presenter().window("Demo"));
    as<QLineEdit>("field").setFocus();
    ASSERT_TRUE(tessary::test::waitUntil([&] {
        QApplication::processEvents();
        return as<QLineEdit>("field").hasFocus();
    }));
    std::vector<QWidget*> chain;
    for (int step = 0; step < 6; ++step) {
        // The target is looked up anew at each step, because the previous Tab has moved the focus.
        pressKey(*QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // Records the combo box when the focus sits in its inner line edit, so that the chain can
        // be compared with the controls the model knows.
        chain.push_back(qobject_cast<QComboBox*>(focused->parentWidget()) ? focused->parentWidget() : focused);
    }
    const std::vector<QWidget*> expected{&as<QPushButton>("apply"), &as<QCheckBox>("checkbox"),
                                         &as<QPushButton>("shortcut"), &as<QComboBox>("combo"),
                                         &as<QComboBox>("profile"), &as<QLineEdit>("search")};
    ASSERT_GE(chain.size(), expected.size());
    EXPECT_EQ(std::vector<QWidget*>(chain.begin(), chain.begin() + std::ptrdiff_t(expected.size())), expected);
}

TEST_F(WindowPresenterTest, TabsSitInTheToolbarAndAClickSelectsThemInTheModel) {
    auto general = std::make_shared<ViewController>();
    general->setView(Label::make("General pane"));
    general->view()->identifier = "generalPane";
    auto status = std::make_shared<ViewController>();
    status->setView(Label::make("Status pane"));
    status->view()->identifier = "statusPane";
    auto tabs = std::make_shared<TabViewController>();
    // The toolbar style is what puts the tabs where presenter().toolbar() can find them.
    tabs->tabStyle = TabViewController::TabStyle::toolbar;
    tabs->addTabViewItem({"General", Image::systemSymbol("gearshape"), "", "", general});
    tabs->addTabViewItem({"Status", Image::systemSymbol("checkmark.shield"), "", "", status});
    auto settings = Window::make({300, 200});
    settings->title = "Settings";
    settings->setContentViewController(tabs);
    settings->makeKeyAndOrderFront();
    // The fixture's refresh() lays out the Demo window, so this one is laid out by hand before the
    // front-end catches up, here and again after the click.
    settings->layoutIfNeeded();
    frontEnd().refresh();

    QToolBar* bar = presenter().toolbar("Settings");
    ASSERT_NE(bar, nullptr);
    // These action pointers are used again after the tab changes, so the refresh has to update the
    // existing actions rather than build new ones.
    const auto actions = bar->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "General");
    EXPECT_EQ(actions[1]->text(), "Status");
    EXPECT_FALSE(actions[1]->icon().isNull());
    EXPECT_TRUE(actions[0]->isChecked());
    EXPECT_FALSE(actions[1]->isChecked());
    QWidget* top = presenter().window("Settings");
    EXPECT_NE(top->findChild<QLabel*>("generalPane"), nullptr);

    // Clicks the button the toolbar made for the action, which takes the same way as a person's
    // click instead of triggering the action directly.
    qobject_cast<QToolButton*>(bar->widgetForAction(actions[1]))->click();
    // The selection changes in the model during the click; the check marks and the pane follow
    // with the refresh.
    EXPECT_EQ(tabs->selectedTabViewItemIndex(), 1);
    settings->layoutIfNeeded();
    frontEnd().refresh();
    EXPECT_FALSE(actions[0]->isChecked());
    EXPECT_TRUE(actions[1]->isChecked());
    ASSERT_NE(top->findChild<QLabel*>("statusPane"), nullptr);
    EXPECT_TRUE(top->findChild<QLabel*>("statusPane")->isVisibleTo(top));
}

// Two windows with tabs: a click in the toolbar of the one behind selects its own tab, not the key window's.
TEST_F(WindowPresenterTest, AToolbarTabReachesTheTabViewOfItsOwnWindow) {
    std::vector<std::shared_ptr<TabViewController>> controllers;
    std::vector<std::shared_ptr<Window>> windows;
    // "Front" is made key last and so leaves "Back" behind it, which is the situation the test
    // needs.
    for (const char* title : {"Back", "Front"}) {
        auto tabs = std::make_shared<TabViewController>();
        tabs->tabStyle = TabViewController::TabStyle::toolbar;
        for (const char* name : {"One", "Two"}) {
            auto pane = std::make_shared<ViewController>();
            pane->setView(Label::make(std::string(title) + " " + name));
            tabs->addTabViewItem({name, Image::systemSymbol("gearshape"), "", "", pane});
        }
        auto tabbed = Window::make({300, 200});
        tabbed->title = title;
        tabbed->setContentViewController(tabs);
        tabbed->makeKeyAndOrderFront();
        tabbed->layoutIfNeeded();
        controllers.push_back(tabs);
        windows.push_back(tabbed);
    }
    frontEnd().refresh();

    QToolBar* bar = presenter().toolbar("Back");
    ASSERT_NE(bar, nullptr);
    ASSERT_EQ(bar->actions().size(), 2);
    qobject_cast<QToolButton*>(bar->widgetForAction(bar->actions()[1]))->click();
    // Both controllers start at tab 0. A click sent to the key window's tabs would leave 0 and 1
    // here instead of 1 and 0.
    EXPECT_EQ(controllers[0]->selectedTabViewItemIndex(), 1);
    EXPECT_EQ(controllers[1]->selectedTabViewItemIndex(), 0);
    windows[0]->layoutIfNeeded();
    frontEnd().refresh();
    EXPECT_TRUE(bar->actions()[1]->isChecked());
    EXPECT_FALSE(presenter().toolbar("Front")->actions()[1]->isChecked());
}

TEST_F(WindowPresenterTest, TheCloseButtonTakesTheModelsClosePathAndTheWindowFollows) {
    QWidget* top = presenter().window("Demo");
    top->close();
    // The close event goes to the model, which hides its window straight away; the widget is
    // checked after the next refresh.
    EXPECT_FALSE(window->isVisible());
    refresh();
    EXPECT_FALSE(top->isVisible());
    // A window the model lets go of on close leaves the screen for good.
    auto transient = Window::make({100, 60});
    // Unlike the fixture's window, this one keeps the default for releasedWhenClosed, so closing
    // it is expected to remove its widget and not just hide it.
    transient->title = "Transient";
    transient->setContentView(Label::make("Soon gone"));
    transient->makeKeyAndOrderFront();
    transient->layoutIfNeeded();
    frontEnd().refresh();
    ASSERT_NE(presenter().window("Transient"), nullptr);
    // A QPointer becomes null when its object is destroyed, so it can be asked about the widget
    // after the deletion.
    QPointer<QWidget> released = presenter().window("Transient");
    released->close();
    frontEnd().refresh();
    EXPECT_EQ(presenter().window("Transient"), nullptr);
    // An object given to deleteLater goes away when its DeferredDelete event is handled. With no
    // event loop running in the test, those events are delivered here by hand; a null receiver
    // means all objects.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(released.isNull());
    // Shown again by the model, the kept window comes back.
    window->makeKeyAndOrderFront();
    refresh();
    EXPECT_TRUE(top->isVisible());
}

TEST_F(WindowPresenterTest, ElementsThatVanishGoAwayAndNewOnesAppearAndWork) {
    QPointer<QWidget> gone = widget("spinner");
    ASSERT_FALSE(gone.isNull());
    // Takes the view out of the tree only; the fixture still holds it, so the widget must
    // disappear because of the tree and not because the view was destroyed.
    spinner->removeFromSuperview();
    // Another kind of element takes the place of an old one: the widget is made anew for it.
    auto added = Button::make("Added", [this](Button&) { log.push_back("added pressed"); });
    added->identifier = "added";
    page->addArrangedSubview(added);
    refresh();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    EXPECT_EQ(widget("spinner"), nullptr);
    // The icon moved up to the spinner's place in the tree and keeps a widget of its kind.
    EXPECT_NE(qobject_cast<QLabel*>(widget("icon")), nullptr);
    as<QPushButton>("added").click();
    // The log holds this one entry, which also shows that rebuilding the widgets set off none of
    // the other handlers.
    EXPECT_EQ(log, std::vector<std::string>{"added pressed"});
}

// A click whose action runs an alert, during which the clicked control leaves the model (a card revoked from under
// its own button): the nested run of the loop refreshes the window while the click is still being handled.
TEST_F(WindowPresenterTest, AControlThatVanishesWhileItsClickRunsAnAlertIsSafe) {
    // The handler stays on the stack throughout: click, nested loop in runModal, removal by the
    // timer, refresh, stopModal, and back here to log "revoked".
    auto doomed = Button::make("Revoke", [this](Button&) {
        auto alert = Alert::make();
        alert->messageText = "Revoke?";
        alert->addButton("Revoke");
        // Bounds the wait, since a window that is not refreshed during the alert would otherwise
        // keep the modal session open forever.
        const double deadline = platform::uptime() + 30;
        const auto answer = platform::RunLoop::main().scheduleTimer(
            0.01, true,
            [this, deadline](platform::RunLoop::Timer& timer) {
                // The first tick removes the control and returns, which lets the loop turn and the
                // front-end refresh before a later tick looks for the result.
                if (find(*page, "doomed") != nullptr) {
                    find(*page, "doomed")->removeFromSuperview();
                    return;
                }
                // Being hidden counts as gone, because the button is still handling its click and
                // its deletion may have to wait until that has finished.
                const bool shownGone = widget("doomed") == nullptr || !widget("doomed")->isVisible();
                if (shownGone || platform::uptime() > deadline) {
                    EXPECT_TRUE(shownGone) << "the window was not refreshed during the alert";
                    timer.invalidate();
                    // Ends the session in place of a button, so that runModal returns to the click
                    // handler.
                    Application::shared().stopModal();
                }
            },
            platform::RunLoop::modalPanelMode);
        alert->runModal();
        answer->invalidate();
        log.push_back("revoked");
    });
    doomed->identifier = "doomed";
    page->addArrangedSubview(doomed);
    refresh();
    QPointer<QPushButton> button = &as<QPushButton>("doomed");
    // Returns only after the alert has ended and the handler has finished, so the log can be read
    // on the next line.
    button->click();
    EXPECT_EQ(log, std::vector<std::string>{"revoked"});
    refresh();
    // With the click over, nothing has to keep the button any longer, and delivering the pending
    // deletions must destroy it.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(button.isNull());
}

} // namespace
} // namespace tessary::desktop::test
