/*
 * The getters hand back public fields as they stand, and the request methods only append a line to
 * the record, so a request never changes what the getters report. A test sets the fields,
 * refreshes a pane, clicks its controls and compares the record with the list it expects, order
 * included.
 */
#pragma once

// A supervisor stand-in for pane tests: state the test sets, and a record of what the panes asked for.

#include "app/host/HostContext.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tessary::test {

class FakeHostContext : public HostContext {
public:
    // Both folders handed to HostPaths lie below root, so a test that passes a temporary folder
    // keeps them out of the real home.
    explicit FakeHostContext(const std::filesystem::path& root)
        : paths_(root / "Tessary.app/Contents/Resources", root / "home") {}

    const HostPaths& paths() const override { return paths_; }
    bool running() const override { return isRunning; }
    ServiceState serviceState() const override { return state; }
    std::string serviceStatus() const override { return status; }
    const std::vector<ClientRecord>& clients() const override { return clientList; }
    const ClientGrantTracker& clientGrants() const override { return grants; }
    bool httpEnabled() const override { return http; }
    const std::optional<std::string>& httpStatus() const override { return httpText; }
    bool controlling() const override { return isControlling; }

    void grantAllApps(const std::string& clientID) override { calls.push_back("grantAllApps " + clientID); }
    void revokeClient(const std::string& clientID) override { calls.push_back("revokeClient " + clientID); }
    void installCLI() override { calls.push_back("installCLI"); }
    void requestPermissions() override { calls.push_back("requestPermissions"); }
    void togglePause() override { calls.push_back("togglePause"); }
    void emergencyStop() override { calls.push_back("emergencyStop"); }
    void restartServices() override { calls.push_back("restartServices"); }
    // The argument survives only in the recorded text, as 1 or 0; http keeps the value the test
    // gave it.
    void setHTTPEnabled(bool enabled) override { calls.push_back(enabled ? "setHTTPEnabled 1" : "setHTTPEnabled 0"); }
    void quitForUpdate() override { calls.push_back("quitForUpdate"); }

    bool isRunning = false;
    ServiceState state = ServiceState::stopped;
    std::string status = "Not started";
    std::vector<ClientRecord> clientList;
    ClientGrantTracker grants;
    bool http = false;
    std::optional<std::string> httpText;
    bool isControlling = false;
    // Oldest first. Requests about a client carry its ID after a space.
    std::vector<std::string> calls;

private:
    HostPaths paths_;
};

} // namespace tessary::test
