#pragma once

#include "core/base/HostPaths.h"
#include "core/connect/ConnectFailure.h"
#include "core/connect/ConnectPreflight.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

namespace platform {
class UserDefaults;
}

// The Connect pane's model: the profile the person chose, what the command-line tool last said about it, and the
// one tool run that may be in progress. Main thread only.
class ConnectAccess : public std::enable_shared_from_this<ConnectAccess> {
public:
    // Runs the tool with `arguments` (after the script) and hands the result over on the main thread.
    using Runner = std::function<void(std::vector<std::string> arguments, std::function<void(ConnectResult)>)>;

    static constexpr std::string_view selectedProfileKey = "connectSelectedProfile";
    // The profile the tool is asked about when none is chosen.
    static constexpr std::string_view defaultProfile = "default";
    static constexpr std::size_t maxProfileBytes = 64;

    // Without `defaults`, the host's own user defaults; without `runner`, ConnectCommand::run with the tool's limits.
    static std::shared_ptr<ConnectAccess>
    make(HostPaths paths, std::shared_ptr<platform::UserDefaults> defaults = nullptr, Runner runner = nullptr);

    bool loaded() const { return loaded_; }
    // Absent: the agent chooses its own connection.
    const std::optional<std::string>& selectedProfile() const { return selectedProfile_; }
    const std::vector<std::string>& profiles() const { return profiles_; }
    // The tool's word on `selectedProfile` from the last accepted preflight.
    const std::optional<ConnectProfileState>& profileState() const { return profileState_; }
    const std::optional<ConnectFailure>& failure() const { return failure_; }
    bool isBusy() const { return busy_; }

    // Called after every change of the state above.
    std::function<void()> onChange;

    // Asks the tool about the profiles once; later calls do nothing.
    void loadIfNeeded();
    // Asks again, unless a run is in progress.
    void reload();
    // Chooses a profile (nothing: let the agent choose) and remembers it across runs. Refused while a run is in
    // progress. The name must be valid; an invalid one is refused too.
    bool select(const std::optional<std::string>& profile);
    // Asks the tool for the installation prompt. The completion runs on the main thread with the text as the tool
    // wrote it, or the failure, unless a run is already in progress (then nothing happens at all).
    void installationPrompt(std::function<void(ConnectResult)> completion);

    // The shell command that pairs `profile`, every word quoted for a POSIX shell.
    static std::string pairCommand(const HostPaths& paths, const std::string& profile);
    // The stdio MCP configuration for `profile` as pretty-printed JSON; nothing when it cannot be written as JSON
    // (a path that is not UTF-8).
    static std::optional<std::string> configuration(const HostPaths& paths, const std::string& profile);
    // 1 to 64 ASCII letters, digits, underscores or hyphens.
    static bool validProfile(std::string_view name);
    // `word` in single quotes, each single quote inside closed, escaped and reopened, so that a shell reads it back
    // as exactly one word whatever it holds.
    static std::string shellQuoted(std::string_view word);

    static std::vector<std::string> preflightArguments(const std::optional<std::string>& profile);
    static std::vector<std::string> promptArguments(const std::optional<std::string>& profile);

private:
    ConnectAccess(HostPaths paths, std::shared_ptr<platform::UserDefaults> defaults, Runner runner);

    void perform(std::vector<std::string> arguments, std::function<void(ConnectResult)> completion);
    void runPreflight();
    void acceptPreflight(const ConnectResult& result, const std::string& requested);
    void changed();

    HostPaths paths_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    Runner runner_;
    bool loaded_ = false;
    std::optional<std::string> selectedProfile_;
    std::vector<std::string> profiles_;
    std::optional<ConnectProfileState> profileState_;
    std::optional<ConnectFailure> failure_;
    bool busy_ = false;
};

} // namespace tessary
