/*
 * Makes the page and text views shared by the settings panes. A `FormPage` wraps one content view:
 * `contentFittingSize` reports the size it needs including insets, and `layout` places the content
 * either stretched between the side insets or centred at its own width.
 */
#include "app/settings/Form.h"

#include <algorithm>

namespace tessary {

using toolkit::Size;

namespace Form {

std::shared_ptr<toolkit::View> page(std::shared_ptr<toolkit::View> content, bool fill) {
    return std::make_shared<FormPage>(std::move(content), fill);
}

std::shared_ptr<toolkit::Label> wrappingText(const std::string& text, bool selectable) {
    auto label = toolkit::Label::wrapping(text);
    label->preferredMaxLayoutWidth = textWidth;
    label->selectable = selectable;
    return label;
}

std::shared_ptr<toolkit::Label> note(const std::string& text) {
    auto label = wrappingText(text, false);
    label->font = toolkit::Font::small();
    label->textColor = toolkit::NamedColor::secondaryLabel;
    return label;
}

} // namespace Form

FormPage::FormPage(std::shared_ptr<toolkit::View> content, bool fill) : content_(std::move(content)), fill_(fill) {
    fixedWidth = Form::pageWidth;
    addSubview(content_);
}

Size FormPage::contentFittingSize() const {
    const Size inner = content_->fittingSize();
    // A filling page keeps the standard width whatever its content asks for; otherwise wide
    // content widens the page.
    const double width = fill_ ? Form::pageWidth : std::max(Form::pageWidth, inner.width + 2 * Form::horizontalInset);
    return {width, inner.height + 2 * Form::verticalInset};
}

void FormPage::layout() {
    const Size inner = content_->fittingSize();
    double x = Form::horizontalInset;
    double width = frame.size.width - 2 * Form::horizontalInset;
    if (!fill_) {
        width = inner.width;
        // Centres the content but keeps the left inset: a frame 600 wide with content 400 wide
        // gives (600 - 400) / 2 = 100, while content wider than the frame would give a negative
        // offset.
        x = std::max(Form::horizontalInset, (frame.size.width - width) / 2);
    }
    // The bottom inset gives way to the content's own height, as a constraint of lower priority would.
    content_->frame = {{x, Form::verticalInset}, {std::max(0.0, width), inner.height}};
    // Runs after the frame is set, because the content arranges its own subviews within it.
    content_->layout();
}

} // namespace tessary
