/*
 * Decides whether the host gets a desktop front-end, and loads it from a shared module if so. One
 * overload derives the module's path from the running executable; the other checks the
 * environment, the display, the path, the module and its entry point in that order. The first step
 * that fails returns null, and an empty message then means that running headless needs no
 * explanation.
 */
#include "app/host/FrontEndLoader.h"

#include "platform/DisplayServer.h"

#include <cstdlib>
#include <dlfcn.h>
#include <string_view>
#include <system_error>

namespace tessary::FrontEndLoader {
namespace {

constexpr const char* headlessNote = "; running headless";

} // namespace

std::shared_ptr<toolkit::DesktopFrontEnd> load(const std::filesystem::path& module, std::string& message) {
    message.clear();
    const char* choice = std::getenv("TESSARY_FRONTEND");
    // Only the exact word counts: unset, empty or "Headless" all go on to the display probe.
    if (choice != nullptr && std::string_view(choice) == "headless")
        return nullptr;
    const platform::DisplayProbe probe = platform::findDisplayServer();
    if (!probe.server) {
        if (!probe.problem.empty())
            message = probe.problem + headlessNote;
        return nullptr;
    }
    // Only an absolute path: a bare name would send the loader through its search path.
    if (!module.is_absolute()) {
        message = "the desktop front-end has no module path" + std::string(headlessNote);
        return nullptr;
    }
    // The module stays loaded for the life of the process: Qt cannot be unloaded once started.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may itself return null; the module's path then stands in for the reason.
        const char* error = dlerror();
        message = "cannot load the desktop front-end (" + std::string(error != nullptr ? error : module.string()) +
                  ")" + headlessNote;
        return nullptr;
    }
    using Entry = toolkit::DesktopFrontEnd* (*)(const platform::DisplayServer*, std::string*);
    // The cast is unchecked, so the module's exported function must keep exactly this signature.
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, toolkit::desktopFrontEndEntryPoint));
    if (entry == nullptr) {
        message = "the desktop front-end module has no entry point" + std::string(headlessNote);
        return nullptr;
    }
    std::string problem;
    // The returned object is owned, and deleted, by the shared pointer. The display argument
    // points into the local probe, so the module may use it only until this function returns.
    std::shared_ptr<toolkit::DesktopFrontEnd> frontEnd(entry(&*probe.server, &problem));
    if (!frontEnd)
        message = "the desktop front-end cannot start: " + problem + headlessNote;
    return frontEnd;
}

std::shared_ptr<toolkit::DesktopFrontEnd> load(std::string& message) {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        message = "cannot find the executable's folder" + std::string(headlessNote);
        return nullptr;
    }
    // An executable at /opt/app/bin/host looks for its module in /opt/app/bin, whatever the
    // working directory.
    return load(executable.parent_path() / toolkit::desktopFrontEndModuleName, message);
}

} // namespace tessary::FrontEndLoader
