#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tessary::BoundedInput {

// The whole input of `descriptor`, read to its end with platform::readAll, or nothing as soon as it turns out
// longer than `limit` bytes (the rest is not read). Throws PosixError on a read error.
std::optional<std::string> readWhole(int descriptor, std::size_t limit);

} // namespace tessary::BoundedInput
