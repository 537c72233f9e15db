#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// One request line of the paste session, its known members decoded whatever the operation, so that a mistyped
// member is an error even where it is unused.
struct PasteRequest {
    std::string op;
    std::optional<std::string> text;
    std::optional<bool> restore;
    std::optional<std::int64_t> delayMs;

    bool operator==(const PasteRequest&) const = default;

    // Throws DecodingError for a line that is not such a request.
    static PasteRequest decode(std::string_view line);

    // The two ways `decode` takes, exposed so tests can hold them to the same answers. `decodeDirect` reads the
    // usual request (one flat object of strings, booleans, nulls and small integers) in one pass, decoding the text
    // straight into its own string; for anything else it gives nothing, never an answer of its own. `decodeDocument`
    // reads any line through the general JSON parser.
    static std::optional<PasteRequest> decodeDirect(std::string_view line);
    static PasteRequest decodeDocument(std::string_view line);
};

} // namespace tessary
