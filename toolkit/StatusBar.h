#pragma once

#include "toolkit/Controls.h"
#include "toolkit/Menu.h"

#include <memory>
#include <vector>

namespace tessary::toolkit {

// An item in the system menu bar: a button (image, title, tool tip, accessibility label) and a menu that opens
// when the button is clicked. The status bar keeps items weakly: an item lives while its owner keeps it.
class StatusItem {
public:
    explicit StatusItem(double itemLength) : length(itemLength), button_(Button::make("")) {
        button_->bordered = false;
        button_->identifier = "status-item";
    }

    double length;
    std::shared_ptr<Menu> menu;
    bool visible = true;

    std::shared_ptr<Button> button() const { return button_; }

private:
    std::shared_ptr<Button> button_;
};

class StatusBar {
public:
    static constexpr double variableLength = -1;
    static constexpr double squareLength = -2;

    static StatusBar& system();

    std::shared_ptr<StatusItem> statusItem(double length = variableLength);
    void removeStatusItem(const StatusItem& item);
    // The live items, oldest first.
    std::vector<std::shared_ptr<StatusItem>> items() const;
    void reset() { items_.clear(); }

private:
    std::vector<std::weak_ptr<StatusItem>> items_;
};

} // namespace tessary::toolkit
