/*
 * Decodes JSON-RPC messages, builds the answers to them, and describes the desktop tools together
 * with the checks of their arguments. classify turns raw bytes into a Message, or into a ready
 * error response when they are no usable message. The tool list serves two ends: toolList hands it
 * to clients, and argumentProblem reads the same schemas back to check a call, so what is
 * advertised and what is enforced come from one place. Between calls nothing is kept but two
 * static lists, the tools and the protocol versions, which do not change once built.
 */
#include "tools/standins/mcp/McpProtocol.h"

#include <algorithm>
#include <cstdint>

namespace tessary::standins::mcp {
namespace {

// A message id is a string or an integer; JSON-RPC allows null only in responses to unreadable requests.
bool validId(const json& id) {
    return id.is_string() || id.is_number_integer();
}

// Shared by the schemas of the tools that take a window. It sets no minimum, so argumentProblem
// lets a negative or made-up id through; whether such a window exists is found out later, when the
// server compares the id with the driver's list.
json windowProperty() {
    return json{{"type", "integer"},
                {"description", "The id of a window, as list_windows gives it. Coordinates are then pixels inside "
                                "that window, from its top left corner."}};
}

json tool(const std::string& name, const std::string& title, const std::string& description, json properties,
          json required, bool readOnly) {
    // additionalProperties is false to tell clients what argumentProblem enforces: a key outside
    // `properties` is refused. `required` is left out when it is empty, which is why
    // argumentProblem asks whether the schema has it before going through it.
    json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty())
        schema["required"] = std::move(required);
    json annotations{{"title", title}, {"readOnlyHint", readOnly}, {"openWorldHint", false}};
    if (!readOnly) {
        annotations["destructiveHint"] = true;
        annotations["idempotentHint"] = false;
    }
    return json{{"name", name},
                {"title", title},
                {"description", description},
                {"inputSchema", std::move(schema)},
                {"annotations", std::move(annotations)}};
}

// argumentProblem understands just what these schemas use: integer with minimum and maximum,
// number, string with an optional enum, and array whose items are strings from an enum. A property
// of another type would be advertised but pass unchecked. The defaults are not filled in by the
// check: the server repeats them ("left", 1, 0) when it plans the driver's steps and words the
// result, so these places must agree. A new tool also needs its branch in the server's planSteps
// and toolResult.
json buildToolList() {
    const json window = windowProperty();
    const json point = json{{"type", "number"}};
    json tools = json::array();
    tools.push_back(tool(
        "list_windows", "List windows",
        "Lists the windows on the screen, bottom to top: id, title, app (the application's class), process id, frame "
        "[x, y, width, height] in screen pixels and whether it has the keyboard focus. Listing asks the person for "
        "nothing: it shows what there is, so that you can ask for the app you need. Reading or operating a window of "
        "an app outside your access asks the person first.",
        json::object(), json::array(), true));
    tools.push_back(tool("screenshot", "Take a screenshot",
                         "A PNG picture of one window as the person sees it, or of the whole screen when no window "
                         "is given. A window of an app outside your access, or the whole screen, asks the person "
                         "for access first.",
                         json{{"window", window}}, json::array(), true));
    tools.push_back(tool("read_text", "Read the text of a window",
                         "Reads the text of a window (or of the whole screen) with text recognition: the lines, "
                         "joined by line breaks, and in the structured result each line with its box in pixels "
                         "inside the picture. Can take a few seconds.",
                         json{{"window", window}}, json::array(), true));
    tools.push_back(tool(
        "click", "Click",
        "Clicks at a point: screen pixels, or pixels inside the window when one is given. Operating the desktop "
        "asks the person once per session for foreground control, and moves the real pointer.",
        json{{"window", window},
             {"x", point},
             {"y", point},
             {"button", {{"type", "string"}, {"enum", {"left", "middle", "right"}}, {"default", "left"}}},
             {"count", {{"type", "integer"}, {"minimum", 1}, {"maximum", 3}, {"default", 1}}}},
        json{"x", "y"}, false));
    tools.push_back(tool("scroll", "Scroll",
                         "Turns the mouse wheel at a point: dy steps down (negative: up), dx steps right (negative: "
                         "left), at most 100 each.",
                         json{{"window", window},
                              {"x", point},
                              {"y", point},
                              {"dx", {{"type", "integer"}, {"minimum", -100}, {"maximum", 100}, {"default", 0}}},
                              {"dy", {{"type", "integer"}, {"minimum", -100}, {"maximum", 100}, {"default", 0}}}},
                         json{"x", "y"}, false));
    // The limit of 10,000 bytes is not part of the schema, where maxLength would count characters
    // instead of bytes; argumentProblem checks it separately.
    tools.push_back(tool("type_text", "Type text",
                         "Types text as key presses into the focused window, or into the given window after "
                         "focusing it (at most 10,000 bytes).",
                         json{{"text", {{"type", "string"}}}, {"window", window}}, json{"text"}, false));
    tools.push_back(tool("press_key", "Press a key",
                         "Presses one key (Return, Escape, Tab, BackSpace, Left, Right, Up, Down, F1…, or one "
                         "character) with modifiers held (shift, control, alt, super), in the focused window or in "
                         "the given window after focusing it.",
                         json{{"key", {{"type", "string"}}},
                              {"modifiers",
                               {{"type", "array"},
                                {"items", {{"type", "string"}, {"enum", {"shift", "control", "alt", "super"}}}}}},
                              {"window", window}},
                         json{"key"}, false));
    tools.push_back(tool("focus_window", "Focus a window", "Raises a window and gives it the keyboard focus.",
                         json{{"window", window}}, json{"window"}, false));
    return tools;
}

bool isNumber(const json& value) {
    return value.is_number();
}

} // namespace

Message classify(std::string_view bytes) {
    Message message;
    // The null pointer means no parser callback; the final false turns exceptions off, so that bad
    // input, broken UTF-8 included, gives a discarded value to test for instead of an exception
    // that would leave classify.
    const json parsed = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (parsed.is_discarded()) {
        message.error = errorResponse(nullptr, parseError, "Parse error: the message is not JSON");
        return message;
    }
    if (parsed.is_array()) {
        message.error =
            errorResponse(nullptr, invalidRequest, "Invalid request: send one message at a time (no batches)");
        return message;
    }
    if (!parsed.is_object()) {
        message.error = errorResponse(nullptr, invalidRequest, "Invalid request: a message is a JSON object");
        return message;
    }
    // `id` is null both when the message has none and when it says null, so contains("id") is
    // asked again below to tell the two apart. `replyId` is what an error may echo: 7 or "a" comes
    // back as sent, while 1.5, true or an object is answered with null.
    const json id = parsed.contains("id") ? parsed["id"] : json();
    const json replyId = validId(id) ? id : json();
    if (!parsed.contains("jsonrpc") || parsed["jsonrpc"] != "2.0") {
        message.error = errorResponse(replyId, invalidRequest, "Invalid request: \"jsonrpc\" must be \"2.0\"");
        return message;
    }
    if (parsed.contains("method")) {
        if (!parsed["method"].is_string()) {
            message.error = errorResponse(replyId, invalidRequest, "Invalid request: \"method\" must be a string");
            return message;
        }
        if (parsed.contains("params") && !parsed["params"].is_object() && !parsed["params"].is_null()) {
            message.error = errorResponse(replyId, invalidRequest, "Invalid request: \"params\" must be an object");
            return message;
        }
        // An unusable id makes the message invalid instead of a notification: the sender of {"id":
        // null, "method": "ping"} would otherwise wait for an answer that does not come. Past this
        // check, the presence of an id alone decides between request and notification.
        if (parsed.contains("id") && !validId(id)) {
            message.error =
                errorResponse(nullptr, invalidRequest, "Invalid request: \"id\" must be a string or an integer");
            return message;
        }
        message.kind = parsed.contains("id") ? MessageKind::request : MessageKind::notification;
        message.id = id;
        message.method = parsed["method"];
        message.params = parsed.contains("params") ? parsed["params"] : json();
        return message;
    }
    // The inequality of two booleans is an exclusive or: a response has a result or an error, not
    // both and not neither. Their contents are not copied; the Message carries just the kind and
    // the id.
    if (validId(id) && (parsed.contains("result") != parsed.contains("error"))) {
        message.kind = MessageKind::response;
        message.id = id;
        return message;
    }
    message.error = errorResponse(replyId, invalidRequest, "Invalid request: no \"method\"");
    return message;
}

json errorResponse(const json& id, int code, const std::string& message) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json resultResponse(const json& id, const json& result) {
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
}

json notification(const std::string& method, const json& params) {
    return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
}

// The order matters: negotiateVersion falls back to the front entry, so a newer version has to be
// put first.
const std::vector<std::string>& supportedVersions() {
    static const std::vector<std::string> versions{"2025-06-18", "2025-03-26", "2024-11-05"};
    return versions;
}

bool isSupportedVersion(const std::string& version) {
    const auto& versions = supportedVersions();
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

std::string negotiateVersion(const json& requested) {
    // An absent version arrives as null and gets the fallback too. "2024-11-05" is answered with
    // itself, "2023-01-01" with "2025-06-18".
    if (requested.is_string() && isSupportedVersion(requested.get<std::string>()))
        return requested.get<std::string>();
    return supportedVersions().front();
}

json initializeResult(const std::string& version) {
    return json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", "tessary"}, {"title", "Tessary"}, {"version", "standin"}}},
                {"instructions",
                 "Tessary lets you see and operate the desktop apps the person allows. Your first tool call asks the "
                 "person to pair you; a window of another app, or the whole screen, asks for access to it; input "
                 "asks once per session for foreground control. Wait for the answer: the call returns when the "
                 "person has decided."}};
}

// Built by the first call and kept until the process ends, so pointers into it stay valid;
// argumentProblem relies on this for its pointer to a schema.
const json& toolList() {
    static const json tools = buildToolList();
    return tools;
}

bool isKnownTool(const std::string& name) {
    for (const auto& tool : toolList())
        if (tool["name"] == name)
            return true;
    return false;
}

// Must name the tools that buildToolList marks as not read-only. The server goes by this list, not
// by the annotations, when it decides whether a call needs foreground control.
bool isInputTool(const std::string& name) {
    return name == "click" || name == "scroll" || name == "type_text" || name == "press_key" ||
           name == "focus_window";
}

// The order of the checks counts: the shape of `arguments`, the tool, unknown keys, missing keys,
// then the values. The later lookups by key work on const objects, where asking for an absent key
// is undefined behaviour, so the earlier checks must stay in front. The first problem found is
// returned. Null counts as an empty object and still has to satisfy the required keys.
std::optional<std::string> argumentProblem(const std::string& toolName, const json& arguments) {
    if (!arguments.is_null() && !arguments.is_object())
        return "\"arguments\" must be an object";
    const json given = arguments.is_null() ? json::object() : arguments;
    const json* schema = nullptr;
    for (const auto& tool : toolList())
        if (tool["name"] == toolName)
            schema = &tool["inputSchema"];
    if (schema == nullptr)
        return "Unknown tool: " + toolName;
    const json& properties = (*schema)["properties"];
    for (const auto& [key, value] : given.items())
        if (!properties.contains(key))
            return "unknown argument \"" + key + "\" for " + toolName;
    if (schema->contains("required"))
        for (const auto& key : (*schema)["required"])
            if (!given.contains(key.get<std::string>()))
                return "missing argument \"" + key.get<std::string>() + "\" for " + toolName;
    for (const auto& [key, value] : given.items()) {
        const json& property = properties[key];
        const std::string type = property["type"];
        if (type == "integer") {
            if (!value.is_number_integer())
                return "\"" + key + "\" must be an integer";
            // The parser keeps a positive integer as unsigned, so one above INT64_MAX would wrap
            // in the conversion below: 18446744073709551615 would become -1 and pass for a dx
            // between -100 and 100. An integer too large even for unsigned 64 bits is parsed as a
            // floating-point number and was refused above.
            if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                return "\"" + key + "\" is too large";
            const auto number = value.get<std::int64_t>();
            if (property.contains("minimum") && number < property["minimum"].get<std::int64_t>())
                return "\"" + key + "\" must be at least " + property["minimum"].dump();
            if (property.contains("maximum") && number > property["maximum"].get<std::int64_t>())
                return "\"" + key + "\" must be at most " + property["maximum"].dump();
        } else if (type == "number") {
            if (!isNumber(value))
                return "\"" + key + "\" must be a number";
        } else if (type == "string") {
            if (!value.is_string())
                return "\"" + key + "\" must be a string";
            if (property.contains("enum") &&
                std::find(property["enum"].begin(), property["enum"].end(), value) == property["enum"].end())
                return "\"" + key + "\" must be one of " + property["enum"].dump();
        } else if (type == "array") {
            if (!value.is_array())
                return "\"" + key + "\" must be a list";
            const json& items = property["items"];
            // An empty list passes, and so does a repeated entry such as ["shift", "shift"].
            for (const auto& item : value)
                if (!item.is_string() ||
                    std::find(items["enum"].begin(), items["enum"].end(), item) == items["enum"].end())
                    return "\"" + key + "\" may hold only " + items["enum"].dump();
        }
    }
    // The string can be taken by reference without another test, as the key is required and its
    // type was checked in the loop. The size counts bytes of UTF-8: 5,000 times "é", at two bytes
    // each, just fits.
    if (toolName == "type_text") {
        const std::string& text = given["text"].get_ref<const std::string&>();
        if (text.empty())
            return "\"text\" must not be empty";
        if (text.size() > 10000)
            return "\"text\" may hold at most 10,000 bytes";
    }
    if (toolName == "press_key" && given["key"].get_ref<const std::string&>().empty())
        return "\"key\" must not be empty";
    return std::nullopt;
}

// Compares byte ranges instead of using the C library's character classes, so the locale has no
// say and the bytes of non-ASCII letters are refused. "work-2" passes; "my work", the empty name
// and a name of 65 bytes do not.
bool validProfileName(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char byte) {
        return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
               byte == '_' || byte == '-';
    });
}

json textResult(const std::string& text, bool isError) {
    json result{{"content", json::array({json{{"type", "text"}, {"text", text}}})}};
    if (isError)
        result["isError"] = true;
    return result;
}

} // namespace tessary::standins::mcp
