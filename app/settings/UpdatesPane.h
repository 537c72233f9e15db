#pragma once

#include "app/settings/PaneController.h"
#include "app/updates/UpdateController.h"
#include "core/l10n/HostLanguage.h"
#include "core/l10n/L10nKey.h"
#include "toolkit/Controls.h"
#include "toolkit/GridView.h"
#include "toolkit/ScrollView.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

// The running version, automatic checks, the last check, and the update in progress with what the person can do
// about it: check, download and install, cancel, view the release, skip it, show the package, try again. Everything
// comes from the update controller and is read again on every refresh.
class UpdatesPane : public PaneController {
public:
    using PaneController::PaneController;

    // The buttons under the status, in the order they stand.
    enum class Action { install, viewRelease, skip, reveal, retry };

    // What the pane shows for one phase of the controller. An empty status or notes hides its row; no actions hide
    // the actions row.
    struct Presentation {
        std::string status{};
        bool progressShown = false;
        bool progressIndeterminate = false;
        double progress = 0; // 0 to 1
        bool cancelShown = false;
        std::vector<Action> actions{};
        L10nKey installTitle = L10nKey::updatesInstall;
        std::string notes{}; // already made readable
        bool checkEnabled = false;

        bool operator==(const Presentation&) const = default;
    };

    // The pane's content for `phase` in the run's language. A development build never offers to install;
    // `skippedVersion` is the version the person chose to skip.
    static Presentation presentation(const UpdateController::Phase& phase, bool developmentBuild,
                                     const std::optional<std::string>& skippedVersion);

    // Release notes as plain text: each line loses a leading Markdown heading marker (one to six "#" and the white
    // space after them) and every "**"; lines, empty ones too, stay as they are otherwise.
    static std::string readableNotes(std::string_view notes);

    // The version with the build in parentheses ("dev" and "-" when unknown): "1.2 (34)", or with full-width
    // parentheses and no space in Chinese, "1.2（34）".
    static std::string versionText(const std::optional<std::string>& version, const std::optional<std::string>& build,
                                   HostLanguage language);

    void refresh() override;

protected:
    void loadView() override;

private:
    std::shared_ptr<toolkit::Button>& button(Action action);
    void install();

    std::shared_ptr<toolkit::Label> versionLabel_;
    std::shared_ptr<toolkit::Button> automatic_;
    std::shared_ptr<toolkit::Label> automaticNote_;
    std::shared_ptr<toolkit::Label> lastCheck_;
    std::shared_ptr<toolkit::Button> checkButton_;
    std::shared_ptr<toolkit::Label> status_;
    std::shared_ptr<toolkit::ProgressIndicator> progress_;
    std::shared_ptr<toolkit::Button> cancelButton_;
    std::shared_ptr<toolkit::Button> installButton_;
    std::shared_ptr<toolkit::Button> releaseButton_;
    std::shared_ptr<toolkit::Button> skipButton_;
    std::shared_ptr<toolkit::Button> revealButton_;
    std::shared_ptr<toolkit::Button> retryButton_;
    std::shared_ptr<toolkit::ScrollView> notes_;
    std::shared_ptr<toolkit::TextView> notesText_;
    std::shared_ptr<toolkit::GridRow> statusRow_;
    std::shared_ptr<toolkit::GridRow> progressRow_;
    std::shared_ptr<toolkit::GridRow> actionsRow_;
    std::shared_ptr<toolkit::GridRow> notesRow_;
};

} // namespace tessary
