#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::Graphemes {

// The first `count` user-perceived characters (extended grapheme clusters) of UTF-8 `text`, so that a cut never
// splits an accented letter, an emoji sequence or a multi-byte character. Each byte of invalid UTF-8 counts as one
// character of its own.
std::string prefix(std::string_view text, std::size_t count);

} // namespace tessary::Graphemes
