#pragma once

#include <functional>
#include <map>
#include <string>

namespace tessary::toolkit {

class MenuItem;

// Actions the toolkit's own objects perform, for items that leave their target to the responder chain.
namespace StandardAction {
inline constexpr const char* terminate = "terminate:";                   // the application
inline constexpr const char* performClose = "performClose:";             // a window: its close button
inline constexpr const char* performMiniaturize = "performMiniaturize:"; // a window
} // namespace StandardAction

// Something that can perform named actions. Menu items without a target look for the first responder along the
// chain (focused view, its superviews, the key window, the window's delegate, the application, the application's
// delegate) that performs their action, which is how the main menu's "Close" reaches whichever window is in front.
class Responder {
public:
    using ActionHandler = std::function<void(MenuItem& sender)>;

    virtual ~Responder() = default;

    // Registers what this responder does for `action` (for example "openSettings" or "performClose:").
    void setActionHandler(const std::string& action, ActionHandler handler);
    virtual bool respondsToAction(const std::string& action) const;
    // Performs `action` when this responder knows it; false otherwise.
    virtual bool performAction(const std::string& action, MenuItem& sender);

    // The next responder of the view chain (a view's superview, the content view's window); none by default.
    virtual Responder* nextResponder() const { return nullptr; }

private:
    std::map<std::string, ActionHandler> handlers_;
};

} // namespace tessary::toolkit
