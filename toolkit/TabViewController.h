#pragma once

#include "toolkit/Image.h"
#include "toolkit/ViewController.h"

#include <functional>
#include <optional>

namespace tessary::toolkit {

class TabViewController;

struct TabViewItem {
    std::string label;
    std::optional<Image> image;
    std::string identifier;
    std::string toolTip;
    std::shared_ptr<ViewController> viewController;
};

// The tab controller's view: it shows the selected tab's view and is exactly as large as that view needs.
class TabView : public View {
public:
    std::string role() const override { return "tabView"; }
    TabViewController* controller() const { return controller_; }
    void layout() override;

protected:
    Size contentFittingSize() const override;

private:
    friend class TabViewController;
    TabViewController* controller_ = nullptr;
};

// Tabs of view controllers. The first tab added is selected; a tab's view loads when the tab is first shown
// (selected while the controller's own view is loaded).
class TabViewController : public ViewController {
public:
    enum class TabStyle { segmentedControlOnTop, segmentedControlOnBottom, toolbar, unspecified };

    ~TabViewController() override;

    TabStyle tabStyle = TabStyle::segmentedControlOnTop;
    bool animatesTransitions = true;
    // When on, the selected tab's title becomes the controller's (and its window's) title.
    bool canPropagateSelectedChildViewControllerTitle = true;
    // After every change of the selected tab.
    std::function<void(TabViewController&, int index)> onSelection;

    void addTabViewItem(TabViewItem item);
    const std::vector<TabViewItem>& tabViewItems() const { return items_; }
    TabViewItem& tabViewItem(std::size_t index) { return items_.at(index); }

    int selectedTabViewItemIndex() const { return selected_; }
    // Selects tab `index` (ignored when out of range or already selected).
    void setSelectedTabViewItemIndex(int index);
    std::shared_ptr<ViewController> selectedViewController() const;

protected:
    void loadView() override;
    // After the selection changed and the new tab is shown; the default calls onSelection.
    virtual void didSelectTabViewItem(int index);

private:
    void showSelected();

    std::vector<TabViewItem> items_;
    int selected_ = -1;
};

} // namespace tessary::toolkit
