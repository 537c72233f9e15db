#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::UserText {

// The first `count` user-perceived characters (extended grapheme clusters) of a UTF-8 text, so that a cut never
// splits an emoji, a flag or a letter from its accents. Bytes that are not valid UTF-8 count one character each and
// are kept as they are.
std::string prefix(std::string_view text, std::size_t count);

} // namespace tessary::UserText
