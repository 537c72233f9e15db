#pragma once

#include "core/base/HostError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::HostControl {

// The features the host announces to every new runtime, in this order.
inline const std::vector<std::string> features{"grant_request", "grant_request_context"};

// A control line that cannot be written, because one of its strings is not valid UTF-8.
class EncodingError : public HostError {
public:
    explicit EncodingError(std::string detail) : detail_(std::move(detail)) {}

    const std::string& detail() const { return detail_; }
    std::string domain() const override { return "NSCocoaErrorDomain"; }
    long code() const override { return 4866; }
    std::string description(HostLanguage language) const override;
    using HostError::description;

private:
    std::string detail_;
};

// One control line for the runtime's standard input: a compact JSON object with "command" and each argument that
// has a value ("clientId", "sessionId", "pid", "allApps", "requestId", "features"), keys in ascending byte order,
// ended by one line feed. An empty string is a value and is written. Throws EncodingError.
std::string encode(std::string_view command, const std::optional<std::string>& clientID = std::nullopt,
                   const std::optional<std::string>& sessionID = std::nullopt,
                   std::optional<std::int64_t> pid = std::nullopt, std::optional<bool> allApps = std::nullopt,
                   const std::optional<std::string>& requestID = std::nullopt,
                   const std::optional<std::vector<std::string>>& featureList = std::nullopt);

} // namespace tessary::HostControl
