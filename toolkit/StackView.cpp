/*
 * Arranges members in a row or a column, in subview order. Measuring and layout both start from
 * placedViews and add the same spacings, so a change to one needs the matching change in the
 * other. Layout compares the measured size with the frame to find spare room, shares that out,
 * then moves a position along the axis from member to member.
 */
#include "toolkit/StackView.h"

#include <algorithm>

namespace tessary::toolkit {

std::shared_ptr<StackView> StackView::make(UserInterfaceLayoutOrientation orientation,
                                           std::vector<std::shared_ptr<View>> views) {
    auto stack = std::make_shared<StackView>();
    stack->orientation = orientation;
    for (auto& view : views)
        stack->addArrangedSubview(std::move(view));
    return stack;
}

std::vector<View*> StackView::placedViews() const {
    std::vector<View*> views;
    // With detachesHiddenViews off, a hidden member keeps its place and the spacing after it.
    for (const auto& view : subviews())
        if (!(detachesHiddenViews && view->hidden))
            views.push_back(view.get());
    return views;
}

void StackView::setCustomSpacing(double value, const View& after) {
    // Removes the earlier entry for this view, so that a member has at most one, and sweeps out
    // entries whose view is gone.
    std::erase_if(customSpacing_, [&](const auto& entry) {
        auto member = entry.first.lock();
        return !member || member.get() == &after;
    });
    customSpacing_.emplace_back(after.weak_from_this(), value);
}

double StackView::spacingAfter(const View& view) const {
    for (const auto& [member, value] : customSpacing_)
        if (member.lock().get() == &view)
            return value;
    return spacing;
}

Size StackView::contentFittingSize() const {
    const bool vertical = orientation == UserInterfaceLayoutOrientation::vertical;
    const auto views = placedViews();
    double along = 0;
    double across = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
        const Size size = views[i]->fittingSize();
        along += vertical ? size.height : size.width;
        across = std::max(across, vertical ? size.width : size.height);
        // Nothing follows the last placed member, not even its custom spacing: heights of 20 and
        // 30 with a spacing of 8 make 58 before the insets.
        if (i + 1 < views.size())
            along += spacingAfter(*views[i]);
    }
    if (vertical)
        return {across + edgeInsets.left + edgeInsets.right, along + edgeInsets.top + edgeInsets.bottom};
    return {along + edgeInsets.left + edgeInsets.right, across + edgeInsets.top + edgeInsets.bottom};
}

void StackView::layout() {
    const bool vertical = orientation == UserInterfaceLayoutOrientation::vertical;
    const auto views = placedViews();
    // Uses the content's size and not fittingSize, because a fixed size on the stack itself says
    // nothing about the room its members need.
    const Size fitting = contentFittingSize();
    const double availableAcross = vertical ? frame.size.width - edgeInsets.left - edgeInsets.right
                                            : frame.size.height - edgeInsets.top - edgeInsets.bottom;
    // Negative when the frame is too small. No member shrinks then, and the last ones may run past
    // the edge.
    double extra = vertical ? frame.size.height - fitting.height : frame.size.width - fitting.width;

    // Spare room along the axis goes to the members that hug least, when they hug less than the others.
    std::vector<View*> growing;
    if (extra > 0 && !views.empty()) {
        auto hugging = [vertical](const View* view) {
            return vertical ? view->verticalHuggingPriority : view->horizontalHuggingPriority;
        };
        const double lowest = hugging(
            *std::min_element(views.begin(), views.end(), [&](auto* a, auto* b) { return hugging(a) < hugging(b); }));
        const bool allEqual =
            std::all_of(views.begin(), views.end(), [&](const View* view) { return hugging(view) == lowest; });
        // When several members all hug equally, none grows and the spare room stays after the last
        // one. A lone member always equals the lowest, so it needs its own condition to grow.
        if (!allEqual || views.size() == 1)
            for (View* view : views)
                if (hugging(view) == lowest)
                    growing.push_back(view);
    }
    // With 60 to spare and priorities of 250, 250 and 750, the first two members grow by 30 each.
    const double share = growing.empty() ? 0 : extra / double(growing.size());

    double position = vertical ? edgeInsets.top : edgeInsets.left;
    for (std::size_t i = 0; i < views.size(); ++i) {
        View* view = views[i];
        Size size = view->fittingSize();
        // These refer into `size`, so growing or filling a member below changes the frame it is
        // given.
        double& along = vertical ? size.height : size.width;
        double& across = vertical ? size.width : size.height;
        if (std::find(growing.begin(), growing.end(), view) != growing.end())
            along += share;
        double offset = 0;
        switch (alignment) {
        case Alignment::fill:
            // Insets larger than the frame make the available room negative, which must not become
            // a member's size.
            across = std::max(0.0, availableAcross);
            break;
        case Alignment::center:
            // A member larger than the room gets a negative offset: 120 centred in 100 starts 10
            // before the inset.
            offset = (availableAcross - across) / 2;
            break;
        case Alignment::trailing:
            offset = availableAcross - across;
            break;
        case Alignment::leading:
        case Alignment::firstBaseline:
            break;
        }
        if (vertical)
            view->frame = {{edgeInsets.left + offset, position}, size};
        else
            view->frame = {{position, edgeInsets.top + offset}, size};
        view->layout();
        position += along;
        if (i + 1 < views.size())
            position += spacingAfter(*view);
    }
}

} // namespace tessary::toolkit
