#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tessary::platform {

// An alert shown by the desktop itself, for a process that has no interface of its own to show it on (a host that
// could not start, before it had anything a person can reach). One message and one button. It never holds up the
// caller: the process goes on running while the alert is up and hears when it is gone.
class SystemAlert {
public:
    struct Content {
        std::string title;
        std::string message;
        std::string button;
    };

    // Shows `content` when the desktop can: a display is there and a program that shows such alerts is installed.
    // `closed` runs on the main RunLoop once the person has answered or the alert went away otherwise. Nothing when
    // no alert can be shown; `closed` is then never called. Call it and drop the result on the main thread: dropping
    // it takes the alert down without calling `closed`.
    static std::unique_ptr<SystemAlert> show(const Content& content, std::function<void()> closed);

    virtual ~SystemAlert() = default;
};

} // namespace tessary::platform
