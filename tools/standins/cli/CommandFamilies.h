#pragma once

// The command families of the command-line script, one source file each. A new family is a new file here beside
// the others and one row in the table of CliMain.cpp.

#include <string>
#include <string_view>
#include <vector>

namespace tessary::standins {

struct CommandFamily {
    std::string_view name;
    std::string_view summary;
    // Runs the family with the arguments after its name; returns the exit status.
    int (*run)(const std::vector<std::string>& arguments);
};

// "preflight" and "skill prompt": the setup information of the Connect pane (SetupCommands.cpp).
int runPreflightCommand(const std::vector<std::string>& arguments);
int runSkillCommands(const std::vector<std::string>& arguments);

// "agent": a simulated agent that pairs with the runtime and asks the host for approvals (AgentCommands.cpp).
int runAgentCommands(const std::vector<std::string>& arguments);
// "mcp stdio": MCP for an agent on standard input and output, relayed to the runtime (McpCommands.cpp).
int runMcpCommands(const std::vector<std::string>& arguments);
// "update": the update component, answering from a local folder of releases (UpdateCommands.cpp).
int runUpdateCommands(const std::vector<std::string>& arguments);

} // namespace tessary::standins
