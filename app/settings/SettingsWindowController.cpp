/*
 * Owns the settings window, its tabs and the repeating timer that keeps the loaded panes current
 * while the window is open. show selects a tab, refreshes, fits and only then brings the window
 * forward, and closing stops the timer. Timer ticks and the window becoming key both go through
 * refresh, which checks visibility itself.
 */
#include "app/settings/SettingsWindowController.h"

#include "app/settings/Form.h"
#include "core/l10n/L10n.h"
#include "toolkit/Application.h"

namespace tessary {

using toolkit::Window;

std::shared_ptr<SettingsWindowController>
SettingsWindowController::make(HostContext& context, std::vector<SettingsTabViewController::Tab> tabs) {
    // The constructor is private, out of reach of std::make_shared. A shared_ptr must own the
    // object all the same, since show calls weak_from_this.
    auto controller = std::shared_ptr<SettingsWindowController>(new SettingsWindowController());
    controller->tabs_ = std::make_shared<SettingsTabViewController>(context, std::move(tabs));
    auto window = Window::make({Form::pageWidth, initialContentHeight},
                               Window::titled | Window::closable | Window::miniaturizable);
    window->toolbarStyle = Window::ToolbarStyle::preference;
    // The toolbar adds to the frame, not to the content.
    window->setContentSize({Form::pageWidth, initialContentHeight});
    window->title = tr(L10nKey::settingsTitle);
    // Kept when closed: reopening shows the same tabs and panes.
    window->releasedWhenClosed = false;
    window->tabbingMode = Window::TabbingMode::disallowed;
    window->setContentViewController(controller->tabs_);
    window->delegate = std::static_pointer_cast<toolkit::WindowDelegate>(controller);
    controller->window_ = std::move(window);
    return controller;
}

SettingsWindowController::~SettingsWindowController() {
    stopRefreshing();
}

void SettingsWindowController::show(std::optional<SettingsPane> pane) {
    if (!window_)
        return;
    // Read before anything changes: a visible window animates to its new size, while a hidden one
    // is sized at once and centred afterwards, when its final size is known.
    const bool wasVisible = window_->isVisible();
    if (pane)
        if (auto index = tabs_->indexOf(*pane))
            tabs_->setSelectedTabViewItemIndex(*index);
    refreshLoadedPanes();
    tabs_->fitWindow(wasVisible);
    if (!wasVisible)
        window_->center();
    window_->makeKeyAndOrderFront();
    toolkit::Application::shared().activate(true);
    if (!refreshing()) {
        // The weak reference keeps the timer from holding the controller alive; a tick that finds
        // it gone ends the timer.
        std::weak_ptr<SettingsWindowController> weak = weak_from_this();
        refreshTimer_ = platform::RunLoop::main().scheduleTimer(refreshInterval, true, [weak](auto& timer) {
            if (auto self = weak.lock())
                self->refresh();
            else
                timer.invalidate();
        });
    }
}

void SettingsWindowController::refresh() {
    if (!window_ || !window_->isVisible())
        return;
    refreshLoadedPanes();
    tabs_->fitWindow(true);
}

void SettingsWindowController::refreshLoadedPanes() {
    for (const auto& pane : tabs_->panes())
        if (pane->isViewLoaded())
            pane->refresh();
}

void SettingsWindowController::windowDidBecomeKey(Window&) {
    refresh();
}

void SettingsWindowController::windowWillClose(Window&) {
    // The next show starts the refresh again.
    stopRefreshing();
}

void SettingsWindowController::stopRefreshing() {
    // May run twice, as when a close is followed by destruction; the second call finds no timer.
    if (refreshTimer_) {
        refreshTimer_->invalidate();
        refreshTimer_.reset();
    }
}

} // namespace tessary
