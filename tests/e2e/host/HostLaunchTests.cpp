// What the supervisor's launch does when something it needs is missing, with the host in this process and the
// package's stand-in workers.

#include "core/startup/HostLock.h"
#include "tests/e2e/host/HostTestSupport.h"

#include <sys/stat.h>

namespace tessary::e2e {
namespace {

class HostLaunch : public InProcessHostTest {};

// Hearing fault-recovery requests is a service to command-line callers, not a condition of running: a notification
// folder the host may not use (here one that others can read) leaves the host serving the person.
TEST_F(HostLaunch, GoesOnWhenRecoveryRequestsCannotBeObserved) {
    const auto shared = user.root() / "shared-notifications";
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    notifications = std::make_unique<platform::DistributedNotificationCenter>(shared);
    EXPECT_THROW(notifications->addObserver("probe", std::nullopt, [](const auto&) {}), std::system_error);

    launch(services());
    ASSERT_TRUE(pumpUntil([&] { return host->running(); })) << host->statusText();
    EXPECT_FALSE(toolkit::Application::shared().hasTerminated());
    EXPECT_EQ(readState(user).value_or(Json())["state"], "ready");
}

// A host that fails before it holds the lock has nothing of its own a person can reach; the desktop shows its alert,
// and the host ends once the person has answered.
TEST_F(HostLaunch, ASecondHostShowsItsFailureInTheDesktopsAlert) {
    user.createDataDirectory();
    const HostLock first(user.dataDirectory());
    struct Shown {
        platform::SystemAlert::Content content;
        std::function<void()> closed;
    };
    std::vector<Shown> shown;
    struct Window : platform::SystemAlert {};
    auto services = this->services();
    services.systemAlert = [&](const platform::SystemAlert::Content& content, std::function<void()> closed) {
        shown.push_back({content, std::move(closed)});
        return std::make_unique<Window>();
    };
    launch(services);

    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().content.title, "Tessary Cannot Start");
    EXPECT_EQ(shown.front().content.message, "Tessary is already running.");
    EXPECT_EQ(shown.front().content.button, "OK");
    EXPECT_EQ(host->statusText(), "Tessary is already running.");
    // The host waits for the answer without holding up its run loop.
    bool turned = false;
    platform::RunLoop::main().dispatch([&] { turned = true; });
    ASSERT_TRUE(pumpUntil([&] { return turned; }));
    EXPECT_FALSE(toolkit::Application::shared().hasTerminated());

    shown.front().closed();
    EXPECT_TRUE(toolkit::Application::shared().hasTerminated());
}

// In the background, or where the desktop has no alert to show, the host ends at once.
TEST_F(HostLaunch, ASecondHostEndsAtOnceWithoutTheDesktopsAlert) {
    user.createDataDirectory();
    const HostLock first(user.dataDirectory());
    for (const bool background : {true, false}) {
        int asked = 0;
        auto services = this->services();
        services.systemAlert = [&](const platform::SystemAlert::Content&, std::function<void()>) {
            ++asked;
            return std::unique_ptr<platform::SystemAlert>();
        };
        launch(services, background);
        EXPECT_TRUE(toolkit::Application::shared().hasTerminated()) << background;
        EXPECT_EQ(asked, background ? 0 : 1);
        EXPECT_EQ(host->statusText(), "Tessary is already running.");
    }
}

} // namespace
} // namespace tessary::e2e
