/*
 * Builds the About page once and fills in the version separately. loadView lays out the picture,
 * texts and link buttons and keeps the version label, still empty, in version_; refresh later
 * writes the text into it from the bundle's information. The links work out their addresses only
 * when pressed.
 */
#include "app/settings/AboutPane.h"

#include "app/settings/Form.h"
#include "core/l10n/L10n.h"
#include "core/updates/UpdateCommand.h"
#include "platform/Bundle.h"
#include "platform/Workspace.h"
#include "toolkit/StackView.h"

namespace tessary {

using toolkit::Button;
using toolkit::StackView;
using toolkit::UserInterfaceLayoutOrientation;

namespace {

constexpr double iconPoints = 72;

// The address is a function called on each press, so building the page computes no address.
std::shared_ptr<Button> linkButton(L10nKey title, const std::string& identifier, std::function<std::string()> address) {
    auto button =
        Button::make(tr(title), [address = std::move(address)](Button&) { platform::Workspace::openURL(address()); });
    button->identifier = identifier;
    return button;
}

} // namespace

std::string AboutPane::projectPage() {
    // Composed on the first call and kept; callers receive a copy.
    static const std::string page = "https://github.com/" + std::string(UpdateCommand::repository);
    return page;
}

std::string AboutPane::releasesPage() {
    static const std::string page = projectPage() + "/releases";
    return page;
}

void AboutPane::loadView() {
    // The package's own picture; without one the room for it stays, so the page keeps its shape.
    auto icon = toolkit::ImageView::make(
        toolkit::Image::contentsOfFile((context().paths().resources() / "menu-bar-icon.png").string()));
    // The picture may be missing, so its size is set only when there is one.
    if (icon->image)
        icon->image->size = {iconPoints, iconPoints};
    icon->fixedWidth = iconPoints;
    icon->fixedHeight = iconPoints;
    icon->accessibilityElement = false;

    auto name = toolkit::Label::make("Tessary");
    name->font = toolkit::Font::system(17, toolkit::Font::Weight::bold);
    version_ = toolkit::Label::make("");
    version_->textColor = toolkit::NamedColor::secondaryLabel;
    version_->selectable = true;
    version_->identifier = "about.version";
    auto description = Form::wrappingText(tr(L10nKey::aboutDescription), false);
    description->alignment = toolkit::TextAlignment::center;

    // The licenses button captures this copy by value, so a later press needs neither the pane nor
    // its context.
    const HostPaths paths = context().paths();
    auto links = StackView::make(
        UserInterfaceLayoutOrientation::horizontal,
        {linkButton(L10nKey::aboutWebsite, "about.website", [] { return projectPage(); }),
         linkButton(L10nKey::aboutReleases, "about.releases", [] { return releasesPage(); }),
         linkButton(L10nKey::aboutLicenses, "about.licenses", [paths] { return paths.licenses().string(); })});
    links->spacing = 8;

    auto stack = StackView::make(UserInterfaceLayoutOrientation::vertical, {icon, name, version_, description, links});
    stack->alignment = StackView::Alignment::center;
    stack->spacing = 8;
    stack->setCustomSpacing(14, *description);
    setView(Form::page(stack, false));
}

void AboutPane::refresh() {
    // version_ is created in loadView, so before that there is no label to write to.
    if (!isViewLoaded())
        return;
    // The package this host runs from: Contents/Resources lies two levels below it.
    const auto bundle = context().paths().resources().parent_path().parent_path();
    const auto info = platform::Bundle::info(bundle);
    // Missing information and an empty field are treated alike, each field on its own: no
    // information gives "dev" and "-", while version "1.2" with an empty build gives "1.2" and
    // "-".
    const std::string version = info && !info->version.empty() ? info->version : "dev";
    const std::string build = info && !info->build.empty() ? info->build : "-";
    version_->text = tr(L10nKey::aboutVersion, version, build);
}

} // namespace tessary
