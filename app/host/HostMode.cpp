#include "app/host/HostMode.h"

#include "app/host/FrontEndLoader.h"
#include "app/host/HostApplication.h"
#include "core/l10n/L10n.h"
#include "platform/LoginItemService.h"
#include "platform/RunLoop.h"
#include "toolkit/Application.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <pthread.h>
#include <thread>
#include <utility>

namespace tessary::HostMode {

namespace {

// A person (or a service manager) ending the host with SIGTERM, SIGINT or SIGHUP gets the same orderly quit as the
// menu's "Quit Tessary": the workers are stopped and the state file says the host exited. The signals are taken by
// one thread with sigwait, so no handler ever runs inside the interface's code.
void quitOnSignals(const sigset_t& signals) {
    std::thread([signals] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0)
                continue;
            platform::RunLoop::main().dispatch([] {
                auto& application = toolkit::Application::shared();
                if (application.isRunning() && !application.isTerminating())
                    application.terminate();
            });
        }
    }).detach();
}

bool automationRequested() {
    const char* value = std::getenv("TESSARY_AUTOMATION");
    return value != nullptr && std::string_view(value) == "1";
}

} // namespace

int run(bool background) {
    // Blocked before any thread exists, so that every thread of the host inherits the mask and only the waiting
    // thread takes these signals. Workers start with every signal unblocked again.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    quitOnSignals(signals);

    auto& application = toolkit::Application::shared();
    // Before the supervisor starts, so that the application has it from its launch on: the alerts of a launch that
    // fails appear as real dialogs, and a second launch hands over to the running host.
    std::string message;
    std::shared_ptr<toolkit::DesktopFrontEnd> frontEnd = FrontEndLoader::load(message);
    if (!message.empty())
        std::fprintf(stderr, "TessaryHost: %s\n", message.c_str());
    if (frontEnd) {
        frontEnd->setInteractiveLaunch(!background && !platform::LoginItemService::launchedAsLoginItem());
        frontEnd->setWording({tr(L10nKey::desktopRunningTitle), tr(L10nKey::desktopRunningBody)});
        platform::RunLoop::main().setEventSource(&frontEnd->events());
        application.setFrontEnd(frontEnd);
        // Qt itself starts on the loop's first turn, after the launch has started the workers: they start while Qt
        // does, rather than after it.
        platform::RunLoop::main().dispatch([weak = std::weak_ptr(frontEnd)] {
            if (auto started = weak.lock())
                started->start();
        });
    }
    // With real windows the person answers approvals there, and the automation socket would let any program of the
    // user (an agent among them) press Allow; it opens only for a person who asks for it (docs/desktop.md).
    HostServices services = HostServices::system();
    if (frontEnd)
        services.automation = automationRequested();
    // The application keeps its delegate weakly; this scope owns it for the whole run.
    auto delegate = std::make_shared<HostApplication>(background, std::move(services));
    application.delegate = delegate;
    application.run();
    application.delegate.reset();
    if (frontEnd) {
        application.setFrontEnd(nullptr);
        platform::RunLoop::main().setEventSource(nullptr);
    }
    return 0;
}

} // namespace tessary::HostMode
