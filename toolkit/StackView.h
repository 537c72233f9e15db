#pragma once

#include "toolkit/View.h"

#include <utility>
#include <vector>

namespace tessary::toolkit {

// Members in a row or a column. Along the axis the stack adds up its members' fitting sizes and the spacing
// between them; across it takes the widest. Hidden members leave no gap when the stack detaches hidden views.
class StackView : public View {
public:
    // Across the axis: leading is left in a column and top in a row; fill stretches the member to the stack's width
    // (column) or height (row). A row's first-baseline alignment places members like top alignment.
    enum class Alignment { leading, center, trailing, fill, firstBaseline };

    static std::shared_ptr<StackView> make(UserInterfaceLayoutOrientation orientation,
                                           std::vector<std::shared_ptr<View>> views = {});

    UserInterfaceLayoutOrientation orientation = UserInterfaceLayoutOrientation::horizontal;
    double spacing = 8;
    Alignment alignment = Alignment::center;
    EdgeInsets edgeInsets;
    bool detachesHiddenViews = true;

    void addArrangedSubview(std::shared_ptr<View> view) { addSubview(std::move(view)); }
    const std::vector<std::shared_ptr<View>>& arrangedSubviews() const { return subviews(); }
    // The space after `view` instead of `spacing`.
    void setCustomSpacing(double value, const View& after);

    std::string role() const override { return "stack"; }
    void layout() override;

protected:
    Size contentFittingSize() const override;

private:
    std::vector<View*> placedViews() const;
    double spacingAfter(const View& view) const;

    // Held weakly: a member that leaves the stack must not lend its spacing to a later view at the same address.
    std::vector<std::pair<std::weak_ptr<const View>, double>> customSpacing_;
};

} // namespace tessary::toolkit
