#pragma once

#include "app/settings/PaneController.h"
#include "app/settings/PermissionIndicator.h"
#include "toolkit/Controls.h"

#include <memory>
#include <string>

namespace tessary {

// The service's status line, the two system permissions it needs, and the service's controls.
class StatusPane : public PaneController {
public:
    using PaneController::PaneController;

    // Reads the status, the permissions (never cached) and the service state again.
    void refresh() override;

protected:
    void loadView() override;

private:
    std::shared_ptr<toolkit::Label> service_;
    std::shared_ptr<PermissionIndicator> accessibility_;
    std::shared_ptr<PermissionIndicator> screenRecording_;
    std::shared_ptr<toolkit::Button> pauseButton_;
    std::shared_ptr<toolkit::Button> stopButton_;
};

} // namespace tessary
