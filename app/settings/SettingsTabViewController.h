#pragma once

#include "app/host/HostContext.h"
#include "app/settings/PaneController.h"
#include "app/settings/SettingsPane.h"
#include "toolkit/TabViewController.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tessary {

// The Settings window's toolbar tabs, one per pane, each titled and pictured after its pane. Selecting a tab
// refreshes its pane and fits the window to it.
class SettingsTabViewController : public toolkit::TabViewController {
public:
    // One tab: which pane it is, and how to make the pane on the context.
    struct Tab {
        SettingsPane pane;
        std::function<std::shared_ptr<PaneController>(HostContext&)> make;
    };

    // The panes of this build in tab order.
    static std::vector<Tab> standardTabs();

    explicit SettingsTabViewController(HostContext& context, std::vector<Tab> tabs = standardTabs());

    // The pane controllers in tab order.
    const std::vector<std::shared_ptr<PaneController>>& panes() const { return panes_; }
    // The tab of `pane`, or none when this build has no such pane.
    std::optional<int> indexOf(SettingsPane pane) const;
    std::optional<SettingsPane> selectedPane() const;

    // Resizes the window to the selected pane's fitting size, keeping the window's top edge where it is. Changes of
    // half a point or less are left alone. The change animates only when asked and the window is on screen.
    void fitWindow(bool animated);

protected:
    void didSelectTabViewItem(int index) override;

private:
    std::vector<SettingsPane> order_;
    std::vector<std::shared_ptr<PaneController>> panes_;
    bool built_ = false;
};

// A tab whose pane is made from the context alone.
template <typename Pane> SettingsTabViewController::Tab settingsTab(SettingsPane pane) {
    return {pane, [](HostContext& context) { return std::make_shared<Pane>(context); }};
}

} // namespace tessary
