/*
 * Keeps menus and their items linked both ways and turns a choice into an action. A menu shares
 * ownership of its items, while an item's pointer back is raw, so adding, removing and destroying
 * keep it in step. update() lets the delegate change the menu and then sets the enabled flags; a
 * matching key equivalent goes through update() before perform(), which refuses disabled items and
 * sends the action to the item's target or along the responder chain.
 */
#include "toolkit/Menu.h"

#include "toolkit/Application.h"

#include <algorithm>

namespace tessary::toolkit {

std::shared_ptr<MenuItem> MenuItem::make(std::string title, std::string action, std::string keyEquivalent) {
    auto item = std::make_shared<MenuItem>();
    item->title = std::move(title);
    item->action = std::move(action);
    item->keyEquivalent = std::move(keyEquivalent);
    return item;
}

std::shared_ptr<MenuItem> MenuItem::separator() {
    auto item = std::make_shared<MenuItem>();
    item->separator_ = true;
    item->enabled = false;
    return item;
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> menu) {
    submenu_ = std::move(menu);
}

bool MenuItem::perform() {
    if (separator_ || !enabled || hidden || action.empty())
        return false;
    // The handler may take this item out of its menu, which could drop the last owner while the
    // action is still running.
    std::shared_ptr<MenuItem> keepAlive = weak_from_this().lock();
    // A target that has been destroyed counts as none, and the action then goes to the responder
    // chain.
    if (auto explicitTarget = target.lock())
        return explicitTarget->performAction(action, *this);
    Responder* responder = Application::shared().targetForAction(action);
    return responder != nullptr && responder->performAction(action, *this);
}

std::shared_ptr<Menu> Menu::make(std::string title) {
    auto menu = std::make_shared<Menu>();
    menu->title = std::move(title);
    return menu;
}

Menu::~Menu() {
    // Items held elsewhere outlive the menu, so their raw pointer to it is cleared here.
    for (auto& item : items_)
        item->menu_ = nullptr;
}

void Menu::addItem(std::shared_ptr<MenuItem> item) {
    insertItem(std::move(item), items_.size());
}

void Menu::insertItem(std::shared_ptr<MenuItem> item, std::size_t index) {
    if (!item)
        return;
    if (item->menu_ != nullptr)
        item->menu_->removeItem(*item);
    item->menu_ = this;
    // The index is limited after the removal above: moving the first of three items to 3 in the
    // same menu leaves two, so it goes in at 2.
    items_.insert(items_.begin() + std::ptrdiff_t(std::min(index, items_.size())), std::move(item));
}

void Menu::removeItem(const MenuItem& item) {
    auto it =
        std::find_if(items_.begin(), items_.end(), [&](const auto& candidate) { return candidate.get() == &item; });
    if (it == items_.end())
        return;
    (*it)->menu_ = nullptr;
    items_.erase(it);
}

void Menu::removeAllItems() {
    for (auto& item : items_)
        item->menu_ = nullptr;
    items_.clear();
}

std::shared_ptr<MenuItem> Menu::itemWithTitle(const std::string& wanted) const {
    for (const auto& item : items_)
        if (!item->isSeparatorItem() && item->title == wanted)
            return item;
    return nullptr;
}

void Menu::update() {
    std::shared_ptr<Menu> keepAlive = weak_from_this().lock();
    if (auto menuDelegate = delegate.lock())
        menuDelegate->menuNeedsUpdate(*this);
    if (!autoenablesItems)
        return;
    for (auto& item : items_) {
        if (item->isSeparatorItem() || item->submenu())
            continue;
        if (item->action.empty()) {
            item->enabled = false;
        } else if (auto explicitTarget = item->target.lock()) {
            item->enabled = explicitTarget->respondsToAction(item->action);
        } else {
            item->enabled = Application::shared().targetForAction(item->action) != nullptr;
        }
    }
}

bool Menu::performKeyEquivalent(const std::string& key, unsigned modifiers) {
    const unsigned mask = 0x1E0000u;
    // The loop runs over a copy because update() calls the delegate, which may rebuild items_.
    for (auto& item : std::vector(items_)) {
        if (item->hidden || item->isSeparatorItem())
            continue;
        if (auto sub = item->submenu()) {
            if (sub->performKeyEquivalent(key, modifiers))
                return true;
            continue;
        }
        // Bits outside the mask are ignored: modifiers 0x110000 reduce to 0x100000 and match the
        // default.
        if (!item->keyEquivalent.empty() && item->keyEquivalent == key &&
            (item->keyEquivalentModifierMask & mask) == (modifiers & mask)) {
            update();
            return item->perform();
        }
    }
    return false;
}

} // namespace tessary::toolkit
