#pragma once

#include "app/settings/ClientCardView.h"
#include "app/settings/ClientsPaneModel.h"
#include "app/settings/Form.h"
#include "app/settings/PaneController.h"
#include "toolkit/Controls.h"
#include "toolkit/ScrollView.h"
#include "toolkit/StackView.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tessary {

// The paired clients that the runtime reports, one card each: search, expand a card, allow a restricted client all
// apps, revoke a client. Everything it shows is recomputed from the supervisor on each refresh; it keeps only the
// search text, which cards are open and whether the clients without a local profile are shown.
class ClientsPane : public PaneController, public toolkit::TableViewDataSource {
public:
    using Row = ClientsPaneRow;
    // Asks the person before a revoke; true to go ahead.
    using ConfirmRevoke = std::function<bool(const ClientRecord&)>;

    static constexpr double contentWidth = Form::pageWidth - 56;
    static constexpr double listHeight = 380;

    explicit ClientsPane(HostContext& context, ConfirmRevoke confirmRevoke = defaultConfirmRevoke);

    // The alert "Revoke “name”?" with a destructive Revoke button, which stays the default, and Cancel (Escape).
    static bool defaultConfirmRevoke(const ClientRecord& client);

    static ClientCardPresentation presentation(const ClientRecord& client, const ClientGrantState& state,
                                               bool isRunning) {
        return ClientsPaneModel::presentation(client, state, isRunning);
    }

    void refresh() override;

    // The ids of the client rows, in row order.
    std::vector<std::string> displayedClientIDs() const { return ClientsPaneModel::displayedClientIDs(rows_); }
    const std::vector<Row>& rows() const { return rows_; }
    const std::vector<double>& rowHeights() const { return rowHeights_; }
    const std::set<std::string>& expanded() const { return expanded_; }
    bool showsUnconfigured() const { return showsUnconfigured_; }

    std::shared_ptr<toolkit::SearchField> searchField;
    std::shared_ptr<toolkit::ScrollView> scroll;
    std::shared_ptr<toolkit::TableView> table;
    std::shared_ptr<toolkit::Label> placeholder;
    std::shared_ptr<toolkit::Label> fallbackFeedback;
    std::shared_ptr<toolkit::Label> hint;
    std::shared_ptr<toolkit::Button> unconfiguredButton;

    // The table's questions.
    int numberOfRows(toolkit::TableView& table) override;
    std::shared_ptr<toolkit::View> viewForRow(toolkit::TableView& table, int row,
                                              const toolkit::TableColumn* column) override;
    double heightOfRow(toolkit::TableView& table, int row) override;
    void columnDidResize(toolkit::TableView& table, const toolkit::TableColumn& column) override;

protected:
    void loadView() override;

private:
    std::weak_ptr<ClientsPane> weakSelf();
    const ClientRecord* findClient(const std::string& clientID) const;

    void grant(const std::string& clientID);
    void revoke(const std::string& clientID);
    void toggle(const std::string& clientID);

    void rebuildCards();
    void updateCards();
    void updateRowHeights();
    void updatePlaceholder(bool isRunning, std::size_t clientCount);
    void updateFallbackFeedback(const std::vector<ClientRecord>& clients);
    void layoutList();

    ConfirmRevoke confirmRevoke_;
    bool showsUnconfigured_ = false;
    std::vector<Row> rows_;
    std::vector<double> rowHeights_;
    std::map<std::string, std::shared_ptr<ClientCardView>> cardsByID_;
    std::set<std::string> expanded_;
    std::string lastQuery_;
};

} // namespace tessary
