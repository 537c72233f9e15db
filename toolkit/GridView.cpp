/*
 * Measures and places views in rows and columns. Column widths and row heights are worked out
 * afresh from the cells' fitting sizes on each measurement and layout, so a changed cell or hidden
 * flag counts the next time. contentFittingSize() and layout() add up the same spacing and padding
 * and must be changed together, or the grid would ask for a different size than it fills.
 */
#include "toolkit/GridView.h"

#include <algorithm>

namespace tessary::toolkit {

std::shared_ptr<GridView> GridView::make(std::size_t columns) {
    auto grid = std::make_shared<GridView>();
    grid->columns_.resize(std::max<std::size_t>(columns, 1));
    return grid;
}

std::shared_ptr<GridRow> GridView::addRow(std::vector<std::shared_ptr<View>> cells) {
    auto row = std::make_shared<GridRow>();
    // Short rows are padded with null and a longer row widens the grid: three cells in a
    // two-column grid make a third column, while earlier rows keep two cells. Growing may move the
    // columns in memory, so a reference from column() has to be fetched again.
    cells.resize(std::max(cells.size(), columns_.size()));
    if (cells.size() > columns_.size())
        columns_.resize(cells.size());
    for (auto& cell : cells)
        if (cell)
            addSubview(cell);
    row->cells_ = std::move(cells);
    rows_.push_back(row);
    return row;
}

std::shared_ptr<GridRow> GridView::rowOf(const View& view) const {
    for (const auto& row : rows_)
        for (const auto& cell : row->cells_)
            if (cell.get() == &view)
                return row;
    return nullptr;
}

bool GridView::hidesSubview(const View& child) const {
    auto row = rowOf(child);
    return row && row->hidden;
}

std::vector<double> GridView::columnWidths() const {
    std::vector<double> widths(columns_.size(), 0);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (columns_[c].width) {
            widths[c] = *columns_[c].width;
            continue;
        }
        // Hidden rows and cells do not widen a column, and a row added before the grid grew may
        // have no cell here.
        for (const auto& row : rows_)
            if (!row->hidden && c < row->cells_.size() && row->cells_[c] && !row->cells_[c]->hidden)
                widths[c] = std::max(widths[c], row->cells_[c]->fittingSize().width);
    }
    return widths;
}

double GridView::rowHeight(const GridRow& row) const {
    double height = 0;
    for (const auto& cell : row.cells_)
        if (cell && !cell->hidden)
            height = std::max(height, cell->fittingSize().height);
    return height;
}

Size GridView::contentFittingSize() const {
    const auto widths = columnWidths();
    double width = 0;
    for (double w : widths)
        width += w;
    // The size is unsigned, so subtracting one from an empty list would wrap around.
    width += columnSpacing * double(widths.empty() ? 0 : widths.size() - 1);
    double height = 0;
    bool first = true;
    for (const auto& row : rows_) {
        if (row->hidden)
            continue;
        height += (first ? 0 : rowSpacing) + row->topPadding + rowHeight(*row);
        first = false;
    }
    return {width, height};
}

void GridView::layout() {
    const auto widths = columnWidths();
    double y = 0;
    bool first = true;
    for (const auto& row : rows_) {
        if (row->hidden)
            continue;
        // The first visible row gets no spacing but keeps its padding. With heights 20 and 24,
        // spacing 6 and padding 10 on the second row, that row starts at 36 and ends at 60.
        y += (first ? 0 : rowSpacing) + row->topPadding;
        first = false;
        const double height = rowHeight(*row);
        const GridPlacement rowPlacement = row->yPlacement != GridPlacement::inherited ? row->yPlacement : yPlacement;
        double x = 0;
        for (std::size_t c = 0; c < row->cells_.size(); ++c) {
            const auto& cell = row->cells_[c];
            if (cell) {
                Size size = cell->fittingSize();
                const GridPlacement columnPlacement =
                    columns_[c].xPlacement != GridPlacement::inherited ? columns_[c].xPlacement : xPlacement;
                double dx = 0;
                // In an 80-wide column a 50-wide cell moves by 30 when trailing and by 15 when
                // centred.
                if (columnPlacement == GridPlacement::fill)
                    size.width = widths[c];
                else if (columnPlacement == GridPlacement::trailing)
                    dx = widths[c] - size.width;
                else if (columnPlacement == GridPlacement::center)
                    dx = (widths[c] - size.width) / 2;
                double dy = 0;
                if (rowPlacement == GridPlacement::fill)
                    size.height = height;
                else if (rowPlacement == GridPlacement::bottom)
                    dy = height - size.height;
                else if (rowPlacement == GridPlacement::center)
                    dy = (height - size.height) / 2;
                cell->frame = {{x + dx, y + dy}, size};
                cell->layout();
            }
            // An empty cell takes its column's width too, which keeps later cells in line.
            x += widths[c] + columnSpacing;
        }
        y += height;
    }
}

} // namespace tessary::toolkit
