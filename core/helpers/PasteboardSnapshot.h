#pragma once

#include <string>
#include <vector>

namespace tessary {

// What the general pasteboard held before a paste session replaced it: every item with the typed data that could
// be read from it, in the order in which the item reported its types.
struct PasteboardSnapshot {
    struct Entry {
        std::string type; // a pasteboard type identifier ("public.utf8-plain-text")
        std::string data; // raw bytes

        bool operator==(const Entry&) const = default;
    };
    using Item = std::vector<Entry>;

    std::vector<Item> items;

    bool operator==(const PasteboardSnapshot&) const = default;
};

} // namespace tessary
