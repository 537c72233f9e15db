/*
 * Builds the General pane's controls once and afterwards only updates them from the login item's
 * status and the command-line entry's state. loadView creates the controls and hands their grid to
 * setView, and refresh writes what it reads into them, so the pane keeps no state of its own
 * beside the controls. A click on the checkbox goes to the login service first and ends in the
 * same refresh.
 */
#include "app/settings/GeneralPane.h"

#include "app/host/Alerts.h"
#include "app/settings/CLIInstallation.h"
#include "app/settings/Form.h"
#include "app/settings/FormBuilder.h"
#include "app/settings/LoginItem.h"
#include "core/base/HostError.h"
#include "core/l10n/L10n.h"

#include <system_error>

namespace tessary {

void GeneralPane::loadView() {
    launchAtLogin_ = toolkit::Button::checkbox(tr(L10nKey::generalLaunchAtLogin),
                                               [this](toolkit::Button&) { launchAtLoginChanged(); });
    launchAtLogin_->identifier = "general.launchAtLogin";
    openLoginItems_ = toolkit::Button::make(tr(L10nKey::generalOpenLoginItems), [](toolkit::Button&) {
        platform::LoginItemService::openSystemSettingsLoginItems();
    });
    openLoginItems_->identifier = "general.openLoginItems";
    installCLI_ =
        toolkit::Button::make(tr(L10nKey::generalInstallCLI), [this](toolkit::Button&) { context().installCLI(); });
    installCLI_->identifier = "general.installCLI";
    loginHint_ = Form::note(tr(L10nKey::generalLoginNeedsApproval));
    loginHint_->identifier = "general.loginHint";
    // Starts empty; refresh fills it in from the state of the entry.
    cliStatus_ = Form::note("");
    cliStatus_->identifier = "general.cliStatus";
    auto language = Form::wrappingText(tr(L10nKey::generalLanguageValue), true);
    language->identifier = "general.language";

    FormBuilder form;
    form.add(tr(L10nKey::generalStartup), launchAtLogin_);
    approvalRows_ = {form.add(std::nullopt, loginHint_), form.add(std::nullopt, openLoginItems_)};
    form.add(tr(L10nKey::generalCLI), installCLI_);
    form.add(std::nullopt, cliStatus_);
    form.add(tr(L10nKey::generalLanguage), language);
    setView(Form::page(form.grid(), false));
}

void GeneralPane::refresh() {
    // The controls are null until loadView has run, so an earlier refresh has nothing to write to.
    if (!isViewLoaded())
        return;
    const LoginItem::Status login = LoginItem::status();
    const bool needsApproval = login == LoginItem::Status::requiresApproval;
    // An item awaiting approval counts as on: the box stays ticked while the two approval rows say
    // what is still needed. Unticking it then reaches LoginItem::setEnabled(false), which
    // unregisters such an item too.
    launchAtLogin_->state =
        login == LoginItem::Status::enabled || needsApproval ? toolkit::ControlState::on : toolkit::ControlState::off;
    for (const auto& row : approvalRows_)
        row->hidden = !needsApproval;

    const auto entry = CLIInstallation::entry().string();
    switch (CLIInstallation::state(context().paths())) {
    case CLIInstallation::State::notInstalled:
        cliStatus_->text = tr(L10nKey::generalCLINotInstalled);
        installCLI_->enabled = true;
        break;
    case CLIInstallation::State::installed:
        cliStatus_->text = tr(L10nKey::generalCLIInstalled, entry);
        installCLI_->enabled = false;
        break;
    case CLIInstallation::State::other:
        cliStatus_->text = tr(L10nKey::generalCLIOther, entry);
        installCLI_->enabled = false;
        break;
    }
}

void GeneralPane::launchAtLoginChanged() {
    try {
        // The box's state at this point is taken as the wanted value. A failure ends in an alert,
        // and the refresh after the handler then puts the box back to what the service reports.
        LoginItem::setEnabled(launchAtLogin_->state == toolkit::ControlState::on);
    } catch (const std::system_error& error) {
        Alerts::information(tr(L10nKey::generalLoginFailed), PosixError(error.code().value()).description());
    }
    // The checkbox shows what the service says, not what was clicked.
    refresh();
}

} // namespace tessary
