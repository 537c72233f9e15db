#pragma once

namespace tessary {

// The Settings window's panes, in tab order. Where a pane is asked for, an absent value keeps the current tab.
enum class SettingsPane { general, status, clients, connect, updates, about };

// What every pane offers the window: read again whatever it shows from the supervisor.
class SettingsPaneView {
public:
    virtual ~SettingsPaneView() = default;
    virtual void refresh() = 0;
};

} // namespace tessary
