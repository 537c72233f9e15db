#pragma once

// Small helpers shared by the host's end-to-end tests.

#include "app/host/HostApplication.h"
#include "tests/e2e/support/E2ESupport.h"
#include "toolkit/Application.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tessary::e2e {

// The state file as the host last wrote it; nothing while it does not exist or cannot be parsed.
inline std::optional<Json> readState(const TestUser& user) {
    std::ifstream file(user.stateFile());
    if (!file)
        return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    Json state = Json::parse(text.str(), nullptr, false);
    if (state.is_discarded())
        return std::nullopt;
    return state;
}

// Waits for the state file's phase, and gives the state.
inline std::optional<Json> waitForPhase(const TestUser& user, const std::string& phase,
                                        Milliseconds timeout = defaultDeadline) {
    std::optional<Json> found;
    test::waitUntil(
        [&] {
            auto state = readState(user);
            if (state && state->value("state", "") == phase)
                found = std::move(state);
            return found.has_value();
        },
        timeout);
    return found;
}

// The status item's tool tip for a status line.
inline std::string toolTip(const std::string& status) {
    return "Tessary: " + status;
}

inline std::string executableOf(pid_t pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

inline const std::string readyStatus = "Ready · Background mode";

// The title of the alert that asks whether to pair a client.
inline const std::string pairTitle = "Allow this client to control apps?";

// A release newer than any the development package will ever be, for the update server to offer.
inline constexpr const char* newVersion = "99.0.0";

// The element with `identifier` in a snapshot's element tree; null when there is none.
inline const Json* findElement(const Json& element, const std::string& identifier) {
    if (element.value("identifier", "") == identifier)
        return &element;
    if (auto children = element.find("children"); children != element.end())
        for (const Json& child : *children)
            if (const Json* found = findElement(child, identifier))
                return found;
    return nullptr;
}

// The first element with `role`, depth first.
inline const Json* findRole(const Json& element, const std::string& role) {
    if (element.value("role", "") == role)
        return &element;
    if (auto children = element.find("children"); children != element.end())
        for (const Json& child : *children)
            if (const Json* found = findRole(child, role))
                return found;
    return nullptr;
}

// The Settings window of a snapshot (titled in the run's language); null when the host has not made it.
inline const Json* settingsWindow(const Json& snapshot, const std::string& title = "Settings") {
    auto windows = snapshot.find("windows");
    if (windows == snapshot.end() || !windows->is_array())
        return nullptr;
    for (const Json& window : *windows)
        if (window.value("title", "") == title)
            return &window;
    return nullptr;
}

// One person's host, started from the development package and reached through its automation socket.
class HostTest : public ::testing::Test {
protected:
    void start(const std::map<std::string, std::string>& environment = {},
               const std::vector<std::string>& arguments = {"--background"}) {
        host = std::make_unique<HostProcess>(user, arguments, environment);
        ui = std::make_unique<AutomationClient>(user);
        ASSERT_TRUE(ui->connected()) << host->output();
    }
    void startReady(const std::map<std::string, std::string>& environment = {}) {
        start(environment);
        ASSERT_TRUE(ui->waitForToolTip(toolTip(readyStatus))) << host->output();
    }
    // Quits through the menu, as a person does, and waits for the process to end.
    void quit() {
        ui->chooseMenuItem("Quit Tessary");
        EXPECT_EQ(host->waitForExit(), 0) << host->output();
        ui.reset();
    }
    std::string statusLine() { return ui->snapshot()["statusItem"].value("toolTip", ""); }

    TestUser user;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<AutomationClient> ui;
};

// A host run in the test's own process, so that a test can replace its services and call it directly.
class InProcessHostTest : public ::testing::Test {
protected:
    // The services of the user's host: the development package, both permissions granted, no launch at login, a
    // notification center of the test's own, the user's environment for the workers, no automation socket.
    HostServices services() {
        HostServices services = HostServices::system();
        services.paths = [this] { return HostPaths(Package::resources(), user.home()); };
        services.accessibilityTrusted = [] { return true; };
        services.screenCaptureGranted = [] { return true; };
        services.launchedAsLoginItem = [] { return false; };
        if (!notifications)
            notifications = std::make_unique<platform::DistributedNotificationCenter>(user.root() / "notifications");
        services.notifications = [this]() -> platform::DistributedNotificationCenter& { return *notifications; };
        services.environment = [this] {
            HostPaths::Environment environment;
            for (const auto& entry : user.environment()) {
                const auto equals = entry.find('=');
                environment[entry.substr(0, equals)] = entry.substr(equals + 1);
            }
            return environment;
        };
        services.automation = false;
        return services;
    }

    // Makes the host and launches it as the application framework does.
    void launch(HostServices services, bool background = false) {
        auto& application = toolkit::Application::shared();
        application.reset();
        host = std::make_shared<HostApplication>(background, std::move(services));
        application.delegate = host;
        host->applicationDidFinishLaunching(application);
    }

    void TearDown() override {
        if (!host)
            return;
        auto& application = toolkit::Application::shared();
        application.terminate();
        EXPECT_TRUE(pumpUntil([&] { return application.hasTerminated(); }));
        application.reset();
        host.reset();
        EXPECT_TRUE(test::waitUntil([&] { return user.leftoverProcesses().empty(); }));
    }

    // Runs the main loop until `condition` holds, as the application's own loop would.
    bool pumpUntil(const std::function<bool()>& condition, double seconds = 30) {
        return test::runMainLoopUntil(condition, std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
    }

    TestUser user;
    std::unique_ptr<platform::DistributedNotificationCenter> notifications;
    std::shared_ptr<HostApplication> host;
};

} // namespace tessary::e2e
