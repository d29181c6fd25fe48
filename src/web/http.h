#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

// Plain values for one HTTP exchange, so that the router and the handlers can be driven
// without sockets.
namespace rivo::web {

using Query = std::multimap<std::string, std::string, std::less<>>;

struct WebRequest {
    std::string method;
    std::string target;                                        // the request URI as sent: path and query, undecoded
    std::string path;                                          // the decoded path
    Query query;                                               // the parsed query, decoded
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string cookieHeader;
    std::string contentType;
    std::string body;
    std::string remoteAddr;
    int localPort = 0;  // the port of the program's server that took the request

    bool hasQueryKey(std::string_view key) const { return query.find(key) != query.end(); }
    // The first value of `key`; empty when missing.
    std::string queryValue(std::string_view key) const;
    // The value of the first cookie of that name.
    std::optional<std::string> cookie(std::string_view name) const;
    // The value of the first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// Builds a request from the method and raw target; the path is percent-decoded and the
// query parsed (pairs with a broken escape are dropped).
WebRequest makeRequest(std::string method, std::string target);

// A body read from an open file while it is sent, so that a large file never sits in memory
// whole. Owns the descriptor.
class FileBody {
public:
    // Takes `fd`, open for reading, whose content is `size` bytes from `start` on.
    FileBody(int fd, std::uint64_t size, std::uint64_t start = 0) : fd_(fd), size_(size), start_(start) {}
    ~FileBody();
    FileBody(const FileBody&) = delete;
    FileBody& operator=(const FileBody&) = delete;

    std::uint64_t size() const { return size_; }
    // Reads up to `length` bytes at `offset` into `out`; the count read, 0 at the end, -1 on error.
    long long readAt(std::uint64_t offset, char* out, std::size_t length) const;
    // The whole content (for tests and small files).
    std::string readAll() const;

private:
    int fd_;
    std::uint64_t size_;
    std::uint64_t start_;
};

struct WebResponse {
    int status = 200;
    std::string contentType;  // no "Content-Type" header when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is this file's content instead of `body`.
    std::shared_ptr<const FileBody> file;

    // 302 to `location`.
    void redirect(std::string location);
    // Adds a "Set-Cookie" header, replacing an earlier one of the same cookie name.
    void setCookie(std::string_view name, std::string headerValue);
    // The value of the first header of that name; empty when missing.
    std::string header(std::string_view name) const;
};

// The status a handler answers for an error: 400 bad input, 404 not found (also any error
// whose text says "not found"), 409 conflict, 503 unavailable, 500 otherwise.
int httpStatusFor(const Error& error);

// Percent-encodes everything but ASCII letters, digits and "-._~", for a query value.
std::string queryEscape(std::string_view text);

// Parses "a=1&b=2"; std::nullopt when a pair has a broken escape.
std::optional<Query> parseQuery(std::string_view text);

// The fields of an "application/x-www-form-urlencoded" body; std::nullopt for another
// content type, a body over `kMaxFormBytes` (room for a rule group form of thousands of
// rules) or a broken escape.
inline constexpr std::size_t kMaxFormBytes = 10 * 1024 * 1024;
std::optional<Query> parseForm(const WebRequest& request);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool isLoopbackAddress(std::string_view address);

// Whether a browser sent the request from a page of another origin: the Fetch Metadata
// header "Sec-Fetch-Site" says anything but "same-origin" or "none" (a typed address or a
// bookmark); or, where a browser sends no such header, an "Origin" header names another host
// and port than the "Host" header. Requests without either header (scripts, the Nx server)
// are not cross-site.
bool isCrossSiteRequest(const WebRequest& request);

// Whether the request is a direct call of a program on this host, as the Nx server makes
// them: from a loopback address, without "Origin" or any "Sec-Fetch-" header (which every
// browser sends), to a "Host" that is a loopback name ("127.0.0.1", "localhost", "[::1]")
// with the port the request arrived on. A page in a browser on this host, or one whose name
// was rebound to 127.0.0.1, fails it.
bool isDirectLoopbackCall(const WebRequest& request);

// Whether the "Host" header names an IP address or "localhost" rather than a DNS name that
// another site could rebind to this host.
bool hostIsAddressOrLocalhost(const WebRequest& request);

// `t` in the HTTP date form ("Thu, 17 Dec 2026 14:34:53 GMT"), independent of the locale.
std::string httpDate(std::chrono::system_clock::time_point t);

}  // namespace rivo::web
