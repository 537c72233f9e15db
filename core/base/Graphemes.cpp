/*
 * Cuts UTF-8 text after a given number of grapheme clusters by walking it one code point at a time
 * and asking utf8proc where a cluster begins.
 */
#include "core/base/Graphemes.h"

#include <utf8proc.h>

namespace tessary::Graphemes {

std::string prefix(std::string_view text, std::size_t count) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto length = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t offset = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    std::size_t characters = 0;
    while (offset < length) {
        utf8proc_int32_t codepoint = -1;
        utf8proc_ssize_t size = utf8proc_iterate(bytes + offset, length - offset, &codepoint);
        const bool valid = size > 0;
        if (!valid)
            size = 1;
        // A new cluster starts at the first character, after an invalid byte and wherever the rules allow a break.
        const bool breaks = previous < 0 || !valid || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
        if (breaks) {
            // Tested before counting, so the cut falls where cluster count + 1 begins. With count
            // 1, "e" plus a combining accent plus "x" is cut at "x", keeping both code points.
            if (characters == count)
                return std::string(text.substr(0, static_cast<std::size_t>(offset)));
            ++characters;
        }
        previous = valid ? codepoint : -1;
        if (!valid)
            state = 0;
        offset += size;
    }
    // Reached when the text has no more than count clusters.
    return std::string(text);
}

} // namespace tessary::Graphemes
