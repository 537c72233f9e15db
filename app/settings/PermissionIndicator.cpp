/*
 * Pairs an icon with a text and switches both together between granted and denied. make leaves the
 * two parts blank, so set must run before the indicator says anything.
 */
#include "app/settings/PermissionIndicator.h"

#include "core/l10n/L10n.h"

namespace tessary {

std::shared_ptr<PermissionIndicator> PermissionIndicator::make() {
    auto indicator = std::make_shared<PermissionIndicator>();
    indicator->orientation = toolkit::UserInterfaceLayoutOrientation::horizontal;
    indicator->spacing = 4;
    indicator->alignment = Alignment::center;
    indicator->icon_ = toolkit::ImageView::make();
    indicator->text_ = toolkit::Label::make("");
    indicator->addArrangedSubview(indicator->icon_);
    indicator->addArrangedSubview(indicator->text_);
    return indicator;
}

void PermissionIndicator::set(bool granted) {
    text_->text = tr(granted ? L10nKey::statusGranted : L10nKey::statusDenied);
    // The label's new text is passed along with the symbol, so it must be assigned first.
    icon_->image = toolkit::Image::systemSymbol(granted ? "checkmark.circle.fill" : "xmark.circle.fill", text_->text);
    icon_->contentTintColor = granted ? toolkit::NamedColor::systemGreen : toolkit::NamedColor::systemRed;
}

} // namespace tessary
