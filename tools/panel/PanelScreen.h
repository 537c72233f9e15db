#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessary::panel {

// Something on screen the person can act on by its number.
struct Target {
    enum class Kind { button, text, combo };
    Kind kind = Kind::button;
    std::string identifier; // used when set
    std::string path;       // otherwise the element's place in the tree
    std::string title;
    std::vector<std::string> items;
};

// One rendering of a snapshot for an 80-column terminal: numbered controls, the tabs, the alert's buttons.
struct Screen {
    std::vector<std::string> body; // window and alert lines, paged by the caller
    std::string status;            // the status item's line
    std::vector<Target> targets;   // [n - 1] is control n
    std::vector<std::string> tabs; // tab labels, for "tab N"
    std::size_t alertButtons = 0;  // for "a N"
    bool modal = false;
};

Screen render(const nlohmann::json& snapshot, std::size_t width);
// Lines for the status item's menu: visible items numbered, separators as rules. `titles[n - 1]` is item n.
std::vector<std::string> renderMenu(const nlohmann::json& menu, std::size_t width, std::vector<std::string>& titles);
// The command that answers an alert with its button `button` (counted from 1, as the screen numbers them).
std::string answerCommand(std::size_t button);
// One sentence under an alert's buttons that says which command chooses which button, so that a person never has
// to guess how the screen counts: `Type "a 1" for Deny, "a 2" for Allow.` Empty without buttons.
std::string answerHint(const nlohmann::json& buttons);
// Cuts `text` to at most `width` code points, ending in "…" when cut; line breaks become spaces.
std::string fit(const std::string& text, std::size_t width);

} // namespace tessary::panel
