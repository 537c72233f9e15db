#include "core/events/HostControl.h"

#include "core/l10n/HostLanguage.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tessary::HostControl {

std::string EncodingError::description(HostLanguage language) const {
    // The platform's own wording for a value that cannot be written.
    if (language == HostLanguage::chinese)
        return "未能写入数据，因为它的格式不正确。";
    return "The data couldn\u2019t be written because it isn\u2019t in the correct format.";
}

std::string encode(std::string_view command, const std::optional<std::string>& clientID,
                   const std::optional<std::string>& sessionID, std::optional<std::int64_t> pid,
                   std::optional<bool> allApps, const std::optional<std::string>& requestID,
                   const std::optional<std::vector<std::string>>& featureList) {
    // The acknowledgement of foreground control, a bare command with its process, is answered on every agent
    // action; it is written directly, byte for byte as the general form below writes it, without building a document.
    const bool plainCommand = std::all_of(command.begin(), command.end(),
                                          [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
    if (plainCommand && !clientID && !sessionID && !allApps && !requestID && !featureList) {
        std::string bytes;
        bytes.reserve(command.size() + 40);
        bytes.append("{\"command\":\"").append(command).append("\"");
        if (pid)
            bytes.append(",\"pid\":").append(std::to_string(*pid));
        bytes.append("}\n");
        return bytes;
    }
    // nlohmann's object keeps its keys in a std::map, which orders them byte by byte: the order the runtime expects.
    nlohmann::json line = nlohmann::json::object();
    line["command"] = command;
    if (clientID)
        line["clientId"] = *clientID;
    if (sessionID)
        line["sessionId"] = *sessionID;
    if (pid)
        line["pid"] = *pid;
    if (allApps)
        line["allApps"] = *allApps;
    if (requestID)
        line["requestId"] = *requestID;
    if (featureList)
        line["features"] = *featureList;
    std::string bytes;
    try {
        bytes = line.dump();
    } catch (const nlohmann::json::exception& error) {
        // Only a string that is not UTF-8 can fail; the runtime could not read it anyway.
        throw EncodingError(error.what());
    }
    bytes += '\n';
    return bytes;
}

} // namespace tessary::HostControl
