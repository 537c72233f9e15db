#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers shared by every layer: UTF-8 decoding that never fails (what is drawn, measured or cut must go
// on past a bad byte) and the locale-independent ASCII case folding that identifiers need.
namespace tessary::platform::text {

// The replacement character stands for every malformed sequence.
inline constexpr char32_t replacementCharacter = U'\uFFFD';

// Decodes the scalar at `offset` and moves `offset` past it. A malformed sequence (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, a value above U+10FFFF) gives the replacement character and consumes
// one byte. `offset` must be below `text.size()`.
char32_t nextScalar(std::string_view text, std::size_t& offset);

// The number of scalars of `text`; each byte of a malformed sequence counts as one.
std::size_t scalarCount(std::string_view text);

// The bytes that the first `count` scalars of `text` take (all of it when it has fewer), so that a cut never splits
// a character.
std::size_t prefixBytes(std::string_view text, std::size_t count);

// Whether `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// "A"-"Z" to "a"-"z" and back, nothing else: unlike the C library's folding it cannot turn "I" into a dotless i
// under a Turkish locale.
std::string asciiLowercase(std::string text);
std::string asciiUppercase(std::string text);

} // namespace tessary::platform::text
