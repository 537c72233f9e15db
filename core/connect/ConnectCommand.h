#pragma once

#include "core/base/HostPaths.h"
#include "core/connect/ConnectFailure.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tessary {

// Runs the package's command-line tool (its interpreter with the command-line script) for setup information: one
// command, its standard output captured whole, standard input and error at the null device. Nothing but the exit
// status and standard output is read.
namespace ConnectCommand {

// Long enough for a slow first start of the interpreter, short enough that a pane never waits on a stuck tool.
inline constexpr double defaultTimeout = 8.0;
// Setup information is a small document or a prompt text; anything larger is not an answer.
inline constexpr std::size_t defaultOutputLimit = 1024 * 1024;
inline constexpr std::size_t readChunk = 8192;
// The longest the reader waits before it looks at the clock and the process again.
inline constexpr double pollInterval = 0.01;

// Runs the tool synchronously: `paths.node()` with `paths.cliScript()` followed by `arguments`, in the environment
// that every worker gets. A tool that is still running after `timeout` seconds (uptime clock), or writes more than
// `outputLimit` bytes, is killed with SIGKILL together with anything it started in its process group. Gives the
// output of a tool that exited with status 0, or the failure.
ConnectResult execute(const HostPaths& paths, const std::vector<std::string>& arguments, double timeout,
                      std::size_t outputLimit);

// Runs `execute` on the utility-quality background pool and hands its result to `completion` on the main queue.
void run(const HostPaths& paths, std::vector<std::string> arguments, double timeout, std::size_t outputLimit,
         std::function<void(ConnectResult)> completion);

} // namespace ConnectCommand

} // namespace tessary
