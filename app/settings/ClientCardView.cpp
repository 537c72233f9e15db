/*
 * Builds the view tree of one client card once, then rewrites its texts, colours and visibility
 * from a presentation whenever the pane asks. Presses travel the other way: a button locks its
 * weak reference to the card and runs whichever callback is set at that moment. Height depends on
 * width, because the card's frame decides where the wrapping texts break. A caller that wants a
 * true height must therefore set the frame's width and call layout() before reading the content's
 * fitting size.
 */
#include "app/settings/ClientCardView.h"

#include "core/l10n/L10n.h"

#include <cmath>

namespace tessary {
namespace {

using toolkit::Button;
using toolkit::Font;
using toolkit::Label;
using toolkit::NamedColor;
using toolkit::StackView;
using Orientation = toolkit::UserInterfaceLayoutOrientation;
using Tone = ClientCardPresentation::Tone;

std::shared_ptr<Label> smallLabel(bool secondary) {
    auto label = Label::make("");
    label->font = Font::small();
    label->lineBreakMode = toolkit::LineBreakMode::truncatingTail;
    if (secondary)
        label->textColor = NamedColor::secondaryLabel;
    return label;
}

// The break width starts at innerWidth, the same value as contentWidth_, so the two agree before
// the first layout; applyContentWidth() later moves them together.
std::shared_ptr<Label> wrappingLabel(Font font, bool secondary, bool selectable) {
    auto label = Label::wrapping("");
    label->font = font;
    label->selectable = selectable;
    label->preferredMaxLayoutWidth = ClientCardView::innerWidth;
    if (secondary)
        label->textColor = NamedColor::secondaryLabel;
    return label;
}

NamedColor toneColor(Tone tone) {
    switch (tone) {
    case Tone::success:
        return NamedColor::systemGreen;
    case Tone::warning:
        return NamedColor::systemOrange;
    case Tone::error:
        return NamedColor::systemRed;
    case Tone::neutral:
        break;
    }
    return NamedColor::secondaryLabel;
}

std::optional<toolkit::Image> chevron(bool open) {
    auto image = toolkit::Image::systemSymbol(open ? "chevron.down" : "chevron.right");
    return image;
}

} // namespace

ClientCardView::ClientCardView() : contentWidth_(innerWidth) {
    // One element for assistive technology, on a rounded panel of its own, so that each client reads as one card.
    accessibilityRole = "group";
    background = Background{NamedColor::controlBackground, cornerRadius, NamedColor::separator, borderWidth};

    nameLabel = Label::make("");
    nameLabel->font = Font::system(Font::systemSize, Font::Weight::semibold);
    nameLabel->lineBreakMode = toolkit::LineBreakMode::truncatingTail;
    // The name's compression resistance of 250 is below the badge's 750, so a long name is the one
    // to be cut when the header runs out of room.
    nameLabel->horizontalHuggingPriority = 250;
    nameLabel->horizontalCompressionResistance = 250;

    // Between the name and the badge: takes whatever room is left, so the badge and the toggle sit at the end.
    auto spacer = View::make();
    spacer->horizontalHuggingPriority = 1;
    spacer->horizontalCompressionResistance = 1;
    spacer->accessibilityElement = false;

    badgeLabel = smallLabel(true);
    badgeLabel->font = Font::small(Font::Weight::semibold);
    badgeLabel->horizontalHuggingPriority = 1000;
    badgeLabel->horizontalCompressionResistance = 750;

    advancedButton = Button::make(tr(L10nKey::clientsAdvanced));
    advancedButton->type = toolkit::ButtonType::toggle;
    advancedButton->bordered = false;
    advancedButton->image = chevron(false);
    advancedButton->imagePosition = toolkit::ImagePosition::imageTrailing;
    advancedButton->contentTintColor = NamedColor::secondaryLabel;
    advancedButton->toolTip = tr(L10nKey::clientsAdvanced);

    auto header = StackView::make(Orientation::horizontal, {nameLabel, spacer, badgeLabel, advancedButton});
    header->alignment = StackView::Alignment::center;
    header->spacing = 8;

    profileLabel = smallLabel(false);
    summaryLabel = smallLabel(true);

    grantButton = Button::make("");
    grantButton->bezelStyle = toolkit::BezelStyle::rounded;
    grantButton->controlSize = toolkit::ControlSize::large;
    grantButton->horizontalHuggingPriority = 1000;
    statusLabel = smallLabel(true);
    statusLabel->hidden = true;
    actionRow = StackView::make(Orientation::horizontal, {grantButton, statusLabel});
    actionRow->alignment = StackView::Alignment::center;
    actionRow->spacing = 8;

    feedbackLabel = wrappingLabel(Font::small(), false, false);
    feedbackLabel->hidden = true;

    detailsLabel = wrappingLabel(Font::monospacedSystem(Font::smallSize), false, true);
    restrictedNote = wrappingLabel(Font::small(), true, false);
    revokeButton = Button::make(tr(L10nKey::clientsRevoke));
    revokeButton->bezelStyle = toolkit::BezelStyle::rounded;
    revokeButton->toolTip = tr(L10nKey::clientsRevoke);
    advancedPanel = StackView::make(Orientation::vertical, {detailsLabel, restrictedNote, revokeButton});
    advancedPanel->alignment = StackView::Alignment::leading;
    advancedPanel->spacing = 6;
    advancedPanel->hidden = true;

    // Every member as wide as the content, so the header's spacer can push the badge to the end.
    content_ = StackView::make(Orientation::vertical,
                               {header, profileLabel, summaryLabel, actionRow, feedbackLabel, advancedPanel});
    content_->alignment = StackView::Alignment::fill;
    content_->spacing = 8;
    addSubview(content_);
}

// The actions are attached here and not in the constructor, because a weak pointer to the card can
// exist only once a shared pointer owns it.
std::shared_ptr<ClientCardView> ClientCardView::make() {
    auto card = std::make_shared<ClientCardView>();
    const std::weak_ptr<ClientCardView> weak = card;
    // Takes a pointer to the member, not the function stored in it, so the callback is looked up
    // at the press. The pane can thus set onGrant after make() returns, and a callback that is
    // still empty is skipped.
    const auto calling = [weak](std::function<void()> ClientCardView::*callback) {
        return [weak, callback](Button&) {
            // The locked pointer lives until the action returns, so the card outlasts its own
            // callback even when that callback makes the pane drop it.
            auto owner = weak.lock();
            // A copy: what the callback does may replace it, or drop the card.
            if (auto call = owner ? (*owner).*callback : nullptr)
                call();
        };
    };
    card->grantButton->action = calling(&ClientCardView::onGrant);
    card->revokeButton->action = calling(&ClientCardView::onRevoke);
    card->advancedButton->action = calling(&ClientCardView::onToggleAdvanced);
    return card;
}

// The pane keeps a card across refreshes, so visibility is set both ways here and not just
// switched on. No layout follows the new texts; the pane measures the card afterwards in
// updateRowHeights().
void ClientCardView::update(const ClientCardPresentation& card, bool expanded) {
    const std::string& id = card.id;
    identifier = "clients-card-" + id;
    accessibilityLabel = card.name + " " + card.shortID;

    nameLabel->text = card.name;
    nameLabel->toolTip = card.name;

    profileLabel->identifier = "clients-profiles-" + id;
    profileLabel->hidden = card.profiles.empty();
    profileLabel->text = card.profiles.empty() ? std::string() : tr(L10nKey::clientsLocalProfiles, card.profiles);
    profileLabel->toolTip = profileLabel->text;

    badgeLabel->identifier = "clients-badge-" + id;
    badgeLabel->text = card.badge;

    summaryLabel->identifier = "clients-summary-" + id;
    summaryLabel->text = card.summary;
    summaryLabel->toolTip = card.summary;
    summaryLabel->hidden = card.summary.empty();

    statusLabel->identifier = "clients-status-" + id;
    grantButton->identifier = "clients-grant-" + id;
    if (const auto* grant = std::get_if<ClientCardPresentation::Grant>(&card.action)) {
        grantButton->hidden = false;
        grantButton->title = grant->title;
        grantButton->enabled = grant->enabled;
        grantButton->toolTip.clear();
        grantButton->accessibilityLabel = grant->title + " " + card.name + " " + card.shortID;
        statusLabel->hidden = true;
    } else if (const auto* status = std::get_if<ClientCardPresentation::Status>(&card.action)) {
        grantButton->hidden = true;
        statusLabel->hidden = false;
        statusLabel->text = status->text;
        statusLabel->toolTip = status->text;
    } else {
        grantButton->hidden = true;
        statusLabel->hidden = true;
        statusLabel->text.clear();
        statusLabel->toolTip.clear();
    }
    actionRow->hidden = grantButton->hidden && statusLabel->hidden;

    feedbackLabel->identifier = "clients-feedback-" + id;
    feedbackLabel->text = card.feedback;
    feedbackLabel->hidden = card.feedback.empty();
    feedbackLabel->textColor = toneColor(card.feedbackTone);

    detailsLabel->identifier = "clients-scope-" + id;
    detailsLabel->text = card.details;
    // appList is empty unless the client has more apps than a summary names, so only a list too
    // long for the summary is given in full here.
    detailsLabel->toolTip = card.appList;
    restrictedNote->text = card.restrictedNote;

    revokeButton->identifier = "clients-revoke-" + id;
    revokeButton->enabled = card.isRunning;

    advancedButton->identifier = "clients-advanced-toggle-" + id;
    // State and chevron are written from the pane's set of open cards, so they agree with the
    // panel below even if the press has already flipped the toggle button itself.
    advancedButton->state = expanded ? toolkit::ControlState::on : toolkit::ControlState::off;
    advancedButton->image = chevron(expanded);
    advancedButton->accessibilityLabel = tr(L10nKey::clientsAdvanced) + " " + card.name + " " + card.shortID;

    advancedPanel->identifier = "clients-advanced-panel-" + id;
    advancedPanel->hidden = !expanded;
}

// Widths within 0.5 of the one in use are ignored, as is zero or less from a card not yet sized.
// The comparison is with the last width applied, so small steps do not add up unnoticed: from 400,
// a change to 400.4 is skipped, but a following 400.8 differs by 0.8 and is applied.
void ClientCardView::applyContentWidth(double width) {
    if (width <= 0 || std::abs(width - contentWidth_) <= 0.5)
        return;
    contentWidth_ = width;
    feedbackLabel->preferredMaxLayoutWidth = width;
    detailsLabel->preferredMaxLayoutWidth = width;
    restrictedNote->preferredMaxLayoutWidth = width;
}

void ClientCardView::layout() {
    // The break width has to be set before fittingSize() is read, as the wrapped lines decide the
    // height. A frame 324 wide gives 324 - 2 * 12 = 300 for both; a frame 20 wide gives -4, which
    // leaves the breaks alone and clamps the content's width to 0.
    applyContentWidth(frame.size.width - 2 * horizontalInset);
    const double width = std::max(0.0, frame.size.width - 2 * horizontalInset);
    content_->frame = {{horizontalInset, topInset}, {width, content_->fittingSize().height}};
    content_->layout();
}

// The height is rounded up before the insets are added, so a fraction of a point is not lost: an
// inner height of 90.2 gives 91 + 2 * 10 = 111.
toolkit::Size ClientCardView::contentFittingSize() const {
    const toolkit::Size inner = content_->fittingSize();
    return {inner.width + 2 * horizontalInset, std::ceil(inner.height) + 2 * topInset};
}

} // namespace tessary
