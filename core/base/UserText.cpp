#include "core/base/UserText.h"

#include <algorithm>
#include <utf8proc.h>
#include <vector>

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
        const bool starts =
            previous < 0 || codepoint < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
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

namespace {

bool isWhiteSpaceOrLineEnd(utf8proc_int32_t codepoint) {
    if ((codepoint >= 0x09 && codepoint <= 0x0D) || codepoint == 0x85)
        return true;
    const utf8proc_category_t category = utf8proc_category(codepoint);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// The text with every byte that does not begin a valid UTF-8 sequence replaced by U+FFFD, which the library accepts.
std::string validUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto length = static_cast<utf8proc_ssize_t>(text.size());
    std::string valid;
    valid.reserve(text.size());
    utf8proc_ssize_t offset = 0;
    while (offset < length) {
        utf8proc_int32_t codepoint = -1;
        const utf8proc_ssize_t size = utf8proc_iterate(bytes + offset, length - offset, &codepoint);
        if (size < 0) {
            valid += "\xEF\xBF\xBD";
            ++offset;
            continue;
        }
        valid.append(text.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(size)));
        offset += size;
    }
    return valid;
}

} // namespace

std::string trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    const auto length = static_cast<utf8proc_ssize_t>(text.size());
    std::size_t begin = text.size();
    std::size_t end = 0;
    utf8proc_ssize_t offset = 0;
    while (offset < length) {
        utf8proc_int32_t codepoint = -1;
        utf8proc_ssize_t size = utf8proc_iterate(bytes + offset, length - offset, &codepoint);
        if (size < 0)
            size = 1;
        if (codepoint < 0 || !isWhiteSpaceOrLineEnd(codepoint)) {
            begin = std::min(begin, static_cast<std::size_t>(offset));
            end = static_cast<std::size_t>(offset + size);
        }
        offset += size;
    }
    return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::string searchKey(std::string_view text) {
    // utf8proc rather than ICU: its case folding is Unicode's full default folding (CaseFolding.txt without the
    // Turkic variants), which takes no locale at all, and its canonical decomposition exposes accents as separate
    // non-spacing marks that can simply be left out. ICU offers diacritic removal only through its transliterator,
    // which needs the i18n library and the ICU data file loaded at run time; utf8proc's tables are already linked for
    // the grapheme rules above.
    const std::string valid = validUTF8(text);
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(valid.data());
    const auto length = static_cast<utf8proc_ssize_t>(valid.size());
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STABLE);
    const utf8proc_ssize_t needed = utf8proc_decompose(bytes, length, nullptr, 0, options);
    if (needed < 0)
        return valid;
    // One more slot: re-encoding in place ends the UTF-8 bytes with a terminating zero.
    std::vector<utf8proc_int32_t> buffer(static_cast<std::size_t>(needed) + 1);
    const utf8proc_ssize_t decomposed = utf8proc_decompose(bytes, length, buffer.data(), needed, options);
    if (decomposed < 0)
        return valid;
    buffer.resize(static_cast<std::size_t>(decomposed));
    // Diacritics are the non-spacing marks of the decomposed text. Spacing marks stay: in many scripts they are
    // vowels, not accents.
    std::erase_if(buffer,
                  [](utf8proc_int32_t codepoint) { return utf8proc_category(codepoint) == UTF8PROC_CATEGORY_MN; });
    const auto count = static_cast<utf8proc_ssize_t>(buffer.size());
    buffer.push_back(0);
    // Composed again, so that a Hangul syllable is compared whole and not as the letters it decomposes into.
    const utf8proc_ssize_t encoded =
        utf8proc_reencode(buffer.data(), count, static_cast<utf8proc_option_t>(UTF8PROC_COMPOSE | UTF8PROC_STABLE));
    if (encoded < 0)
        return valid;
    return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(encoded));
}

} // namespace tessary::UserText
