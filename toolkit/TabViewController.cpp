/*
 * Shows one tab's view at a time inside a TabView. A new selection updates the index, then the
 * title, then the shown view, and last calls didSelectTabViewItem. Until the controller's own view
 * is loaded the view step is skipped, and loadView catches up by showing whichever tab is selected
 * by then.
 */
#include "toolkit/TabViewController.h"

#include "toolkit/Window.h"

namespace tessary::toolkit {

Size TabView::contentFittingSize() const {
    if (subviews().empty())
        return {};
    return subviews().front()->fittingSize();
}

void TabView::layout() {
    for (const auto& child : subviews()) {
        child->frame = {{0, 0}, frame.size};
        child->layout();
    }
}

TabViewController::~TabViewController() {
    // The view can be held elsewhere and outlive this controller, so its raw back pointer has to
    // be cleared.
    if (isViewLoaded())
        if (auto* tabView = dynamic_cast<TabView*>(view().get()))
            tabView->controller_ = nullptr;
}

void TabViewController::addTabViewItem(TabViewItem item) {
    items_.push_back(std::move(item));
    if (selected_ < 0)
        setSelectedTabViewItemIndex(0);
}

std::shared_ptr<ViewController> TabViewController::selectedViewController() const {
    if (selected_ < 0 || std::size_t(selected_) >= items_.size())
        return nullptr;
    return items_[std::size_t(selected_)].viewController;
}

void TabViewController::setSelectedTabViewItemIndex(int index) {
    if (index < 0 || std::size_t(index) >= items_.size() || index == selected_)
        return;
    selected_ = index;
    if (canPropagateSelectedChildViewControllerTitle) {
        // A child without a title leaves the previous title in place.
        if (auto child = selectedViewController(); child && !child->title.empty())
            title = child->title;
    }
    if (isViewLoaded())
        showSelected();
    didSelectTabViewItem(index);
}

void TabViewController::didSelectTabViewItem(int index) {
    if (onSelection)
        onSelection(*this, index);
}

void TabViewController::loadView() {
    auto tabView = std::make_shared<TabView>();
    tabView->controller_ = this;
    // Must come before showSelected, which reaches the container through view().
    setView(tabView);
    showSelected();
}

void TabViewController::showSelected() {
    auto container = view();
    container->removeAllSubviews();
    if (auto child = selectedViewController())
        container->addSubview(child->view());
    if (Window* window = container->window()) {
        if (canPropagateSelectedChildViewControllerTitle && !title.empty())
            window->title = title;
        // The new tab's view has no frame from this container yet, so the window is asked to lay
        // out.
        window->layoutIfNeeded();
    }
}

} // namespace tessary::toolkit
