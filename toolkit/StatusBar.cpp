/*
 * Hands out status items that their owners keep alive. Expired entries are swept when an item is
 * created or removed, and items() skips those left in between.
 */
#include "toolkit/StatusBar.h"

#include <algorithm>

namespace tessary::toolkit {

StatusBar& StatusBar::system() {
    // Created on first use and never deleted, so it outlasts static objects destroyed at exit.
    static StatusBar* bar = new StatusBar();
    return *bar;
}

std::shared_ptr<StatusItem> StatusBar::statusItem(double length) {
    auto item = std::make_shared<StatusItem>(length);
    std::erase_if(items_, [](const auto& weak) { return weak.expired(); });
    items_.push_back(item);
    return item;
}

void StatusBar::removeStatusItem(const StatusItem& item) {
    std::erase_if(items_, [&](const auto& weak) {
        auto candidate = weak.lock();
        return !candidate || candidate.get() == &item;
    });
}

std::vector<std::shared_ptr<StatusItem>> StatusBar::items() const {
    std::vector<std::shared_ptr<StatusItem>> live;
    for (const auto& weak : items_)
        if (auto item = weak.lock())
            live.push_back(std::move(item));
    return live;
}

} // namespace tessary::toolkit
