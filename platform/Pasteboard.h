#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

// The user's general pasteboard: a list of items, each holding data under one or more type identifiers, and a
// change counter that grows with every replacement of the contents. Every process of the user sees the same
// pasteboard. Operations throw std::system_error when the pasteboard cannot be reached or read.
class Pasteboard {
public:
    // The type of plain text, as UTF-8.
    static constexpr std::string_view stringType = "public.utf8-plain-text";

    struct Entry {
        std::string type;
        std::string data;

        bool operator==(const Entry&) const = default;
    };
    using Item = std::vector<Entry>;
    // An entry whose bytes stay the caller's.
    struct EntryView {
        std::string_view type;
        std::string_view data;
    };

    struct Contents {
        std::int64_t changeCount = 0;
        std::vector<Item> items;
    };

    // The pasteboard shared by all of this user's processes.
    static std::shared_ptr<Pasteboard> general();
    // A pasteboard kept in the given private directory (created 0700 when missing); the general pasteboard is
    // `inDirectory(PrivateDirectory::location("tessary"))`.
    static std::shared_ptr<Pasteboard> inDirectory(std::filesystem::path directory);

    virtual ~Pasteboard() = default;

    // The counter of the current contents; 0 for a pasteboard that was never written.
    virtual std::int64_t changeCount() = 0;
    // The current contents and their counter, read as one consistent whole.
    virtual Contents contents() = 0;
    // Replaces all contents by `items` in one step (an empty list clears the pasteboard) and gives the new counter.
    // Other processes see either the old or the new contents, never a mixture; concurrent writers take turns.
    virtual std::int64_t replaceContents(const std::vector<Item>& items) = 0;
    // The same with one item whose entries are written from the caller's bytes, so that a large text is not copied
    // on its way to the pasteboard.
    virtual std::int64_t replaceWithItem(std::span<const EntryView> entries) {
        Item item;
        item.reserve(entries.size());
        for (const EntryView& entry : entries)
            item.push_back({std::string(entry.type), std::string(entry.data)});
        return replaceContents({std::move(item)});
    }
};

} // namespace tessary::platform
