#pragma once

#include "app/settings/PaneController.h"
#include "core/connect/ConnectAccess.h"
#include "toolkit/Controls.h"
#include "toolkit/GridView.h"
#include "toolkit/ScrollView.h"

#include <memory>
#include <string>
#include <vector>

namespace tessary {

// Helps the person connect an agent. The basic view copies the installation prompt that the package's tool writes;
// the advanced view picks or names a local connection profile, shows what the tool says of its pairing, copies the
// pairing command and the stdio MCP configuration the host builds itself, and switches the local HTTP endpoint.
class ConnectPane : public PaneController {
public:
    // With the host's own user defaults and the package's tool.
    explicit ConnectPane(HostContext& context);
    ConnectPane(HostContext& context, std::shared_ptr<ConnectAccess> access);

    const std::shared_ptr<ConnectAccess>& access() const { return access_; }
    bool advancedExpanded() const { return advancedExpanded_; }
    bool profileIsValid() const { return profileIsValid_; }

    void refresh() override;

    // The person's actions, as the controls perform them.
    void updateSelection();
    void toggleAdvanced();
    void copyInstallationPrompt();
    void copyPairCommand();
    void copyConfiguration();
    void copyHTTPAddress();

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    void renderAccess();
    // Takes the typed profile, then asks the tool again when it is a usable name.
    void commitSelection();
    void showFeedback(const std::string& text);
    void copy(const std::string& text);
    // The address after the runtime's "Local MCP: " prefix, when the endpoint reported one.
    std::optional<std::string> httpAddressText() const;
    void refitWindow();
    std::weak_ptr<ConnectPane> weakPane();

    std::shared_ptr<ConnectAccess> access_;
    bool profileIsValid_ = true;
    std::vector<std::string> shownProfiles_;
    bool advancedExpanded_ = false;

    std::shared_ptr<toolkit::ComboBox> profile_;
    std::shared_ptr<toolkit::Label> profileStatus_;
    std::shared_ptr<toolkit::Label> feedback_;
    std::shared_ptr<toolkit::TextView> pairPreview_;
    std::shared_ptr<toolkit::GridView> advancedForm_;
    std::shared_ptr<toolkit::Label> httpAddress_;
    std::shared_ptr<toolkit::GridRow> addressRow_;
    std::shared_ptr<toolkit::Button> refreshProfiles_;
    std::shared_ptr<toolkit::Button> copyPair_;
    std::shared_ptr<toolkit::Button> copyMCP_;
    std::shared_ptr<toolkit::Button> copyPrompt_;
    std::shared_ptr<toolkit::Button> advancedToggle_;
    std::shared_ptr<toolkit::Button> httpToggle_;
    std::shared_ptr<toolkit::Button> copyAddress_;
};

} // namespace tessary
