#pragma once

#include "toolkit/Controls.h"
#include "toolkit/Image.h"
#include "toolkit/Responder.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessary::toolkit {

class Menu;

class MenuDelegate {
public:
    virtual ~MenuDelegate() = default;
    // Just before the menu opens: the place to bring titles and enabled flags up to date.
    virtual void menuNeedsUpdate(Menu& menu) = 0;
};

class MenuItem : public std::enable_shared_from_this<MenuItem> {
public:
    static std::shared_ptr<MenuItem> make(std::string title, std::string action = {}, std::string keyEquivalent = {});
    static std::shared_ptr<MenuItem> separator();

    std::string title;
    // The action's name. With a target the target performs it; without one it goes along the responder chain.
    std::string action;
    std::weak_ptr<Responder> target;
    std::string keyEquivalent;
    unsigned keyEquivalentModifierMask = 1u << 20; // command
    bool enabled = true;
    bool hidden = false;
    ControlState state = ControlState::off;
    std::optional<Image> image;
    std::string toolTip;
    int tag = 0;

    bool isSeparatorItem() const { return separator_; }
    std::shared_ptr<Menu> submenu() const { return submenu_; }
    void setSubmenu(std::shared_ptr<Menu> menu);
    Menu* menu() const { return menu_; }

    // Chooses the item as a click would: a disabled, hidden or separator item, or one whose action finds no
    // responder, does nothing and answers false.
    bool perform();

private:
    friend class Menu;
    bool separator_ = false;
    std::shared_ptr<Menu> submenu_;
    Menu* menu_ = nullptr;
};

class Menu : public std::enable_shared_from_this<Menu> {
public:
    static std::shared_ptr<Menu> make(std::string title = {});
    ~Menu();

    std::string title;
    // When on, an item with an action is enabled exactly when some responder performs it; when off every item's
    // enabled flag is the caller's.
    bool autoenablesItems = true;
    std::weak_ptr<MenuDelegate> delegate;

    void addItem(std::shared_ptr<MenuItem> item);
    void insertItem(std::shared_ptr<MenuItem> item, std::size_t index);
    void removeItem(const MenuItem& item);
    void removeAllItems();
    const std::vector<std::shared_ptr<MenuItem>>& items() const { return items_; }
    std::shared_ptr<MenuItem> itemWithTitle(const std::string& title) const;

    // What happens when the menu opens: the delegate's menuNeedsUpdate, then automatic enabling. Submenus update
    // when they open, not here.
    void update();
    // Finds an enabled, visible item whose key equivalent and modifiers match, in this menu or its submenus, and
    // performs it.
    bool performKeyEquivalent(const std::string& key, unsigned modifiers);

private:
    std::vector<std::shared_ptr<MenuItem>> items_;
};

} // namespace tessary::toolkit
