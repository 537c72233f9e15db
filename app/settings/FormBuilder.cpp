/*
 * Builds the two-column grid behind the settings forms. The constructor fixes spacing and
 * alignment for the whole grid, and an added row departs from them only where its arguments ask.
 */
#include "app/settings/FormBuilder.h"

#include "toolkit/Controls.h"

namespace tessary {

using toolkit::GridPlacement;

FormBuilder::FormBuilder() : grid_(toolkit::GridView::make(2)) {
    grid_->rowSpacing = 10;
    grid_->columnSpacing = 10;
    grid_->rowAlignment = toolkit::GridRowAlignment::firstBaseline;
    grid_->column(0).xPlacement = GridPlacement::trailing;
    grid_->column(1).xPlacement = GridPlacement::leading;
}

std::shared_ptr<toolkit::GridRow> FormBuilder::add(const std::optional<std::string>& label,
                                                   std::shared_ptr<toolkit::View> view, bool center, double gap) {
    // Stays null without a label, and the null cell is still passed on, so that the view lands in
    // the second column.
    std::shared_ptr<toolkit::View> labelCell;
    if (label) {
        auto text = toolkit::Label::make(*label);
        text->alignment = toolkit::TextAlignment::right;
        labelCell = std::move(text);
    }
    auto row = grid_->addRow({std::move(labelCell), std::move(view)});
    if (center) {
        row->rowAlignment = toolkit::GridRowAlignment::none;
        row->yPlacement = GridPlacement::center;
    }
    if (gap > 0)
        row->topPadding = gap;
    return row;
}

} // namespace tessary
