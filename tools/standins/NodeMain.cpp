// Stand-in for the script interpreter (bin/node). The package's two scripts are marker texts; the interpreter reads
// the marker of the script it is given and runs the matching stand-in: the runtime for runtime/host.js, the
// command-line script for runtime/cli.js. Any other script is refused. See docs/standins.md.

#include "tools/standins/Runtime.h"
#include "tools/standins/StandinSupport.h"
#include "tools/standins/cli/Cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tessary::standins {
namespace {

constexpr const char* markerPrefix = "tessary-standin: ";

// The stand-in named by the first marker line of `script` ("runtime", "cli"), or nothing when it carries none.
std::optional<std::string> scriptKind(const std::string& script, std::string& problem) {
    std::ifstream in(script, std::ios::binary);
    if (!in) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    for (int count = 0; count < 32 && std::getline(in, line); ++count) {
        const auto found = line.find(markerPrefix);
        if (found != std::string::npos)
            return line.substr(found + std::strlen(markerPrefix));
    }
    problem = "it is not one of the Tessary package's scripts";
    return std::nullopt;
}

int runInterpreter(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].starts_with("-")) {
        std::fputs("usage: node SCRIPT [ARGUMENTS…]\n"
                   "  This stand-in interpreter runs only the Tessary development package's runtime/host.js and\n"
                   "  runtime/cli.js.\n",
                   stderr);
        return 1;
    }
    const std::string& script = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    std::string problem;
    const auto kind = scriptKind(script, problem);
    if (kind == "runtime")
        return runRuntime(rest);
    if (kind == "cli")
        return runCli(rest);
    std::fprintf(stderr, "node: cannot run %s: %s\n", script.c_str(),
                 kind ? ("unknown stand-in \"" + *kind + "\"").c_str() : problem.c_str());
    return 1;
}

} // namespace
} // namespace tessary::standins

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return tessary::standins::runInterpreter(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "node: %s\n", error.what());
        return 2;
    }
}
