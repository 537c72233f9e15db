#pragma once

#include "app/host/HostContext.h"
#include "app/host/HostServices.h"
#include "app/host/ServiceState.h"
#include "app/settings/SettingsPane.h"
#include "core/base/HostPaths.h"
#include "core/clients/ClientGrantTracker.h"
#include "core/events/ApprovalQueue.h"
#include "core/events/ControlLease.h"
#include "core/events/HostEvent.h"
#include "core/startup/HostFaultRecoveryLimiter.h"
#include "core/startup/HostFaultRecoveryRequest.h"
#include "core/startup/HostLock.h"
#include "core/startup/HostStartupLifecycle.h"
#include "core/startup/HostStartupStore.h"
#include "platform/DirectoryWatch.h"
#include "platform/DispatchQueue.h"
#include "platform/DistributedNotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Subprocess.h"
#include "platform/UUID.h"
#include "toolkit/Alert.h"
#include "toolkit/Application.h"
#include "toolkit/AutomationServer.h"
#include "toolkit/Image.h"
#include "toolkit/Menu.h"
#include "toolkit/Responder.h"
#include "toolkit/StatusBar.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary {

class SettingsWindowController;

// The menu-bar host: the application's delegate and the supervisor of the service. It holds the host lock, owns the
// startup lifecycle and persists it after every change, starts the desktop driver and then the runtime, reads the
// runtime's events on a serial queue and handles them on the main thread, asks the person about every approval and
// answers the runtime with control lines, and carries out the person's commands and the fault-recovery requests of
// command-line callers.
//
// Everything runs on the main thread. Work that finishes elsewhere (the event reader, process terminations, timers)
// carries the generation of the service run it was made for and is dropped when a newer run has begun.
class HostApplication : public toolkit::ApplicationDelegate,
                        public toolkit::MenuDelegate,
                        public toolkit::Responder,
                        public HostContext,
                        public std::enable_shared_from_this<HostApplication> {
public:
    explicit HostApplication(bool background, HostServices services = HostServices::system());
    ~HostApplication() override;

    // Application delegate.
    void applicationDidFinishLaunching(toolkit::Application& application) override;
    toolkit::TerminateReply applicationShouldTerminate(toolkit::Application& application) override;
    void applicationWillTerminate(toolkit::Application& application) override;
    bool applicationShouldHandleReopen(toolkit::Application& application, bool hasVisibleWindows) override;
    // Menu delegate: the status menu is brought up to date just before it opens.
    void menuNeedsUpdate(toolkit::Menu& menu) override;

    // What the panes and the update controller read and ask.
    const HostPaths& paths() const override { return paths_; }
    bool running() const override { return running_; }
    ServiceState serviceState() const override { return serviceState_; }
    std::string serviceStatus() const override;
    const std::vector<ClientRecord>& clients() const override { return clients_; }
    const ClientGrantTracker& clientGrants() const override { return clientGrants_; }
    bool httpEnabled() const override { return httpEnabled_; }
    const std::optional<std::string>& httpStatus() const override { return httpStatus_; }
    bool controlling() const override { return !controlLease_.counts().empty(); }

    void grantAllApps(const std::string& clientID) override;
    void revokeClient(const std::string& clientID) override;
    void installCLI() override;
    void requestPermissions() override;
    void togglePause() override;
    void emergencyStop() override;
    void restartServices() override;
    void setHTTPEnabled(bool enabled) override;
    void quitForUpdate() override;
    UpdateController& updates() override;

    // Shows the Settings window (made on first use and kept), on `pane` or on the tab it showed last.
    void showSettings(std::optional<SettingsPane> pane);

    const std::string& statusText() const { return statusText_; }

    // The informative texts of the pairing and grant approvals.
    static std::string pairingMessage(const HostEvent& event);
    static std::string grantRequestMessage(const HostEvent& event);
    static std::string foregroundMessage(const HostEvent& event);
    // The application's main menu: the application, Edit and Window submenus.
    static std::shared_ptr<toolkit::Menu> mainMenu();

private:
    enum class Child { driver, runtime };

    // Launch and quit.
    void launch();
    void failLaunch(const std::string& description);
    // A second launch from the desktop (HostReopen.cpp): the running host hears it and reopens.
    void observeReopenRequests();
    // Asks the running host to reopen; false when this launch should not or cannot ask. The launch ends once the
    // host answered, or fails with `description` when none did.
    bool askRunningHostToReopen(const std::string& description);
    void finishReopen(bool answered, const std::string& description);
    // Gives the update controller its host and change handler, and starts it.
    void startUpdates();

    // The service run.
    void startServices();
    platform::Subprocess::Configuration workerConfiguration(Child child, const platform::UUID& token);
    void pollDriver(const platform::UUID& token, double deadline);
    void driverSocketNoticed(const platform::UUID& token, double deadline, int rechecks);
    void startRuntime(const platform::UUID& token);
    void readEvents(int output, const platform::UUID& token);
    void childExited(const platform::UUID& token, Child child);
    bool send(std::string_view command, const std::optional<std::string>& clientID = std::nullopt,
              const std::optional<std::string>& sessionID = std::nullopt,
              std::optional<std::int64_t> pid = std::nullopt, std::optional<bool> allApps = std::nullopt,
              const std::optional<std::string>& requestID = std::nullopt,
              const std::optional<std::vector<std::string>>& features = std::nullopt);
    bool setStatus(const std::string& text, std::optional<ServiceState> state);
    void fail(const std::string& message);
    void stopServices(const std::string& message, ServiceState state, std::function<void(bool)> completion = nullptr);
    bool terminateChildren();
    void stateStoreFailed();
    void closeRuntimeChannels();
    void registerComputerControl(std::int32_t pid, bool controlling);
    void invalidateStartupTimer();

    // Runtime events and approvals.
    void handle(const HostEvent& event);
    void handleClients(const HostEvent& event);
    void presentNextAlert();
    void showApproval(const HostEvent& event, const platform::UUID& token);
    void abortActiveAlert();

    // The status item and its menu.
    void buildMenu();
    void refreshMenu();
    void refreshIcon();
    void refresh();
    void installActions();

    // The person's commands and fault recovery.
    bool persistBlock(StartupBlock reason);
    bool clearBlock();
    void recoverFault(const HostFaultRecoveryRequest& request);
    void clearClientGrant();
    // Stops waiting for the confirmation of a grant of all apps.
    void cancelClientGrantTimer();
    void replyToRecovery(const HostFaultRecoveryRequest& request, std::string_view result);

    HostServices services_;
    HostPaths paths_;
    bool backgroundLaunch_;
    // Read at creation: the marker of a launch at login is taken out of the environment before any worker inherits it.
    bool launchedAsLoginItem_;

    std::shared_ptr<toolkit::StatusItem> item_;
    std::shared_ptr<toolkit::Menu> menu_;
    std::shared_ptr<toolkit::MenuItem> statusLine_;
    std::shared_ptr<toolkit::MenuItem> pauseItem_;
    std::shared_ptr<toolkit::MenuItem> stopItem_;
    std::shared_ptr<toolkit::MenuItem> updateItem_;
    std::shared_ptr<SettingsWindowController> settings_;

    std::unique_ptr<HostLock> lock_;
    std::unique_ptr<toolkit::AutomationServer> automation_;
    // The desktop's alert of a launch that failed before the automation socket existed; the host ends when it closes.
    std::unique_ptr<platform::SystemAlert> launchFailureAlert_;
    HostStartupStore startupStore_;
    std::optional<HostStartupLifecycle> startupLifecycle_;
    bool statePersistenceFailed_ = false;
    bool terminating_ = false;

    std::unique_ptr<platform::Subprocess> driver_;
    std::unique_ptr<platform::Subprocess> runtime_;
    // The host's end of the driver's standard input: never written; closing it tells the driver to end.
    int liveness_ = -1;
    // The runtime's standard input, for control lines.
    int input_ = -1;
    // Wakes the event reader when the host lets go of the runtime's output before the runtime closes it.
    std::shared_ptr<class EventReaderCancel> readerCancel_;
    std::shared_ptr<platform::RunLoop::Timer> startupTimer_;
    // Beside the driver poll: notices the driver's socket as soon as it appears. Gone with the poll.
    std::unique_ptr<platform::DirectoryWatch> driverWatch_;
    platform::UUID generation_;
    bool running_ = false;
    bool stopping_ = false;
    bool quittingForUpdate_ = false;

    std::shared_ptr<platform::DistributedNotificationCenter::Observation> recoveryObserver_;
    std::shared_ptr<platform::DistributedNotificationCenter::Observation> reopenObserver_;
    std::shared_ptr<platform::DistributedNotificationCenter::Observation> reopenReplyObserver_;
    std::optional<HostFaultRecoveryRequest> recoveryRequest_;
    HostFaultRecoveryLimiter recoveryLimiter_;

    bool alertActive_ = false;
    ApprovalQueue approvals_;
    std::shared_ptr<toolkit::Alert> activeAlert_;
    platform::DispatchQueue readerQueue_;
    ControlLease controlLease_;
    ClientGrantTracker clientGrants_;
    std::shared_ptr<platform::RunLoop::Timer> clientGrantTimer_;

    std::string statusText_;
    // The package's menu-bar icon, read once: absent until tried, then the image or nothing.
    std::optional<std::optional<toolkit::Image>> statusCursorImage_;
    ServiceState serviceState_ = ServiceState::stopped;
    std::vector<ClientRecord> clients_;
    bool httpEnabled_ = false;
    std::optional<std::string> httpStatus_;
    std::optional<platform::ComputerControl::Registrar> computerControl_;
    // Created on first use (updates()).
    std::shared_ptr<UpdateController> updates_;
};

} // namespace tessary
