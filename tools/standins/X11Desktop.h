#pragma once

// The desktop as the driver sees and operates it on an X display: the top-level windows with what the window manager
// knows of them, pictures of a window or of the screen, and the pointer and keyboard through the XTEST extension
// (input that reaches applications exactly as a person's does).

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct xcb_connection_t xcb_connection_t;

namespace tessary::standins {

class X11Desktop {
public:
    struct Window {
        std::uint32_t id = 0;
        std::string title;
        std::string application; // the class of WM_CLASS ("XMessage"), else its instance name
        std::optional<std::int64_t> pid;
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool focused = false;
    };

    // Pixels as 8-bit red, green, blue rows, top to bottom.
    struct Image {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgb;
    };

    enum class Button { left = 1, middle = 2, right = 3 };

    // Connects to the server DISPLAY names; nothing, with the reason in `problem`, without one or without XTEST.
    static std::unique_ptr<X11Desktop> connect(std::string& problem);
    ~X11Desktop();
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // The viewable top-level windows, bottom to top: the window manager's client list where it keeps one, else the
    // root's mapped children that name themselves (WM_NAME or WM_CLASS).
    std::vector<Window> windows();
    // Whether the connection to the X server is lost (the server ended); nothing on it works any more.
    bool broken() const;
    std::optional<Window> window(std::uint32_t id);

    // Watching: from now on the server tells this connection of every change a listing can show (windows mapped,
    // unmapped, moved, restacked, renamed, focused), on the root and on every window a listing considers, so that a
    // listing is made again only when something changed rather than on every request.
    void watch();
    // The connection to poll for those events.
    int descriptor() const;
    // Reads every event that has arrived (without waiting for more); true when one of them, or a window a listing
    // has just begun to watch, may have changed the listing since the last call.
    bool takeChanges();

    // A picture of the window (its visible part on the screen) or, without one, of the whole screen.
    std::optional<Image> capture(std::optional<std::uint32_t> window, std::string& problem);

    // Pointer actions at screen coordinates.
    bool click(int x, int y, Button button, int count, std::string& problem);
    // Wheel steps: positive dy scrolls down, positive dx right.
    bool scroll(int x, int y, int dx, int dy, std::string& problem);
    // Types UTF-8 text as key presses; characters the keyboard lacks are given a spare key for the moment.
    bool typeText(const std::string& text, std::string& problem);
    // A key by its X keysym name ("Return", "Escape", "a"), with modifiers ("shift", "control", "alt", "super").
    bool pressKey(const std::string& name, const std::vector<std::string>& modifiers, std::string& problem);
    // Raises the window and gives it the input focus (through the window manager when there is one).
    bool focus(std::uint32_t window, std::string& problem);

private:
    X11Desktop() = default;
    struct Keyboard;

    bool movePointer(int x, int y);
    bool fakeButton(int button, bool press);
    bool fakeKey(std::uint8_t keycode, bool press);
    std::uint32_t atom(const char* name);
    // The atoms a listing needs, asked once per connection.
    bool internListingAtoms();
    bool tapKeysym(std::uint32_t keysym, std::string& problem);
    std::optional<std::uint8_t> borrowKey(std::uint32_t keysym, const std::vector<std::uint32_t>& keep,
                                          std::string& problem);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    int screenWidth_ = 0;
    int screenHeight_ = 0;
    std::uint8_t rootDepth_ = 0;
    std::uint32_t rootVisual_ = 0;
    bool resExtension_ = false;
    struct ListingAtoms {
        std::uint32_t clientList = 0; // _NET_CLIENT_LIST_STACKING
        std::uint32_t name = 0;       // _NET_WM_NAME
        std::uint32_t pid = 0;        // _NET_WM_PID
        bool interned = false;
    } listingAtoms_;
    std::vector<std::uint32_t> lastCandidates_; // the windows the last listing asked about
    bool watching_ = false;
    std::set<std::uint32_t> watched_; // the windows whose events are asked for (the root aside)
    // A listing began to watch windows: what changed in them before it did is only seen by listing again.
    bool newlyWatched_ = false;
    std::unique_ptr<Keyboard> keyboard_;
};

// The PNG file of `image`; empty when it cannot be made.
std::string encodePng(const X11Desktop::Image& image);

} // namespace tessary::standins
