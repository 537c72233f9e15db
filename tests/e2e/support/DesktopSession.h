#pragma once

// A desktop session of the test's own for end-to-end tests of the desktop front-end and driver: an X server (Xvfb) on
// a free display and a private D-Bus session bus (dbus-daemon with its own configuration in the test's folder), and the
// desktop's side of the bus played by desktop-bus-probe (tests/desktop-session): a StatusNotifierWatcher, a
// notification server, and readers of a tray item and its menu. Every process it starts ends with it.

#include "tests/e2e/support/E2ESupport.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::e2e {

// The program `name` as the shell finds it on PATH; nothing when it is not installed.
std::optional<std::filesystem::path> programOnPath(const std::string& name);

// The font of windows whose text the tests read back (xmessage -fn): named exactly, since a pattern such as
// "-*-*-*-*-*-*-24-*" picks whichever matching font sorts first, and another font package installed on the machine
// (a window manager brings Type 1 fonts) would change what text recognition has to read.
inline constexpr const char* readableXFont = "-misc-fixed-medium-r-semicondensed--24-*-*-*-*-*-iso8859-1";

// An X server of the test's own (Xvfb) on a free display; it ends with the object.
class VirtualDisplay {
public:
    // Why no server can be started here (Xvfb is not installed), or nothing when one can.
    static std::optional<std::string> unavailable();
    // Throws std::runtime_error when no display could be started.
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N"
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<Process> server_;
    std::string name_;
};

class DesktopSession {
public:
    // Why no session can be made here (a program of the session is not installed), or nothing when one can.
    static std::optional<std::string> unavailable();

    // Starts the X server and the bus; `folder` holds the bus's configuration and socket. Throws std::runtime_error
    // when either does not come up.
    explicit DesktopSession(const std::filesystem::path& folder);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    const std::string& display() const { return xServer_.name(); }
    const std::string& busAddress() const { return busAddress_; }

    // What a program of this session has in its environment: its display and bus, and nothing of another session
    // (no Wayland display, Qt's platform chosen from the display).
    std::map<std::string, std::string> environment() const;

    // A probe that serves until it is dropped ("watcher", "notifications"); started once it owns its name.
    std::unique_ptr<Process> serve(const std::string& role) const;
    // A probe that asks once ("item", "layout", "click") and its one answer line.
    Json ask(const std::vector<std::string>& arguments) const;

    // The session's accessibility bus (at-spi-bus-launcher, which starts the bus and its registry); ends when
    // dropped. Why it cannot be had here, or nothing when it can.
    static std::optional<std::string> accessibilityUnavailable();
    std::unique_ptr<Process> startAccessibility() const;
    // What a screen reader reads or does there (desktop-a11y-probe "tree", "press") and its one answer line.
    Json askAccessibility(const std::vector<std::string>& arguments) const;

private:
    std::vector<std::string> probeEnvironment() const;

    VirtualDisplay xServer_;
    std::unique_ptr<Process> bus_;
    std::string busAddress_;
};

// The nodes of an accessible tree (as desktop-a11y-probe gives it) with role `role`, depth first.
std::vector<Json> accessibleNodes(const Json& tree, const std::string& role);

// A tray item's menu as the probe read it: the node whose label is `label` (Qt marks a mnemonic with "_"), searched
// depth first; nothing when there is none.
std::optional<Json> menuNode(const Json& layout, const std::string& label);
// The labels of the menu's top-level items, separators as "-", hidden ones left out.
std::vector<std::string> menuLabels(const Json& layout);

} // namespace tessary::e2e
