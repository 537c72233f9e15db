#include "app/host/HostApplication.h"

#include "app/settings/SettingsWindowController.h"
#include "app/startup/HostFaultRecoveryIPC.h"
#include "app/updates/UpdateController.h"
#include "core/base/HostError.h"
#include "core/base/HostFailure.h"
#include "core/l10n/L10n.h"
#include "core/startup/HostProcessIdentity.h"
#include "core/startup/HostStartupPolicy.h"
#include "core/startup/StartupFailure.h"
#include "platform/Bundle.h"
#include "platform/Environment.h"
#include "platform/LoginItemService.h"
#include "platform/Permissions.h"

#include <cstdio>
#include <exception>
#include <unistd.h>

namespace tessary {

using toolkit::Application;
using toolkit::TerminateReply;

HostServices HostServices::system() {
    HostServices services;
    services.paths = [] {
        // Outside a package there are no bundled components; the start then fails with the text that says so.
        const auto bundle = platform::Bundle::mainBundle();
        const auto resources = bundle ? platform::Bundle::resources(*bundle) : std::filesystem::path("/nonexistent");
        return HostPaths(resources, platform::Environment::home());
    };
    services.accessibilityTrusted = platform::Permissions::accessibilityTrusted;
    services.screenCaptureGranted = platform::Permissions::screenCaptureGranted;
    services.launchedAsLoginItem = platform::LoginItemService::launchedAsLoginItem;
    services.securitySession = platform::SecuritySession::caller;
    services.computerControl = [] { return platform::ComputerControl::lookUp(); };
    services.notifications = []() -> platform::DistributedNotificationCenter& {
        return platform::DistributedNotificationCenter::defaultCenter();
    };
    services.environment = platform::Environment::variables;
    services.systemAlert = platform::SystemAlert::show;
    services.updates = UpdateController::forHost;
    return services;
}

HostApplication::HostApplication(bool background, HostServices services)
    : services_(std::move(services)), paths_(services_.paths()), backgroundLaunch_(background),
      launchedAsLoginItem_(services_.launchedAsLoginItem()), startupStore_(paths_.data()),
      readerQueue_("com.veltrano.tessary.events"), statusText_(tr(L10nKey::statusNotStarted)) {
    statusLine_ = toolkit::MenuItem::make(statusText_);
    statusLine_->enabled = false;
    installActions();
}

HostApplication::~HostApplication() {
    closeRuntimeChannels();
}

void HostApplication::applicationDidFinishLaunching(Application& application) {
    application.setActivationPolicy(toolkit::ActivationPolicy::accessory);
    application.mainMenu = mainMenu();
    buildMenu();
    launch();
}

void HostApplication::launch() {
    std::optional<HostProcessIdentity> process;
    try {
        lock_ = std::make_unique<HostLock>(paths_.data());
        // The person reaches this interface through the automation socket; only the lock holder may serve it.
        if (services_.automation)
            automation_ = std::make_unique<toolkit::AutomationServer>((paths_.data() / "ui.sock").string());
        process = HostProcessIdentity::read(static_cast<std::int32_t>(getpid()));
        if (!process)
            throw StartupFailure(StartupFailure::invalidState);
        const auto session = services_.securitySession();
        if (!session)
            throw StartupFailure(StartupFailure::invalidState);
        const auto previous = startupStore_.read();
        if (!HostStartupPolicy::oldWorkersExited(previous))
            throw StartupFailure(StartupFailure::unsafeState);
        HostStartupLifecycle lifecycle(*process, session->sessionID, previous);
        startupStore_.write(lifecycle.state());
        startupLifecycle_ = std::move(lifecycle);
    } catch (const HostFailure& failure) {
        // The person opened the application again: the running one shows itself, as a reopen does.
        if (failure == HostFailure::alreadyRunning && askRunningHostToReopen(failure.description()))
            return;
        failLaunch(failure.description());
        return;
    } catch (const HostError& error) {
        failLaunch(error.description());
        return;
    } catch (const std::exception& error) {
        failLaunch(error.what());
        return;
    }
    observeReopenRequests();

    // Fault recovery is a service to command-line callers, not a condition of running: a host that cannot hear their
    // requests still serves the person, and a caller that asks for recovery gets no answer and runs into its own
    // deadline.
    try {
        std::weak_ptr<HostApplication> weak = weak_from_this();
        recoveryObserver_ = HostFaultRecoveryIPC::observeRequests(
            *process,
            [weak](const HostFaultRecoveryRequest& request) {
                if (auto self = weak.lock())
                    self->recoverFault(request);
            },
            services_.notifications());
    } catch (const std::exception&) {
    }

    startUpdates();

    const auto& state = startupLifecycle_->state();
    if (state.blockedReason == StartupBlock::stopped)
        setStatus(tr(L10nKey::statusStoppedPersistent), ServiceState::stopped);
    else if (state.blockedReason == StartupBlock::paused)
        setStatus(tr(L10nKey::statusPausedPersistent), ServiceState::paused);
    else
        startServices();

    if (backgroundLaunch_ || launchedAsLoginItem_)
        return;
    if (!services_.accessibilityTrusted() || !services_.screenCaptureGranted() ||
        startupLifecycle_->state().autoStartBlocked)
        showSettings(SettingsPane::status);
}

void HostApplication::failLaunch(const std::string& description) {
    setStatus(description, ServiceState::failed);
    auto& application = Application::shared();
    if (!backgroundLaunch_) {
        // A person who started the host from a terminal reads the reason there too.
        std::fprintf(stderr, "%s: %s\n", tr(L10nKey::failureLaunchTitle).c_str(), description.c_str());
        if (automation_) {
            auto alert = toolkit::Alert::make();
            alert->messageText = tr(L10nKey::failureLaunchTitle);
            alert->informativeText = description;
            alert->addButton(tr(L10nKey::commonOK));
            application.activate(true);
            alert->runModal();
        } else if (services_.systemAlert) {
            // Without its automation socket the host has no interface a person can reach, so the desktop shows the
            // alert. The host ends once it is answered or closed; until then the run loop goes on (a quit signal
            // still ends the host, and takes the alert down with it).
            launchFailureAlert_ =
                services_.systemAlert({tr(L10nKey::failureLaunchTitle), description, tr(L10nKey::commonOK)}, [] {
                    auto& shared = Application::shared();
                    if (!shared.isTerminating() && !shared.hasTerminated())
                        shared.terminate();
                });
            if (launchFailureAlert_)
                return;
        }
    }
    application.terminate();
}

TerminateReply HostApplication::applicationShouldTerminate(Application& application) {
    terminating_ = true;
    clearClientGrant();
    if (startupLifecycle_)
        startupLifecycle_->cancelRestart();
    if (!driver_ && !runtime_)
        return TerminateReply::terminateNow;
    if (stopping_) {
        platform::RunLoop::main().after(
            1.4, [] { Application::shared().replyToApplicationShouldTerminate(true); }, platform::RunLoop::commonModes);
        return TerminateReply::terminateLater;
    }
    const bool update = quittingForUpdate_;
    stopServices(update ? tr(L10nKey::statusInstallingUpdate) : tr(L10nKey::statusQuitting),
                 update ? ServiceState::installing : ServiceState::stopped,
                 [](bool) { Application::shared().replyToApplicationShouldTerminate(true); });
    (void)application;
    return TerminateReply::terminateLater;
}

void HostApplication::applicationWillTerminate(Application&) {
    launchFailureAlert_.reset();
    for (auto* observer : {&recoveryObserver_, &reopenObserver_, &reopenReplyObserver_})
        if (*observer) {
            services_.notifications().removeObserver(*observer);
            observer->reset();
        }
    if (updates_)
        updates_->stop();
    for (const auto pid : controlLease_.endAll())
        registerComputerControl(static_cast<std::int32_t>(pid), false);
    terminateChildren();
    if (startupLifecycle_) {
        auto exited = *startupLifecycle_;
        exited.transition(StartupPhase::exited);
        try {
            startupStore_.write(exited.state());
        } catch (const std::exception&) {
            // The next host starts from the block reason alone; a stale phase of a dead host blocks nobody.
        }
    }
    // Replies already owed (the quit itself) still go out before the socket disappears.
    automation_.reset();
}

bool HostApplication::applicationShouldHandleReopen(Application&, bool) {
    showSettings(std::nullopt);
    return false;
}

void HostApplication::showSettings(std::optional<SettingsPane> pane) {
    if (!settings_)
        settings_ = SettingsWindowController::make(*this);
    settings_->show(pane);
}

UpdateController& HostApplication::updates() {
    if (!updates_)
        updates_ = services_.updates ? services_.updates(paths_) : UpdateController::forHost(paths_);
    return *updates_;
}

void HostApplication::startUpdates() {
    auto& controller = updates();
    controller.host = std::static_pointer_cast<HostContext>(shared_from_this());
    std::weak_ptr<HostApplication> weak = weak_from_this();
    controller.onChange = [weak] {
        if (auto self = weak.lock())
            self->refresh();
    };
    controller.start();
}

void HostApplication::quitForUpdate() {
    quittingForUpdate_ = true;
    Application::shared().terminate();
}

void HostApplication::registerComputerControl(std::int32_t pid, bool controlling) {
    if (!computerControl_)
        computerControl_ = services_.computerControl();
    if (*computerControl_)
        (*computerControl_)(pid, controlling);
}

} // namespace tessary
