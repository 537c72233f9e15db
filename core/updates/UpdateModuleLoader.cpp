#include "core/updates/UpdateModule.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <system_error>

namespace tessary {

std::shared_ptr<UpdateModule> UpdateModule::load(const std::filesystem::path& path) {
    // Only an absolute path: a bare name would send the loader through its search path.
    if (!path.is_absolute())
        return nullptr;
    // One object per module for the whole process: the library stays loaded, since its objects run its code.
    static std::mutex lock;
    static std::map<std::filesystem::path, std::shared_ptr<UpdateModule>> loaded;
    std::lock_guard guard(lock);
    if (const auto found = loaded.find(path); found != loaded.end())
        return found->second;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return nullptr;
    using Entry = UpdateModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, updateModuleEntryPoint));
    std::shared_ptr<UpdateModule> module(entry != nullptr ? entry() : nullptr);
    if (module)
        loaded.emplace(path, module);
    return module;
}

std::shared_ptr<UpdateModule> UpdateModule::loadBesideExecutable() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return nullptr;
    return load(executable.parent_path() / updateModuleName);
}

} // namespace tessary
