#pragma once

#include "app/settings/PaneController.h"
#include "toolkit/Controls.h"
#include "toolkit/GridView.h"

#include <memory>
#include <vector>

namespace tessary {

// Opening at login, the command-line entry and the interface language.
class GeneralPane : public PaneController {
public:
    using PaneController::PaneController;

    // Reads the login item and the command-line entry again.
    void refresh() override;

protected:
    void loadView() override;

private:
    void launchAtLoginChanged();

    std::shared_ptr<toolkit::Button> launchAtLogin_;
    std::shared_ptr<toolkit::Button> openLoginItems_;
    std::shared_ptr<toolkit::Button> installCLI_;
    std::shared_ptr<toolkit::Label> loginHint_;
    std::shared_ptr<toolkit::Label> cliStatus_;
    // The rows of the hint and of the button that opens the login items: shown only while approval is pending.
    std::vector<std::shared_ptr<toolkit::GridRow>> approvalRows_;
};

} // namespace tessary
