/*
 * Turns the supervisor's client list into table rows and keeps one card view per displayed client.
 * A refresh computes the rows, rebuilds cards only if the identities or their order changed, then
 * rewrites the texts and measures the heights. The table reads its answers from rows_, cardsByID_
 * and rowHeights_, so these must agree before it is told to reload. Card buttons come back through
 * grant(), revoke() and toggle(), which look the client up or check its state again, because the
 * list may have changed since the card was drawn.
 */
#include "app/settings/ClientsPane.h"

#include "app/host/Alerts.h"
#include "core/l10n/L10n.h"
#include "platform/DispatchQueue.h"

#include <algorithm>
#include <cmath>

namespace tessary {
namespace {

using toolkit::Label;
using Orientation = toolkit::UserInterfaceLayoutOrientation;

// Columns narrower than this have not been laid out yet; the pane's own width serves until they are.
constexpr double minimumMeasuringWidth = 200;

std::shared_ptr<Label> noteLabel(bool selectable) {
    auto label = Label::wrapping("");
    label->font = toolkit::Font::small();
    label->textColor = toolkit::NamedColor::secondaryLabel;
    label->selectable = selectable;
    label->preferredMaxLayoutWidth = ClientsPane::contentWidth;
    return label;
}

// Removes whole occurrences by the ellipsis string's own byte length, since the character takes
// several bytes in UTF-8. "Revoke…" becomes "Revoke", which suits a button that acts at once
// instead of opening a further question.
std::string withoutEllipsis(std::string text) {
    const std::string ellipsis = "…";
    for (auto at = text.find(ellipsis); at != std::string::npos; at = text.find(ellipsis))
        text.erase(at, ellipsis.size());
    return text;
}

} // namespace

ClientsPane::ClientsPane(HostContext& context, ConfirmRevoke confirmRevoke)
    : PaneController(context), confirmRevoke_(std::move(confirmRevoke)) {}

bool ClientsPane::defaultConfirmRevoke(const ClientRecord& client) {
    // Revoking is what the person came for when they press Revoke, so the destructive button keeps Return; the
    // Cancel button answers Escape.
    auto alert = Alerts::confirmation(tr(L10nKey::clientsRevokeTitle, client.name), tr(L10nKey::clientsRevokeBody),
                                      withoutEllipsis(tr(L10nKey::clientsRevoke)), true, false);
    return Alerts::runConfirmation(alert);
}

// shared_from_this() throws if no shared pointer owns the pane, so the pane must be held by one
// before its view loads.
std::weak_ptr<ClientsPane> ClientsPane::weakSelf() {
    return std::static_pointer_cast<ClientsPane>(shared_from_this());
}

void ClientsPane::loadView() {
    searchField = toolkit::SearchField::make();
    searchField->identifier = "clients-search";
    searchField->placeholder = tr(L10nKey::clientsSearchPlaceholder);
    searchField->accessibilityLabel = searchField->placeholder;
    searchField->onTextChange = [weak = weakSelf()](toolkit::SearchField&) {
        if (auto pane = weak.lock())
            pane->refresh();
    };

    table = toolkit::TableView::make();
    table->identifier = "clients-list";
    table->addColumn({"clients-column", contentWidth, 10, true});
    table->headerVisible = false;
    table->selectionHighlightStyle = toolkit::TableView::SelectionHighlightStyle::none;
    table->allowsEmptySelection = true;
    table->backgroundColor = toolkit::NamedColor::clear;
    table->usesAlternatingRowBackgroundColors = false;
    // Heights come from heightOfRow(), which answers from the values that updateRowHeights()
    // measured.
    table->usesAutomaticRowHeights = false;
    table->rowHeight = ClientsPaneModel::collapsedRowHeight;
    table->style = toolkit::TableView::Style::plain;
    table->intercellSpacing = {0, 10};
    table->dataSource = std::static_pointer_cast<toolkit::TableViewDataSource>(weakSelf().lock());

    scroll = toolkit::ScrollView::make(table);
    scroll->identifier = "clients-list";
    scroll->fixedHeight = listHeight;
    scroll->hasVerticalScroller = true;
    scroll->autohidesScrollers = true;
    scroll->drawsBackground = false;
    scroll->borderType = toolkit::ScrollView::BorderType::none;

    placeholder = noteLabel(true);
    placeholder->identifier = "clients-placeholder";
    fallbackFeedback = noteLabel(true);
    fallbackFeedback->identifier = "clients-grant-feedback";
    fallbackFeedback->hidden = true;
    hint = noteLabel(false);
    hint->text = tr(L10nKey::clientsHint);

    // The pane owns this button, so a strong pointer to the pane in the action would keep both
    // alive in a cycle.
    unconfiguredButton = toolkit::Button::make("", [weak = weakSelf()](toolkit::Button&) {
        if (auto pane = weak.lock()) {
            pane->showsUnconfigured_ = !pane->showsUnconfigured_;
            pane->refresh();
        }
    });
    unconfiguredButton->identifier = "clients-unconfigured-toggle";
    unconfiguredButton->bordered = false;
    unconfiguredButton->alignment = toolkit::TextAlignment::left;
    unconfiguredButton->imagePosition = toolkit::ImagePosition::imageLeading;
    unconfiguredButton->image = toolkit::Image::systemSymbol("chevron.right");

    // Every member as wide as the pane's content.
    auto stack =
        toolkit::StackView::make(Orientation::vertical, {searchField, scroll, placeholder, fallbackFeedback, hint});
    stack->alignment = toolkit::StackView::Alignment::fill;
    stack->spacing = 12;
    setView(Form::page(stack, true));
}

// The result points into the context's own list and is good only until that list changes. A caller
// that lets other code run in between must copy the record first, as revoke() does.
const ClientRecord* ClientsPane::findClient(const std::string& clientID) const {
    const auto& clients = context().clients();
    const auto found =
        std::find_if(clients.begin(), clients.end(), [&](const ClientRecord& client) { return client.id == clientID; });
    return found == clients.end() ? nullptr : &*found;
}

void ClientsPane::refresh() {
    if (!isViewLoaded())
        return;
    const bool isRunning = context().running();
    // While the runtime is stopped the list counts as empty, whatever the context still holds;
    // pruning against it also closes every open panel. The vector is static so that the reference
    // below stays valid.
    static const std::vector<ClientRecord> none;
    const std::vector<ClientRecord>& clients = isRunning ? context().clients() : none;
    const std::string query = ClientsPaneModel::query(searchField->text);

    std::vector<Row> rows = ClientsPaneModel::rows(clients, query, showsUnconfigured_);
    // A client hidden by the search keeps its open panel; one that is gone does not.
    expanded_ = ClientsPaneModel::prunedExpanded(expanded_, clients);

    if (rows != rows_) {
        const double offset = scroll->scrollOffset();
        // Compared before the move below, while rows_ still holds the previous rows. If only the
        // contents differ, such as a client's name or the unconfigured count, the table is not
        // reloaded and keeps its scroll position.
        const bool sameIdentities = ClientsPaneModel::sameIdentities(rows, rows_);
        rows_ = std::move(rows);
        // The cards are updated in place unless the set or order of rows changed.
        if (!sameIdentities) {
            rebuildCards();
            scroll->scrollTo(offset);
        }
    }
    // Comes after the offset was restored above, so a new search ends at the top of its results.
    // The query is compared after trimming, so a space typed at the end does not move the list.
    if (query != lastQuery_) {
        lastQuery_ = query;
        scroll->scrollToTop();
        scroll->reflectScrolledClipView();
    }
    updatePlaceholder(isRunning, clients.size());
    updateCards();
    updateFallbackFeedback(clients);
}

// Brings cards and heights in line with rows_: cards without a row are dropped, existing ones are
// kept with their callbacks, and missing ones are made. The reload comes last, when
// numberOfRows(), viewForRow() and heightOfRow() can answer for the new rows.
void ClientsPane::rebuildCards() {
    const std::vector<std::string> displayed = displayedClientIDs();
    std::erase_if(cardsByID_, [&](const auto& entry) {
        return std::find(displayed.begin(), displayed.end(), entry.first) == displayed.end();
    });
    rowHeights_.clear();
    for (const Row& row : rows_) {
        const auto identity = row.identity();
        // Only a first estimate for the reload; updateRowHeights() replaces it once the cards have
        // their texts. A row without an identity cannot be open.
        rowHeights_.push_back(ClientsPaneModel::baseHeight(row, identity && expanded_.contains(*identity)));
    }
    for (const std::string& id : displayed) {
        if (cardsByID_.contains(id))
            continue;
        auto card = ClientCardView::make();
        // The card and the pane stay alive while the action runs, even if a refresh in a modal session drops
        // the card.
        const auto action = [weak = weakSelf(), id](void (ClientsPane::*operation)(const std::string&)) {
            return [weak, id, operation] {
                auto pane = weak.lock();
                if (!pane)
                    return;
                const auto found = pane->cardsByID_.find(id);
                // Not read again: it holds the card until the operation returns.
                const auto keep = found == pane->cardsByID_.end() ? nullptr : found->second;
                ((*pane).*operation)(id);
            };
        };
        card->onGrant = action(&ClientsPane::grant);
        card->onRevoke = action(&ClientsPane::revoke);
        card->onToggleAdvanced = action(&ClientsPane::toggle);
        cardsByID_.emplace(id, std::move(card));
    }
    table->reloadData();
}

void ClientsPane::updateCards() {
    const bool isRunning = context().running();
    const ClientGrantState& state = context().clientGrants().state();
    for (const Row& row : rows_) {
        if (const auto* unconfigured = std::get_if<Row::Unconfigured>(&row.value)) {
            unconfiguredButton->title = tr(L10nKey::clientsUnconfigured, unconfigured->count);
            unconfiguredButton->accessibilityExpanded = showsUnconfigured_;
            unconfiguredButton->image =
                toolkit::Image::systemSymbol(showsUnconfigured_ ? "chevron.down" : "chevron.right");
            continue;
        }
        // record() is null for a row that is not a client. The branch above takes the unconfigured
        // row out, so a further kind of row would need its own branch before this dereference.
        const ClientRecord& client = *row.record();
        const auto card = cardsByID_.find(client.id);
        if (card != cardsByID_.end())
            card->second->update(presentation(client, state, isRunning), expanded_.contains(client.id));
    }
    // Last, because the heights depend on the texts and open panels just set.
    updateRowHeights();
}

// Takes the larger of the base height and the measured content. With 91.3 of content, a row needs
// 92 + 20 = 112, where 20 is the card's top inset of 10 counted twice; a base height of 130 would
// still win.
void ClientsPane::updateRowHeights() {
    double width = contentWidth;
    if (!table->columns.empty() && table->columns.front().width >= minimumMeasuringWidth)
        width = table->columns.front().width;
    std::vector<double> heights;
    heights.reserve(rows_.size());
    for (const Row& row : rows_) {
        const auto identity = row.identity();
        double height = ClientsPaneModel::baseHeight(row, identity && expanded_.contains(*identity));
        if (identity) {
            const auto card = cardsByID_.find(*identity);
            if (card != cardsByID_.end()) {
                ClientCardView& view = *card->second;
                // The card must be laid out at the row's width first, or the wrapping texts would
                // be measured with their former line breaks.
                view.frame.size.width = width;
                view.layout();
                height = std::max(height, std::ceil(view.content()->fittingSize().height) + 20);
            }
        }
        heights.push_back(height);
    }
    // The comparison needs the old heights, and the new ones must be stored before the table is
    // told, so that heightOfRow() already answers with them.
    const std::vector<int> changed = ClientsPaneModel::changedRows(rowHeights_, heights);
    rowHeights_ = std::move(heights);
    if (!changed.empty()) {
        table->noteHeightOfRowsChanged(changed);
        layoutList();
    }
}

void ClientsPane::layoutList() {
    // The list's document follows the new heights only once the scroll view lays it out again.
    scroll->layout();
}

// Relies on rows_ being current. The search field depends on the client count, not the row count,
// so a search without matches can still be edited or cleared.
void ClientsPane::updatePlaceholder(bool isRunning, std::size_t clientCount) {
    placeholder->text = ClientsPaneModel::placeholder(isRunning, clientCount, rows_.size());
    placeholder->hidden = placeholder->text.empty();
    scroll->hidden = rows_.empty();
    searchField->enabled = isRunning && clientCount > 0;
}

// Receives the list as refresh() sees it, which is empty while the runtime is stopped; the outcome
// of a finished grant then appears here instead of on a card.
void ClientsPane::updateFallbackFeedback(const std::vector<ClientRecord>& clients) {
    const auto feedback = ClientsPaneModel::fallbackFeedback(context().clientGrants().state(), clients);
    fallbackFeedback->hidden = !feedback;
    fallbackFeedback->text = feedback ? feedback->text : std::string();
}

// Repeats the conditions behind the button, because the runtime, the pending grant or the client
// may have changed since the card was last updated.
void ClientsPane::grant(const std::string& clientID) {
    if (!context().running() || context().clientGrants().state().isPending())
        return;
    const ClientRecord* client = findClient(clientID);
    if (!client || !client->canGrantAllApps())
        return;
    // The supervisor asks the person itself.
    context().grantAllApps(clientID);
    refresh();
}

// clientID refers to the string held by the card's callback. It stays valid through the refresh
// below because the button runs a copy of that callback.
void ClientsPane::revoke(const std::string& clientID) {
    if (!context().running())
        return;
    const ClientRecord* found = findClient(clientID);
    if (!found)
        return;
    // A copy: the list may change while the person answers.
    const ClientRecord client = *found;
    // An empty confirmation function counts as a refusal, so nothing is revoked without a yes.
    if (!confirmRevoke_ || !confirmRevoke_(client))
        return;
    // Closed before the refresh, so a client that is still listed then shows a closed card.
    expanded_.erase(clientID);
    context().revokeClient(clientID);
    refresh();
}

// erase() returns 0 if the card was not open, and only then is it inserted. Opening a card changes
// no row, so the cards are updated without a full refresh.
void ClientsPane::toggle(const std::string& clientID) {
    if (!expanded_.erase(clientID))
        expanded_.insert(clientID);
    updateCards();
    // Also lays the list out when no height changed, a case in which updateRowHeights() leaves it
    // alone.
    layoutList();
}

int ClientsPane::numberOfRows(toolkit::TableView&) {
    return static_cast<int>(rows_.size());
}

std::shared_ptr<toolkit::View> ClientsPane::viewForRow(toolkit::TableView&, int row, const toolkit::TableColumn*) {
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size())
        return nullptr;
    const auto identity = rows_[static_cast<std::size_t>(row)].identity();
    // One button instance is enough, since the model adds at most one unconfigured row.
    if (!identity)
        return unconfiguredButton;
    const auto card = cardsByID_.find(*identity);
    return card == cardsByID_.end() ? nullptr : card->second;
}

double ClientsPane::heightOfRow(toolkit::TableView&, int row) {
    if (row < 0 || static_cast<std::size_t>(row) >= rowHeights_.size())
        return ClientsPaneModel::collapsedRowHeight;
    return rowHeights_[static_cast<std::size_t>(row)];
}

void ClientsPane::columnDidResize(toolkit::TableView&, const toolkit::TableColumn&) {
    // Not now: the table is in the middle of its layout.
    platform::DispatchQueue::main().async([weak = weakSelf()] {
        // The pane may be gone by the time the queue runs this.
        if (auto pane = weak.lock())
            pane->updateRowHeights();
    });
}

} // namespace tessary
