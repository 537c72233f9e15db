#include "platform/TextRecognizer.h"

#include <cstdlib>
#include <dlfcn.h>
#include <system_error>

namespace tessary::platform {

std::unique_ptr<TextRecognitionServices> loadTextRecognitionServices(const std::filesystem::path& module) {
    // Only an absolute path: a bare name would send the loader through its search path.
    if (!module.is_absolute())
        return nullptr;
    // Tesseract's OpenMP workers spin while they wait; on the small images of this mode they slow recognition down
    // several times over, the more so on a busy machine. The thread limit is read once, when the OpenMP runtime
    // loads with the module, so it is set before; a limit the user chose stays.
    setenv("OMP_THREAD_LIMIT", "1", 0);
    // The module stays loaded for the life of the process: the objects it makes run its code until exit.
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    using Entry = TextRecognitionServices* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, textRecognitionEntryPoint));
    if (entry == nullptr)
        return nullptr;
    return std::unique_ptr<TextRecognitionServices>(entry());
}

std::unique_ptr<TextRecognitionServices> loadTextRecognitionServices() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return nullptr;
    return loadTextRecognitionServices(executable.parent_path() / textRecognitionModuleName);
}

} // namespace tessary::platform
