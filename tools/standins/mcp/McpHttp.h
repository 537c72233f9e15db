#pragma once

// The HTTP/1.1 side of the local MCP endpoint that needs no sockets: an incremental request parser with limits,
// the checks of the headers that keep other web pages and other versions out, and the formatting of responses.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::standins::mcp {

// A request the parser refuses: the status to answer with, after which the connection is closed.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct HttpRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    bool keepAlive = true;

    // The value of header `name` (lower case), or nothing when it was not sent.
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpLimits {
    std::size_t maxHeaderBytes = 16 * 1024;
    std::size_t maxBodyBytes = 4 * 1024 * 1024;
};

// Splits the bytes of one connection into requests. Bodies come with Content-Length only; a chunked upload is
// refused (501), as no MCP client needs one for messages of this size.
class HttpRequestParser {
public:
    explicit HttpRequestParser(HttpLimits limits = {}) : limits_(limits) {}
    void append(std::string_view bytes) { buffer_.append(bytes); }
    // The next complete request; nothing while it is incomplete. Throws HttpError for a request to refuse.
    std::optional<HttpRequest> next();
    // Bytes received but not yet part of a returned request.
    std::size_t buffered() const { return buffer_.size(); }

private:
    HttpLimits limits_;
    std::string buffer_;
};

// The value of `name` in a query string ("a=1&profile=work"), percent-decoded; nothing when absent or malformed.
std::optional<std::string> queryParameter(std::string_view query, std::string_view name);

// An Origin header a page of this computer's own loopback address sends: http or https on 127.0.0.1, localhost or
// [::1], any port. Anything else may be a web page elsewhere reaching us through the browser (DNS rebinding).
bool loopbackOrigin(std::string_view origin);

// Whether an Accept header admits `type` ("text/event-stream"); an absent header or */* admits everything.
bool accepts(const std::optional<std::string>& accept, std::string_view type);

// One complete response with Content-Length.
std::string httpResponse(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::string_view body, bool keepAlive);
// The head of a response whose body follows in chunks (Transfer-Encoding: chunked), and one chunk of it; an empty
// chunk ends the body.
std::string httpChunkedHead(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                            bool keepAlive);
std::string httpChunk(std::string_view bytes);

std::string_view httpReason(int status);

} // namespace tessary::standins::mcp
