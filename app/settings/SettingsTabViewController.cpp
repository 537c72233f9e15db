/*
 * Turns a list of tab descriptions into toolbar tabs and keeps the window as large as the selected
 * pane needs. The constructor makes each pane on the shared context and records it in two parallel
 * lists, which tie pane values to tab indexes. A selection refreshes the pane first and fits the
 * window afterwards, because the fit measures what the refresh has just written.
 */
#include "app/settings/SettingsTabViewController.h"

#include "app/settings/AboutPane.h"
#include "app/settings/ClientsPane.h"
#include "app/settings/ConnectPane.h"
#include "app/settings/GeneralPane.h"
#include "app/settings/StatusPane.h"
#include "app/settings/UpdatesPane.h"
#include "core/l10n/L10n.h"
#include "toolkit/Window.h"

#include <cmath>

namespace tessary {
namespace {

struct PaneLook {
    L10nKey title;
    const char* symbol;
};

PaneLook look(SettingsPane pane) {
    switch (pane) {
    case SettingsPane::general:
        return {L10nKey::paneGeneral, "gearshape"};
    case SettingsPane::status:
        return {L10nKey::paneStatus, "checkmark.shield"};
    case SettingsPane::clients:
        return {L10nKey::paneClients, "person.2"};
    case SettingsPane::connect:
        return {L10nKey::paneConnect, "link"};
    case SettingsPane::updates:
        return {L10nKey::paneUpdates, "arrow.triangle.2.circlepath"};
    case SettingsPane::about:
        // Leaves the switch so that the function ends in a return on every path.
        break;
    }
    return {L10nKey::paneAbout, "info.circle"};
}

// Differences this small are rounding, not a new size; resizing for them would make the window creep.
constexpr double fitTolerance = 0.5;

} // namespace

std::vector<SettingsTabViewController::Tab> SettingsTabViewController::standardTabs() {
    // Tab order: General, Status, Clients, Connect, Updates, About. Each pane takes its place in this list.
    return {
        settingsTab<GeneralPane>(SettingsPane::general), settingsTab<StatusPane>(SettingsPane::status),
        settingsTab<ClientsPane>(SettingsPane::clients), settingsTab<ConnectPane>(SettingsPane::connect),
        settingsTab<UpdatesPane>(SettingsPane::updates), settingsTab<AboutPane>(SettingsPane::about),
    };
}

SettingsTabViewController::SettingsTabViewController(HostContext& context, std::vector<Tab> tabs) {
    tabStyle = TabStyle::toolbar;
    animatesTransitions = false;
    canPropagateSelectedChildViewControllerTitle = false;
    title = tr(L10nKey::settingsTitle);
    // order_, panes_ and the tab items grow in step, one entry each per turn, so one index is
    // valid in all of them. indexOf and selectedPane depend on that.
    for (auto& tab : tabs) {
        auto pane = tab.make(context);
        const PaneLook paneLook = look(tab.pane);
        const std::string text = tr(paneLook.title);
        pane->title = text;
        toolkit::TabViewItem item;
        item.label = text;
        item.image = toolkit::Image::systemSymbol(paneLook.symbol, text);
        item.viewController = pane;
        order_.push_back(tab.pane);
        panes_.push_back(pane);
        addTabViewItem(std::move(item));
    }
    built_ = true;
}

std::optional<int> SettingsTabViewController::indexOf(SettingsPane pane) const {
    for (std::size_t index = 0; index < order_.size(); ++index)
        if (order_[index] == pane)
            return int(index);
    return std::nullopt;
}

std::optional<SettingsPane> SettingsTabViewController::selectedPane() const {
    const int index = selectedTabViewItemIndex();
    // The sign is tested first: a negative index converted to size_t would turn into a huge
    // number.
    if (index < 0 || std::size_t(index) >= order_.size())
        return std::nullopt;
    return order_[std::size_t(index)];
}

void SettingsTabViewController::didSelectTabViewItem(int index) {
    TabViewController::didSelectTabViewItem(index);
    // The first tab is selected while the tabs are still being added; there is nothing to show yet.
    if (!built_)
        return;
    // The cast reaches the pane's refresh through the toolkit's controller type. It yields null,
    // and the refresh is left out, when no controller is selected.
    if (auto* pane = dynamic_cast<SettingsPaneView*>(selectedViewController().get()))
        pane->refresh();
    fitWindow(true);
}

void SettingsTabViewController::fitWindow(bool animated) {
    if (!isViewLoaded())
        return;
    toolkit::Window* window = view()->window();
    auto selected = selectedViewController();
    if (window == nullptr || !selected)
        return;
    auto content = window->contentView();
    if (!content)
        return;
    auto paneView = selected->view();
    paneView->layout();
    const toolkit::Size fitting = paneView->fittingSize();
    const toolkit::Size current = content->frame.size;
    // The differences are added to the frame, so the title bar and toolbar need not be known here.
    // With a content of 580 by 320 points and a pane that wants 580 by 400, the changes are 0 and
    // 80: the frame becomes 80 points taller and its origin moves down by 80.
    const double widthChange = fitting.width - current.width;
    const double heightChange = fitting.height - current.height;
    if (std::abs(widthChange) <= fitTolerance && std::abs(heightChange) <= fitTolerance)
        return;
    toolkit::Rect frame = window->frame();
    frame.size.width += widthChange;
    frame.size.height += heightChange;
    // The origin is the bottom-left corner: moving it down by the growth keeps the top edge still.
    frame.origin.y -= heightChange;
    window->setFrame(frame, true, animated && window->isVisible());
}

} // namespace tessary
