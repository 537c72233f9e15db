/*
 * Takes an update from check to swap as a chain of phases, each step starting from the phase the
 * last one left. A check fills the phase with a release; a download writes into a stage folder
 * under the caches; verification runs on a background queue and comes back to the main queue; a
 * confirmed install copies its helpers into the stage, starts the swap and asks the host to quit.
 * The check and the download share one run slot, and the stage lives from the download until a
 * failure discards it or a later start removes it. Observers get one notification per change.
 */
#include "app/updates/UpdateController.h"

#include "app/host/Alerts.h"
#include "app/host/HostContext.h"
#include "app/host/HostServices.h"
#include "core/l10n/L10n.h"
#include "core/updates/UpdateSchedule.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/Environment.h"
#include "platform/Subprocess.h"
#include "platform/Workspace.h"

#include <unistd.h>

namespace tessary {

namespace fs = std::filesystem;
using Kind = UpdateController::Phase::Kind;

namespace {

// Gives nothing for a missing dictionary, a missing key and a value that is not a string alike, so
// callers have a single empty case to handle.
std::optional<std::string> text(const std::optional<platform::PropertyList::Dictionary>& info, const char* key) {
    if (!info)
        return std::nullopt;
    const auto found = info->find(key);
    if (found == info->end())
        return std::nullopt;
    if (const auto* value = std::get_if<std::string>(&found->second))
        return *value;
    return std::nullopt;
}

// The text is made when the failure arrives and then stored in the phase, so a later change of
// language does not alter a message already shown.
std::string describe(const UpdateFailure& failure) {
    return failure.describe(HostLanguage::current());
}

} // namespace

UpdateController::Services UpdateController::Services::system() {
    Services services;
    // Asked anew on each call: verify and install each look at where the package is at that
    // moment.
    services.runningApp = [] { return platform::Bundle::mainBundle(); };
    services.verifier = [] { return UpdateInstaller::Verifier::standard(); };
    services.reveal = [](const fs::path& app) { platform::Workspace::activateFileViewerSelecting({app}); };
    services.openURL = [](const std::string& url) { platform::Workspace::openURL(url); };
    services.confirm = [](const std::string& title, const std::string& body) {
        return Alerts::runConfirmation(
            Alerts::confirmation(title, body, tr(L10nKey::updatesConfirmInstall), false, false));
    };
    services.opener = [] {
        // Linux has no /usr/bin/open that reopens a package; the package brings its own beside the executable.
        std::error_code error;
        return fs::read_symlink("/proc/self/exe", error).parent_path() / "tessary-open";
    };
    services.startSwap = [](const std::string& program, const std::vector<std::string>& arguments) {
        platform::Subprocess::Configuration configuration;
        configuration.executable = program;
        configuration.arguments = arguments;
        // The reopened host gets the environment this one was started with.
        configuration.environment = processEnvironment();
        // A group of its own, so that a signal to the host's group (a closed terminal) does not end the swap.
        configuration.ownProcessGroup = true;
        // A launch that throws becomes false, which install turns into a failed phase while the
        // host keeps running.
        try {
            platform::Subprocess::launch(std::move(configuration));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    services.hostProcess = [] { return getpid(); };
    return services;
}

// Schedules nothing. The object has to be owned by a shared_ptr before start, check or a download
// is called: otherwise weak_from_this yields an empty pointer and every callback returns without
// doing anything.
UpdateController::UpdateController(const HostPaths& paths,
                                   const std::optional<platform::PropertyList::Dictionary>& info,
                                   std::optional<std::string> teamID, std::optional<UpdateCommand> command,
                                   std::optional<fs::path> caches, std::shared_ptr<platform::UserDefaults> defaults,
                                   Services services)
    : preferences_(std::move(defaults)), version_(text(info, "CFBundleShortVersionString")),
      build_(text(info, "CFBundleVersion")), teamID_(std::move(teamID)),
      command_(command ? std::move(*command) : UpdateCommand(paths, processEnvironment())),
      caches_(caches ? std::move(*caches) : platform::Environment::caches()), services_(std::move(services)) {}

// Outside a package, or when the updates module does not load, the team stays empty and the
// controller behaves as a development build.
std::shared_ptr<UpdateController> UpdateController::forHost(const HostPaths& paths) {
    const auto bundle = platform::Bundle::mainBundle();
    std::optional<platform::PropertyList::Dictionary> info;
    std::optional<std::string> team;
    if (bundle) {
        info = platform::Bundle::infoDictionary(*bundle);
        // Only the manifest's signature is checked here, not every file: that is the package's own business at start.
        if (const auto module = UpdateModule::loadBesideExecutable())
            team = module->teamIdentifier(*bundle, platform::TrustStore::standard());
    }
    return std::make_shared<UpdateController>(paths, info, team, std::nullopt, std::nullopt,
                                              platform::UserDefaults::forDomain(std::string(HostPaths::bundleID)));
}

// Both timers are null unless start ran in a build with a team, hence the tests.
UpdateController::~UpdateController() {
    if (timer_)
        timer_->invalidate();
    if (firstCheck_)
        firstCheck_->invalidate();
}

const std::string& UpdateController::projectPage() {
    static const std::string page = "https://github.com/" + std::string(UpdateCommand::repository);
    return page;
}

const std::string& UpdateController::releasesPage() {
    static const std::string page = projectPage() + "/releases";
    return page;
}

// May be empty in the failed phase too, as after a manual check that failed before it found a
// release.
std::optional<UpdateCheck> UpdateController::currentCheck() const {
    if (phase_.kind == Kind::idle || phase_.kind == Kind::checking)
        return std::nullopt;
    return phase_.check;
}

// Replaces the whole phase, so no path, reason or progress of the earlier one lingers. Code that
// also changes announced_ assigns phase_ directly and notifies once, after both are set.
void UpdateController::setPhase(Phase phase) {
    phase_ = std::move(phase);
    notify();
}

void UpdateController::notify() {
    if (onChange)
        onChange();
}

// Has to run before any download, because it removes the stages under the caches folder, and a
// stage in use would go with them.
void UpdateController::start() {
    UpdateInstaller::removeStages(caches_);
    if (isDevelopmentBuild())
        return;
    std::weak_ptr<UpdateController> weak = weak_from_this();
    // An hourly tick is not an hourly check: checkIfDue compares with the stored time of the last
    // successful check and mostly returns.
    timer_ = platform::RunLoop::main().scheduleTimer(checkInterval, true, [weak](platform::RunLoop::Timer&) {
        if (auto self = weak.lock())
            self->checkIfDue();
    });
    firstCheck_ = platform::RunLoop::main().after(firstCheckDelay, [weak] {
        if (auto self = weak.lock())
            self->checkIfDue();
    });
}

// run_ is left set here; the completion callback of the run is what resets it.
void UpdateController::stop() {
    if (timer_)
        timer_->invalidate();
    if (firstCheck_)
        firstCheck_->invalidate();
    if (run_)
        run_->cancel();
}

void UpdateController::checkIfDue() {
    if (isDevelopmentBuild() || !preferences_.automaticChecks())
        return;
    // Only phases at rest may be replaced by an automatic check. Ready and manual are left out
    // because they hold a verified package that a new check would drop from the phase; failed is
    // included, so a failure does not end the automatic checks.
    if (phase_.kind != Kind::idle && phase_.kind != Kind::upToDate && phase_.kind != Kind::available &&
        phase_.kind != Kind::failed)
        return;
    if (UpdateSchedule::isDue(preferences_.lastCheck(), std::chrono::system_clock::now()))
        check(false);
}

// The preference is stored first, since checkIfDue reads it back.
void UpdateController::setAutomaticChecks(bool enabled) {
    preferences_.setAutomaticChecks(enabled);
    notify();
    if (enabled)
        checkIfDue();
}

// Ignored while a run is active or a package is being verified, waiting or installing: going on
// would overwrite run_ and the phase that the pending step relies on.
void UpdateController::check(bool manual) {
    switch (phase_.kind) {
    case Kind::checking:
    case Kind::downloading:
    case Kind::verifying:
    case Kind::ready:
    case Kind::manual:
    case Kind::installing:
        return;
    default:
        break;
    }
    // Copied before the phase changes, so that a failed automatic check can put it back: a release
    // that was available before the check is offered again afterwards.
    Phase previous = phase_;
    setPhase(Phase::checking());
    std::weak_ptr<UpdateController> weak = weak_from_this();
    run_ = command_.check(platform::DispatchQueue::main(), [weak, manual, previous](UpdateResult<UpdateCheck> result) {
        auto self = weak.lock();
        if (!self)
            return;
        self->run_.reset();
        // A failure touches neither announced_ nor the stored time of the last check, so an
        // automatic check that failed is still due at the next hourly tick.
        if (const auto* failure = std::get_if<UpdateFailure>(&result)) {
            // An automatic check that fails changes nothing the person sees.
            if (manual)
                self->phase_ = Phase::failed(describe(*failure), std::nullopt);
            else
                self->phase_ = previous;
            self->notify();
            return;
        }
        const UpdateCheck& found = std::get<UpdateCheck>(result);
        try {
            self->preferences_.setLastCheck(std::chrono::system_clock::now());
        } catch (const std::exception&) {
            // An unwritable defaults store costs only an earlier next check.
        }
        // The phase follows from the result alone. A skipped version therefore still shows as
        // available; skipping only affects whether it is announced.
        self->phase_ = found.available ? Phase::available(found) : Phase::upToDate(found);
        if (UpdateSchedule::shouldAnnounce(found, self->preferences_.skippedVersion(), manual))
            self->announced_ = found;
        else
            self->announced_.reset();
        self->notify();
    });
}

// The phase stays available, so the person can still download the version they skipped. If the
// preference cannot be stored, the announcement goes away for now, but a later automatic check may
// bring it back.
void UpdateController::skip() {
    if (phase_.kind != Kind::available || !phase_.check)
        return;
    try {
        preferences_.setSkippedVersion(phase_.check->latest);
    } catch (const std::exception&) {
    }
    announced_.reset();
    notify();
}

void UpdateController::downloadAndInstall() {
    if (isDevelopmentBuild() || phase_.kind != Kind::available || !phase_.check)
        return;
    // A copy, because setPhase replaces the phase that holds the original.
    const UpdateCheck found = *phase_.check;
    // The found release goes into the failed phase as well, so openReleasePage can still lead to
    // its own page.
    if (!found.asset) {
        setPhase(Phase::failed(tr(L10nKey::updatesNoPackage), found));
        return;
    }
    try {
        stage_ = UpdateInstaller::makeStage(caches_, found.latest);
    } catch (const HostError& error) {
        setPhase(Phase::failed(error.description(), found));
        return;
    } catch (const std::exception& error) {
        setPhase(Phase::failed(error.what(), found));
        return;
    }
    setPhase(Phase::downloading(found, 0, found.asset->size));
    std::weak_ptr<UpdateController> weak = weak_from_this();
    const fs::path stage = *stage_;
    run_ = command_.download(
        found.latest, stage / "download", platform::DispatchQueue::main(),
        [weak, found](std::int64_t downloaded, std::int64_t total) {
            // Progress counts only while downloading; a late report must not pull the phase back
            // from verifying or available.
            auto self = weak.lock();
            if (self && self->phase_.kind == Kind::downloading)
                self->setPhase(Phase::downloading(found, downloaded, total));
        },
        [weak, found, stage](UpdateResult<UpdateDownload> result) {
            auto self = weak.lock();
            if (!self)
                return;
            self->run_.reset();
            if (const auto* failure = std::get_if<UpdateFailure>(&result)) {
                self->discardStage();
                // Cancelling is the person's choice and not an error, so the release is offered
                // again. The stage is already gone, and a new download makes a fresh one.
                if (failure->failure() == UpdateFailure::cancelled)
                    self->setPhase(Phase::available(found));
                else
                    self->setPhase(Phase::failed(describe(*failure), found));
                return;
            }
            self->verify(std::get<UpdateDownload>(result), found, stage);
        });
}

// Changes no phase itself: the completion callback sees the cancelled result, discards the stage
// and returns to available. Once verification has begun, run_ is empty and this does nothing.
void UpdateController::cancelDownload() {
    if (run_)
        run_->cancel();
}

// Errors while deleting are ignored; what remains is left to removeStages at the next start.
// stage_ is emptied either way, and install refuses to run without it.
void UpdateController::discardStage() {
    if (stage_) {
        std::error_code ignored;
        fs::remove_all(*stage_, ignored);
    }
    stage_.reset();
}

// The test for a development build also guards the dereference of teamID_ below. The background
// block works on copies of the version, team and verifier factory, and leaves the controller
// itself to the main queue.
void UpdateController::verify(const UpdateDownload& download, const UpdateCheck& found, const fs::path& stage) {
    if (isDevelopmentBuild())
        return;
    setPhase(Phase::verifying(found));
    std::weak_ptr<UpdateController> weak = weak_from_this();
    // Reading and hashing the whole package takes a while: never on the main thread.
    platform::DispatchQueue::global(platform::DispatchQueue::QualityOfService::userInitiated)
        .async([weak, download, found, stage, version = version_, team = *teamID_, verifier = services_.verifier] {
            auto result = UpdateInstaller::prepare(download, stage, version, team, verifier());
            // Back to the main queue before the controller is locked, as its phase and stage are
            // used only there.
            platform::DispatchQueue::main().async([weak, found, result = std::move(result)] {
                auto self = weak.lock();
                if (!self)
                    return;
                if (const auto* failure = std::get_if<UpdateFailure>(&result)) {
                    self->discardStage();
                    self->setPhase(Phase::failed(describe(*failure), found));
                    return;
                }
                const fs::path app = std::get<fs::path>(result);
                // Checked before asking, so that nobody confirms an install that cannot happen.
                // The verified application is kept and shown for replacing by hand.
                if (auto reason = self->blockerReason(self->services_.runningApp())) {
                    self->setPhase(Phase::manual(found, app, std::move(*reason)));
                    self->services_.reveal(app);
                    return;
                }
                self->setPhase(Phase::ready(found, app));
                std::weak_ptr<UpdateController> again = self;
                // Deferred because confirmInstall runs a modal alert, which would otherwise block
                // inside this queue block. The phase can change before it runs, so confirmInstall
                // tests it again.
                Alerts::later([again] {
                    if (auto controller = again.lock())
                        controller->confirmInstall();
                });
            });
        });
}

// An empty result means the package can be replaced. A missing package counts as notBundle and so
// always gives a reason; every blocker except translocated shares the not-writable text.
std::optional<std::string> UpdateController::blockerReason(const std::optional<fs::path>& running) const {
    const auto blocker = running ? UpdateInstaller::blocker(*running) : UpdateInstaller::Blocker::notBundle;
    if (!blocker)
        return std::nullopt;
    return tr(*blocker == UpdateInstaller::Blocker::translocated ? L10nKey::updatesTranslocated
                                                                 : L10nKey::updatesNotWritable);
}

// Declining leaves the phase at ready, so the question can be asked again without another
// download.
void UpdateController::confirmInstall() {
    if (phase_.kind != Kind::ready || !phase_.check)
        return;
    const UpdateCheck found = *phase_.check;
    const fs::path app = phase_.app;
    std::string body = tr(L10nKey::updatesConfirmBody);
    if (const auto context = host.lock(); context && context->controlling())
        body += "\n\n" + tr(L10nKey::updatesConfirmActive);
    if (!services_.confirm(tr(L10nKey::updatesConfirmTitle, found.latest), body))
        return;
    // The alert ran a modal session: the phase may have moved on meanwhile.
    if (phase_.kind != Kind::ready || phase_.app != app)
        return;
    install(found, app);
}

void UpdateController::install(const UpdateCheck& found, const fs::path& app) {
    if (!stage_)
        return;
    const auto running = services_.runningApp();
    // Tested a second time, since the package may have moved or lost its write access while the
    // alert was open. Passing it also proves that running holds a path, which the swap command
    // dereferences.
    if (auto reason = blockerReason(running)) {
        setPhase(Phase::manual(found, app, std::move(*reason)));
        services_.reveal(app);
        return;
    }
    // The opener and the exchange tool beside it are copied into the stage: the swap moves the running package, and
    // both with it, aside.
    const fs::path openerSource = services_.opener();
    const fs::path opener = *stage_ / "tessary-open";
    const fs::path exchanger = *stage_ / "tessary-exchange";
    std::error_code error;
    // The first error is kept and skips the second copy. It is looked at only below, where it
    // stops the swap from being started.
    fs::copy_file(openerSource, opener, fs::copy_options::overwrite_existing, error);
    if (!error)
        fs::copy_file(openerSource.parent_path() / "tessary-exchange", exchanger, fs::copy_options::overwrite_existing,
                      error);
    // The wait of 600 tenths gives the host 60 seconds to exit after it is asked to quit.
    const auto [program, arguments] =
        UpdateInstaller::swapCommand(services_.hostProcess(), *running, app, *stage_ / "Previous.app", opener.string(),
                                     swapWaitTenths, exchanger.string());
    if (error || !services_.startSwap(program, arguments)) {
        setPhase(Phase::failed(tr(L10nKey::updateErrorLaunch), found));
        return;
    }
    // The host quits only after the swap has started, because the swap waits for this process to
    // end; quitting first would leave nobody to start it.
    setPhase(Phase::installing(found));
    if (const auto context = host.lock())
        context->quitForUpdate();
}

// Falls back to the general releases page when no release is known or the known one has no page.
void UpdateController::openReleasePage() {
    const auto found = currentCheck();
    const auto page = found ? found->releasePage() : std::nullopt;
    services_.openURL(page.value_or(releasesPage()));
}

// Limited to manual, although ready carries a path too: there the controller does the replacing
// itself.
void UpdateController::revealDownloadedApp() {
    if (phase_.kind == Kind::manual)
        services_.reveal(phase_.app);
}

} // namespace tessary
