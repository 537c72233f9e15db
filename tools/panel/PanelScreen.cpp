/*
 * Turns the application's JSON snapshot into lines of text no wider than the terminal, numbering
 * the controls a person can act on. render writes the status line, picks the windows to show and
 * lets one Renderer walk their element trees; token gives a simple element its one-line form, and
 * rows and grids join several of these on a line. The Renderer's Screen collects the lines
 * together with the targets, tabs and alert button count, against which the panel later checks the
 * numbers typed. Numbers follow the order of drawing, so they hold only for the screen they were
 * made with. renderMenu does the same for the menu, with a title list of its own.
 */
#include "tools/panel/PanelScreen.h"

#include "platform/Text.h"

#include <algorithm>
#include <map>

namespace tessary::panel {
namespace {

using nlohmann::json;

// A missing member and one of another type both read as empty, so an odd snapshot leaves gaps on
// the screen instead of throwing.
std::string text(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The fallback also stands in for a value that is not a boolean, such as the number 1.
bool flag(const json& object, const char* name, bool fallback = false) {
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// Widths are counted in Unicode scalars, not bytes: "…" takes three bytes in UTF-8 but counts as
// one.
std::size_t codePoints(const std::string& value) {
    return platform::text::scalarCount(value);
}

// Return and Escape are named as they are; any other key is shown as a shortcut, so "q" becomes
// "Cmd-q".
std::string keyLabel(const std::string& key) {
    if (key.empty())
        return {};
    if (key == "return")
        return "Return";
    if (key == "escape")
        return "Esc";
    return "Cmd-" + key;
}

class Renderer {
public:
    explicit Renderer(std::size_t width) : width_(width) {}

    Screen screen;

    // Empty values add no line, which lets callers pass on the token of an element that shows
    // nothing. Each depth level indents by two spaces, and the indent counts toward the width.
    void line(int depth, const std::string& value) {
        if (value.empty())
            return;
        screen.body.push_back(fit(std::string(std::size_t(depth) * 2, ' ') + value, width_));
    }

    // The number is the size after the push, so it starts at 1 and target N is targets[N - 1].
    // Each call uses up a number, so an element's token must be made only once, and only when it
    // will be shown.
    std::string number(Target target) {
        screen.targets.push_back(std::move(target));
        return std::to_string(screen.targets.size());
    }

    // Both identifier and path are kept because the panel names a control by its identifier when
    // it has one and by its path otherwise.
    Target targetFor(const json& element, Target::Kind kind) {
        Target target;
        target.kind = kind;
        target.identifier = text(element, "identifier");
        target.path = text(element, "path");
        target.title = text(element, "title");
        return target;
    }

    // The one-line form of a simple element; empty for what shows nothing.
    std::string token(const json& element) {
        const std::string role = text(element, "role");
        const bool enabled = flag(element, "enabled", true);
        if (role == "label")
            return text(element, "text");
        if (role == "button" || role == "checkbox" || role == "toggle" || role == "radioButton") {
            std::string title = text(element, "title");
            if (title.empty())
                title = text(element, "accessibilityLabel");
            // The last resort for a button with neither a title nor an accessibility label, such
            // as one showing only an icon.
            if (title.empty())
                title = text(element, "identifier");
            const std::string state = text(element, "state");
            std::string mark;
            // Checkboxes and radio buttons carry their state before the title, toggles after it:
            // "[3 x Sound]" is a checked box, "[4 Sound (on)]" a toggle.
            if (role == "checkbox" || role == "radioButton")
                mark = state == "on" ? "x " : (state == "mixed" ? "- " : "_ ");
            else if (role == "toggle")
                title += state == "on" ? " (on)" : " (off)";
            // A disabled control shows "-" and gets no target, so it stays visible but no number
            // can reach it.
            const std::string n = enabled ? number(targetFor(element, Target::Kind::button)) : "-";
            return "[" + n + " " + mark + title + "]";
        }
        if (role == "textField" || role == "searchField" || role == "textView" || role == "comboBox") {
            const bool editable = flag(element, "editable", true);
            std::string value = text(element, "text");
            // Text that cannot be edited is shown bare, like a label, and takes no number.
            if (!editable)
                return value;
            // The parentheses tell a placeholder from text that is really in the field.
            const std::string shown = value.empty() ? "(" + text(element, "placeholder") + ")" : value;
            if (!enabled)
                return "<- " + shown + ">";
            Target target = targetFor(element, role == "comboBox" ? Target::Kind::combo : Target::Kind::text);
            if (auto items = element.find("items"); items != element.end() && items->is_array())
                for (const auto& item : *items)
                    if (item.is_string())
                        target.items.push_back(item.get<std::string>());
            const std::string n = number(std::move(target));
            return "<" + n + " " + shown + (role == "comboBox" ? " v" : "") + ">";
        }
        if (role == "progress") {
            if (flag(element, "indeterminate"))
                return flag(element, "animating") ? "[working…]" : "";
            const double minimum = element.value("minValue", 0.0);
            const double maximum = element.value("maxValue", 100.0);
            const double value = element.value("value", 0.0);
            // A value outside the range is clamped, and an empty or reversed range counts as 0,
            // which also avoids dividing by zero.
            const double fraction =
                maximum > minimum ? std::clamp((value - minimum) / (maximum - minimum), 0.0, 1.0) : 0.0;
            // Adding 0.5 before the cut to int rounds to the nearest step: 33 in a range of 0 to
            // 100 gives 7.1, so 7 of 20 marks, and "33%".
            const int filled = int(fraction * 20 + 0.5);
            return "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(20 - filled), '.') + "] " +
                   std::to_string(int(fraction * 100 + 0.5)) + "%";
        }
        return {};
    }

    // A role not listed here counts as simple, even an unknown one; token then returns nothing for
    // it, so it leaves no line and its children are not walked.
    static bool isSimple(const json& element) {
        const std::string role = text(element, "role");
        return role != "stack" && role != "grid" && role != "view" && role != "group" && role != "scrollView" &&
               role != "table" && role != "tabView";
    }

    static bool visible(const json& element) { return !flag(element, "hidden"); }

    void walk(const json& element, int depth) {
        if (!visible(element))
            return;
        const std::string role = text(element, "role");
        // The conditional makes a copy, which the reference keeps alive until walk returns; the
        // cell pointers collected for a grid below point into it.
        const json& children = element.contains("children") ? element["children"] : json::array();
        if (isSimple(element)) {
            // Text on a line of its own may take a few lines; everything else is one line.
            if (role == "label")
                wrapped(text(element, "text"), 4, depth);
            else
                line(depth, token(element));
            return;
        }
        // The tab bar is only a heading: the walk goes on to the children below it. index is
        // already one ahead when compared, as selectedIndex counts from 0: with tabs A and B and
        // selectedIndex 1 the line is "Tabs: 1 A  *2 B".
        if (role == "tabView") {
            std::string tabs;
            int index = 0;
            const int selected = element.value("selectedIndex", -1);
            for (const auto& tab : element.value("tabs", json::array())) {
                screen.tabs.push_back(text(tab, "label"));
                ++index;
                tabs += (index > 1 ? "  " : "") + std::string(index - 1 == selected ? "*" : " ") +
                        std::to_string(index) + " " + text(tab, "label");
            }
            line(depth, "Tabs:" + tabs);
        }
        if (role == "grid") {
            // A label and its control share a line.
            std::map<long, std::vector<const json*>> rows;
            // The map puts the rows in ascending order whatever the order of the children; within
            // a row the cells keep the children's order. A child without gridRow goes to row 0.
            for (const auto& child : children)
                if (visible(child))
                    rows[child.value("gridRow", 0L)].push_back(&child);
            for (const auto& [row, cells] : rows) {
                // A text alone in its row (a note under a control) may take a few lines.
                if (cells.size() == 1 && text(*cells.front(), "role") == "label") {
                    wrapped(text(*cells.front(), "text"), 4, depth);
                    continue;
                }
                std::string joined;
                for (const json* cell : cells) {
                    const std::string part = isSimple(*cell) ? token(*cell) : inlineForm(*cell);
                    if (!part.empty())
                        joined += (joined.empty() ? "" : "  ") + part;
                }
                line(depth, joined);
            }
            return;
        }
        // An empty result means that the row holds something too large for one line, or nothing to
        // show; the children are then walked one below the other.
        if (role == "stack" && text(element, "orientation") == "horizontal") {
            const std::string joined = inlineForm(element);
            if (!joined.empty()) {
                line(depth, joined);
                return;
            }
        }
        for (const auto& child : children)
            walk(child, depth + (role == "table" ? 1 : 0));
    }

    static bool isRow(const json& element) {
        return text(element, "role") == "stack" && text(element, "orientation") == "horizontal";
    }

    // Simple elements, and rows made only of them (an icon and its text beside a button), fit on one line.
    static bool fitsOnALine(const json& element) {
        if (isSimple(element))
            return true;
        if (!isRow(element))
            return false;
        const json& children = element.contains("children") ? element["children"] : json::array();
        // Hidden children are passed over, so a hidden table does not keep its row from fitting on
        // one line.
        return std::all_of(children.begin(), children.end(),
                           [](const json& child) { return !visible(child) || fitsOnALine(child); });
    }

    // A row of simple elements on one line; empty when the row holds something that needs lines of its own.
    std::string inlineForm(const json& element) {
        if (isSimple(element))
            return token(element);
        // The whole row is checked before the first token is made. Giving up halfway would leave
        // targets behind, and walk would then number the same controls again.
        if (!fitsOnALine(element))
            return {};
        const json& children = element.contains("children") ? element["children"] : json::array();
        std::string joined;
        for (const auto& child : children) {
            if (!visible(child))
                continue;
            const std::string part = inlineForm(child);
            if (!part.empty())
                joined += (joined.empty() ? "" : "  ") + part;
        }
        return joined;
    }

    // The texts have line limits so that a long message leaves room for the buttons.
    void alert(const json& alert) {
        screen.body.push_back(fit("== Alert " + std::string(width_ > 10 ? width_ - 10 : 0, '='), width_));
        wrapped(text(alert, "messageText"), 3, 1);
        wrapped(text(alert, "informativeText"), 6, 1);
        std::string buttons;
        std::size_t index = 0;
        const json listed = alert.value("buttons", json::array());
        for (const auto& button : listed) {
            ++index;
            std::string notes = keyLabel(text(button, "keyEquivalent"));
            if (flag(button, "destructive"))
                notes += notes.empty() ? "destructive" : ", destructive";
            // A button reads, for example, "a2 [Delete] (Esc, destructive)", where "a2" stands for
            // the command "a 2".
            buttons += (index > 1 ? "  " : "") + std::string("a") + std::to_string(index) + " [" +
                       text(button, "title") + "]" + (notes.empty() ? "" : " (" + notes + ")");
        }
        // The panel accepts "a N" only for N from 1 to this count; without an alert it stays 0.
        screen.alertButtons = index;
        wrapped(buttons, 3, 1);
        wrapped(answerHint(listed), 2, 1);
    }

    // Wraps at spaces to the width, at most `maxLines` lines.
    void wrapped(const std::string& value, std::size_t maxLines, int depth) {
        // The subtraction is unsigned, so the width must be at least twice the depth.
        const std::size_t room = width_ - std::size_t(depth) * 2;
        std::size_t start = 0;
        std::size_t lines = 0;
        // The outer loop takes one paragraph up to a line feed, the inner one packs its words into
        // lines. Text beyond maxLines is dropped without a mark.
        while (start < value.size() && lines < maxLines) {
            std::size_t breakAt = value.find('\n', start);
            std::string paragraph =
                value.substr(start, breakAt == std::string::npos ? std::string::npos : breakAt - start);
            start = breakAt == std::string::npos ? value.size() : breakAt + 1;
            std::string current;
            std::size_t position = 0;
            // Position may equal the size, so that a paragraph ending in a space still yields its
            // last, empty word; after the final word it is size + 1, which ends the loop.
            while (position <= paragraph.size() && lines < maxLines) {
                std::size_t space = paragraph.find(' ', position);
                if (space == std::string::npos)
                    space = paragraph.size();
                const std::string word = paragraph.substr(position, space - position);
                // The 1 is the space between. With room for 10, "alpha beta gamma" gives "alpha
                // beta" (5 + 1 + 4 = 10), then "gamma". A single word longer than the room is not
                // split here; line shortens it through fit.
                if (!current.empty() && codePoints(current) + 1 + codePoints(word) > room) {
                    line(depth, current);
                    ++lines;
                    current = word;
                } else {
                    current += (current.empty() ? "" : " ") + word;
                }
                position = space + 1;
            }
            // Puts out the paragraph's last line, which the inner loop has only gathered.
            if (lines < maxLines) {
                line(depth, current);
                ++lines;
            }
        }
    }

private:
    std::size_t width_;
};

} // namespace

// Line feeds and tabs become spaces, so one value takes exactly one screen line. A value that is
// too long keeps width - 1 scalars and an ellipsis: "abcdef" at width 5 becomes "abcd…". The width
// must be at least 1.
std::string fit(const std::string& value, std::size_t width) {
    std::string single = value;
    std::replace(single.begin(), single.end(), '\n', ' ');
    std::replace(single.begin(), single.end(), '\t', ' ');
    if (codePoints(single) <= width)
        return single;
    return single.substr(0, platform::text::prefixBytes(single, width - 1)) + "…";
}

// The snapshot must be a JSON object, since value throws on anything else; the panel checks this
// when it parses the reply.
Screen render(const json& snapshot, std::size_t width) {
    Renderer renderer(width);
    Screen& screen = renderer.screen;
    if (const json item = snapshot.value("statusItem", json()); item.is_object()) {
        std::string label = text(item, "toolTip");
        if (label.empty())
            label = text(item, "title");
        const std::string image =
            item.contains("image") && item["image"].is_string() ? item["image"].get<std::string>() : "";
        screen.status = fit("Status: " + label + (image.empty() ? "" : "  <" + image + ">"), width);
    } else {
        screen.status = "Status: (no status item)";
    }
    screen.modal = flag(snapshot, "modal");
    const json alert = snapshot.value("alert", json());
    // Windows are left out only when the snapshot is modal and brings an alert. Without targets or
    // tabs on the screen, the panel then refuses commands that name a control. An alert that is
    // not modal is drawn below the windows.
    if (!screen.modal || alert.is_null()) {
        // Key window first, then the other visible ones.
        const json listed = snapshot.value("windows", json::array());
        // These pointers point into listed, which therefore has to outlive them.
        std::vector<const json*> windows;
        for (const auto& window : listed)
            if (flag(window, "visible"))
                windows.push_back(&window);
        // A stable sort moves the key window to the front and leaves the others in the order the
        // application sent. The key window's controls so get the lowest numbers.
        std::stable_sort(windows.begin(), windows.end(),
                         [](const json* a, const json* b) { return flag(*a, "key") && !flag(*b, "key"); });
        for (const json* window : windows) {
            const std::string title = "== " + text(*window, "title") + (flag(*window, "key") ? " (key) " : " ");
            // The title is filled up with "=" to the full width: "== Main (key) " has 14
            // characters, so at width 79 it gets 65 of them.
            screen.body.push_back(
                fit(title + std::string(width > codePoints(title) ? width - codePoints(title) : 0, '='), width));
            if (window->contains("content"))
                renderer.walk((*window)["content"], 0);
        }
        if (windows.empty())
            screen.body.push_back("(no window is open; \"m\" shows the menu)");
    } else {
        screen.body.push_back("(the windows wait behind the alert)");
    }
    if (alert.is_object())
        renderer.alert(alert);
    return screen;
}

// This has to match the "a N" command that the panel reads, with buttons counted from 1.
std::string answerCommand(std::size_t button) {
    return "a " + std::to_string(button);
}

// Also used without a snapshot, to explain the answers before an alert is up. Buttons titled Allow
// and Deny give: Type "a 1" for Allow, "a 2" for Deny.
std::string answerHint(const json& buttons) {
    if (!buttons.is_array() || buttons.empty())
        return {};
    std::string hint = "Type";
    std::size_t index = 0;
    for (const auto& button : buttons) {
        ++index;
        hint += std::string(index > 1 ? "," : "") + " \"" + answerCommand(index) + "\" for " + text(button, "title");
    }
    return hint + ".";
}

// Fills titles in step with the numbers shown, so item N is titles[N - 1], the title the panel
// sends back when N is chosen. Titles from an earlier menu are cleared first.
std::vector<std::string> renderMenu(const json& menu, std::size_t width, std::vector<std::string>& titles) {
    std::vector<std::string> lines;
    titles.clear();
    for (const auto& item : menu) {
        if (flag(item, "hidden"))
            continue;
        // Separators and hidden items add no title, so the numbering runs on across them; disabled
        // items do get a number.
        if (flag(item, "separator")) {
            lines.push_back("   " + std::string(20, '-'));
            continue;
        }
        titles.push_back(text(item, "title"));
        // Numbers below 10 get a leading space, which lines them up with those of two digits.
        std::string entry = (titles.size() < 10 ? " " : "") + std::to_string(titles.size()) + " " + titles.back();
        const std::string key = text(item, "keyEquivalent");
        if (!key.empty())
            entry += "   " + keyLabel(key);
        if (!flag(item, "enabled", true))
            entry += "   (disabled)";
        if (item.contains("submenu"))
            entry += "   >";
        lines.push_back(fit(entry, width));
    }
    return lines;
}

} // namespace tessary::panel
