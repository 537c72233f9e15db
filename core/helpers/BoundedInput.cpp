/*
 * Collects a descriptor's input in one string and reports excess length separately from read
 * errors.
 */
#include "core/helpers/BoundedInput.h"

#include "core/base/HostError.h"
#include "platform/FileDescriptor.h"

namespace tessary::BoundedInput {

std::optional<std::string> readWhole(int descriptor, std::size_t limit) {
    std::string all;
    if (const int error = platform::readAll(descriptor, all, limit))
        throw PosixError(error);
    // Exactly `limit` bytes are still accepted.
    if (all.size() > limit)
        return std::nullopt;
    return all;
}

} // namespace tessary::BoundedInput
