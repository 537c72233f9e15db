#pragma once

#include "toolkit/GridView.h"

#include <memory>
#include <optional>
#include <string>

namespace tessary {

// A two-column form: right-aligned labels in the first column, controls at the leading edge of the second, rows 10
// points apart and aligned on their first text baseline. Panes may also add rows of the same two-cell shape to
// `grid` directly where they need neither option of `add`.
class FormBuilder {
public:
    FormBuilder();

    const std::shared_ptr<toolkit::GridView>& grid() const { return grid_; }

    // A row of `label` (an empty cell when absent) and `view`. `center` places both cells in the middle of the row
    // instead of on the baseline; a positive `gap` is added above the row.
    std::shared_ptr<toolkit::GridRow> add(const std::optional<std::string>& label, std::shared_ptr<toolkit::View> view,
                                          bool center = false, double gap = 0);

private:
    std::shared_ptr<toolkit::GridView> grid_;
};

} // namespace tessary
