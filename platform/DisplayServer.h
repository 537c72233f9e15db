#pragma once

#include <optional>
#include <string>

namespace tessary::platform {

// A display server that this process can show windows on.
struct DisplayServer {
    enum class Kind { wayland, x11 };
    Kind kind = Kind::x11;
    // The value of WAYLAND_DISPLAY or DISPLAY that names it.
    std::string name;
};

struct DisplayProbe {
    std::optional<DisplayServer> server;
    // Why there is no server, for the person who expected windows; empty when neither variable names one.
    std::string problem;
};

// The server named by WAYLAND_DISPLAY, else the one named by DISPLAY (the X server of a Wayland session is the
// second choice). A name counts only when a server accepts a connection there: a variable left over from another
// session names nothing. Nothing is sent to the server.
DisplayProbe findDisplayServer();

} // namespace tessary::platform
