/*
 * Maps action names to handlers; setting an empty handler removes the name, so a name that
 * respondsToAction() accepts has a handler to call.
 */
#include "toolkit/Responder.h"

namespace tessary::toolkit {

void Responder::setActionHandler(const std::string& action, ActionHandler handler) {
    if (handler)
        handlers_[action] = std::move(handler);
    else
        handlers_.erase(action);
}

bool Responder::respondsToAction(const std::string& action) const {
    return handlers_.count(action) != 0;
}

bool Responder::performAction(const std::string& action, MenuItem& sender) {
    auto it = handlers_.find(action);
    if (it == handlers_.end())
        return false;
    // A copy: the handler may replace itself.
    ActionHandler handler = it->second;
    handler(sender);
    // True means that a handler ran, whatever it did.
    return true;
}

} // namespace tessary::toolkit
