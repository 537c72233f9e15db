#pragma once

#include "toolkit/Event.h"
#include "toolkit/Geometry.h"
#include "toolkit/Responder.h"
#include "toolkit/View.h"

#include <memory>
#include <string>

namespace tessary::toolkit {

class Alert;
class ViewController;
class Window;

// The one screen: 1440 by 900 points, y up, with a 25-point menu bar along the top edge.
struct Screen {
    static Rect frame() { return {{0, 0}, {1440, 900}}; }
    static Rect visibleFrame() { return {{0, 0}, {1440, 875}}; }
};

class WindowDelegate {
public:
    virtual ~WindowDelegate() = default;
    virtual bool windowShouldClose(Window&) { return true; }
    virtual void windowWillClose(Window&) {}
    virtual void windowDidBecomeKey(Window&) {}
    virtual void windowDidResignKey(Window&) {}
    virtual void windowDidResize(Window&) {}
};

// A window. Its frame is in screen coordinates with the origin at the bottom-left and y growing upwards, so moving
// the origin down by the growth in height keeps the top edge in place. A titled window's frame is its content plus
// a 28-point title bar (plus 24 points of toolbar with the preference toolbar style).
class Window : public Responder, public std::enable_shared_from_this<Window> {
public:
    enum StyleMask : unsigned {
        borderless = 0,
        titled = 1u << 0,
        closable = 1u << 1,
        miniaturizable = 1u << 2,
        resizable = 1u << 3,
    };
    enum class ToolbarStyle { automatic, expanded, preference, unified, unifiedCompact };
    enum class TabbingMode { automatic, preferred, disallowed };

    static constexpr double titleBarHeight = 28;
    static constexpr double toolbarHeight = 24;

    // A new window with `contentSize`, placed at the screen's origin, not on screen.
    static std::shared_ptr<Window> make(Size contentSize, unsigned styleMask = titled | closable | miniaturizable);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    std::string title;
    unsigned styleMask = titled | closable | miniaturizable;
    ToolbarStyle toolbarStyle = ToolbarStyle::automatic;
    TabbingMode tabbingMode = TabbingMode::automatic;
    // A released window leaves the application's window list when it closes; a kept one can be shown again.
    bool releasedWhenClosed = true;
    std::weak_ptr<WindowDelegate> delegate;

    Rect frame() const { return frame_; }
    // Moves and resizes the window; `animate` is recorded for callers that ask how the last change was made.
    void setFrame(Rect frame, bool display = true, bool animate = false);
    bool lastFrameChangeAnimated() const { return lastAnimated_; }
    Rect contentRect() const;
    Size contentSize() const { return contentRect().size; }
    // Resizes the content keeping the top-left corner in place.
    void setContentSize(Size size);
    Rect frameRectForContentRect(Rect content) const;
    double frameDecorationHeight() const;

    std::shared_ptr<View> contentView() const { return contentView_; }
    void setContentView(std::shared_ptr<View> view);
    std::shared_ptr<ViewController> contentViewController() const { return contentViewController_; }
    void setContentViewController(std::shared_ptr<ViewController> controller);
    // Gives the content view the content size and lays out its tree.
    void layoutIfNeeded();

    bool isVisible() const { return visible_; }
    bool isKeyWindow() const;
    bool isMiniaturized() const { return miniaturized_; }
    // Horizontally centred and a little above the middle of the visible screen, like the platform does.
    void center();
    void makeKeyAndOrderFront();
    void orderFront();
    void orderOut();
    // Closes without asking: the delegate hears windowWillClose, the window leaves the screen.
    void close();
    // What the close button does: nothing for a window without the closable style or whose delegate refuses.
    bool performClose();
    void miniaturize();

    std::weak_ptr<View> initialFirstResponder;
    std::shared_ptr<View> firstResponder() const { return firstResponder_.lock(); }
    bool makeFirstResponder(const std::shared_ptr<View>& view);

    // The alert whose panel this is, if any.
    Alert* alert() const { return alert_; }

    // Clicks the enabled, visible button of this window whose key equivalent and modifiers match the event.
    bool performKeyEquivalent(const Event& event);
    // A key press the window itself handles: a matching key equivalent; Return ends the edit of the focused field.
    bool keyDown(const Event& event);

private:
    friend class Alert;
    friend class Application;
    Window() = default;
    void becomeKey();
    void resignKey();

    Rect frame_;
    bool lastAnimated_ = false;
    bool visible_ = false;
    bool miniaturized_ = false;
    std::shared_ptr<View> contentView_;
    std::shared_ptr<ViewController> contentViewController_;
    std::weak_ptr<View> firstResponder_;
    Alert* alert_ = nullptr;
};

} // namespace tessary::toolkit
