#pragma once

#include "core/l10n/HostLanguage.h"
#include "core/l10n/L10nKey.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tessary {

// One argument of a catalogue text: "%@" takes text, "%ld" a signed integer.
class FormatArgument {
public:
    FormatArgument(std::string text) : value_(std::move(text)) {}
    FormatArgument(std::string_view text) : value_(std::string(text)) {}
    FormatArgument(const char* text) : value_(std::string(text)) {}
    template <typename Integer,
              typename = std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>>>
    FormatArgument(Integer number) : value_(static_cast<std::int64_t>(number)) {}

    // The argument as "%@" shows it (an integer in decimal).
    std::string text() const;
    // The argument as "%ld" shows it (text that is not a number counts as 0).
    std::int64_t integer() const;

private:
    std::variant<std::string, std::int64_t> value_;
};

namespace L10n {

using Table = std::unordered_map<L10nKey, std::string>;

// The two catalogues, each built once on first use.
const Table& english();
const Table& chinese();
const Table& table(HostLanguage language);

// The text of `key` in `language`; a key missing there falls back to English, then to the key's raw value.
std::string text(L10nKey key, HostLanguage language);
// The same lookup over given tables, for catalogues under construction.
std::string text(L10nKey key, const Table& primary, const Table& fallback);

// Printf-style formatting of a template: "%@" and "%ld" consume the arguments in order, "%%" is a percent sign.
// A missing argument leaves its placeholder empty.
std::string formatTemplate(std::string_view templateText, const std::vector<FormatArgument>& arguments);
std::string format(L10nKey key, const std::vector<FormatArgument>& arguments, HostLanguage language);

} // namespace L10n

inline std::string tr(L10nKey key) {
    return L10n::text(key, HostLanguage::current());
}

template <typename... Arguments> std::string tr(L10nKey key, Arguments&&... arguments) {
    return L10n::format(key, {FormatArgument(std::forward<Arguments>(arguments))...}, HostLanguage::current());
}

} // namespace tessary
