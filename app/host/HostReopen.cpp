// Opening the application again while it runs. Where the desktop has no launcher service of its own to hand a second
// launch to the running application, a second launch from the desktop asks the running host (through the user's
// notifications) to do what a reopen does, and ends once it has heard that it did.

#include "app/host/HostApplication.h"

#include <cstdio>
#include <unistd.h>

namespace tessary {

namespace {

constexpr const char* reopenRequestName = "com.veltrano.tessary.reopen";
constexpr const char* reopenReplyName = "com.veltrano.tessary.reopened";
// A running host answers within a turn of its loop; one that does not answer in this time is not listening.
constexpr double reopenAnswerSeconds = 3;

} // namespace

void HostApplication::observeReopenRequests() {
    std::weak_ptr<HostApplication> weak = weak_from_this();
    try {
        reopenObserver_ = services_.notifications().addObserver(
            reopenRequestName, std::nullopt, [weak](const platform::DistributedNotificationCenter::Notification& asked) {
                auto self = weak.lock();
                const auto token = asked.userInfo.find("token");
                // The kernel names the sender; only the user's own launches may ask.
                if (!self || asked.sender.uid != ::getuid() || token == asked.userInfo.end())
                    return;
                auto& application = toolkit::Application::shared();
                // An alert in front keeps the person's attention where it is: it answers first.
                if (!application.isTerminating() && application.modalWindow() == nullptr)
                    application.reopen();
                try {
                    self->services_.notifications().post(reopenReplyName, token->second, {});
                } catch (const std::exception&) {
                }
            });
    } catch (const std::exception&) {
        // Like fault recovery, a service to other launches and not a condition of running.
    }
}

bool HostApplication::askRunningHostToReopen(const std::string& description) {
    if (backgroundLaunch_ || launchedAsLoginItem_ || !toolkit::Application::shared().frontEnd())
        return false;
    auto& center = services_.notifications();
    const std::string token = platform::UUID().string();
    std::weak_ptr<HostApplication> weak = weak_from_this();
    try {
        reopenReplyObserver_ = center.addObserver(
            reopenReplyName, token, [weak](const platform::DistributedNotificationCenter::Notification& answer) {
                if (auto self = weak.lock(); self && answer.sender.uid == ::getuid())
                    self->finishReopen(true, {});
            });
        center.post(reopenRequestName, "", {{"token", token}});
    } catch (const std::exception&) {
        center.removeObserver(reopenReplyObserver_);
        reopenReplyObserver_.reset();
        return false;
    }
    // This launch only hands over: it shows no item of its own beside the running host's, not even for a moment.
    if (item_) {
        toolkit::StatusBar::system().removeStatusItem(*item_);
        item_.reset();
    }
    platform::RunLoop::main().after(
        reopenAnswerSeconds,
        [weak, description] {
            if (auto self = weak.lock())
                self->finishReopen(false, description);
        },
        platform::RunLoop::commonModes);
    return true;
}

void HostApplication::finishReopen(bool answered, const std::string& description) {
    if (!reopenReplyObserver_)
        return;
    services_.notifications().removeObserver(reopenReplyObserver_);
    reopenReplyObserver_.reset();
    if (!answered) {
        failLaunch(description);
        return;
    }
    setStatus(description, ServiceState::failed);
    std::fprintf(stderr, "TessaryHost: Tessary is already running; it shows its Settings window.\n");
    toolkit::Application::shared().terminate();
}

} // namespace tessary
