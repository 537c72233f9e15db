#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tessary::BoundedInput {

// Reads `descriptor` to its end in chunks of at most 64 KiB. Returns nothing, without reading the rest, as soon as
// the input turns out longer than `limit` bytes. Throws PosixError on a read error.
std::optional<std::string> readAll(int descriptor, std::size_t limit);

} // namespace tessary::BoundedInput
