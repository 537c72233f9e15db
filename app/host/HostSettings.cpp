// The supervisor's operations behind the General and Status panes: the command-line entry and the permissions.

#include "app/host/Alerts.h"
#include "app/host/HostApplication.h"
#include "app/settings/CLIInstallation.h"
#include "core/base/HostError.h"
#include "core/base/HostFailure.h"
#include "core/l10n/L10n.h"
#include "platform/Permissions.h"

#include <system_error>
#include <unistd.h>

namespace tessary {

void HostApplication::installCLI() {
    const auto link = CLIInstallation::entry();
    const auto folder = link.parent_path();
    const auto tool = paths_.cli();
    std::string failure;
    std::error_code error;
    if (!std::filesystem::is_regular_file(tool, error) || ::access(tool.c_str(), X_OK) != 0) {
        failure = HostFailure(HostFailure::resourcesUnavailable).description();
    } else {
        auto question = Alerts::confirmation(tr(L10nKey::cliTitle), tr(L10nKey::cliBody, link.string()),
                                             tr(L10nKey::cliInstall), false, false);
        if (!Alerts::runConfirmation(question))
            return;
        std::filesystem::create_directories(folder, error);
        if (!error) {
            if (CLIInstallation::state(paths_, link) == CLIInstallation::State::installed) {
                // Someone made the same link meanwhile; the pane shows it at once.
                refresh();
                Alerts::information(tr(L10nKey::cliDone), link.string());
                return;
            }
            // symlink(2) never follows or replaces what is already at the link's path.
            std::filesystem::create_symlink(tool, link, error);
            if (!error) {
                refresh();
                Alerts::information(tr(L10nKey::cliDone), tr(L10nKey::cliDoneBody, link.string()));
                return;
            }
        }
        failure = PosixError(error.value()).description();
    }
    refresh();
    Alerts::information(tr(L10nKey::cliFailed), failure);
}

void HostApplication::requestPermissions() {
    platform::Permissions::requestAccessibility();
    platform::Permissions::requestScreenCapture();
    if (!running_)
        setStatus(tr(L10nKey::statusReopenAfterGrant), std::nullopt);
    Alerts::information(tr(L10nKey::permissionsTitle), tr(L10nKey::permissionsBody));
}

} // namespace tessary
