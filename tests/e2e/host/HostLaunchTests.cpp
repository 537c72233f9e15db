// What the supervisor's launch does when something it needs is missing, with the host in this process and the
// package's stand-in workers.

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

} // namespace
} // namespace tessary::e2e
