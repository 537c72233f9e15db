/*
 * Holds a window's state in memory: its frame, content view, focus and visibility. Geometry
 * changes run through setFrame() and layoutIfNeeded(), and changes of visibility are passed on to
 * the shared Application, which also knows the key window. The delegate and the first responder
 * are held weakly, so each use locks them first. Key presses enter at keyDown(), which tries
 * button key equivalents before anything else.
 */
#include "toolkit/Window.h"

#include "toolkit/Alert.h"
#include "toolkit/Application.h"
#include "toolkit/Controls.h"
#include "toolkit/ViewController.h"

#include <cmath>

namespace tessary::toolkit {
namespace {

// Searches depth first, a view before its subviews, so the first match in tree order wins. A
// hidden view ends the search of its whole subtree.
Button* findKeyEquivalentButton(View& view, const Event& event) {
    if (view.hidden)
        return nullptr;
    if (auto* button = dynamic_cast<Button*>(&view)) {
        // Other flags in the event are masked out and cannot spoil a match.
        const unsigned mask =
            ModifierFlag::shift | ModifierFlag::control | ModifierFlag::option | ModifierFlag::command;
        if (!button->keyEquivalent.empty() && button->keyEquivalent == event.characters &&
            (button->keyEquivalentModifierMask & mask) == (event.modifierFlags & mask) &&
            button->isEffectivelyEnabled() && !button->isHiddenOrHasHiddenAncestor())
            return button;
    }
    for (const auto& child : view.subviews())
        if (Button* found = findKeyEquivalentButton(*child, event))
            return found;
    return nullptr;
}

} // namespace

std::shared_ptr<Window> Window::make(Size contentSize, unsigned styleMask) {
    // The constructor is private, so std::make_shared could not reach it.
    auto window = std::shared_ptr<Window>(new Window());
    window->styleMask = styleMask;
    // With the default style a content of 400 by 300 gets a frame of 400 by 328.
    window->frame_ = window->frameRectForContentRect({{0, 0}, contentSize});
    window->setContentView(View::make());
    // The raw pointer keeps the handlers from holding the window alive.
    window->setActionHandler(StandardAction::performClose, [raw = window.get()](MenuItem&) { raw->performClose(); });
    window->setActionHandler(StandardAction::performMiniaturize,
                             [raw = window.get()](MenuItem&) { raw->miniaturize(); });
    Application::shared().registerWindow(window);
    return window;
}

Window::~Window() {
    // The view may be shared and outlive the window, so its back pointer must go.
    if (contentView_)
        contentView_->window_ = nullptr;
}

double Window::frameDecorationHeight() const {
    if ((styleMask & titled) == 0)
        return 0;
    return titleBarHeight + (toolbarStyle == ToolbarStyle::preference ? toolbarHeight : 0);
}

Rect Window::frameRectForContentRect(Rect content) const {
    content.size.height += frameDecorationHeight();
    return content;
}

Rect Window::contentRect() const {
    Rect content = frame_;
    // A frame shorter than its decoration gives an empty content, not a negative height.
    content.size.height = std::max(0.0, content.size.height - frameDecorationHeight());
    return content;
}

void Window::setFrame(Rect frame, bool, bool animate) {
    const bool resized = frame.size != frame_.size;
    frame_ = frame;
    lastAnimated_ = animate;
    // Layout comes first, so the delegate finds the content already at its new size.
    layoutIfNeeded();
    if (resized)
        if (auto windowDelegate = delegate.lock())
            windowDelegate->windowDidResize(*this);
}

void Window::setContentSize(Size size) {
    Rect frame = frame_;
    // With y 100 and height 328 the top is 428; a content height of 200 makes the frame 228 high
    // and moves y to 200.
    const double top = frame.maxY();
    frame.size = frameRectForContentRect({{0, 0}, size}).size;
    frame.origin.y = top - frame.size.height;
    setFrame(frame);
}

void Window::setContentView(std::shared_ptr<View> view) {
    if (contentView_)
        contentView_->window_ = nullptr;
    contentView_ = view ? std::move(view) : View::make();
    contentView_->removeFromSuperview();
    contentView_->window_ = this;
    layoutIfNeeded();
}

void Window::setContentViewController(std::shared_ptr<ViewController> controller) {
    // A null controller leaves the present content view in place.
    contentViewController_ = std::move(controller);
    if (contentViewController_)
        setContentView(contentViewController_->view());
}

void Window::layoutIfNeeded() {
    if (!contentView_)
        return;
    contentView_->frame = {{0, 0}, contentSize()};
    contentView_->layout();
}

bool Window::isKeyWindow() const {
    return Application::shared().keyWindow().get() == this;
}

void Window::center() {
    const Rect visible = Screen::visibleFrame();
    // For a 400 by 328 window x is 1040 / 2 = 520 and y is 547 * 2 / 3, rounded down to 364.
    frame_.origin.x = std::floor(visible.minX() + (visible.size.width - frame_.size.width) / 2);
    frame_.origin.y = std::floor(visible.minY() + (visible.size.height - frame_.size.height) * 2 / 3);
}

void Window::orderFront() {
    visible_ = true;
    miniaturized_ = false;
    layoutIfNeeded();
    Application::shared().windowOrderedFront(shared_from_this());
}

void Window::makeKeyAndOrderFront() {
    orderFront();
    Application::shared().makeKey(shared_from_this());
    // A focus that is still alive survives; the initial responder fills in when there is none.
    if (firstResponder_.expired())
        if (auto initial = initialFirstResponder.lock())
            firstResponder_ = initial;
}

void Window::orderOut() {
    if (!visible_)
        return;
    // Keeps the window alive should the application drop the last other reference during the call.
    std::shared_ptr<Window> keepAlive = shared_from_this();
    visible_ = false;
    Application::shared().windowOrderedOut(*this);
}

void Window::close() {
    std::shared_ptr<Window> keepAlive = shared_from_this();
    if (auto windowDelegate = delegate.lock())
        windowDelegate->windowWillClose(*this);
    orderOut();
    if (releasedWhenClosed)
        Application::shared().forgetWindow(*this);
}

bool Window::performClose() {
    if ((styleMask & closable) == 0)
        return false;
    if (auto windowDelegate = delegate.lock())
        if (!windowDelegate->windowShouldClose(*this))
            return false;
    close();
    return true;
}

void Window::miniaturize() {
    if ((styleMask & miniaturizable) == 0 || !visible_)
        return;
    orderOut();
    // Set after orderOut(); orderFront() clears it again.
    miniaturized_ = true;
}

bool Window::makeFirstResponder(const std::shared_ptr<View>& view) {
    // A view of another window is refused, while null clears the focus and succeeds.
    if (view && view->window() != this)
        return false;
    firstResponder_ = view;
    return true;
}

void Window::becomeKey() {
    if (auto windowDelegate = delegate.lock())
        windowDelegate->windowDidBecomeKey(*this);
}

void Window::resignKey() {
    if (auto windowDelegate = delegate.lock())
        windowDelegate->windowDidResignKey(*this);
}

bool Window::performKeyEquivalent(const Event& event) {
    if (!contentView_)
        return false;
    if (Button* button = findKeyEquivalentButton(*contentView_, event))
        return button->performClick();
    return false;
}

bool Window::keyDown(const Event& event) {
    // A button's click may close this window, which must outlive the call.
    std::shared_ptr<Window> keepAlive = shared_from_this();
    if (performKeyEquivalent(event))
        return true;
    // Escape backs out of an alert even where no button has it as its key equivalent (a cancel button that holds
    // Return, a lone button).
    constexpr unsigned modifiers = ModifierFlag::shift | ModifierFlag::control | ModifierFlag::option |
                                   ModifierFlag::command;
    if (alert_ != nullptr && event.keyCode == KeyCode::escape && (event.modifierFlags & modifiers) == 0)
        return alert_->cancel();
    if (event.keyCode == KeyCode::returnKey)
        if (auto focused = firstResponder())
            if (auto* input = dynamic_cast<TextInput*>(focused.get())) {
                // Reached when no button took Return, so a default button wins over ending the
                // edit.
                input->endEditing();
                return true;
            }
    return false;
}

} // namespace tessary::toolkit
