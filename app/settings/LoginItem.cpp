#include "app/settings/LoginItem.h"

namespace tessary::LoginItem {

namespace Service = platform::LoginItemService;

Status status() {
    return Service::status();
}

void setEnabled(bool enabled) {
    const Status current = Service::status();
    if (enabled) {
        if (current != Status::enabled)
            Service::registerMainApp();
        return;
    }
    // An item waiting for the person's approval is registered too, and switching off must remove it.
    if (current == Status::enabled || current == Status::requiresApproval)
        Service::unregisterMainApp();
}

} // namespace tessary::LoginItem
