/*
 * Dispatches a command line to one command family. The first argument is compared with the names
 * in a constant table, and the matching row's function receives the remaining arguments; its
 * return value is passed back unchanged as the exit status. The usage text is printed from the
 * same table, so a new row is both runnable and listed without another edit here.
 */
#include "tools/standins/cli/Cli.h"
#include "tools/standins/cli/CommandFamilies.h"

#include <array>
#include <cstdio>
#include <string>

namespace tessary::standins {
namespace {

constexpr std::array families{
    CommandFamily{"preflight", "print the local connection profiles and one profile's state", runPreflightCommand},
    CommandFamily{"skill", "print the prompt that installs the Tessary skill in an agent", runSkillCommands},
    CommandFamily{"agent", "pair a simulated agent and ask the host for approvals", runAgentCommands},
    CommandFamily{"mcp", "serve MCP to an agent on standard input and output (mcp stdio --profile NAME)",
                  runMcpCommands},
    CommandFamily{"update", "check for and download releases from a local folder of releases", runUpdateCommands},
};

void printUsage(std::FILE* stream) {
    std::fputs("usage: tessary COMMAND [ARGUMENTS…]\n\n"
               "Stand-in command-line tool of the Tessary development package. Commands:\n",
               stream);
    // The names are string views, which carry a length but promise no terminating null, hence the
    // explicit precision. Names are padded to ten columns to line up the summaries.
    for (const auto& family : families)
        std::fprintf(stream, "  %-10.*s %.*s\n", int(family.name.size()), family.name.data(),
                     int(family.summary.size()), family.summary.data());
    std::fputs("\nRun \"tessary COMMAND --help\" for the command's own usage.\n", stream);
}

} // namespace

int runCli(const std::vector<std::string>& arguments) {
    // Emptiness is tested first because the other tests read arguments[0]. Requested help goes to
    // standard output with status 0, a missing command to standard error with status 1.
    if (arguments.empty() || arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help") {
        printUsage(arguments.empty() ? stderr : stdout);
        return arguments.empty() ? 1 : 0;
    }
    for (const auto& family : families)
        if (arguments[0] == family.name)
            return family.run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    std::fprintf(stderr, "tessary: unknown command \"%s\"; this stand-in does not provide it\n\n",
                 arguments[0].c_str());
    printUsage(stderr);
    return 1;
}

} // namespace tessary::standins
