#include "desktop/WindowPresenter.h"

#include "desktop/Appearance.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <functional>
#include <iostream>
#include <vector>

namespace tessary::desktop {

using nlohmann::json;

namespace {

QString qtText(const std::string& text) {
    return QString::fromStdString(text);
}

QRect frameOf(const json& element) {
    const auto it = element.find("frame");
    if (it == element.end() || !it->is_array() || it->size() != 4)
        return {};
    auto at = [&](std::size_t i) { return (*it)[i].is_number() ? int(std::lround((*it)[i].get<double>())) : 0; };
    return {at(0), at(1), std::max(0, at(2)), std::max(0, at(3))};
}

// Widget properties that name the element a widget shows as of the latest snapshot, read when the person acts, so
// that a request always names the element as the model numbers it now.
constexpr const char* pathProperty = "tessaryPath";
constexpr const char* identifierProperty = "tessaryIdentifier";
// Set while the person has typed into a field and not yet ended the edit: the model's text must not replace theirs.
constexpr const char* editedProperty = "tessaryEdited";

// A panel the model draws behind a view: its frame filled and edged, the edge inside the frame.
class PanelWidget final : public QWidget {
public:
    using QWidget::QWidget;
    void setPanel(std::optional<QColor> fill, std::optional<QColor> edge, double radius, double width) {
        if (fill == fill_ && edge == edge_ && radius == radius_ && width == width_)
            return;
        fill_ = fill;
        edge_ = edge;
        radius_ = radius;
        width_ = width;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!fill_ && !(edge_ && width_ > 0))
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double inset = edge_ ? width_ / 2 : 0;
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
        if (fill_)
            painter.fillPath(shape, *fill_);
        if (edge_ && width_ > 0)
            painter.strokePath(shape, QPen(*edge_, width_));
    }

private:
    std::optional<QColor> fill_;
    std::optional<QColor> edge_;
    double radius_ = 0;
    double width_ = 0;
};

// Stateful buttons whose state only the model changes: a click asks the model, and the next snapshot shows the
// state it chose (it may refuse, or flip a mixed state to on).
class ModelCheckBox final : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    void nextCheckState() override {}
};

class ModelPushButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

protected:
    void nextCheckState() override {}
};

class ModelRadioButton final : public QRadioButton {
public:
    using QRadioButton::QRadioButton;

protected:
    void nextCheckState() override {}
};

// A spinning progress indicator; it only ticks while the model animates it and it is on screen.
class SpinnerWidget final : public QWidget {
public:
    explicit SpinnerWidget(QWidget* parent) : QWidget(parent) {
        timer_.setInterval(80);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] {
            step_ = (step_ + 1) % spokes;
            update();
        });
    }
    void setAnimating(bool animating) {
        animating_ = animating;
        setProperty("animating", animating);
        followVisibility();
    }

protected:
    void showEvent(QShowEvent*) override { followVisibility(); }
    void hideEvent(QHideEvent*) override { followVisibility(); }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double side = std::min(width(), height());
        painter.translate(width() / 2.0, height() / 2.0);
        for (int i = 0; i < spokes; ++i) {
            QColor color = palette().color(QPalette::WindowText);
            color.setAlphaF(animating_ ? 0.2 + 0.8 * double((i + spokes - step_) % spokes) / spokes : 0.3);
            painter.setPen(QPen(color, std::max(1.5, side / 10), Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(0, side * 0.22), QPointF(0, side * 0.45));
            painter.rotate(360.0 / spokes);
        }
    }

private:
    static constexpr int spokes = 8;
    void followVisibility() {
        if (animating_ && isVisible())
            timer_.start();
        else
            timer_.stop();
        update();
    }
    QTimer timer_;
    int step_ = 0;
    bool animating_ = false;
};

void setIfDifferent(QLabel& label, const QString& text) {
    if (label.text() != text)
        label.setText(text);
}

} // namespace

// A top-level window: it hands its close button and the keys no control used to the presenter.
class ModelWindow final : public QWidget {
public:
    ModelWindow() {
        setAttribute(Qt::WA_DeleteOnClose, false);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        // The model decides the size; the person cannot resize what the model lays out.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        toolbar = new QToolBar(this);
        toolbar->setMovable(false);
        toolbar->setFloatable(false);
        toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        toolbar->hide();
        content = new QWidget(this);
        layout->addWidget(toolbar, 0, Qt::AlignHCenter);
        layout->addWidget(content);
    }

    std::function<void()> onClose;
    std::function<bool(QKeyEvent&)> onKey;
    QToolBar* toolbar = nullptr;
    QWidget* content = nullptr; // holds the content view's widget

protected:
    void closeEvent(QCloseEvent* event) override {
        // The model decides whether the window closes (and may refuse); the snapshot then hides it.
        event->ignore();
        if (onClose)
            onClose();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (onKey && onKey(*event))
            event->accept();
        else
            QWidget::keyPressEvent(event);
    }
};

struct WindowPresenter::Element {
    std::string role;
    QPointer<QWidget> widget;
    QWidget* host = nullptr; // where the children's widgets go
    bool seen = false;
    double shownOffset = -1; // the scroll offset last taken from the model
};

struct WindowPresenter::Window {
    std::unique_ptr<ModelWindow> widget;
    std::string title;
    std::size_t index = 0;
    bool key = false;
    std::map<std::string, Element> elements; // by path below the window ("" for the content)
    std::vector<QWidget*> readingOrder;
    json tabs;                 // the tabs the toolbar shows
    std::vector<QAction*> tabActions;
    int selectedTab = -1;
    json tabViewName;          // the tab view those tabs belong to, named as a request names it
    bool seen = false;
};

namespace {

// Where each element's requests go: by identifier when it has one (it survives a change of the tree), else by path.
json target(const QWidget& widget, json request) {
    const QString identifier = widget.property(identifierProperty).toString();
    if (!identifier.isEmpty())
        request["identifier"] = identifier.toStdString();
    else
        request["path"] = widget.property(pathProperty).toString().toStdString();
    return request;
}

QWidget* makeWidget(const std::string& role, const json& model, QWidget* parent, QWidget*& host) {
    host = nullptr;
    if (role == "label")
        return new QLabel(parent);
    if (role == "textField" || role == "searchField") {
        auto* field = new QLineEdit(parent);
        if (role == "searchField") {
            field->setClearButtonEnabled(true);
            field->addAction(symbolIcon("magnifyingglass"), QLineEdit::LeadingPosition);
        }
        return field;
    }
    // A toggle is a push button that stays pushed in (a disclosure is one), not a switch.
    if (role == "button" || role == "toggle")
        return new ModelPushButton(parent);
    if (role == "checkbox")
        return new ModelCheckBox(parent);
    if (role == "radioButton") {
        auto* radio = new ModelRadioButton(parent);
        radio->setAutoExclusive(false); // the model keeps its radio buttons apart
        return radio;
    }
    if (role == "comboBox") {
        auto* combo = new QComboBox(parent);
        // Editable from the start when the model's is, so that its typing and its end of edit can be followed.
        combo->setEditable(flagOf(model, "editable"));
        return combo;
    }
    if (role == "textView") {
        auto* text = new QPlainTextEdit(parent);
        text->setFrameShape(QFrame::NoFrame);
        // As tall as the model made it; a scroll view around it scrolls.
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->viewport()->setAutoFillBackground(false);
        text->setTabChangesFocus(true);
        return text;
    }
    if (role == "progress") {
        if (textOf(model, "style") == "spinning")
            return new SpinnerWidget(parent);
        auto* bar = new QProgressBar(parent);
        bar->setTextVisible(false);
        return bar;
    }
    if (role == "image")
        return new QLabel(parent);
    if (role == "scrollView") {
        auto* scroll = new QScrollArea(parent);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(false);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* document = new PanelWidget();
        scroll->setWidget(document);
        scroll->viewport()->setAutoFillBackground(false);
        document->setAutoFillBackground(false);
        host = document;
        return scroll;
    }
    // Views, stacks, grids, groups, tables and tab views: their children carry the content.
    return new PanelWidget(parent);
}

void applyText(QLineEdit& field, const QString& text) {
    // Never over what the person is typing: the model hears of it on each key and when the edit ends.
    if (field.hasFocus() && field.property(editedProperty).toBool())
        return;
    if (field.text() != text)
        field.setText(text);
}

void applyLabel(QLabel& label, const json& model, const QRect& frame) {
    label.setTextFormat(Qt::PlainText); // the model's texts include names that clients chose: never markup
    const QString text = qtText(textOf(model, "text"));
    setIfDifferent(label, text);
    label.setFont(fittedFont(modelFont(model.value("font", json())), text, frame.size(), model.contains("wrapWidth")));
    label.setWordWrap(model.contains("wrapWidth"));
    const std::string alignment = textOf(model, "alignment");
    label.setAlignment((alignment == "center"  ? Qt::AlignHCenter
                        : alignment == "right" ? Qt::AlignRight
                                               : Qt::AlignLeft) |
                       (model.contains("wrapWidth") ? Qt::AlignTop : Qt::AlignVCenter));
    QPalette palette = label.palette();
    const auto color = namedColor(textOf(model, "textColor"));
    palette.setColor(QPalette::WindowText, color ? *color : QApplication::palette().color(QPalette::WindowText));
    label.setPalette(palette);
    label.setTextInteractionFlags(flagOf(model, "selectable")
                                      ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                      : Qt::NoTextInteraction);
    label.setFrameShape(flagOf(model, "bezeled") ? QFrame::StyledPanel : QFrame::NoFrame);
}

void applyButton(QAbstractButton& button, const json& model, const QRect& frame) {
    QString title = qtText(textOf(model, "title"));
    title.replace(QLatin1Char('&'), QStringLiteral("&&")); // shown as it stands: no mnemonic
    const std::string image = textOf(model, "image");
    const std::string position = textOf(model, "imagePosition");
    std::optional<QColor> tint = namedColor(textOf(model, "tintColor"));
    if (flagOf(model, "destructive") && !tint)
        tint = namedColor("systemRed");
    if (!image.empty() && position != "none") {
        button.setIcon(symbolIcon(image, tint));
    } else if (model.contains("expanded")) {
        button.setIcon(symbolIcon(flagOf(model, "expanded") ? "chevron.down" : "chevron.right", tint));
    } else {
        button.setIcon(QIcon());
    }
    if (button.text() != (position == "only" ? QString() : title))
        button.setText(position == "only" ? QString() : title);
    // The control's own margins, and its box or icon beside the text.
    const int decoration = (qobject_cast<QPushButton*>(&button) ? 12 : 22) + (button.icon().isNull() ? 0 : 20);
    button.setFont(fittedFont(modelFont(model.value("font", json())), button.text(), frame.size(), false, decoration));
    QPalette palette = button.palette();
    palette.setColor(QPalette::ButtonText, tint ? *tint : QApplication::palette().color(QPalette::ButtonText));
    button.setPalette(palette);
    const std::string state = textOf(model, "state");
    if (auto* box = qobject_cast<QCheckBox*>(&button)) {
        box->setTristate(state == "mixed");
        box->setCheckState(state == "on" ? Qt::Checked : state == "mixed" ? Qt::PartiallyChecked : Qt::Unchecked);
    } else if (!state.empty()) {
        button.setCheckable(true);
        button.setChecked(state == "on");
    }
    if (auto* push = qobject_cast<QPushButton*>(&button)) {
        push->setFlat(!flagOf(model, "bordered", true));
        push->setDefault(textOf(model, "keyEquivalent") == "return");
        push->setAutoDefault(false);
    }
}

void applyCombo(QComboBox& combo, const json& model) {
    QStringList items;
    if (const auto it = model.find("items"); it != model.end() && it->is_array())
        for (const auto& item : *it)
            if (item.is_string())
                items << qtText(item.get<std::string>());
    QStringList shown;
    for (int i = 0; i < combo.count(); ++i)
        shown << combo.itemText(i);
    const QString text = qtText(textOf(model, "text"));
    const bool editable = flagOf(model, "editable");
    if (combo.isEditable() != editable)
        combo.setEditable(editable);
    if (shown != items) {
        const QSignalBlocker quiet(combo);
        combo.clear();
        combo.addItems(items);
    }
    combo.setPlaceholderText(qtText(textOf(model, "placeholder")));
    combo.setFont(modelFont(model.value("font", json())));
    const QSignalBlocker quiet(combo);
    if (editable) {
        applyText(*combo.lineEdit(), text);
    } else if (combo.currentIndex() != items.indexOf(text)) {
        combo.setCurrentIndex(int(items.indexOf(text)));
    }
}

void applyTextView(QPlainTextEdit& view, const json& model) {
    // Only the person's typing is news to the model; what the model said is not.
    const QSignalBlocker quiet(view);
    const bool editable = flagOf(model, "editable");
    view.setReadOnly(!editable);
    view.setTextInteractionFlags(editable                            ? Qt::TextEditorInteraction
                                 : flagOf(model, "selectable", true) ? Qt::TextSelectableByMouse |
                                                                           Qt::TextSelectableByKeyboard
                                                                     : Qt::NoTextInteraction);
    view.setFont(modelFont(model.value("font", json())));
    if (const auto inset = model.find("inset"); inset != model.end() && inset->is_array() && !inset->empty() &&
                                                 (*inset)[0].is_number())
        view.document()->setDocumentMargin((*inset)[0].get<double>());
    const QString text = qtText(textOf(model, "text"));
    if ((view.hasFocus() && view.property(editedProperty).toBool()) || view.toPlainText() == text)
        return;
    view.setPlainText(text);
}

void applyProgress(QWidget& widget, const json& model) {
    if (auto* spinner = dynamic_cast<SpinnerWidget*>(&widget)) {
        spinner->setAnimating(flagOf(model, "animating"));
        return;
    }
    auto& bar = static_cast<QProgressBar&>(widget);
    if (flagOf(model, "indeterminate")) {
        bar.setRange(0, 0);
        return;
    }
    const double low = numberOf(model, "minValue"), high = numberOf(model, "maxValue", 100);
    const double value = numberOf(model, "value");
    constexpr int steps = 1000;
    bar.setRange(0, steps);
    bar.setValue(high > low ? int(std::lround(std::clamp((value - low) / (high - low), 0.0, 1.0) * steps)) : 0);
}

void applyImage(QLabel& label, const json& model, const QRect& frame) {
    const std::string name = textOf(model, "image");
    const int side = std::max(1, std::min(frame.width(), frame.height()));
    if (name.empty()) {
        label.clear();
        return;
    }
    label.setAlignment(Qt::AlignCenter);
    if (name.front() == '/') {
        label.setPixmap(QPixmap(qtText(name)).scaled(frame.size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        return;
    }
    label.setPixmap(symbolIcon(name, namedColor(textOf(model, "tintColor")), side)
                        .pixmap(QSize(side, side), label.devicePixelRatioF()));
}

// A one-line label's frame, widened as far as its superview allows when the text needs more than the model measured
// even in the smaller font (text in wide scripts, such as Chinese, measures about twice what the model reckons).
// Clipped text would hide what the window says; the frame grows away from the side the text is aligned to.
QRect roomForText(const QLabel& label, const QRect& frame, const QSize& room) {
    if (label.wordWrap() || label.text().isEmpty())
        return frame;
    const int needed = QFontMetrics(label.font()).horizontalAdvance(label.text()) + 2 * label.frameWidth();
    if (needed <= frame.width())
        return frame;
    const int extra = std::min(needed, std::max(room.width(), frame.width())) - frame.width();
    QRect widened = frame;
    if (label.alignment() & Qt::AlignRight)
        widened.setLeft(frame.left() - extra);
    else if (label.alignment() & Qt::AlignHCenter)
        widened.adjust(-extra / 2, 0, extra - extra / 2, 0);
    else
        widened.setRight(frame.right() + extra);
    // Within the superview: shifted back inside where it would stick out.
    if (widened.left() < 0)
        widened.moveLeft(0);
    if (widened.right() >= room.width() && room.width() > 0)
        widened.moveRight(std::max(widened.width(), room.width()) - 1);
    return widened;
}

// What a control is called and described as, for screen readers and tool tips.
void applyAccessibility(QWidget& widget, const std::string& role, const json& model) {
    std::string name = textOf(model, "accessibilityLabel");
    if (name.empty()) {
        if (role == "button" || role == "checkbox" || role == "toggle" || role == "radioButton")
            name = textOf(model, "title");
        else if (role == "label")
            name = textOf(model, "text");
        else if (role == "textField" || role == "searchField" || role == "comboBox")
            name = textOf(model, "placeholder");
    }
    const QString description = qtText(textOf(model, "toolTip"));
    if (widget.accessibleName() != qtText(name))
        widget.setAccessibleName(qtText(name));
    if (widget.accessibleDescription() != description)
        widget.setAccessibleDescription(description);
    if (widget.toolTip() != description)
        widget.setToolTip(description);
}

// The first visible tab view of a window, whose tabs the window's toolbar shows.
const json* firstTabView(const json& element) {
    if (flagOf(element, "hidden"))
        return nullptr;
    if (textOf(element, "role") == "tabView")
        return &element;
    if (const auto children = element.find("children"); children != element.end() && children->is_array())
        for (const auto& child : *children)
            if (const json* found = firstTabView(child))
                return found;
    return nullptr;
}

// The key of the automation protocol that a key press is, when the window passes it to the model: Return, Escape,
// and the shortcuts of the model's menus and buttons, whose Command key is Control here.
std::optional<json> modelKey(const QKeyEvent& event) {
    const auto modifiers = event.modifiers();
    json names = json::array();
    if (modifiers & Qt::ControlModifier)
        names.push_back("command");
    if (modifiers & Qt::ShiftModifier)
        names.push_back("shift");
    if (modifiers & Qt::AltModifier)
        names.push_back("option");
    if (modifiers & Qt::MetaModifier)
        names.push_back("control");
    std::string key;
    switch (event.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        key = "return";
        break;
    case Qt::Key_Escape:
        key = "escape";
        break;
    default:
        // A character only with a modifier that makes it a shortcut: plain typing is the focused control's.
        if (!(modifiers & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) || event.key() < 0x20 ||
            event.key() > 0x7e)
            return std::nullopt;
        key = std::string(1, char(std::tolower(event.key())));
    }
    return json{{"op", "key"}, {"key", key}, {"modifiers", names}};
}

// Sends a focused text's focus, and a text view's end of edit, to the model.
class TextFocusFilter final : public QObject {
public:
    explicit TextFocusFilter(WindowPresenter& presenter) : presenter_(presenter) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr || widget->signalsBlocked())
            return false;
        if (event->type() == QEvent::FocusIn && widget->property("tessaryFocusable").toBool())
            presenter_.perform(target(*widget, {{"op", "focus"}}));
        if (event->type() == QEvent::FocusOut && widget->property(editedProperty).toBool()) {
            if (auto* view = qobject_cast<QPlainTextEdit*>(widget)) {
                view->setProperty(editedProperty, false);
                presenter_.perform(target(
                    *widget, {{"op", "setText"}, {"text", view->toPlainText().toStdString()}, {"commit", true}}));
            }
        }
        return false;
    }

private:
    WindowPresenter& presenter_;
};

} // namespace

namespace {

// A toolbar tab as screen readers know tabs: a page tab, selected while it is the model's tab, pressed to ask the
// model for its pane. (A checkable tool button would read as a check box.)
class ToolbarTabAccessibility final : public QAccessibleWidget {
public:
    explicit ToolbarTabAccessibility(QToolButton* button) : QAccessibleWidget(button, QAccessible::PageTab) {}

    QString text(QAccessible::Text kind) const override {
        return kind == QAccessible::Name ? button()->text() : QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = button()->isChecked();
        return state;
    }
    QStringList actionNames() const override {
        return button()->isEnabled() ? QStringList{pressAction()} : QStringList{};
    }
    void doAction(const QString& name) override {
        if (name == pressAction() && button()->isEnabled())
            button()->click();
    }

private:
    QToolButton* button() const { return static_cast<QToolButton*>(widget()); }
};

// The model's windows are windows to assistive technology (a plain top-level widget reads as a filler), and the
// tabs of their toolbars are page tabs.
QAccessibleInterface* windowAccessibility(const QString&, QObject* object) {
    if (auto* window = dynamic_cast<ModelWindow*>(object))
        return new QAccessibleWidget(window, QAccessible::Window);
    if (auto* button = dynamic_cast<QToolButton*>(object))
        if (auto* bar = dynamic_cast<QToolBar*>(button->parent());
            bar != nullptr && button->defaultAction() != nullptr && dynamic_cast<ModelWindow*>(bar->parent()))
            return new ToolbarTabAccessibility(button);
    return nullptr;
}

} // namespace

WindowPresenter::WindowPresenter(toolkit::ModelAccess& model) : model_(model) {
    static const bool accessibilityInstalled = (QAccessible::installFactory(windowAccessibility), true);
    (void)accessibilityInstalled;
}

WindowPresenter::~WindowPresenter() {
    // Taking the widgets down moves focus, which must not reach a model that may be going away too.
    for (auto& [name, window] : windows_)
        for (auto& [key, element] : window->elements)
            if (element.widget)
                element.widget->blockSignals(true);
    windows_.clear();
}

void WindowPresenter::perform(const json& request) {
    model_.perform(request.dump(), [request](const std::string& reply) {
        const auto parsed = json::parse(reply, nullptr, false);
        if (!parsed.is_object() || !flagOf(parsed, "ok"))
            std::cerr << "TessaryHost: the window's " << textOf(request, "op") << " was refused: "
                      << (parsed.is_object() ? textOf(parsed, "error") : reply) << "\n";
    });
}

QWidget* WindowPresenter::window(const std::string& title) const {
    for (const auto& [name, window] : windows_)
        if (window->title == title)
            return window->widget.get();
    return nullptr;
}

QToolBar* WindowPresenter::toolbar(const std::string& title) const {
    for (const auto& [name, window] : windows_)
        if (window->title == title)
            return window->widget->toolbar->isVisibleTo(window->widget.get()) ? window->widget->toolbar : nullptr;
    return nullptr;
}

QWidget* WindowPresenter::element(const std::string& path) const {
    const std::size_t slash = std::min(path.find('/'), path.size());
    for (const auto& [name, window] : windows_)
        if ("w" + std::to_string(window->index) == path.substr(0, slash)) {
            const auto found = window->elements.find(path.substr(slash));
            return found != window->elements.end() ? found->second.widget.data() : nullptr;
        }
    return nullptr;
}

void WindowPresenter::show(const json& snapshot) {
    for (auto& [name, window] : windows_)
        window->seen = false;
    const auto windows = snapshot.find("windows");
    std::map<std::string, int> titles;
    if (windows != snapshot.end() && windows->is_array())
        for (std::size_t i = 0; i < windows->size(); ++i) {
            const json& model = (*windows)[i];
            const std::string title = textOf(model, "title");
            const std::string name = title + '\n' + std::to_string(titles[title]++);
            auto& window = windows_[name];
            if (!window) {
                window = std::make_unique<Window>();
                window->widget = std::make_unique<ModelWindow>();
                window->widget->onClose = [this, title] { perform({{"op", "closeWindow"}, {"title", title}}); };
                window->widget->onKey = [this](QKeyEvent& event) {
                    const auto key = modelKey(event);
                    if (key)
                        perform(*key);
                    return key.has_value();
                };
            }
            window->seen = true;
            showWindow(*window, model, i);
        }
    for (auto it = windows_.begin(); it != windows_.end();)
        if (it->second->seen) {
            ++it;
        } else {
            // A released window: its widgets go with it, without a word to the model about their focus, and later,
            // since this refresh may run inside the window's own close button (a delegate that asks first).
            for (auto& [key, element] : it->second->elements)
                if (element.widget)
                    element.widget->blockSignals(true);
            ModelWindow* gone = it->second->widget.release();
            gone->onClose = nullptr;
            gone->onKey = nullptr;
            gone->hide();
            gone->deleteLater();
            it = windows_.erase(it);
        }
}

void WindowPresenter::showWindow(Window& window, const json& model, std::size_t index) {
    ModelWindow& widget = *window.widget;
    window.index = index;
    window.title = textOf(model, "title");
    if (widget.windowTitle() != qtText(window.title))
        widget.setWindowTitle(qtText(window.title));
    const auto content = model.find("content");
    if (content != model.end() && content->is_object()) {
        const QRect frame = frameOf(*content);
        if (widget.content->size() != frame.size())
            widget.content->setFixedSize(frame.size());
        for (auto& [key, element] : window.elements)
            element.seen = false;
        window.readingOrder.clear();
        showElement(window, *content, widget.content, "", 0);
        for (auto it = window.elements.begin(); it != window.elements.end();) {
            if (it->second.seen) {
                ++it;
                continue;
            }
            if (QWidget* gone = it->second.widget) {
                gone->blockSignals(true);
                gone->hide();
                gone->deleteLater(); // it may be the very control whose signal is being handled
            }
            it = window.elements.erase(it);
        }
        showTabs(window, firstTabView(*content));
        // Tab follows the reading order of the model's tree, whatever order the widgets were made in.
        QWidget* previous = nullptr;
        for (QWidget* next : window.readingOrder)
            if (next->focusPolicy() & Qt::TabFocus) {
                if (previous != nullptr)
                    QWidget::setTabOrder(previous, next);
                previous = next;
            }
    }
    const bool visible = flagOf(model, "visible");
    const bool key = flagOf(model, "key");
    if (visible && (!widget.isVisible() || (key && !window.key))) {
        widget.show();
        widget.raise();
        widget.activateWindow();
    } else if (!visible && widget.isVisible()) {
        widget.hide();
    }
    window.key = key;
}

void WindowPresenter::showElement(Window& window, const json& model, QWidget* parent, const std::string& key,
                                  int shiftDown) {
    const std::string role = textOf(model, "role");
    auto found = window.elements.find(key);
    if (found != window.elements.end() && (found->second.role != role || !found->second.widget)) {
        // Another kind of element at this place: it and everything under it are made anew.
        const std::string below = key + "/";
        for (auto it = window.elements.begin(); it != window.elements.end();) {
            if (it->first == key || it->first.compare(0, below.size(), below) == 0) {
                if (QWidget* gone = it->second.widget) {
                    gone->blockSignals(true);
                    gone->hide();
                    gone->deleteLater();
                }
                it = window.elements.erase(it);
            } else {
                ++it;
            }
        }
        found = window.elements.end();
    }
    if (found == window.elements.end()) {
        Element created;
        created.role = role;
        QWidget* host = nullptr;
        created.widget = makeWidget(role, model, parent, host);
        created.host = host != nullptr ? host : created.widget.data();
        QWidget* widget = created.widget;
        found = window.elements.emplace(key, std::move(created)).first;
        connectInput(*widget);
    }
    Element& element = found->second;
    element.seen = true;
    QWidget& widget = *element.widget;
    widget.setProperty(pathProperty, qtText(textOf(model, "path")));
    widget.setProperty(identifierProperty, qtText(textOf(model, "identifier")));
    if (!textOf(model, "identifier").empty())
        widget.setObjectName(qtText(textOf(model, "identifier")));
    const QRect frame = frameOf(model).translated(0, shiftDown);
    widget.setEnabled(flagOf(model, "enabled", true));
    window.readingOrder.push_back(&widget);

    if (auto* panel = dynamic_cast<PanelWidget*>(&widget)) {
        const auto background = model.find("background");
        if (background != model.end() && background->is_object())
            panel->setPanel(namedColor(textOf(*background, "color")), namedColor(textOf(*background, "borderColor")),
                            numberOf(*background, "cornerRadius"), numberOf(*background, "borderWidth"));
        else if (role == "table")
            panel->setPanel(namedColor(textOf(model, "backgroundColor")), std::nullopt, 0, 0);
        else
            panel->setPanel(std::nullopt, std::nullopt, 0, 0);
    }
    if (role == "label" || (role == "image" && qobject_cast<QLabel*>(&widget))) {
        if (role == "label")
            applyLabel(static_cast<QLabel&>(widget), model, frame);
        else
            applyImage(static_cast<QLabel&>(widget), model, frame);
        widget.setProperty("tessaryFocusable", role == "label" && flagOf(model, "selectable"));
    } else if (auto* field = qobject_cast<QLineEdit*>(&widget)) {
        applyText(*field, qtText(textOf(model, "text")));
        field->setPlaceholderText(qtText(textOf(model, "placeholder")));
        field->setReadOnly(role == "textField" && !flagOf(model, "editable", true));
        if (role == "textField")
            field->setFont(modelFont(model.value("font", json())));
        widget.setProperty("tessaryFocusable", !field->isReadOnly());
    } else if (auto* button = qobject_cast<QAbstractButton*>(&widget)) {
        applyButton(*button, model, frame);
    } else if (auto* combo = qobject_cast<QComboBox*>(&widget)) {
        applyCombo(*combo, model);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(&widget)) {
        applyTextView(*text, model);
        widget.setProperty("tessaryFocusable", flagOf(model, "editable") || flagOf(model, "selectable", true));
    } else if (role == "progress") {
        applyProgress(widget, model);
    }
    applyAccessibility(widget, role, model);
    QRect placed = frame;
    if (auto* label = qobject_cast<QLabel*>(&widget); label != nullptr && role == "label")
        placed = roomForText(*label, frame, parent->size());
    if (widget.geometry() != placed)
        widget.setGeometry(placed);

    if (const auto children = model.find("children"); children != model.end() && children->is_array()) {
        // A scroll view's model moves its children up by its offset; the scroll area moves them here instead.
        const double offset = role == "scrollView" ? numberOf(model, "scrollOffset") : 0;
        const int shift = int(std::lround(offset));
        QSize extent;
        for (std::size_t i = 0; i < children->size(); ++i) {
            const json& child = (*children)[i];
            showElement(window, child, element.host, key + "/" + std::to_string(i), shift);
            const QRect childFrame = frameOf(child).translated(0, shift);
            extent = extent.expandedTo(QSize(childFrame.right() + 1, childFrame.bottom() + 1));
        }
        if (auto* scroll = qobject_cast<QScrollArea*>(&widget)) {
            element.host->resize(extent.expandedTo(QSize(frame.width(), 0)));
            if (offset != element.shownOffset) {
                scroll->verticalScrollBar()->setValue(shift);
                element.shownOffset = offset;
            }
        }
    }
    // Last, so that a widget made now appears with its content in place, and a hidden one takes its children along.
    widget.setVisible(!flagOf(model, "hidden"));
}

void WindowPresenter::connectInput(QWidget& widget) {
    if (!focusFilter_)
        focusFilter_ = std::make_unique<TextFocusFilter>(*this);
    widget.installEventFilter(focusFilter_.get());
    // Typing into `line` changes the text of `named` (the field itself, or the combo box it belongs to); Return or
    // leaving the field ends the edit, and a field nobody typed into has nothing to end.
    auto follow = [this](QWidget* named, QLineEdit* line) {
        QObject::connect(line, &QLineEdit::textEdited, named, [this, named, line](const QString& text) {
            line->setProperty(editedProperty, true);
            perform(target(*named, {{"op", "setText"}, {"text", text.toStdString()}, {"commit", false}}));
        });
        QObject::connect(line, &QLineEdit::editingFinished, named, [this, named, line] {
            if (!line->property(editedProperty).toBool())
                return;
            line->setProperty(editedProperty, false);
            perform(target(*named, {{"op", "setText"}, {"text", line->text().toStdString()}, {"commit", true}}));
        });
    };
    if (auto* button = qobject_cast<QAbstractButton*>(&widget)) {
        QObject::connect(button, &QAbstractButton::clicked, button,
                         [this, button] { perform(target(*button, {{"op", "press"}})); });
    } else if (auto* field = qobject_cast<QLineEdit*>(&widget)) {
        follow(field, field);
    } else if (auto* combo = qobject_cast<QComboBox*>(&widget)) {
        QObject::connect(combo, &QComboBox::activated, combo, [this, combo](int index) {
            perform(target(*combo, {{"op", "selectItem"}, {"index", index}}));
        });
        if (QLineEdit* line = combo->lineEdit())
            follow(combo, line);
    } else if (auto* text = qobject_cast<QPlainTextEdit*>(&widget)) {
        QObject::connect(text, &QPlainTextEdit::textChanged, text, [this, text] {
            if (text->isReadOnly())
                return;
            text->setProperty(editedProperty, true);
            perform(target(*text, {{"op", "setText"}, {"text", text->toPlainText().toStdString()}, {"commit", false}}));
        });
    }
}

void WindowPresenter::showTabs(Window& window, const json* tabView) {
    QToolBar& bar = *window.widget->toolbar;
    const json tabs = tabView != nullptr ? tabView->value("tabs", json::array()) : json::array();
    if (tabs != window.tabs) {
        bar.clear();
        window.tabActions.clear();
        for (std::size_t i = 0; i < tabs.size(); ++i) {
            const json& tab = tabs[i];
            QAction* action = bar.addAction(symbolIcon(textOf(tab, "image"), std::nullopt, 24),
                                            qtText(textOf(tab, "label")));
            action->setCheckable(true);
            QObject::connect(action, &QAction::triggered, &bar, [this, &window, i] {
                // The model selects; until its snapshot says so, the toolbar keeps showing the tab it had.
                for (std::size_t other = 0; other < window.tabActions.size(); ++other)
                    window.tabActions[other]->setChecked(int(other) == window.selectedTab);
                // Named, so that the click reaches this window's tab view and not the first one of the key window.
                json request = window.tabViewName;
                request["op"] = "selectTab";
                request["index"] = i;
                perform(request);
            });
            window.tabActions.push_back(action);
        }
        window.tabs = tabs;
        bar.setVisible(!tabs.empty());
    }
    window.tabViewName = tabView != nullptr ? naming(*tabView, json::object()) : json::object();
    window.selectedTab = tabView != nullptr ? int(numberOf(*tabView, "selectedIndex", -1)) : -1;
    for (std::size_t i = 0; i < window.tabActions.size(); ++i)
        window.tabActions[i]->setChecked(int(i) == window.selectedTab);
}

} // namespace tessary::desktop
