#pragma once

#include "toolkit/Geometry.h"
#include "toolkit/NamedColor.h"
#include "toolkit/Responder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::toolkit {

class Window;

enum class UserInterfaceLayoutOrientation { horizontal, vertical };

// The base of every view: a node of the retained tree with the properties that automation and accessibility read.
// Nothing draws. Sizes come from the layout (docs/toolkit-layout.md): a view's fitting size is its fixed width and
// height where set, else what its content needs; layout() gives each subview its frame, top-left origin, y down.
class View : public Responder, public std::enable_shared_from_this<View> {
public:
    View() = default;
    ~View() override;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    static std::shared_ptr<View> make() { return std::make_shared<View>(); }

    std::string identifier;
    std::string accessibilityLabel;
    std::string toolTip;
    bool hidden = false;
    bool enabled = true;
    // Whether assistive technology sees this view (an icon beside its text is often hidden from it).
    bool accessibilityElement = true;
    // The role that assistive technology and automation give the view in place of its own, when set: "group" for a
    // view that gathers related controls into one element (a card).
    std::string accessibilityRole;
    std::optional<bool> accessibilityExpanded;

    // Stand-ins for width and height constraints: a fixed value replaces what the content asks for.
    std::optional<double> fixedWidth;
    std::optional<double> fixedHeight;
    std::optional<double> minimumWidth;
    // Priorities as the platform numbers them (1 to 1000). The stack view gives spare room to the member that hugs
    // least; the compression resistances are kept for callers but the layout never compresses.
    double horizontalHuggingPriority = 250;
    double verticalHuggingPriority = 250;
    double horizontalCompressionResistance = 750;
    double verticalCompressionResistance = 750;

    Rect frame;

    // What the view draws of its own behind its subviews, as a layer-backed view does: its bounds filled with
    // `color` and edged with a line `borderWidth` wide in `borderColor`, the corners rounded by `cornerRadius`.
    // Without one the view draws nothing of its own.
    struct Background {
        NamedColor color = NamedColor::clear;
        double cornerRadius = 0;
        NamedColor borderColor = NamedColor::clear;
        double borderWidth = 0;
    };
    std::optional<Background> background;

    // The element role that automation reports ("view", "label", "button", …).
    virtual std::string role() const { return "view"; }

    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    void addSubview(std::shared_ptr<View> view);
    void removeFromSuperview();
    void removeAllSubviews();
    View* superview() const { return superview_; }
    // The window whose content tree holds this view, if any.
    Window* window() const;

    // Hidden itself or through an ancestor (or a hidden grid row, or an unselected tab).
    bool isHiddenOrHasHiddenAncestor() const;
    // Enabled itself and every ancestor.
    bool isEffectivelyEnabled() const;
    // Whether this view hides `child` although the child itself is not hidden (a grid row that is hidden).
    virtual bool hidesSubview(const View& child) const;

    // What the content asks for, or none (a plain view, a spacer).
    virtual std::optional<Size> intrinsicContentSize() const { return std::nullopt; }
    // The smallest size that shows the content: fixed dimensions first, else the content's size.
    Size fittingSize() const;
    // Gives every subview its frame inside this view's current frame, then lays each out in turn.
    virtual void layout();
    // Sets the frame's size to the fitting size and lays the subtree out.
    void sizeToFit();

    // Depth-first search of this subtree (this view included).
    std::shared_ptr<View> findView(const std::string& identifier);

    // The view's controller when it has one, else its superview, else (for a content view) its window.
    Responder* nextResponder() const override;
    // The responder after this view's controller: the superview, or the window.
    Responder* responderAfterController() const;

protected:
    // The size the content needs when no fixed size is set. A plain view: the union of its subviews' fitting
    // sizes, all placed at its top-left corner.
    virtual Size contentFittingSize() const;

private:
    friend class ViewController;
    friend class Window;
    std::vector<std::shared_ptr<View>> subviews_;
    Responder* controller_ = nullptr; // the view controller whose view this is: next in the chain
    View* superview_ = nullptr;
    Window* window_ = nullptr; // set on a window's content view only
};

} // namespace tessary::toolkit
