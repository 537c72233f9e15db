/*
 * Scrolls one document view and lays out a table whose rows come from a data source. The scroll
 * view's document is its first subview; layout sizes it and then clamps the offset against the new
 * height. The table caches each row's view and height in two parallel vectors that reloadData
 * fills together, and its geometry methods and layout read those caches. The source is asked for
 * heights again only by noteHeightOfRowsChanged or another reload.
 */
#include "toolkit/ScrollView.h"

#include <algorithm>

namespace tessary::toolkit {

std::shared_ptr<ScrollView> ScrollView::make(std::shared_ptr<View> document) {
    auto scroll = std::make_shared<ScrollView>();
    scroll->setDocumentView(std::move(document));
    return scroll;
}

void ScrollView::setDocumentView(std::shared_ptr<View> document) {
    removeAllSubviews();
    scrollOffset_ = 0;
    if (document)
        addSubview(std::move(document));
}

void ScrollView::scrollTo(double offset) {
    scrollOffset_ = offset;
    // Clamps against the frames as they are now, so a scroll requested while the document's height
    // is still 0 ends at 0.
    reflectScrolledClipView();
}

void ScrollView::reflectScrolledClipView() {
    const auto document = documentView();
    const double documentHeight = document ? document->frame.size.height : 0;
    // A 500 high document in a 200 high clip scrolls from 0 to 300. The inner max keeps the upper
    // bound at 0 for a shorter document, since std::clamp needs its bounds in order.
    scrollOffset_ = std::clamp(scrollOffset_, 0.0, std::max(0.0, documentHeight - frame.size.height));
}

Size ScrollView::contentFittingSize() const {
    const auto document = documentView();
    return document ? document->fittingSize() : Size{};
}

void ScrollView::layout() {
    const auto document = documentView();
    if (!document)
        return;
    // The document takes the clip's width first, so that its height can follow from that width.
    document->frame.size.width = frame.size.width;
    const Size fitting = document->fittingSize();
    // A document shorter than the clip is stretched to the clip's height, which leaves nothing to
    // scroll.
    document->frame = {{0, 0}, {frame.size.width, std::max(fitting.height, frame.size.height)}};
    document->layout();
    // Has to come after the document's new height is set: a document that shrank could otherwise
    // leave the offset past its end.
    reflectScrolledClipView();
}

double TableViewDataSource::heightOfRow(TableView& table, int) {
    return table.rowHeight;
}

void TableView::reloadData() {
    ++reloadCount_;
    // Detaches only views that are still in this table; one that has since moved to another parent
    // stays there.
    for (auto& view : rowViews_)
        if (view && view->superview() == this)
            view->removeFromSuperview();
    rowViews_.clear();
    rowHeights_.clear();
    auto source = dataSource.lock();
    if (!source)
        return;
    const int rows = std::max(0, source->numberOfRows(*this));
    const TableColumn* column = columns.empty() ? nullptr : &columns.front();
    for (int row = 0; row < rows; ++row) {
        auto view = source->viewForRow(*this, row, column);
        if (view)
            addSubview(view);
        // A null view still takes a slot, so that a row number indexes both vectors. Such a row
        // gets its height from the source even when heights are automatic.
        rowViews_.push_back(std::move(view));
        rowHeights_.push_back(usesAutomaticRowHeights && rowViews_.back() ? rowViews_.back()->fittingSize().height
                                                                          : source->heightOfRow(*this, row));
    }
}

// Counts the call even when the source is gone, and skips rows out of range. Row frames keep their
// old places until the next layout.
void TableView::noteHeightOfRowsChanged(const std::vector<int>& rows) {
    ++heightChangeCount_;
    auto source = dataSource.lock();
    if (!source)
        return;
    for (int row : rows)
        if (row >= 0 && row < numberOfRows())
            rowHeights_[std::size_t(row)] = source->heightOfRow(*this, row);
}

std::shared_ptr<View> TableView::viewAtRow(int row) const {
    return row >= 0 && row < numberOfRows() ? rowViews_[std::size_t(row)] : nullptr;
}

double TableView::heightOfRow(int row) const {
    return row >= 0 && row < numberOfRows() ? rowHeights_[std::size_t(row)] : 0;
}

// Adds up the rows above on each call: with heights of 24 and a spacing of 2, row 2 starts at y
// 52. A row out of range gets height 0.
Rect TableView::rectOfRow(int row) const {
    double y = 0;
    for (int i = 0; i < row && i < numberOfRows(); ++i)
        y += heightOfRow(i) + intercellSpacing.height;
    return {{0, y}, {frame.size.width, heightOfRow(row)}};
}

Size TableView::contentFittingSize() const {
    double width = 0;
    for (const auto& column : columns)
        width += column.width;
    // The size is unsigned, so subtracting 1 from an empty list would wrap around.
    width += intercellSpacing.width * double(columns.empty() ? 0 : columns.size() - 1);
    double height = 0;
    for (int row = 0; row < numberOfRows(); ++row)
        height += heightOfRow(row) + (row + 1 < numberOfRows() ? intercellSpacing.height : 0);
    return {width, height};
}

void TableView::layout() {
    // The first column that resizes with the table takes whatever width the other columns leave.
    double others = 0;
    TableColumn* resizing = nullptr;
    for (auto& column : columns) {
        if (!resizing && column.resizesWithTable)
            resizing = &column;
        else
            others += column.width + intercellSpacing.width;
    }
    if (resizing && frame.size.width > 0) {
        // Each other column was counted with one spacing. In a 300 wide table with a 50 wide
        // second column and a spacing of 3, the first column gets 247, or its minWidth if that is
        // larger.
        const double width = std::max(resizing->minWidth, frame.size.width - others);
        if (width != resizing->width) {
            resizing->width = width;
            // Told before the rows are placed, so heights that the source refreshes through
            // noteHeightOfRowsChanged here already count in the loop below.
            if (auto source = dataSource.lock())
                source->columnDidResize(*this, *resizing);
        }
    }
    const double width = columns.empty() ? frame.size.width : columns.front().width;
    for (int row = 0; row < numberOfRows(); ++row) {
        if (auto& view = rowViews_[std::size_t(row)]) {
            const Rect rect = rectOfRow(row);
            view->frame = {rect.origin, {width, rect.size.height}};
            view->layout();
        }
    }
}

} // namespace tessary::toolkit
