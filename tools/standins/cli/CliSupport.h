#pragma once

// What the command families share: where the data directory is, the platform's name, and a line-based connection
// to the runtime.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessary::standins {

// ~/Library/Application Support/Tessary with HOME from the environment (the password entry's home when HOME is not
// an absolute path). Throws StandinError when there is no home directory at all.
std::string dataDirectory();

// The package's Contents/Resources, from where this program runs (Resources/bin/node); empty when unknown.
std::string packageResources();

// The platform the command line reports in its answers: "linux-" and the machine's architecture.
std::string platformName();

// One connection to the runtime's socket: a JSON request per line out, JSON reply lines back.
class RuntimeConnection {
public:
    // Connects to `path`; throws StandinError with a message for people when nothing answers there.
    explicit RuntimeConnection(const std::string& path);
    ~RuntimeConnection();
    RuntimeConnection(const RuntimeConnection&) = delete;
    RuntimeConnection& operator=(const RuntimeConnection&) = delete;

    void send(const nlohmann::json& request);
    // The next reply; throws StandinError when the runtime closes the connection, sends something that is not
    // JSON, or nothing comes within `timeoutSeconds` (waits forever without).
    nlohmann::json receive(std::optional<double> timeoutSeconds = std::nullopt);

private:
    int descriptor_ = -1;
    std::string buffer_;
};

// Removes every occurrence of `--name VALUE` from `arguments` and gives the values in order.
std::vector<std::string> takeOptionValues(std::vector<std::string>& arguments, const std::string& name);
std::optional<std::string> takeOption(std::vector<std::string>& arguments, const std::string& name);
bool takeFlag(std::vector<std::string>& arguments, const std::string& name);

} // namespace tessary::standins
