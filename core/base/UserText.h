#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::UserText {

// The first `count` user-perceived characters (extended grapheme clusters) of a UTF-8 text, so that a cut never
// splits an emoji, a flag or a letter from its accents. Bytes that are not valid UTF-8 count one character each and
// are kept as they are.
std::string prefix(std::string_view text, std::size_t count);

// The text without leading and trailing white space and line ends (tabs, line feeds, carriage returns, the
// Unicode space and separator characters and the next-line character). Invalid bytes are never trimmed.
std::string trimmed(std::string_view text);

// The form of a text in which searches compare: case folded and without diacritics, the same on every machine and
// in every language. Two texts that differ only in letter case, accents or their Unicode normal form have the same
// key, so a substring search over keys ignores all three. Invalid bytes become U+FFFD.
std::string searchKey(std::string_view text);

} // namespace tessary::UserText
