#pragma once

#include "app/host/HostContext.h"
#include "app/settings/SettingsPane.h"
#include "app/settings/SettingsTabViewController.h"
#include "platform/RunLoop.h"
#include "toolkit/Window.h"

#include <memory>
#include <optional>

namespace tessary {

// The Settings window and its delegate. Made once, on first use; closing only hides the window, so the selected tab
// and the panes' state are there again when it reopens. While the window is on screen its panes are read again
// every 2 seconds; while it is not, nothing is refreshed.
class SettingsWindowController : public toolkit::WindowDelegate,
                                 public std::enable_shared_from_this<SettingsWindowController> {
public:
    static constexpr double refreshInterval = 2.0;
    // The content height of a window that has not been fitted to a pane yet.
    static constexpr double initialContentHeight = 320;

    static std::shared_ptr<SettingsWindowController>
    make(HostContext& context,
         std::vector<SettingsTabViewController::Tab> tabs = SettingsTabViewController::standardTabs());
    ~SettingsWindowController() override;

    // Selects `pane` (none keeps the current tab), refreshes the loaded panes, fits the window and brings it to the
    // front; a window that was not on screen is centred first. Starts the periodic refresh.
    void show(std::optional<SettingsPane> pane);
    // Reads the loaded panes again and refits the window, while the window is on screen; otherwise does nothing.
    void refresh();

    const std::shared_ptr<toolkit::Window>& window() const { return window_; }
    const std::shared_ptr<SettingsTabViewController>& tabs() const { return tabs_; }
    // Whether the periodic refresh runs.
    bool refreshing() const { return refreshTimer_ && refreshTimer_->isValid(); }

    // Window delegate.
    void windowDidBecomeKey(toolkit::Window& window) override;
    void windowWillClose(toolkit::Window& window) override;

private:
    SettingsWindowController() = default;
    void refreshLoadedPanes();
    void stopRefreshing();

    std::shared_ptr<SettingsTabViewController> tabs_;
    std::shared_ptr<toolkit::Window> window_;
    std::shared_ptr<platform::RunLoop::Timer> refreshTimer_;
};

} // namespace tessary
