// The entry point of TessaryUpdates.so, the module through which the executable extracts and verifies packages.

#include "core/updates/UpdateModule.h"

#include <new>

extern "C" __attribute__((visibility("default"))) tessary::UpdateModule* tessary_update_module_v1();

tessary::UpdateModule* tessary_update_module_v1() {
    try {
        return tessary::UpdateModule::linked().release();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
