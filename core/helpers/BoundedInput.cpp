#include "core/helpers/BoundedInput.h"

#include "core/events/LineFramer.h"

namespace tessary::BoundedInput {

std::optional<std::string> readAll(int descriptor, std::size_t limit) {
    std::string all;
    while (true) {
        const std::string chunk = HostEventReader::readChunk(descriptor);
        if (chunk.empty())
            return all;
        if (chunk.size() > limit - all.size())
            return std::nullopt;
        all += chunk;
    }
}

} // namespace tessary::BoundedInput
