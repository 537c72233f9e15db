#include "core/base/UserText.h"

#include <utf8proc.h>

namespace tessary::UserText {

std::string prefix(std::string_view text, std::size_t count) {
    if (count == 0)
        return {};
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto length = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_int32_t state = 0;
    utf8proc_int32_t previous = -1;
    std::size_t characters = 0;
    utf8proc_ssize_t offset = 0;
    while (offset < length) {
        utf8proc_int32_t codepoint = -1;
        utf8proc_ssize_t size = utf8proc_iterate(bytes + offset, length - offset, &codepoint);
        if (size < 0) {
            // A stray byte stands alone: it neither joins the character before it nor the one after.
            size = 1;
            codepoint = -1;
        }
        const bool starts = previous < 0 || codepoint < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
        if (starts) {
            if (characters == count)
                break;
            ++characters;
            if (codepoint < 0)
                state = 0;
        }
        previous = codepoint;
        offset += size;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(offset)));
}

} // namespace tessary::UserText
