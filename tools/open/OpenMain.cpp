// tessary-open: reopens an application package after the update swap, the way the swap script calls the platform's
// opener: "tessary-open [-g] APP [--args ARGUMENTS…]". The application is started detached (a session of its own,
// not a child of the script) with exactly the given arguments; -g (do not bring it to the front) is accepted and has
// nothing to change on a headless host. Status 0 once the executable has started, 1 when it could not, 2 for bad
// usage.

#include "platform/RunLoop.h"
#include "platform/Workspace.h"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    tessary::platform::Workspace::OpenConfiguration configuration;
    configuration.activates = true;
    std::string app;
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (arguments[index] == "-g") {
            configuration.activates = false;
        } else if (arguments[index] == "--args") {
            configuration.arguments.assign(arguments.begin() + static_cast<long>(index) + 1, arguments.end());
            break;
        } else if (app.empty() && !arguments[index].starts_with("-")) {
            app = arguments[index];
        } else {
            app.clear();
            break;
        }
    }
    if (app.empty()) {
        std::fputs("usage: tessary-open [-g] APP [--args ARGUMENTS…]\n", stderr);
        return 2;
    }
    int status = 1;
    auto& loop = tessary::platform::RunLoop::main();
    tessary::platform::Workspace::openApplication(app, configuration, [&](std::exception_ptr error) {
        status = 0;
        if (error) {
            status = 1;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                std::fprintf(stderr, "tessary-open: cannot open %s: %s\n", app.c_str(), failure.what());
            }
        }
        loop.stop();
    });
    loop.run();
    return status;
}
