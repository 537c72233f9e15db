/*
 * Builds the text and button controls and gives them their sizes, typing, clicking and selection
 * behaviour. Natural sizes come from the fixed text metric of Font and measureText, so they depend
 * only on the control's own fields. Input changes the control's fields first and then calls its
 * callback, which therefore reads the new value from the control it is handed. Selectable labels
 * and text views pass menu actions to a TextSelection and fall back to View for whatever it does
 * not take.
 */
#include "toolkit/Controls.h"

#include "toolkit/GeneralPasteboard.h"

#include <algorithm>
#include <cmath>

namespace tessary::toolkit {

std::shared_ptr<Label> Label::make(std::string text) {
    auto label = std::make_shared<Label>();
    label->text = std::move(text);
    return label;
}

// preferredMaxLayoutWidth stays 0 here, so the text breaks only at line feeds until a caller sets
// a width.
std::shared_ptr<Label> Label::wrapping(std::string text) {
    auto label = make(std::move(text));
    label->wraps = true;
    label->selectable = true;
    label->lineBreakMode = LineBreakMode::wordWrapping;
    return label;
}

std::shared_ptr<Label> Label::field(std::string text) {
    auto label = make(std::move(text));
    label->editable = true;
    label->selectable = true;
    label->bezeled = true;
    return label;
}

std::optional<Size> Label::intrinsicContentSize() const {
    // A field is sized as one line with room for its bezel. In the default 13-point font "Name"
    // measures 26, and 26 + 8 is below the minimum, so the field is 96 by 22.
    if (editable)
        return Size{std::max(96.0, font.widthOf(text) + 8), font.lineHeight() + 6};
    return measureText(text, font, wraps ? preferredMaxLayoutWidth : 0);
}

// The start is clamped first so that the subtraction cannot wrap below zero. With 5 bytes of text,
// start 3 and length 10 select 2 bytes; start 9 becomes 5 and selects nothing.
void TextSelection::select(const std::string& text, std::size_t start, std::size_t length) {
    start = std::min(start, text.size());
    selected_ = Selected{text, start, std::min(length, text.size() - start)};
}

std::string TextSelection::selectedText(const std::string& text) const {
    // Comparing with the copy kept by select() means code that replaces the text need not clear
    // the selection, and the stored range always fits the string it is applied to.
    if (!selected_ || selected_->text != text)
        return {};
    return text.substr(selected_->start, selected_->length);
}

bool TextSelection::responds(const std::string& action, const std::string& text) const {
    if (action == selectAllAction)
        return !text.empty();
    if (action == copyAction)
        return !selectedText(text).empty();
    return false;
}

bool TextSelection::perform(const std::string& action, const std::string& text) {
    // Past this check an action other than select-all must be a copy with a non-empty selection.
    if (!responds(action, text))
        return false;
    if (action == selectAllAction) {
        select(text, 0, text.size());
        return true;
    }
    // A refused write leaves the pasteboard as it was; the menu item has nothing more to say about it.
    copyStringToPasteboard(selectedText(text));
    return true;
}

bool Label::respondsToAction(const std::string& action) const {
    // The condition must match the one in performAction, or a menu item could be enabled for an
    // action that then does nothing.
    if ((selectable || editable) && selection.responds(action, text))
        return true;
    return View::respondsToAction(action);
}

bool Label::performAction(const std::string& action, MenuItem& sender) {
    if ((selectable || editable) && selection.perform(action, text))
        return true;
    return View::performAction(action, sender);
}

bool TextView::respondsToAction(const std::string& action) const {
    if ((selectable || editable) && selection.responds(action, text))
        return true;
    return View::respondsToAction(action);
}

bool TextView::performAction(const std::string& action, MenuItem& sender) {
    if ((selectable || editable) && selection.perform(action, text))
        return true;
    return View::performAction(action, sender);
}

void Label::typeText(const std::string& value) {
    if (!editable)
        return;
    // The value replaces the whole text and is not appended. Assigning `text` directly skips the
    // callback.
    text = value;
    if (onTextChange)
        onTextChange(*this);
}

void Label::endEditing() {
    if (editable && onEndEditing)
        onEndEditing(*this);
}

std::shared_ptr<Button> Button::make(std::string title, Action action) {
    auto button = std::make_shared<Button>();
    button->title = std::move(title);
    button->action = std::move(action);
    return button;
}

std::shared_ptr<Button> Button::checkbox(std::string title, Action action) {
    auto button = make(std::move(title), std::move(action));
    button->type = ButtonType::switchButton;
    button->bezelStyle = BezelStyle::regularSquare;
    button->alignment = TextAlignment::natural;
    return button;
}

bool Button::isStateful() const {
    return type != ButtonType::momentaryPushIn;
}

std::string Button::role() const {
    switch (type) {
    case ButtonType::switchButton:
        return "checkbox";
    case ButtonType::radio:
        return "radioButton";
    case ButtonType::toggle:
    case ButtonType::pushOnPushOff:
        return "toggle";
    case ButtonType::momentaryPushIn:
        break;
    }
    return "button";
}

std::optional<Size> Button::intrinsicContentSize() const {
    const double titleWidth = imagePosition == ImagePosition::imageOnly ? 0 : font.widthOf(title);
    const bool showsImage = image && imagePosition != ImagePosition::noImage;
    const double imageWidth = showsImage ? image->size.width : 0;
    const double gap = showsImage && titleWidth > 0 ? 4 : 0;
    // The box takes 18 points beside the title; image, border and control size play no part. A
    // checkbox titled "Save" in the default font is 18 + 26 = 44 wide and 18 high.
    if (type == ButtonType::switchButton || type == ButtonType::radio)
        return Size{18 + titleWidth, std::max(18.0, font.lineHeight())};
    const double content = titleWidth + gap + imageWidth;
    const double contentHeight = std::max(font.lineHeight(), showsImage ? image->size.height : 0.0);
    if (!bordered)
        return Size{content, contentHeight};
    double height = 21;
    if (controlSize == ControlSize::small || controlSize == ControlSize::mini)
        height = 18;
    else if (controlSize == ControlSize::large)
        height = 28;
    // "Save" on a regular bordered button gives 26 + 24 = 50 by 21, as the 16-point line plus 4
    // stays under the 21 minimum. A taller image or font raises the height.
    return Size{std::max(32.0, content + 24), std::max(height, contentHeight + 4)};
}

bool Button::performClick() {
    if (!enabled)
        return false;
    // The flip comes before the action, so the action sees the new state. A mixed state turns on.
    if (isStateful())
        state = state == ControlState::on ? ControlState::off : ControlState::on;
    // A copy: the action may replace or release the button's action.
    Action run = action;
    // Holds the button until the action returns, even if the action drops the last other reference
    // to it. For a button not owned by a shared_ptr this is null and the click still runs.
    std::shared_ptr<View> keepAlive = weak_from_this().lock();
    if (run)
        run(*this);
    return true;
}

std::optional<Size> ComboBox::intrinsicContentSize() const {
    return Size{std::max(96.0, font.widthOf(text) + 28), 22};
}

void ComboBox::typeText(const std::string& value) {
    if (!editable)
        return;
    text = value;
    // Typed text counts as no list choice, even when it equals an item.
    selectedIndex = -1;
    if (onTextChange)
        onTextChange(*this);
}

void ComboBox::endEditing() {
    if (onEndEditing)
        onEndEditing(*this);
}

// An index outside the list changes nothing and reports nothing. A valid one reports through
// onSelectionChange alone, not onTextChange, and does so even if it was already selected.
bool ComboBox::selectItem(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= items.size())
        return false;
    selectedIndex = index;
    text = items[static_cast<std::size_t>(index)];
    if (onSelectionChange)
        onSelectionChange(*this);
    return true;
}

void SearchField::typeText(const std::string& value) {
    text = value;
    if (onTextChange)
        onTextChange(*this);
}

void SearchField::endEditing() {
    if (onEndEditing)
        onEndEditing(*this);
}

void TextView::typeText(const std::string& value) {
    if (!editable)
        return;
    text = value;
    if (onTextChange)
        onTextChange(*this);
}

void TextView::endEditing() {
    if (editable && onEndEditing)
        onEndEditing(*this);
}

// The inset is taken off both sides before wrapping and added back after. A width of 200 with an
// inset of 5 wraps text at 190. With no width yet, the text is measured unwrapped and its widest
// line sets the width.
Size TextView::contentFittingSize() const {
    const double width = fixedWidth ? *fixedWidth : frame.size.width;
    const double textWidth = std::max(0.0, width - 2 * textContainerInset.width);
    const Size text_ = measureText(text, font, textWidth);
    return {width > 0 ? width : text_.width + 2 * textContainerInset.width,
            text_.height + 2 * textContainerInset.height};
}

std::optional<Size> ProgressIndicator::intrinsicContentSize() const {
    if (style == Style::spinning)
        return controlSize == ControlSize::small ? Size{16, 16} : Size{32, 32};
    // A bar has no natural width, only a height; its width has to come from the layout.
    return Size{0, controlSize == ControlSize::small ? 12.0 : 20.0};
}

std::shared_ptr<ImageView> ImageView::make(std::optional<Image> image) {
    auto view = std::make_shared<ImageView>();
    view->image = std::move(image);
    return view;
}

std::optional<Size> ImageView::intrinsicContentSize() const {
    // Without an image the size is zero, not absent.
    return image ? image->size : Size{};
}

} // namespace tessary::toolkit
