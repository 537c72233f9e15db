/*
 * Cuts HTTP/1.x requests out of a buffer of received bytes and builds the text of responses; it
 * does no reading or writing of sockets itself. HttpRequestParser::next returns one complete
 * request per call, nothing while bytes are still missing, and throws HttpError with a status code
 * when the input breaks a rule. The free functions then examine a request's query, Origin and
 * Accept values. Responses are built either whole by httpResponse, or as httpChunkedHead followed
 * by httpChunk pieces.
 */
#include "tools/standins/mcp/McpHttp.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace tessary::standins::mcp {
namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lowerCase(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char byte) { return static_cast<char>(std::tolower(byte)); });
    return lowered;
}

bool isTokenCharacter(char byte) {
    const auto value = static_cast<unsigned char>(byte);
    return std::isalnum(value) || std::string_view("!#$%&'*+-.^_`|~").find(byte) != std::string_view::npos;
}

// Strips spaces and tabs, not line breaks. The result is a view into the caller's text and must
// not outlive it.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

int hexValue(char byte) {
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'a' && byte <= 'f')
        return byte - 'a' + 10;
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10;
    return -1;
}

// Decodes form-style text: "a+b%2Fc" becomes "a b/c". A percent sign without two hex digits after
// it, as in "%4" or "%zz", makes the whole text invalid instead of being passed through.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string decoded;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '+') {
            decoded += ' ';
        } else if (text[index] == '%') {
            if (index + 2 >= text.size())
                return std::nullopt;
            const int high = hexValue(text[index + 1]);
            const int low = hexValue(text[index + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            index += 2;
        } else {
            decoded += text[index];
        }
    }
    return decoded;
}

// Leaves the header open, without the blank line that ends it, because the callers still have to
// add Content-Length or Transfer-Encoding.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers, bool keepAlive) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(httpReason(status)) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
    return text;
}

} // namespace

// The parser stores names in lower case, so `name` must be lower case too; "Content-Length" would
// find nothing.
std::optional<std::string> HttpRequest::header(const std::string& name) const {
    const auto found = headers.find(name);
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

// An empty result means "call again with more bytes" and leaves the buffer as it was. The header
// is then parsed afresh on the next call, so no half-parsed state is kept between calls.
std::optional<HttpRequest> HttpRequestParser::next() {
    const auto end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
        // The limit also applies before the end of the header is seen; otherwise a peer that never
        // sends the blank line could make the buffer grow without bound.
        if (buffer_.size() > limits_.maxHeaderBytes)
            throw HttpError(431, "the request's header is too large");
        return std::nullopt;
    }
    if (end > limits_.maxHeaderBytes)
        throw HttpError(431, "the request's header is too large");

    const std::string_view headText(buffer_.data(), end);
    HttpRequest request;
    std::size_t lineEnd = headText.find("\r\n");
    const std::string_view requestLine = headText.substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    // Without the first test, npos + 1 would wrap to 0 and the search would start again from the
    // beginning of the line.
    const auto secondSpace = firstSpace == std::string_view::npos ? firstSpace : requestLine.find(' ', firstSpace + 1);
    if (secondSpace == std::string_view::npos || requestLine.find(' ', secondSpace + 1) != std::string_view::npos)
        throw HttpError(400, "malformed request line");
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string_view version = requestLine.substr(secondSpace + 1);
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), isTokenCharacter))
        throw HttpError(400, "malformed method");
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        throw HttpError(505, "only HTTP/1.1 is spoken here");
    // Refuses the other target forms HTTP knows, a full URL or "*", so path and query can be split
    // at the first question mark.
    if (request.target.empty() || request.target.front() != '/')
        throw HttpError(400, "the target must be a path");
    const auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);

    // lineEnd is the position of the line break before the next header line, and each round starts
    // two characters after it. A request without headers has no line break in headText, so the
    // loop does not run.
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = headText.find("\r\n", start);
        const std::string_view line = headText.substr(start, lineEnd == std::string_view::npos ? lineEnd
                                                                                                : lineEnd - start);
        // A line that starts with a space or tab would be the old way of continuing the previous
        // header; it is refused, not joined.
        if (line.empty() || line.front() == ' ' || line.front() == '\t')
            throw HttpError(400, "malformed header line");
        const auto colon = line.find(':');
        // Every character before the colon must be a token character, so "Host : x" fails because
        // of its space.
        if (colon == std::string_view::npos || colon == 0 ||
            !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), isTokenCharacter))
            throw HttpError(400, "malformed header line");
        const std::string name = lowerCase(line.substr(0, colon));
        const std::string value(trimmed(line.substr(colon + 1)));
        // The length 3 is given explicitly, since the text starts with a zero byte and would
        // otherwise count as empty.
        if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
            throw HttpError(400, "malformed header value");
        const auto [existing, inserted] = request.headers.emplace(name, value);
        // Repeated headers are joined as a list, so two Accept lines "a/b" and "c/d" read "a/b,
        // c/d". Content-Length and Host have a single value, so a second one is refused even when
        // it is equal.
        if (!inserted) {
            if (name == "content-length" || name == "host")
                throw HttpError(400, "the header " + name + " is given twice");
            existing->second += ", " + value;
        }
    }

    // Content-Length is the one way next finds the end of a body; a chunked body would be taken
    // for the start of the next request.
    if (request.headers.contains("transfer-encoding"))
        throw HttpError(501, "chunked uploads are not accepted; send Content-Length");
    std::size_t length = 0;
    if (const auto given = request.header("content-length")) {
        // Twelve digits are at most 999999999999, so std::stoull below cannot overflow. The digit
        // test also refuses signs, which std::stoull would accept.
        if (given->empty() || given->size() > 12 ||
            !std::all_of(given->begin(), given->end(), [](unsigned char byte) { return std::isdigit(byte); }))
            throw HttpError(400, "malformed Content-Length");
        const auto value = std::stoull(*given);
        if (value > limits_.maxBodyBytes)
            throw HttpError(413, "the request's body is too large");
        length = static_cast<std::size_t>(value);
    }
    // The body starts four bytes after `end`. With end 40 and length 10 the buffer must hold 54
    // bytes; until then it is left untouched.
    if (buffer_.size() - (end + 4) < length)
        return std::nullopt;
    request.body = buffer_.substr(end + 4, length);
    // Removes just this request, so bytes of a following one that arrived with it stay for the
    // next call.
    buffer_.erase(0, end + 4 + length);

    const std::string connection = lowerCase(request.header("connection").value_or(""));
    if (version == "HTTP/1.0")
        request.keepAlive = connection.find("keep-alive") != std::string::npos;
    else
        request.keepAlive = connection.find("close") == std::string::npos;
    return request;
}

// Returns the first parameter whose decoded name matches. A name without "=" gives an empty text,
// while a value that cannot be decoded gives the same empty result as a missing parameter. Pairs
// with an undecodable name are skipped.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = pair.find('=');
        const auto key = percentDecoded(pair.substr(0, equals));
        if (!key || *key != name)
            continue;
        return percentDecoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    }
    return std::nullopt;
}

// Compares the whole origin, not just its start: after the host there may be nothing or a colon
// with one to five digits. So localhost:8080 passes, but localhost.example does not, nor does
// anything with a path behind it.
bool loopbackOrigin(std::string_view origin) {
    const std::string lowered = lowerCase(origin);
    std::string_view rest(lowered);
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return false;
    for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!rest.starts_with(host))
            continue;
        std::string_view port = rest.substr(host.size());
        if (port.empty())
            return true;
        if (port.front() != ':')
            continue;
        port.remove_prefix(1);
        return !port.empty() && port.size() <= 5 &&
               std::all_of(port.begin(), port.end(), [](unsigned char byte) { return std::isdigit(byte); });
    }
    return false;
}

// A missing Accept header accepts everything, an empty one nothing. Parameters after ";" are cut
// off before comparing, and since the header is lowered, `type` must be given in lower case.
bool accepts(const std::optional<std::string>& accept, std::string_view type) {
    if (!accept)
        return true;
    const std::string lowered = lowerCase(*accept);
    std::string_view rest(lowered);
    const std::string_view family = type.substr(0, type.find('/'));
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        item = trimmed(item.substr(0, item.find(';')));
        if (item == type || item == "*/*" || (item.ends_with("/*") && item.substr(0, item.size() - 2) == family))
            return true;
    }
    return false;
}

std::string httpResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool keepAlive) {
    std::string text = head(status, headers, keepAlive);
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

// After this head the body must be sent as httpChunk pieces, ending with an empty one.
std::string httpChunkedHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                            bool keepAlive) {
    return head(status, headers, keepAlive) + "Transfer-Encoding: chunked\r\n\r\n";
}

// The size is in hex: 26 bytes start with "1a". An empty text gives "0" and two line breaks, which
// ends the body, so an empty piece must not be sent midway.
std::string httpChunk(std::string_view bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return std::string(size) + std::string(bytes) + "\r\n";
}

std::string_view httpReason(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Also covers codes the list lacks, so the status line has a reason text for every number.
    default: return "Error";
    }
}

} // namespace tessary::standins::mcp
