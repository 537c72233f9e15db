#pragma once

#include "app/settings/PaneController.h"
#include "toolkit/Controls.h"

#include <memory>
#include <string>

namespace tessary {

// The product, its version and where to read more: the project's page, its releases and the licences it ships.
class AboutPane : public PaneController {
public:
    using PaneController::PaneController;

    // The project's web page and its releases page.
    static std::string projectPage();
    static std::string releasesPage();

    // Reads the version of the package again.
    void refresh() override;

protected:
    void loadView() override;

private:
    std::shared_ptr<toolkit::Label> version_;
};

} // namespace tessary
