#pragma once

#include "core/base/HostPaths.h"
#include "core/updates/UpdateCommand.h"
#include "core/updates/UpdateInstaller.h"
#include "core/updates/UpdatePreferences.h"
#include "core/updates/UpdateRecords.h"
#include "platform/PropertyList.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tessary {

class HostContext;

// Drives self-update from the interface: schedules the automatic checks, runs checks and downloads through the update
// component, has the package verified on a background queue, asks the person to confirm, and hands the swap of the
// application package to a detached shell before it quits the host. It holds the phase that the menu (and the
// Updates pane) show. Everything runs on the main thread; every pending callback, timer and delayed call holds the
// controller weakly and does nothing once it is gone.
//
// A build whose signature has no team identifier is a development build: it never checks by itself and never
// downloads or installs; a check the person asks for still runs.
class UpdateController : public std::enable_shared_from_this<UpdateController> {
public:
    struct Phase {
        enum class Kind {
            idle,
            checking,
            upToDate,
            available,
            downloading,
            verifying,
            ready,
            manual,
            installing,
            failed
        };
        Kind kind = Kind::idle;
        // Every phase but idle and checking carries one; failed only when the failure concerns a found release.
        std::optional<UpdateCheck> check;
        std::int64_t downloaded = 0; // downloading
        std::int64_t total = 0;      // downloading
        std::filesystem::path app;   // ready, manual: the verified application
        std::string reason;          // manual: why it cannot replace itself
        std::string message;         // failed

        static Phase idle() { return {}; }
        static Phase checking() { return of(Kind::checking); }
        static Phase upToDate(UpdateCheck check) { return of(Kind::upToDate, std::move(check)); }
        static Phase available(UpdateCheck check) { return of(Kind::available, std::move(check)); }
        static Phase downloading(UpdateCheck check, std::int64_t downloaded, std::int64_t total) {
            Phase phase = of(Kind::downloading, std::move(check));
            phase.downloaded = downloaded;
            phase.total = total;
            return phase;
        }
        static Phase verifying(UpdateCheck check) { return of(Kind::verifying, std::move(check)); }
        static Phase ready(UpdateCheck check, std::filesystem::path app) {
            Phase phase = of(Kind::ready, std::move(check));
            phase.app = std::move(app);
            return phase;
        }
        static Phase manual(UpdateCheck check, std::filesystem::path app, std::string reason) {
            Phase phase = of(Kind::manual, std::move(check));
            phase.app = std::move(app);
            phase.reason = std::move(reason);
            return phase;
        }
        static Phase installing(UpdateCheck check) { return of(Kind::installing, std::move(check)); }
        static Phase failed(std::string message, std::optional<UpdateCheck> check) {
            Phase phase = of(Kind::failed, std::move(check));
            phase.message = std::move(message);
            return phase;
        }
        static Phase of(Kind kind, std::optional<UpdateCheck> check = std::nullopt) {
            Phase phase;
            phase.kind = kind;
            phase.check = std::move(check);
            return phase;
        }
        bool operator==(const Phase&) const = default;
    };

    // What the controller asks of the operating system, replaceable by tests.
    struct Services {
        // The running application package; nothing outside a package.
        std::function<std::optional<std::filesystem::path>()> runningApp;
        // Builds the checks of a downloaded package; called on the background queue that verifies.
        std::function<UpdateInstaller::Verifier()> verifier;
        // Shows `app` selected in the file manager.
        std::function<void(const std::filesystem::path&)> reveal;
        std::function<void(const std::string&)> openURL;
        // Runs the confirmation alert; true when the person chose to install.
        std::function<bool(const std::string& title, const std::string& body)> confirm;
        // The program that reopens the application after the swap, as "<opener> -g <app> --args --background";
        // "tessary-exchange", which the swap exchanges the two applications with, ships beside it.
        std::function<std::filesystem::path()> opener;
        // Starts the swap detached from the host; false when it could not be started.
        std::function<bool(const std::string& program, const std::vector<std::string>& arguments)> startSwap;
        std::function<pid_t()> hostProcess;

        static Services system();
    };

    // `info` is the running package's Info.plist; a `command` or `caches` left empty is the package's update
    // component with the host's environment, and the user's caches folder.
    UpdateController(const HostPaths& paths, const std::optional<platform::PropertyList::Dictionary>& info,
                     std::optional<std::string> teamID, std::optional<UpdateCommand> command,
                     std::optional<std::filesystem::path> caches, std::shared_ptr<platform::UserDefaults> defaults,
                     Services services = Services::system());
    // The supervisor's controller: its package's Info.plist, the team of its signature (through the updates module)
    // and the application's defaults.
    static std::shared_ptr<UpdateController> forHost(const HostPaths& paths);
    ~UpdateController();
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // The release pages of the project.
    static const std::string& projectPage();
    static const std::string& releasesPage();

    const Phase& phase() const { return phase_; }
    const std::optional<UpdateCheck>& announced() const { return announced_; }
    std::optional<UpdateCheck> currentCheck() const;
    UpdatePreferences& preferences() { return preferences_; }
    const std::optional<std::string>& version() const { return version_; }
    const std::optional<std::string>& build() const { return build_; }
    const std::optional<std::string>& teamID() const { return teamID_; }
    bool isDevelopmentBuild() const { return !teamID_; }
    const std::shared_ptr<UpdateCommand::Run>& run() const { return run_; }
    const std::optional<std::filesystem::path>& stage() const { return stage_; }

    // Called after every change of the phase or of the announced release.
    std::function<void()> onChange;
    // The supervisor, held weakly.
    std::weak_ptr<HostContext> host;

    // Deletes the stages of earlier runs; outside a development build, schedules the hourly automatic check and a
    // first one 60 seconds from now.
    void start();
    // Stops the timer and cancels a check or download in flight: the application is quitting.
    void stop();
    // The automatic check: runs a check when automatic checks are on and none ran in the last day.
    void checkIfDue();
    // The Updates pane's checkbox: stores the preference, notifies, and when switched on checks at once if due.
    void setAutomaticChecks(bool enabled);
    void check(bool manual);
    // Remembers the available version as skipped; automatic checks no longer announce it.
    void skip();
    void downloadAndInstall();
    // Asks the person to install the verified release; installs when they agree.
    void confirmInstall();
    void revealDownloadedApp();
    void openReleasePage();
    // Cancel Download.
    void cancelDownload();

    static constexpr double checkInterval = 3600;
    static constexpr double firstCheckDelay = 60;
    // The swap waits up to this many tenths of a second for the host to exit.
    static constexpr int swapWaitTenths = 600;

private:
    void setPhase(Phase phase);
    void notify();
    void discardStage();
    void verify(const UpdateDownload& download, const UpdateCheck& check, const std::filesystem::path& stage);
    void install(const UpdateCheck& check, const std::filesystem::path& app);
    std::optional<std::string> blockerReason(const std::optional<std::filesystem::path>& running) const;

    Phase phase_;
    std::optional<UpdateCheck> announced_;
    UpdatePreferences preferences_;
    std::optional<std::string> version_;
    std::optional<std::string> build_;
    std::optional<std::string> teamID_;
    UpdateCommand command_;
    std::filesystem::path caches_;
    std::shared_ptr<UpdateCommand::Run> run_;
    std::shared_ptr<platform::RunLoop::Timer> timer_;
    std::shared_ptr<platform::RunLoop::Timer> firstCheck_;
    std::optional<std::filesystem::path> stage_;
    Services services_;
};

} // namespace tessary
