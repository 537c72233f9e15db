// The runtime's event stream: bytes split into lines by the framer, each line decoded and checked against the rules
// of its event. The first bytes choose how the stream arrives in pieces, so line splits at every place are tried.
#include "FuzzSupport.h"
#include "core/base/HostFailure.h"
#include "core/events/HostEvent.h"
#include "core/events/LineFramer.h"

#include <string>
#include <vector>

namespace {

constexpr std::int64_t lineLimit = 4096;

struct Outcome {
    std::vector<std::string> lines;
    bool refused = false;
};

Outcome frame(std::string_view stream, const std::vector<std::size_t>& pieces) {
    tessary::LineFramer framer(lineLimit);
    Outcome outcome;
    std::size_t piece = 0;
    try {
        while (!stream.empty()) {
            const std::size_t size =
                std::min(stream.size(), pieces.empty() ? stream.size() : pieces[piece++ % pieces.size()]);
            for (const auto line : framer.frame(stream.substr(0, size)))
                outcome.lines.emplace_back(line);
            stream.remove_prefix(size);
        }
    } catch (const tessary::HostFailure&) {
        outcome.refused = true;
    }
    return outcome;
}

} // namespace

TESSARY_FUZZ_TARGET {
    using namespace tessary;
    if (size < 2)
        return 0;
    std::vector<std::size_t> pieces;
    for (std::size_t i = 0; i < 2; ++i)
        pieces.push_back(1 + data[i] % 97);
    const std::string_view stream = fuzz::bytesOf(data + 2, size - 2);

    // However the stream is cut, the framer gives the same lines, or refuses it the same way.
    const Outcome whole = frame(stream, {});
    const Outcome cut = frame(stream, pieces);
    fuzz::require(whole.refused == cut.refused, "a cut stream is refused exactly when the whole one is");
    if (!whole.refused)
        fuzz::require(whole.lines == cut.lines, "a cut stream gives the same lines");
    for (const auto& line : cut.lines) {
        fuzz::require(!line.empty() && line.size() <= lineLimit && line.find('\n') == std::string::npos,
                      "lines are non-empty, bounded and hold no line feed");
        try {
            const HostEvent event = HostEvent::parse(line);
            // What parse accepts is an event that keeps its own rules and decodes the same the second time.
            event.validate();
            fuzz::require(HostEvent::parse(line) == event, "decoding is deterministic");
        } catch (const HostError&) {
        }
    }
    return 0;
}
