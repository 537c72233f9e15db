// What an MCP client sends the runtime's MCP server: the same bytes are decoded as one JSON-RPC message (the stdio
// transport's line, an HTTP body) and as the bytes of an HTTP connection, delivered in two pieces at a point the
// first byte chooses. Decoding never throws, every refusal is a JSON-RPC error or an HTTP status of the list, a
// request's id and method read back, the arguments of a tool call are either refused with a reason or of the types
// its schema names, and the HTTP parser never hands out more than its limits allow.
#include "FuzzSupport.h"
#include "tools/standins/mcp/McpHttp.h"
#include "tools/standins/mcp/McpProtocol.h"

#include <set>

namespace {

using tessary::standins::mcp::json;
namespace mcp = tessary::standins::mcp;

void checkMessage(std::string_view bytes) {
    const mcp::Message message = mcp::classify(bytes);
    if (message.kind == mcp::MessageKind::invalid) {
        const json& error = message.error;
        const int code = error.at("error").at("code");
        tessary::fuzz::require(code == mcp::parseError || code == mcp::invalidRequest, "refusals are -32700 or -32600");
        tessary::fuzz::require(error.at("jsonrpc") == "2.0" && error.contains("id"), "a refusal is a JSON-RPC error");
        tessary::fuzz::require(error.at("id").is_null() || error.at("id").is_string() ||
                                   error.at("id").is_number_integer(),
                               "a refusal's id is null or the message's own");
        error.dump(); // the refusal can always be written
        return;
    }
    tessary::fuzz::require(message.id.is_null() == (message.kind == mcp::MessageKind::notification),
                           "requests and responses have an id, notifications none");
    tessary::fuzz::require(message.params.is_null() || message.params.is_object(), "params are an object or absent");
    if (message.kind != mcp::MessageKind::request || message.method != "tools/call" || !message.params.is_object())
        return;
    const json& params = message.params;
    if (!params.contains("name") || !params["name"].is_string() || !mcp::isKnownTool(params["name"]))
        return;
    const std::string tool = params["name"];
    const json arguments = params.contains("arguments") ? params["arguments"] : json::object();
    if (mcp::argumentProblem(tool, arguments))
        return;
    // Accepted arguments are what the tools read without further checks.
    for (const char* key : {"x", "y"})
        if (arguments.contains(key))
            tessary::fuzz::require(arguments[key].is_number(), "coordinates are numbers");
    for (const char* key : {"window", "dx", "dy", "count"})
        if (arguments.contains(key))
            tessary::fuzz::require(arguments[key].is_number_integer(), "windows and steps are integers");
    if (tool == "type_text")
        tessary::fuzz::require(arguments.at("text").is_string() && arguments["text"].get<std::string>().size() <= 10000,
                               "typed text is a string of at most 10,000 bytes");
}

void checkHttp(std::string_view bytes, std::size_t split) {
    static const std::set<int> statuses{400, 413, 431, 501, 505};
    const mcp::HttpLimits limits{512, 4096};
    mcp::HttpRequestParser parser(limits);
    try {
        for (const std::string_view piece : {bytes.substr(0, split), bytes.substr(split)}) {
            parser.append(piece);
            while (const auto request = parser.next()) {
                tessary::fuzz::require(request->body.size() <= limits.maxBodyBytes, "bodies stay within the limit");
                tessary::fuzz::require(!request->target.empty() && request->target.front() == '/' &&
                                           request->target.starts_with(request->path),
                                       "the target is a path");
                if (const auto profile = mcp::queryParameter(request->query, "profile"))
                    mcp::validProfileName(*profile);
                if (const auto origin = request->header("origin"))
                    mcp::loopbackOrigin(*origin);
                mcp::accepts(request->header("accept"), "text/event-stream");
                if (const auto version = request->header("mcp-protocol-version"))
                    mcp::isSupportedVersion(*version);
                checkMessage(request->body);
            }
        }
    } catch (const mcp::HttpError& error) {
        tessary::fuzz::require(statuses.contains(error.status()), "refusals use the listed statuses");
    }
    tessary::fuzz::require(parser.buffered() <= bytes.size(), "the parser holds no more than it was given");
}

} // namespace

TESSARY_FUZZ_TARGET {
    const std::string_view bytes = tessary::fuzz::bytesOf(data, size);
    checkMessage(bytes);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    checkHttp(bytes, split);
    mcp::negotiateVersion(json(std::string(bytes.substr(0, 16))));
    return 0;
}
