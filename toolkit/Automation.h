#pragma once

#include <functional>
#include <string>

namespace tessary::toolkit {

// The automation protocol (docs/automation.md): one JSON request in, one JSON reply out, on the main thread.
namespace Automation {

using Reply = std::function<void(const std::string& json)>;

// Handles one request line. `reply` runs exactly once, on the main thread: at once for a query or a malformed
// request; for an action once it has run (after the timers it scheduled for now have fired) or once it has opened a
// modal session, whichever comes first. A request never throws.
void handle(const std::string& line, Reply reply);

// The snapshot reply: the status item, its menu, every window's element tree and the alert on screen.
std::string snapshot();

} // namespace Automation
} // namespace tessary::toolkit
