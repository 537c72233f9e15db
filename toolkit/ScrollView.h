#pragma once

#include "toolkit/NamedColor.h"
#include "toolkit/View.h"

#include <functional>

namespace tessary::toolkit {

// A clip of a larger document view. Without a fixed size it is as large as its document; the document is as wide
// as the scroll view and as tall as it needs.
class ScrollView : public View {
public:
    enum class BorderType { none, line, bezel, groove };

    static std::shared_ptr<ScrollView> make(std::shared_ptr<View> document = nullptr);

    bool hasVerticalScroller = true;
    bool hasHorizontalScroller = false;
    bool autohidesScrollers = false;
    bool drawsBackground = true;
    BorderType borderType = BorderType::none;

    void setDocumentView(std::shared_ptr<View> document);
    std::shared_ptr<View> documentView() const { return subviews().empty() ? nullptr : subviews().front(); }

    // The vertical scroll position: the document's y shown at the top of the clip.
    double scrollOffset() const { return scrollOffset_; }
    void scrollTo(double offset);
    void scrollToTop() { scrollTo(0); }
    // Re-clamps the position after the document's size changed.
    void reflectScrolledClipView();

    std::string role() const override { return "scrollView"; }
    void layout() override;

protected:
    Size contentFittingSize() const override;

private:
    double scrollOffset_ = 0;
};

class TableView;

struct TableColumn {
    std::string identifier;
    double width = 100;
    double minWidth = 10;
    // A column that resizes with the table takes the table's width less the other columns.
    bool resizesWithTable = true;
};

// What a table asks of its owner (the platform's data source and delegate together).
class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfRows(TableView& table) = 0;
    virtual std::shared_ptr<View> viewForRow(TableView& table, int row, const TableColumn* column) = 0;
    virtual double heightOfRow(TableView& table, int row);
    // After a column's width changed during layout.
    virtual void columnDidResize(TableView&, const TableColumn&) {}
};

// A view-based table: one view per row (of the first column), rows stacked with the intercell spacing between.
class TableView : public View {
public:
    enum class SelectionHighlightStyle { regular, none };
    enum class Style { automatic, fullWidth, inset, plain };

    static std::shared_ptr<TableView> make() { return std::make_shared<TableView>(); }

    std::vector<TableColumn> columns;
    double rowHeight = 24;
    Size intercellSpacing{3, 2};
    bool usesAutomaticRowHeights = false;
    bool headerVisible = true;
    bool allowsEmptySelection = true;
    bool usesAlternatingRowBackgroundColors = false;
    NamedColor backgroundColor = NamedColor::controlBackground;
    SelectionHighlightStyle selectionHighlightStyle = SelectionHighlightStyle::regular;
    Style style = Style::automatic;
    std::weak_ptr<TableViewDataSource> dataSource;

    void addColumn(TableColumn column) { columns.push_back(std::move(column)); }
    // Asks the data source again for the number of rows, each row's view and height.
    void reloadData();
    // Asks the data source again for the heights of `rows` only.
    void noteHeightOfRowsChanged(const std::vector<int>& rows);
    int numberOfRows() const { return int(rowViews_.size()); }
    std::shared_ptr<View> viewAtRow(int row) const;
    double heightOfRow(int row) const;
    Rect rectOfRow(int row) const;

    // How often the table was reloaded and told of height changes (for callers that must avoid either).
    int reloadCount() const { return reloadCount_; }
    int heightChangeCount() const { return heightChangeCount_; }

    std::string role() const override { return "table"; }
    void layout() override;

protected:
    Size contentFittingSize() const override;

private:
    std::vector<std::shared_ptr<View>> rowViews_;
    std::vector<double> rowHeights_;
    int reloadCount_ = 0;
    int heightChangeCount_ = 0;
};

} // namespace tessary::toolkit
