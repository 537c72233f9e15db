#pragma once

#include "toolkit/Controls.h"
#include "toolkit/View.h"

#include <memory>
#include <string>

namespace tessary {

// The layout every Settings pane shares: a page of fixed width with its content inset from the edges, and the few
// kinds of text the panes repeat.
namespace Form {

inline constexpr double pageWidth = 580;
// The widest a wrapping text may grow in a pane's second column.
inline constexpr double textWidth = 380;
// The content's distance from the page's top and bottom, and from its sides.
inline constexpr double verticalInset = 22;
inline constexpr double horizontalInset = 28;

// The pane's root view: `content` 22 points below the top and above the bottom of a page `pageWidth` wide. With
// `fill` the content spans the page less 28 points on each side (524 points); otherwise it keeps its own width,
// centred, and never comes closer than 28 points to either side.
std::shared_ptr<toolkit::View> page(std::shared_ptr<toolkit::View> content, bool fill);

// A label that wraps at `Form::textWidth`; `selectable` lets the person copy it.
std::shared_ptr<toolkit::Label> wrappingText(const std::string& text, bool selectable);
// A short explanation under a control: small, secondary, wrapping at `Form::textWidth`, not selectable.
std::shared_ptr<toolkit::Label> note(const std::string& text);

} // namespace Form

// The page that Form::page makes: the layout rules above as a view.
class FormPage : public toolkit::View {
public:
    FormPage(std::shared_ptr<toolkit::View> content, bool fill);

    const std::shared_ptr<toolkit::View>& content() const { return content_; }
    bool fills() const { return fill_; }
    void layout() override;

protected:
    toolkit::Size contentFittingSize() const override;

private:
    std::shared_ptr<toolkit::View> content_;
    bool fill_;
};

} // namespace tessary
