#include "platform/ComputerControl.h"

#include <dlfcn.h>

namespace tessary::platform::ComputerControl {

Registrar lookUp(const std::string& library, const std::string& symbol) {
    // The library stays loaded for the life of the process: the registrar may be called until the very end.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return [](std::int32_t, bool) {};
    using Function = int (*)(std::int32_t, bool);
    auto* function = reinterpret_cast<Function>(dlsym(handle, symbol.c_str()));
    if (function == nullptr) {
        dlclose(handle);
        return [](std::int32_t, bool) {};
    }
    return [function](std::int32_t pid, bool controlling) { static_cast<void>(function(pid, controlling)); };
}

} // namespace tessary::platform::ComputerControl
