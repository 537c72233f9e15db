#pragma once

// The MCP side of the runtime that needs no sockets: what a JSON-RPC message is, which protocol versions we speak,
// the tools we offer and what their arguments must look like. Everything here is pure, so that the decoding of
// what an MCP client sends can be fuzzed on its own (fuzz/McpRequestFuzz.cpp).

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::standins::mcp {

using json = nlohmann::json;

// JSON-RPC 2.0 error codes.
inline constexpr int parseError = -32700;
inline constexpr int invalidRequest = -32600;
inline constexpr int methodNotFound = -32601;
inline constexpr int invalidParams = -32602;
inline constexpr int internalError = -32603;

enum class MessageKind { request, notification, response, invalid };

// One decoded JSON-RPC message. `invalid` carries the error response to send (its id is the message's id when one
// could be read, else null).
struct Message {
    MessageKind kind = MessageKind::invalid;
    json id;            // request and response: a string or an integer
    std::string method; // request and notification
    json params;        // an object, or null when absent
    json error;         // invalid: the complete error response
};

// Decodes one message (one line of the stdio transport, or one HTTP body). Never throws.
Message classify(std::string_view bytes);

json errorResponse(const json& id, int code, const std::string& message);
json resultResponse(const json& id, const json& result);
json notification(const std::string& method, const json& params);

// Protocol versions, newest first.
const std::vector<std::string>& supportedVersions();
bool isSupportedVersion(const std::string& version);
// What we answer a client that asks for `requested`: that version when we speak it, else the newest we speak.
std::string negotiateVersion(const json& requested);

// The "result" of initialize for the negotiated version.
json initializeResult(const std::string& version);

// The tools: their list as tools/list gives it, and checks of a call's arguments.
const json& toolList();
bool isKnownTool(const std::string& name);
// Tools that operate the desktop (foreground control, a control period around each action).
bool isInputTool(const std::string& name);
// What is wrong with `arguments` for `tool` (an object, or null for none), or nothing when they are fine.
std::optional<std::string> argumentProblem(const std::string& tool, const json& arguments);

// Profile names: 1 to 64 letters, digits, "_" or "-".
bool validProfileName(std::string_view name);

// A tool result with one text content; `isError` marks a failure the agent should read.
json textResult(const std::string& text, bool isError = false);

} // namespace tessary::standins::mcp
