/*
 * Keeps the retained view tree and supplies the default measuring and layout. Parents own their
 * children through subviews_, while superview_ is a raw pointer back, so each change to the tree
 * must update both sides. Sizes are gathered from the leaves up through fittingSize, and layout
 * then hands frames down from the parent.
 */
#include "toolkit/View.h"

#include "toolkit/Window.h"

#include <algorithm>

namespace tessary::toolkit {

View::~View() {
    // A child held elsewhere outlives this view and must not point back to it.
    for (auto& child : subviews_)
        child->superview_ = nullptr;
}

void View::addSubview(std::shared_ptr<View> view) {
    if (!view || view.get() == this)
        return;
    // A view has one parent at a time. Adding a present child again moves it to the end of the
    // list.
    view->removeFromSuperview();
    view->superview_ = this;
    subviews_.push_back(std::move(view));
}

void View::removeFromSuperview() {
    if (superview_ == nullptr)
        return;
    View* parent = superview_;
    superview_ = nullptr;
    auto& siblings = parent->subviews_;
    auto it = std::find_if(siblings.begin(), siblings.end(), [this](const auto& child) { return child.get() == this; });
    if (it != siblings.end()) {
        // Keep ourselves alive until the erase is over: the parent may hold the last reference.
        std::shared_ptr<View> keep = *it;
        siblings.erase(it);
    }
}

void View::removeAllSubviews() {
    // The list is emptied before the children are released, so a destructor that runs then finds
    // no half-cleared parent.
    auto children = std::move(subviews_);
    subviews_.clear();
    for (auto& child : children)
        child->superview_ = nullptr;
}

Window* View::window() const {
    const View* view = this;
    while (view->superview_ != nullptr)
        view = view->superview_;
    // Only the root's pointer is read; a tree that is in no window gives null.
    return view->window_;
}

bool View::hidesSubview(const View&) const {
    return false;
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* view = this; view != nullptr; view = view->superview_) {
        if (view->hidden)
            return true;
        if (view->superview_ != nullptr && view->superview_->hidesSubview(*view))
            return true;
    }
    return false;
}

bool View::isEffectivelyEnabled() const {
    for (const View* view = this; view != nullptr; view = view->superview_)
        if (!view->enabled)
            return false;
    return true;
}

Size View::contentFittingSize() const {
    if (auto intrinsic = intrinsicContentSize())
        return *intrinsic;
    Size size;
    for (const auto& child : subviews_) {
        if (child->hidden)
            continue;
        const Size fitting = child->fittingSize();
        size.width = std::max(size.width, fitting.width);
        size.height = std::max(size.height, fitting.height);
    }
    return size;
}

Size View::fittingSize() const {
    Size size;
    // With both dimensions fixed the content is not measured at all.
    if (!fixedWidth || !fixedHeight)
        size = contentFittingSize();
    if (fixedWidth)
        size.width = *fixedWidth;
    if (fixedHeight)
        size.height = *fixedHeight;
    // Applied last, so it raises even a fixed width: 80 fixed with a minimum of 100 gives 100.
    if (minimumWidth)
        size.width = std::max(size.width, *minimumWidth);
    return size;
}

void View::layout() {
    // Hidden children get frames too, although contentFittingSize leaves them out.
    for (const auto& child : subviews_) {
        const Size fitting = child->fittingSize();
        child->frame = {{0, 0}, fitting};
        child->layout();
    }
}

void View::sizeToFit() {
    frame.size = fittingSize();
    layout();
}

std::shared_ptr<View> View::findView(const std::string& wanted) {
    if (identifier == wanted)
        return shared_from_this();
    for (const auto& child : subviews_)
        if (auto found = child->findView(wanted))
            return found;
    return nullptr;
}

Responder* View::nextResponder() const {
    // A controller that passes an action on needs responderAfterController, since asking this
    // method again would return the controller itself.
    if (controller_ != nullptr)
        return controller_;
    return responderAfterController();
}

Responder* View::responderAfterController() const {
    if (superview_ != nullptr)
        return superview_;
    return window_;
}

} // namespace tessary::toolkit
