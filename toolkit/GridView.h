#pragma once

#include "toolkit/View.h"

namespace tessary::toolkit {

enum class GridPlacement { inherited, leading, center, trailing, fill, top, bottom };
enum class GridRowAlignment { none, firstBaseline };

class GridRow {
public:
    bool hidden = false;
    double topPadding = 0;
    // How cells sit in a row taller than they are; inherited means the grid's placement.
    GridPlacement yPlacement = GridPlacement::inherited;
    GridRowAlignment rowAlignment = GridRowAlignment::none;

    // The cell views of the row; an empty cell is null.
    const std::vector<std::shared_ptr<View>>& cells() const { return cells_; }

private:
    friend class GridView;
    std::vector<std::shared_ptr<View>> cells_;
};

class GridColumn {
public:
    GridPlacement xPlacement = GridPlacement::inherited;
    std::optional<double> width;
};

// A grid of labelled rows. A column is as wide as its widest cell (or its fixed width) and a row as tall as its
// tallest cell; hidden rows take no room at all, and a row's top padding adds to the spacing above it.
class GridView : public View {
public:
    static std::shared_ptr<GridView> make(std::size_t columns = 2);

    double rowSpacing = 0;
    double columnSpacing = 0;
    GridPlacement xPlacement = GridPlacement::leading;
    GridPlacement yPlacement = GridPlacement::top;
    GridRowAlignment rowAlignment = GridRowAlignment::none;

    // Adds a row of `cells` (null for an empty cell); missing trailing cells are empty.
    std::shared_ptr<GridRow> addRow(std::vector<std::shared_ptr<View>> cells);
    const std::vector<std::shared_ptr<GridRow>>& rows() const { return rows_; }
    std::size_t numberOfColumns() const { return columns_.size(); }
    GridColumn& column(std::size_t index) { return columns_.at(index); }
    // The row that holds `view`, if any.
    std::shared_ptr<GridRow> rowOf(const View& view) const;

    std::string role() const override { return "grid"; }
    bool hidesSubview(const View& child) const override;
    void layout() override;

protected:
    Size contentFittingSize() const override;

private:
    std::vector<double> columnWidths() const;
    double rowHeight(const GridRow& row) const;

    std::vector<GridColumn> columns_;
    std::vector<std::shared_ptr<GridRow>> rows_;
};

} // namespace tessary::toolkit
