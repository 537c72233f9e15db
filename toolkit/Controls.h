#pragma once

#include "toolkit/Font.h"
#include "toolkit/Image.h"
#include "toolkit/NamedColor.h"
#include "toolkit/View.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary::toolkit {

enum class TextAlignment { natural, left, center, right };
enum class LineBreakMode { wordWrapping, charWrapping, clipping, truncatingHead, truncatingTail, truncatingMiddle };
enum class ControlSize { mini, small, regular, large };
enum class ControlState { off = 0, on = 1, mixed = -1 };

// A control whose text the user types: typing replaces the text and reports the change; ending the edit (Return,
// leaving the field) reports the end. Automation types through this interface.
class TextInput {
public:
    virtual ~TextInput() = default;
    virtual bool isEditable() const = 0;
    virtual void typeText(const std::string& text) = 0;
    virtual void endEditing() = 0;
};

// The selection of a text the person can select (a selectable label, a text view). The standard actions work on
// it: "selectAll:" selects the whole text, "copy:" puts the selection on the general pasteboard as plain text. A
// selection belongs to the text it was made in: once the text is replaced, nothing is selected.
class TextSelection {
public:
    static constexpr const char* selectAllAction = "selectAll:";
    static constexpr const char* copyAction = "copy:";

    // Selects `length` bytes from `start` of `text` (clamped to it).
    void select(const std::string& text, std::size_t start, std::size_t length);
    void clear() { selected_.reset(); }
    // What is selected of `text` now: empty when nothing is, or when the text has changed since.
    std::string selectedText(const std::string& text) const;

    // Whether the action can run now, and running it, for a text that is selectable.
    bool responds(const std::string& action, const std::string& text) const;
    bool perform(const std::string& action, const std::string& text);

private:
    struct Selected {
        std::string text;
        std::size_t start = 0;
        std::size_t length = 0;
    };
    std::optional<Selected> selected_;
};

// A text field: a static label (not wrapping, not selectable), a wrapping label (selectable), or an editable field.
class Label : public View, public TextInput {
public:
    static std::shared_ptr<Label> make(std::string text);
    static std::shared_ptr<Label> wrapping(std::string text);
    static std::shared_ptr<Label> field(std::string text = {});

    std::string text;
    std::string placeholder;
    Font font;
    NamedColor textColor = NamedColor::label;
    TextAlignment alignment = TextAlignment::natural;
    LineBreakMode lineBreakMode = LineBreakMode::clipping;
    bool wraps = false;
    bool selectable = false;
    bool editable = false;
    bool bezeled = false;
    // The width at which a wrapping label breaks its lines; 0 lets it grow as wide as its longest paragraph.
    double preferredMaxLayoutWidth = 0;

    std::function<void(Label&)> onTextChange;
    std::function<void(Label&)> onEndEditing;
    // Used when the label is selectable or editable.
    TextSelection selection;

    std::string role() const override { return editable ? "textField" : "label"; }
    bool respondsToAction(const std::string& action) const override;
    bool performAction(const std::string& action, MenuItem& sender) override;
    std::optional<Size> intrinsicContentSize() const override;

    bool isEditable() const override { return editable; }
    void typeText(const std::string& value) override;
    void endEditing() override;
};

enum class ButtonType { momentaryPushIn, pushOnPushOff, toggle, switchButton, radio };
enum class BezelStyle { rounded, regularSquare, recessed, inline_, helpButton };
enum class ImagePosition { noImage, imageOnly, imageLeading, imageTrailing, imageLeft, imageRight, imageAbove };

// A push button, a checkbox (switch type), an on/off toggle or a borderless link-like button.
class Button : public View {
public:
    using Action = std::function<void(Button&)>;

    static std::shared_ptr<Button> make(std::string title, Action action = {});
    static std::shared_ptr<Button> checkbox(std::string title, Action action = {});

    std::string title;
    ButtonType type = ButtonType::momentaryPushIn;
    BezelStyle bezelStyle = BezelStyle::rounded;
    bool bordered = true;
    std::optional<Image> image;
    ImagePosition imagePosition = ImagePosition::noImage;
    ControlState state = ControlState::off;
    // "\r" is Return, "\x1b" Escape; other keys are their character.
    std::string keyEquivalent;
    unsigned keyEquivalentModifierMask = 0;
    bool hasDestructiveAction = false;
    ControlSize controlSize = ControlSize::regular;
    std::optional<NamedColor> contentTintColor;
    TextAlignment alignment = TextAlignment::center;
    Font font;
    Action action;

    bool isStateful() const;
    std::string role() const override;
    std::optional<Size> intrinsicContentSize() const override;

    // What a click does: a stateful button flips its state, then the action runs. A disabled button does nothing.
    // Returns whether the click happened.
    bool performClick();
};

// An editable combo box: a text field with a list of items to choose from.
class ComboBox : public View, public TextInput {
public:
    static std::shared_ptr<ComboBox> make() { return std::make_shared<ComboBox>(); }

    std::string text;
    std::string placeholder;
    std::vector<std::string> items;
    bool editable = true;
    bool completes = false;
    Font font;
    int selectedIndex = -1;

    std::function<void(ComboBox&)> onTextChange;
    std::function<void(ComboBox&)> onEndEditing;
    std::function<void(ComboBox&)> onSelectionChange;

    std::string role() const override { return "comboBox"; }
    std::optional<Size> intrinsicContentSize() const override;

    bool isEditable() const override { return editable; }
    void typeText(const std::string& value) override;
    void endEditing() override;
    // Chooses item `index` from the list: its text becomes the field's text, then the selection is reported.
    bool selectItem(int index);
};

class SearchField : public View, public TextInput {
public:
    static std::shared_ptr<SearchField> make() { return std::make_shared<SearchField>(); }

    std::string text;
    std::string placeholder;
    std::function<void(SearchField&)> onTextChange;
    std::function<void(SearchField&)> onEndEditing;

    std::string role() const override { return "searchField"; }
    std::optional<Size> intrinsicContentSize() const override { return Size{200, 22}; }

    bool isEditable() const override { return true; }
    void typeText(const std::string& value) override;
    void endEditing() override;
};

// Multi-line text. Its height follows its text, wrapped at its width less the inset.
class TextView : public View, public TextInput {
public:
    static std::shared_ptr<TextView> make() { return std::make_shared<TextView>(); }

    std::string text;
    Font font;
    bool editable = true;
    bool selectable = true;
    Size textContainerInset;
    std::function<void(TextView&)> onTextChange;
    std::function<void(TextView&)> onEndEditing;
    // Used when the text view is selectable or editable.
    TextSelection selection;

    std::string role() const override { return "textView"; }
    bool respondsToAction(const std::string& action) const override;
    bool performAction(const std::string& action, MenuItem& sender) override;

    bool isEditable() const override { return editable; }
    void typeText(const std::string& value) override;
    void endEditing() override;

protected:
    Size contentFittingSize() const override;
};

class ProgressIndicator : public View {
public:
    enum class Style { bar, spinning };

    static std::shared_ptr<ProgressIndicator> make() { return std::make_shared<ProgressIndicator>(); }

    Style style = Style::bar;
    bool indeterminate = true;
    double minValue = 0;
    double maxValue = 100;
    double doubleValue = 0;
    ControlSize controlSize = ControlSize::regular;

    void startAnimation() { animating_ = true; }
    void stopAnimation() { animating_ = false; }
    bool isAnimating() const { return animating_; }

    std::string role() const override { return "progress"; }
    std::optional<Size> intrinsicContentSize() const override;

private:
    bool animating_ = false;
};

class ImageView : public View {
public:
    static std::shared_ptr<ImageView> make(std::optional<Image> image = std::nullopt);

    std::optional<Image> image;
    std::optional<NamedColor> contentTintColor;

    std::string role() const override { return "image"; }
    std::optional<Size> intrinsicContentSize() const override;
};

} // namespace tessary::toolkit
