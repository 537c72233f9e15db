/*
 * Turns one line of JSON into a look at the interface or an action on it, and answers with JSON.
 * The requests that read, a snapshot or an opened menu, are answered at once. Others go through
 * perform, which looks for the target among what a user could reach, acts on it, and throws
 * RequestError when it cannot. The answer to an action waits until work due now has run, or goes
 * out early when a modal session begins, so that a client is not left waiting for an alert it must
 * answer itself. Element paths come from snapshots and hold only while windows and views keep
 * their places.
 */
#include "toolkit/Automation.h"

#include "platform/RunLoop.h"
#include "toolkit/Alert.h"
#include "toolkit/Application.h"
#include "toolkit/Controls.h"
#include "toolkit/GridView.h"
#include "toolkit/ScrollView.h"
#include "toolkit/StackView.h"
#include "toolkit/StatusBar.h"
#include "toolkit/TabViewController.h"
#include "toolkit/Window.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

namespace tessary::toolkit {
namespace {

using nlohmann::json;

// A request that cannot be carried out; its message goes back as the reply's "error".
class RequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An indent of -1 keeps the text on one line. The replace handler turns invalid UTF-8, which a
// title or typed text may contain, into the replacement character; the library's default would
// throw in the middle of a reply.
std::string encode(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string errorReply(const std::string& message) {
    return encode(json{{"ok", false}, {"error", message}});
}

// Gives the two control characters the names that keyEvent accepts, so a key equivalent of "\r"
// reads "return" and can be sent back as it was reported. Other keys pass unchanged.
std::string keyName(const std::string& key) {
    if (key == "\r")
        return "return";
    if (key == "\x1b")
        return "escape";
    return key;
}

const char* stateName(ControlState state) {
    switch (state) {
    case ControlState::on:
        return "on";
    case ControlState::mixed:
        return "mixed";
    case ControlState::off:
        break;
    }
    return "off";
}

// The order is x, y, width, height, in the coordinates the view or window itself stores; nothing
// is converted to the screen.
json frameJSON(const Rect& frame) {
    return json::array({frame.origin.x, frame.origin.y, frame.size.width, frame.size.height});
}

// What a picture of the text needs beyond its characters: the size and weight that the layout measured with.
json fontJSON(const Font& font) {
    json result{{"size", font.size},
                {"weight", font.weight == Font::Weight::regular    ? "regular"
                           : font.weight == Font::Weight::semibold ? "semibold"
                                                                   : "bold"}};
    if (font.monospaced)
        result["monospaced"] = true;
    return result;
}

// Null stands for the default, natural or left, and tells elementJSON to leave the member out.
const char* alignmentName(TextAlignment alignment) {
    switch (alignment) {
    case TextAlignment::center:
        return "center";
    case TextAlignment::right:
        return "right";
    case TextAlignment::natural:
    case TextAlignment::left:
        break;
    }
    return nullptr;
}

// Left and leading share one name, as do right and trailing, so a reader cannot tell from the
// reply which of the two was set.
const char* imagePositionName(ImagePosition position) {
    switch (position) {
    case ImagePosition::noImage:
        return "none";
    case ImagePosition::imageOnly:
        return "only";
    case ImagePosition::imageTrailing:
    case ImagePosition::imageRight:
        return "trailing";
    case ImagePosition::imageAbove:
        return "above";
    case ImagePosition::imageLeading:
    case ImagePosition::imageLeft:
        break;
    }
    return "leading";
}

json imageJSON(const std::optional<Image>& image) {
    return image ? json(image->name) : json(nullptr);
}

// Lists hidden items and separators too, because menuItemAt counts them: an item's place in this
// array is the index a client sends back. Submenus are written as they stand, without being
// updated first.
json menuJSON(const Menu& menu) {
    json items = json::array();
    for (const auto& item : menu.items()) {
        json entry{{"title", item->title},
                   {"enabled", item->enabled},
                   {"hidden", item->hidden},
                   {"separator", item->isSeparatorItem()},
                   {"keyEquivalent", keyName(item->keyEquivalent)}};
        if (item->state != ControlState::off)
            entry["state"] = stateName(item->state);
        if (auto sub = item->submenu())
            entry["submenu"] = menuJSON(*sub);
        items.push_back(std::move(entry));
    }
    return items;
}

json colorJSON(NamedColor color) {
    return std::string(colorName(color));
}

// Describes a view and, by recursion, the tree below it. Members with a usual value are left out,
// so absence has a meaning: no "textColor" is the label colour, no "bordered" on a button means it
// has a border. A child's path is the parent's with its index added, so the second child of the
// third child of window 0 is "w0/2/1", the form that viewAtPath reads.
json elementJSON(const View& view, bool hiddenByParent, const std::string& path) {
    json element{{"role", view.accessibilityRole.empty() ? view.role() : view.accessibilityRole},
                 {"enabled", view.enabled},
                 {"hidden", view.hidden || hiddenByParent},
                 {"path", path},
                 {"frame", frameJSON(view.frame)}};
    if (!view.identifier.empty())
        element["identifier"] = view.identifier;
    if (!view.toolTip.empty())
        element["toolTip"] = view.toolTip;
    if (!view.accessibilityLabel.empty())
        element["accessibilityLabel"] = view.accessibilityLabel;
    if (view.accessibilityExpanded)
        element["expanded"] = *view.accessibilityExpanded;
    if (const auto& background = view.background)
        element["background"] = {{"color", colorJSON(background->color)},
                                 {"cornerRadius", background->cornerRadius},
                                 {"borderColor", colorJSON(background->borderColor)},
                                 {"borderWidth", background->borderWidth}};

    // The first type that matches wins and the rest of the chain is skipped. A new control that
    // derives from a type tested here must be tested before its base, or it is described as the
    // base.
    if (auto* label = dynamic_cast<const Label*>(&view)) {
        element["text"] = label->text;
        element["font"] = fontJSON(label->font);
        if (label->wraps)
            element["wrapWidth"] = label->preferredMaxLayoutWidth;
        if (const char* alignment = alignmentName(label->alignment))
            element["alignment"] = alignment;
        if (label->textColor != NamedColor::label)
            element["textColor"] = colorJSON(label->textColor);
        if (label->bezeled)
            element["bezeled"] = true;
        if (label->editable) {
            element["editable"] = true;
            element["placeholder"] = label->placeholder;
        }
        if (label->selectable)
            element["selectable"] = true;
        // Taken from the current text, and left out when nothing is selected.
        if (const std::string selected = label->selection.selectedText(label->text); !selected.empty())
            element["selectedText"] = selected;
    } else if (auto* button = dynamic_cast<const Button*>(&view)) {
        element["title"] = button->title;
        element["font"] = fontJSON(button->font);
        if (!button->bordered)
            element["bordered"] = false;
        if (button->isStateful())
            element["state"] = stateName(button->state);
        if (!button->keyEquivalent.empty())
            element["keyEquivalent"] = keyName(button->keyEquivalent);
        if (button->hasDestructiveAction)
            element["destructive"] = true;
        if (button->contentTintColor)
            element["tintColor"] = colorJSON(*button->contentTintColor);
        if (button->image) {
            element["image"] = button->image->name;
            element["imagePosition"] = imagePositionName(button->imagePosition);
        }
    } else if (auto* combo = dynamic_cast<const ComboBox*>(&view)) {
        element["text"] = combo->text;
        element["placeholder"] = combo->placeholder;
        element["items"] = combo->items;
        element["font"] = fontJSON(combo->font);
        element["editable"] = combo->editable;
    } else if (auto* search = dynamic_cast<const SearchField*>(&view)) {
        element["text"] = search->text;
        element["placeholder"] = search->placeholder;
    } else if (auto* textView = dynamic_cast<const TextView*>(&view)) {
        element["text"] = textView->text;
        element["editable"] = textView->editable;
        element["selectable"] = textView->selectable;
        element["font"] = fontJSON(textView->font);
        // Two numbers in braces become a JSON array, width first. A list of pairs that start with
        // a string, as used for the background, becomes an object.
        element["inset"] = {textView->textContainerInset.width, textView->textContainerInset.height};
        if (const std::string selected = textView->selection.selectedText(textView->text); !selected.empty())
            element["selectedText"] = selected;
    } else if (auto* progress = dynamic_cast<const ProgressIndicator*>(&view)) {
        element["indeterminate"] = progress->indeterminate;
        element["value"] = progress->doubleValue;
        element["minValue"] = progress->minValue;
        element["maxValue"] = progress->maxValue;
        element["animating"] = progress->isAnimating();
        if (progress->style == ProgressIndicator::Style::spinning)
            element["style"] = "spinning";
    } else if (auto* imageView = dynamic_cast<const ImageView*>(&view)) {
        element["image"] = imageJSON(imageView->image);
        if (imageView->contentTintColor)
            element["tintColor"] = colorJSON(*imageView->contentTintColor);
    } else if (auto* tabView = dynamic_cast<const TabView*>(&view)) {
        json tabs = json::array();
        // A tab view without a controller still gets "tabs", as an empty list, but no
        // "selectedIndex".
        if (TabViewController* controller = tabView->controller()) {
            for (const auto& item : controller->tabViewItems())
                tabs.push_back({{"label", item.label}, {"image", imageJSON(item.image)}});
            element["selectedIndex"] = controller->selectedTabViewItemIndex();
            if (controller->tabStyle == TabViewController::TabStyle::toolbar)
                element["tabStyle"] = "toolbar";
        }
        element["tabs"] = std::move(tabs);
    } else if (auto* table = dynamic_cast<const TableView*>(&view)) {
        element["rows"] = table->numberOfRows();
        element["backgroundColor"] = colorJSON(table->backgroundColor);
    } else if (auto* scroll = dynamic_cast<const ScrollView*>(&view)) {
        element["scrollOffset"] = scroll->scrollOffset();
    } else if (auto* stack = dynamic_cast<const StackView*>(&view)) {
        element["orientation"] =
            stack->orientation == UserInterfaceLayoutOrientation::vertical ? "vertical" : "horizontal";
    }

    // Made an array at once so that a view without children gives [] rather than null.
    json children = json::array();
    const auto& subviews = view.subviews();
    auto* grid = dynamic_cast<const GridView*>(&view);
    for (std::size_t i = 0; i < subviews.size(); ++i) {
        // Hidden children are numbered as well, which keeps the paths equal to positions in
        // subviews(). The second argument is what this view's hidesSubview says of the child.
        json child = elementJSON(*subviews[i], view.hidesSubview(*subviews[i]), path + "/" + std::to_string(i));
        if (grid != nullptr) {
            // Cells carry their row, so that a reader can put a label and its control on one line.
            const auto& rows = grid->rows();
            auto row = grid->rowOf(*subviews[i]);
            // Counted from 0, so a label and a field in the third row both get 2. A subview whose
            // row is not found gets the number of rows.
            child["gridRow"] = std::find(rows.begin(), rows.end(), row) - rows.begin();
        }
        children.push_back(std::move(child));
    }
    element["children"] = std::move(children);
    return element;
}

// The windows that automation lists: every window but alert panels, in creation order.
std::vector<std::shared_ptr<Window>> listedWindows() {
    std::vector<std::shared_ptr<Window>> windows;
    // windows() returns its own list, so moving pointers out of it takes nothing from the
    // application.
    for (auto& window : Application::shared().windows())
        if (window->alert() == nullptr)
            windows.push_back(std::move(window));
    return windows;
}

json alertJSON(const Alert& alert) {
    json buttons = json::array();
    for (const auto& button : alert.buttons())
        buttons.push_back({{"title", button->title},
                           {"keyEquivalent", keyName(button->keyEquivalent)},
                           {"destructive", button->hasDestructiveAction},
                           {"enabled", button->enabled}});
    return {{"messageText", alert.messageText}, {"informativeText", alert.informativeText}, {"buttons", buttons}};
}

// Automation knows one status item, the first in the status bar; null when there is none.
std::shared_ptr<StatusItem> statusItem() {
    auto items = StatusBar::system().items();
    return items.empty() ? nullptr : items.front();
}

// Gathers the status item with its menu, the listed windows with their view trees, and the current
// alert. The main menu is not included; openMenu shows it.
json snapshotJSON() {
    json reply{{"ok", true}};
    if (auto item = statusItem()) {
        auto button = item->button();
        reply["statusItem"] = {{"title", button->title},
                               {"image", imageJSON(button->image)},
                               {"template", button->image ? button->image->isTemplate : false},
                               {"toolTip", button->toolTip},
                               {"accessibilityLabel", button->accessibilityLabel}};
        // The menu is written as it stands, without an update, so taking a snapshot does not
        // change it. openMenu updates it first.
        reply["menu"] = item->menu ? menuJSON(*item->menu) : json::array();
    } else {
        reply["statusItem"] = nullptr;
        reply["menu"] = json::array();
    }
    json windows = json::array();
    const auto listed = listedWindows();
    // The index becomes the "w" number of the paths. viewAtPath counts the same list, so the two
    // must go on using listedWindows.
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& window = listed[i];
        const Rect frame = window->frame();
        windows.push_back({{"title", window->title},
                           {"visible", window->isVisible()},
                           {"key", window->isKeyWindow()},
                           {"frame", frameJSON(frame)},
                           {"titled", (window->styleMask & Window::titled) != 0},
                           {"toolbar", window->frameDecorationHeight() > Window::titleBarHeight},
                           {"content", elementJSON(*window->contentView(), false, "w" + std::to_string(i))}});
    }
    reply["windows"] = std::move(windows);
    // Alert panels are kept out of "windows" and described here by text and buttons. "modal" is
    // also true when the session runs a plain window, in which case "alert" may be null.
    auto alert = Application::shared().currentAlert();
    reply["alert"] = alert ? alertJSON(*alert) : json(nullptr);
    reply["modal"] = Application::shared().modalDepth() > 0;
    return reply;
}

// Typed access to request members: a member of the wrong type is an error, never a guess.
std::optional<std::string> optionalString(const json& request, const char* name) {
    // A null member counts as absent, here and in optionalBool.
    auto it = request.find(name);
    if (it == request.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw RequestError(std::string("\"") + name + "\" must be a string");
    return it->get<std::string>();
}

std::string requiredString(const json& request, const char* name) {
    auto value = optionalString(request, name);
    if (!value)
        throw RequestError(std::string("missing \"") + name + "\"");
    return *value;
}

bool optionalBool(const json& request, const char* name, bool fallback) {
    auto it = request.find(name);
    if (it == request.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw RequestError(std::string("\"") + name + "\" must be true or false");
    return it->get<bool>();
}

// Unlike the optional members, a null is refused as not being an integer. The result is never
// negative, so callers may cast it to an unsigned size; the upper bound is theirs to check.
std::int64_t requiredIndex(const json& request, const char* name) {
    auto it = request.find(name);
    if (it == request.end())
        throw RequestError(std::string("missing \"") + name + "\"");
    if (!it->is_number_integer())
        throw RequestError(std::string("\"") + name + "\" must be an integer");
    const auto value = it->get<std::int64_t>();
    if (value < 0)
        throw RequestError(std::string("\"") + name + "\" must not be negative");
    return value;
}

// The windows whose elements a user can reach now: the modal window during a modal session; otherwise the key
// window first, then every other visible window.
std::vector<std::shared_ptr<Window>> reachableWindows() {
    auto& app = Application::shared();
    // This may be an alert's panel, which listedWindows leaves out, so the buttons of a running
    // alert can be found by identifier or title though not by path.
    if (auto modal = app.modalWindow())
        return {modal};
    std::vector<std::shared_ptr<Window>> windows;
    if (auto key = app.keyWindow(); key && key->isVisible())
        windows.push_back(key);
    // The key window is passed over here because it already stands first. Its place matters: when
    // two windows hold a match, the one in the key window is taken.
    for (auto& window : listedWindows())
        if (window->isVisible() && window != app.keyWindow())
            windows.push_back(std::move(window));
    return windows;
}

// Looks at a view before its children and at children in order, so the match nearest the start of
// the tree wins. Null when nothing matches.
std::shared_ptr<View> findInTree(const std::shared_ptr<View>& view, const std::function<bool(View&)>& matches) {
    if (matches(*view))
        return view;
    for (const auto& child : view->subviews())
        if (auto found = findInTree(child, matches))
            return found;
    return nullptr;
}

std::shared_ptr<View> viewAtPath(const std::string& path) {
    // "w<window>/<child>/<child>…", as snapshots number them.
    if (path.size() < 2 || path[0] != 'w')
        throw RequestError("malformed \"path\"");
    std::vector<std::size_t> indices;
    std::size_t position = 1;
    // For "w0/2/1" the parts "0", "2" and "1" are cut out and position ends at 7, past the size of
    // 6. With <= a trailing slash, as in "w0/", still gives one empty part and is refused.
    while (position <= path.size()) {
        std::size_t end = path.find('/', position);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(position, end - position);
        // Digits only, and at most six of them, so std::stoul can neither throw nor overflow.
        if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos)
            throw RequestError("malformed \"path\"");
        indices.push_back(std::stoul(part));
        position = end + 1;
    }
    // The path is resolved against the windows and views of this moment. If they changed since the
    // snapshot, it may fail or lead to another view.
    const auto windows = listedWindows();
    if (indices.front() >= windows.size())
        throw RequestError("no element at \"" + path + "\"");
    std::shared_ptr<View> view = windows[indices.front()]->contentView();
    for (std::size_t i = 1; i < indices.size(); ++i) {
        if (indices[i] >= view->subviews().size())
            throw RequestError("no element at \"" + path + "\"");
        view = view->subviews()[indices[i]];
    }
    return view;
}

// The element a request names by "identifier", "path" or (for buttons) "title", among the reachable windows.
template <typename T> std::shared_ptr<T> findElement(const json& request, const char* kind) {
    // A path takes precedence over an identifier, and an identifier over a title. The members are
    // read first, so a wrong type is reported before anything is searched.
    auto identifier = optionalString(request, "identifier");
    auto path = optionalString(request, "path");
    auto title = optionalString(request, "title");
    const auto windows = reachableWindows();
    std::shared_ptr<View> found;
    std::string described;
    if (path) {
        described = "at \"" + *path + "\"";
        found = viewAtPath(*path);
        // A path can lead into a window that is not visible or lies behind a modal one, so the
        // owner is compared with the reachable windows. The searches below start from those
        // windows and need no such test.
        Window* owner = found->window();
        const bool reachable = std::any_of(windows.begin(), windows.end(), [&](auto& w) { return w.get() == owner; });
        if (!reachable)
            throw RequestError(Application::shared().modalDepth() > 0
                                   ? "a modal session is running; answer it first"
                                   : "the element " + described + " is not on screen");
    } else if (identifier || title) {
        described = identifier ? "\"" + *identifier + "\"" : "titled \"" + *title + "\"";
        for (const auto& window : windows) {
            found = findInTree(window->contentView(), [&](View& view) {
                // Views of other types are passed over, so an identifier shared by a label and a
                // button finds the button when a button is asked for. For a plain View the test
                // would hold for every view and is left out.
                if constexpr (!std::is_same_v<T, View>)
                    if (dynamic_cast<T*>(&view) == nullptr)
                        return false;
                if (identifier)
                    return view.identifier == *identifier;
                // A title matches buttons alone, and hidden ones are passed over so that a visible
                // button with the same title can be found. An identifier matches a hidden view as
                // well, which is then refused below as hidden.
                auto* button = dynamic_cast<Button*>(&view);
                return button != nullptr && button->title == *title && !view.isHiddenOrHasHiddenAncestor();
            });
            if (found)
                break;
        }
    } else {
        throw RequestError("name the element with \"identifier\" or \"path\"");
    }
    // Null when nothing was found, or when a path led to a view of another type; both give the
    // same error.
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (!typed)
        throw RequestError(std::string("no ") + kind + " " + described + " on screen");
    if (typed->isHiddenOrHasHiddenAncestor())
        throw RequestError(std::string("the ") + kind + " " + described + " is hidden");
    if (!typed->isEffectivelyEnabled())
        throw RequestError(std::string("the ") + kind + " " + described + " is disabled");
    return typed;
}

// Used by the actions on menus and windows, which a modal session keeps from the user. Requests
// that can answer the session, such as "press", "key" and "respond", do not call it.
void refuseDuringModalSession() {
    if (Application::shared().modalDepth() > 0)
        throw RequestError("a modal session is running; answer it first");
}

// The status item's menu is the default. The caller updates the menu; this only finds it.
std::shared_ptr<Menu> requestedMenu(const json& request) {
    const std::string which = optionalString(request, "menu").value_or("status");
    if (which == "main") {
        if (!Application::shared().mainMenu)
            throw RequestError("the application has no main menu");
        return Application::shared().mainMenu;
    }
    if (which != "status")
        throw RequestError("\"menu\" must be \"status\" or \"main\"");
    auto item = statusItem();
    if (!item || !item->menu)
        throw RequestError("the status item has no menu");
    return item->menu;
}

// Searches depth first and skips hidden items with everything below them. An item with a submenu
// is never the answer itself, only a way in. A disabled item is passed over, so an enabled one
// with the same title further on can match.
std::shared_ptr<MenuItem> findMenuItem(Menu& menu, const std::string& title) {
    for (const auto& item : menu.items()) {
        if (item->hidden || item->isSeparatorItem())
            continue;
        if (auto sub = item->submenu()) {
            sub->update();
            if (auto found = findMenuItem(*sub, title))
                return found;
        } else if (item->enabled && item->title == title) {
            return item;
        }
    }
    return nullptr;
}

// The item at `indexes` (0-based, as openMenu lists the items: hidden ones and separators count), one index per
// level, each submenu updated before it is entered. With `title`, the item must still have that title, so that an
// item chosen from a menu shown earlier is refused once the menu has changed under it.
std::shared_ptr<MenuItem> menuItemAt(Menu& menu, const json& indexes, const std::optional<std::string>& title) {
    // An empty list must be refused here, because the code after the loop relies on at least one
    // step having set item.
    if (!indexes.is_array() || indexes.empty())
        throw RequestError("\"indexes\" must be a list of at least one index");
    Menu* level = &menu;
    std::shared_ptr<MenuItem> item;
    // For [2, 0] the first step takes item 2, updates its submenu and makes that the level; the
    // second takes item 0 there. If item 2 had no submenu, level would be null and the second step
    // would refuse.
    for (std::size_t step = 0; step < indexes.size(); ++step) {
        const json& index = indexes[step];
        if (!index.is_number_integer() || index.get<std::int64_t>() < 0)
            throw RequestError("\"indexes\" must hold non-negative integers");
        if (level == nullptr)
            throw RequestError("the menu item at \"indexes\" has no submenu");
        const auto position = index.get<std::uint64_t>();
        if (position >= level->items().size())
            throw RequestError("the menu has no item " + std::to_string(position));
        item = level->items()[std::size_t(position)];
        if (item->hidden || item->isSeparatorItem())
            throw RequestError("the menu item at \"indexes\" is hidden or a separator");
        auto sub = item->submenu();
        if (sub)
            sub->update();
        level = sub.get();
    }
    // The path has to end on an item that acts, so one that stops at a submenu is refused rather
    // than performed.
    if (item->submenu())
        throw RequestError("the menu item at \"indexes\" opens a submenu");
    if (title && item->title != *title)
        throw RequestError("the menu item at \"indexes\" is now titled \"" + item->title + "\"");
    if (!item->enabled)
        throw RequestError("the menu item \"" + item->title + "\" is disabled");
    return item;
}

// Builds the event without a window, which leaves sendEvent to pick the modal or the key window.
Event keyEvent(const json& request) {
    const std::string key = requiredString(request, "key");
    unsigned modifiers = 0;
    if (auto it = request.find("modifiers"); it != request.end()) {
        if (!it->is_array())
            throw RequestError("\"modifiers\" must be a list");
        for (const auto& modifier : *it) {
            // A list entry that is not a string becomes an empty name and ends as an unknown
            // modifier.
            const std::string name = modifier.is_string() ? modifier.get<std::string>() : "";
            if (name == "shift")
                modifiers |= ModifierFlag::shift;
            else if (name == "control")
                modifiers |= ModifierFlag::control;
            else if (name == "option")
                modifiers |= ModifierFlag::option;
            else if (name == "command")
                modifiers |= ModifierFlag::command;
            else
                throw RequestError("unknown modifier");
        }
    }
    if (key == "return")
        return Event::returnKey(modifiers);
    if (key == "escape")
        return Event::escapeKey(modifiers);
    if (key == "tab")
        return Event::keyDown(KeyCode::tab, "\t", modifiers);
    if (key == "space")
        return Event::keyDown(KeyCode::space, " ", modifiers);
    // Counts code points, not bytes, so an accented letter of several bytes is still one
    // character. It is sent with key code 0, and its text alone says which key is meant.
    if (codePointCount(key) == 1)
        return Event::keyDown(0, key, modifiers);
    throw RequestError("\"key\" must be \"return\", \"escape\", \"tab\", \"space\" or one character");
}

// Carries out an action request; returns extra members of the success reply.
json perform(const std::string& op, const json& request) {
    auto& app = Application::shared();
    if (op == "chooseMenuItem") {
        const auto indexes = request.find("indexes");
        // Without indexes the title is what finds the item and is required; with them it is an
        // optional check. So *title below is read only where it is set: menuItemAt throws instead
        // of returning null.
        const auto title = indexes != request.end() ? optionalString(request, "title")
                                                    : std::optional<std::string>(requiredString(request, "title"));
        refuseDuringModalSession();
        auto menu = requestedMenu(request);
        // Updated before the search, so that the titles and enabled states compared are current
        // ones.
        menu->update();
        auto item = indexes != request.end() ? menuItemAt(*menu, *indexes, title) : findMenuItem(*menu, *title);
        if (!item)
            throw RequestError("no visible, enabled menu item titled \"" + *title + "\"");
        if (!item->perform())
            throw RequestError("nothing performs the menu item \"" + item->title + "\"");
        return json::object();
    }
    if (op == "press") {
        auto button = findElement<Button>(request, "button");
        // The result is not needed: findElement has already refused a hidden or disabled button.
        button->performClick();
        return json::object();
    }
    if (op == "setText") {
        // Both members are read before the element is touched, so a malformed request changes
        // nothing.
        const std::string text = requiredString(request, "text");
        const bool commit = optionalBool(request, "commit", false);
        auto view = findElement<View>(request, "text field");
        // The element is looked up as a View and then cast across to TextInput, which lets one
        // request serve the different kinds of text field.
        auto* input = dynamic_cast<TextInput*>(view.get());
        if (input == nullptr || !input->isEditable())
            throw RequestError("the element is not an editable text field");
        // The field gets the focus before the text is typed, as it would from a user. Editing is
        // ended by this request only when "commit" is true.
        if (Window* window = view->window())
            window->makeFirstResponder(view);
        input->typeText(text);
        if (commit)
            input->endEditing();
        return json::object();
    }
    if (op == "focus") {
        auto view = findElement<View>(request, "text");
        const auto* label = dynamic_cast<const Label*>(view.get());
        const auto* textView = dynamic_cast<const TextView*>(view.get());
        const auto* input = dynamic_cast<const TextInput*>(view.get());
        // Selectable text that cannot be edited may take the focus too, so that its text can be
        // selected.
        const bool focusable = (label != nullptr && (label->selectable || label->editable)) ||
                               (textView != nullptr && (textView->selectable || textView->editable)) ||
                               (input != nullptr && input->isEditable());
        Window* window = view->window();
        if (!focusable || window == nullptr)
            throw RequestError("the element is not a text that can be selected or edited");
        window->makeFirstResponder(view);
        return json::object();
    }
    if (op == "selectItem") {
        const auto index = requiredIndex(request, "index");
        auto combo = findElement<ComboBox>(request, "combo box");
        // The index is capped before it is narrowed to int. Otherwise 4294967296 would turn into 0
        // and choose the first item; capped at 1073741824 it is refused like any index past the
        // end.
        if (!combo->selectItem(int(std::min<std::int64_t>(index, 1 << 30))))
            throw RequestError("the combo box has no item " + std::to_string(index));
        return json::object();
    }
    if (op == "key") {
        const Event event = keyEvent(request);
        // A key that nothing handles is still a successful request; "handled" carries the
        // difference.
        return {{"handled", app.sendEvent(event)}};
    }
    if (op == "respond") {
        const auto index = requiredIndex(request, "button");
        auto alert = app.currentAlert();
        if (!alert)
            throw RequestError("no alert is open");
        // currentAlert looks past plain modal windows, so the alert may be covered by one. A user
        // could not click it then, and the request is refused.
        if (app.modalWindow() != alert->window())
            throw RequestError("another modal window is in front of the alert");
        if (std::size_t(index) >= alert->buttons().size())
            throw RequestError("the alert has no button " + std::to_string(index));
        // Clicks the real button, so the answer takes the same way as a user's click. False means
        // that the button was disabled.
        if (!alert->buttons()[std::size_t(index)]->performClick())
            throw RequestError("the alert's button " + std::to_string(index) + " is disabled");
        return json::object();
    }
    if (op == "selectTab") {
        const auto index = requiredIndex(request, "index");
        std::shared_ptr<TabView> tabView;
        // A window may hold several tab views; a request that names none means the first, as it always has.
        if (request.contains("identifier") || request.contains("path"))
            tabView = findElement<TabView>(request, "tab view");
        else
            for (const auto& window : reachableWindows()) {
                tabView = std::dynamic_pointer_cast<TabView>(findInTree(
                    window->contentView(), [](View& view) { return dynamic_cast<TabView*>(&view) != nullptr; }));
                if (tabView)
                    break;
            }
        if (!tabView || tabView->controller() == nullptr)
            throw RequestError("no window with tabs is on screen");
        TabViewController* controller = tabView->controller();
        if (std::size_t(index) >= controller->tabViewItems().size())
            throw RequestError("there is no tab " + std::to_string(index));
        controller->setSelectedTabViewItemIndex(int(index));
        return json::object();
    }
    if (op == "reopen") {
        refuseDuringModalSession();
        return {{"handled", app.reopen()}};
    }
    if (op == "closeWindow") {
        const auto title = optionalString(request, "title");
        refuseDuringModalSession();
        // Without a title the first reachable window is meant, which is the key window when that
        // is visible. "closed" passes on the answer of performClose, so a window that declines is
        // reported and not treated as an error.
        for (const auto& window : reachableWindows())
            if (!title || window->title == *title)
                return {{"closed", window->performClose()}};
        throw RequestError(title ? "no window titled \"" + *title + "\" is open" : "no window is open");
    }
    throw RequestError("unknown \"op\": \"" + op + "\"");
}

// Sends a reply at most once; later attempts are dropped.
class ReplyOnce {
public:
    explicit ReplyOnce(Automation::Reply reply) : reply_(std::move(reply)) {}
    void send(const std::string& text) {
        if (!reply_)
            return;
        // The callback is taken out and cleared before it is called, so a send made from inside it
        // finds nothing to call. The explicit null is needed because a moved-from std::function
        // has no defined content.
        Automation::Reply reply = std::move(reply_);
        reply_ = nullptr;
        reply(text);
    }
    bool sent() const { return !reply_; }

private:
    Automation::Reply reply_;
};

} // namespace

std::string Automation::snapshot() {
    return encode(snapshotJSON());
}

void Automation::handle(const std::string& line, Reply reply) {
    json request;
    std::string op;
    try {
        request = json::parse(line);
        if (!request.is_object())
            throw RequestError("a request is one JSON object");
        op = requiredString(request, "op");
        // Answered before any session check, so a client can look at an alert while it runs.
        if (op == "snapshot") {
            reply(snapshot());
            return;
        }
        if (op == "openMenu") {
            refuseDuringModalSession();
            auto menu = requestedMenu(request);
            menu->update();
            reply(encode(json{{"ok", true}, {"menu", menuJSON(*menu)}}));
            return;
        }
    } catch (const json::exception&) {
        reply(errorReply("the request is not valid JSON"));
        return;
    } catch (const std::exception& error) {
        reply(errorReply(error.what()));
        return;
    }

    auto& app = Application::shared();
    // Shared because the observer and the delayed finish both use it, and finish may run after
    // this function has returned. reply is moved from here on and must not be called again.
    auto once = std::make_shared<ReplyOnce>(std::move(reply));
    auto extra = std::make_shared<json>(json::object());
    // An action that opens a modal session is answered as the session begins: its own run will not return
    // until someone answers the alert, possibly through this very socket.
    const std::uint64_t observer = app.addModalSessionObserver([once] {
        once->send(encode(json{{"ok", true}, {"modal", true}}));
    });
    try {
        *extra = perform(op, request);
    } catch (const std::exception& error) {
        // The observer has to go on this way out as well, or it would stay registered and be
        // called for later sessions. If a session had already begun, the reply went out then and
        // this error is dropped.
        app.removeModalSessionObserver(observer);
        once->send(errorReply(error.what()));
        return;
    }
    // The observer stays registered until this runs, so an alert opened by a timer that the action
    // scheduled is still announced as modal. The members that perform returned are merged over the
    // plain success.
    auto finish = [once, extra, observer] {
        Application::shared().removeModalSessionObserver(observer);
        json success{{"ok", true}};
        success.update(*extra);
        once->send(encode(success));
    };
    // If a session has begun, the client has its answer and finish just removes the observer.
    // After termination the loop has been told to stop, so a delayed reply might never be sent.
    if (once->sent() || app.hasTerminated()) {
        finish();
        return;
    }
    // Let whatever the action scheduled for now (a zero-interval timer that shows an alert) happen first, so
    // that the reply describes the settled interface; a timer of every mode fires inside modal sessions too.
    platform::RunLoop::main().after(0, finish, platform::RunLoop::commonModes);
}

} // namespace tessary::toolkit
