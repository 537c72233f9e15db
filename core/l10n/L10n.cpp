/*
 * Looks up UI texts by key and fills in their placeholders. Each language's table is built from
 * its constant entry list on first use and only read after that. A lookup tries the primary table,
 * then English, then falls back to the key's raw value, so it always returns something to show.
 * Formatting first finds the template this way, then walks it once from left to right, handing out
 * the arguments in order.
 */
#include "core/l10n/L10n.h"

#include "core/l10n/L10nCatalogue.h"

#include <charconv>

namespace tessary {

std::string FormatArgument::text() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_))
        return std::to_string(*number);
    return std::get<std::string>(value_);
}

std::int64_t FormatArgument::integer() const {
    if (const auto* number = std::get_if<std::int64_t>(&value_))
        return *number;
    // Parsing stops at the first character that is not part of the number: "12 apps" gives 12.
    // Text such as "abc", or a number too large for 64 bits, leaves the initial 0 in place.
    const std::string& text = std::get<std::string>(value_);
    std::int64_t number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

namespace L10n {
namespace {

Table build(const std::vector<L10nCatalogue::Entry>& entries) {
    Table table;
    table.reserve(entries.size());
    // If a key occurred twice, emplace would keep the first text and silently drop the later one.
    for (const auto& entry : entries)
        table.emplace(entry.key, entry.text);
    return table;
}

} // namespace

const Table& english() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the returned reference stays valid until the program exits.
    static const Table table = build(L10nCatalogue::englishEntries());
    return table;
}

const Table& chinese() {
    static const Table table = build(L10nCatalogue::chineseEntries());
    return table;
}

const Table& table(HostLanguage language) {
    return language == HostLanguage::chinese ? chinese() : english();
}

std::string text(L10nKey key, const Table& primary, const Table& fallback) {
    if (const auto found = primary.find(key); found != primary.end())
        return found->second;
    if (const auto found = fallback.find(key); found != fallback.end())
        return found->second;
    return std::string(L10nKeys::rawValue(key));
}

std::string text(L10nKey key, HostLanguage language) {
    const Table& primary = table(language);
    if (const auto found = primary.find(key); found != primary.end())
        return found->second;
    // Only a miss builds the English table for a Chinese run.
    const Table& fallback = english();
    if (const auto found = fallback.find(key); found != fallback.end())
        return found->second;
    return std::string(L10nKeys::rawValue(key));
}

std::string formatTemplate(std::string_view templateText, const std::vector<FormatArgument>& arguments) {
    std::string result;
    result.reserve(templateText.size() + 16 * arguments.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < templateText.size(); ++i) {
        const char c = templateText[i];
        // A '%' at the very end is copied as it is. This check also guarantees that `rest` below
        // is never empty, so `front()` is valid.
        if (c != '%' || i + 1 == templateText.size()) {
            result += c;
            continue;
        }
        const std::string_view rest = templateText.substr(i + 1);
        if (rest.front() == '%') {
            result += '%';
            i += 1;
        } else if (rest.front() == '@') {
            if (next < arguments.size())
                result += arguments[next].text();
            // The count moves on even when the argument is missing: "%@ of %@" with the single
            // argument 3 gives "3 of ".
            ++next;
            i += 1;
        } else if (rest.substr(0, 2) == "ld") {
            // Both UI locales write integers as plain decimal digits without grouping.
            if (next < arguments.size())
                result += std::to_string(arguments[next].integer());
            ++next;
            // Skips "ld"; the loop's own increment has yet to step past the '%'.
            i += 2;
        } else {
            // An unknown placeholder uses up no argument. Only the '%' is copied here and the next
            // rounds copy the rest, so "%d" comes out as "%d".
            result += c;
        }
    }
    return result;
}

std::string format(L10nKey key, const std::vector<FormatArgument>& arguments, HostLanguage language) {
    return formatTemplate(text(key, language), arguments);
}

} // namespace L10n
} // namespace tessary
