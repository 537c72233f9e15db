#pragma once

#include "app/settings/ClientsPaneModel.h"
#include "app/settings/Form.h"
#include "toolkit/Controls.h"
#include "toolkit/StackView.h"

#include <functional>
#include <memory>

namespace tessary {

// One client's card in the Clients pane: its name, access badge and summary, the grant action, the outcome of a
// grant, and an Advanced panel with the identifiers and the revoke button. It shows a `ClientCardPresentation` as
// it is; the pane decides everything.
class ClientCardView : public toolkit::View {
public:
    // The content's distance from the card's sides and top.
    static constexpr double horizontalInset = 12;
    static constexpr double topInset = 10;
    // The width of the content in a card as wide as the pane's content.
    static constexpr double innerWidth = Form::pageWidth - 80;
    // The card's panel: its corners' radius and the width of its edge.
    static constexpr double cornerRadius = 8;
    static constexpr double borderWidth = 1;

    // A card whose buttons call its callbacks. Only a card made here answers its buttons: they hold it weakly, so a
    // button kept after its card is gone does nothing.
    static std::shared_ptr<ClientCardView> make();
    ClientCardView();

    void update(const ClientCardPresentation& presentation, bool expanded);

    // The width that the wrapping texts break at: the card's width less its insets, once laid out.
    double contentWidth() const { return contentWidth_; }
    const std::shared_ptr<toolkit::StackView>& content() const { return content_; }

    std::function<void()> onGrant;
    std::function<void()> onRevoke;
    std::function<void()> onToggleAdvanced;

    std::shared_ptr<toolkit::Label> nameLabel;
    std::shared_ptr<toolkit::Label> profileLabel;
    std::shared_ptr<toolkit::Label> badgeLabel;
    std::shared_ptr<toolkit::Label> summaryLabel;
    std::shared_ptr<toolkit::Button> grantButton;
    std::shared_ptr<toolkit::Label> statusLabel;
    std::shared_ptr<toolkit::Button> advancedButton;
    std::shared_ptr<toolkit::Label> feedbackLabel;
    std::shared_ptr<toolkit::Label> detailsLabel;
    std::shared_ptr<toolkit::Label> restrictedNote;
    std::shared_ptr<toolkit::Button> revokeButton;
    std::shared_ptr<toolkit::StackView> advancedPanel;
    std::shared_ptr<toolkit::StackView> actionRow;

    void layout() override;

protected:
    toolkit::Size contentFittingSize() const override;

private:
    void applyContentWidth(double width);

    std::shared_ptr<toolkit::StackView> content_;
    double contentWidth_;
};

} // namespace tessary
