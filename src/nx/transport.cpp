#include "nx/transport.h"

#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <csignal>
#include <mutex>
#include <utility>
#include <vector>

#include "common/text.h"

namespace rivo::nx {
namespace {

// Idle connections the shared pool keeps open. It must exceed the number of threads talking
// to the server at once, or connections would be closed and reopened under load.
constexpr std::size_t kPoolConnections = 32;

// A write to a connection the server has closed must fail like any other write, not end the
// process with SIGPIPE.
void ignoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);
#endif
    });
}

bool validMethod(const std::string& method) {
    if (method.empty()) return false;
    for (unsigned char c : method) {
        bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!token) return false;
    }
    return true;
}

// "scheme://host[:port]" and the path with its query, or an error text.
struct Target {
    std::string origin, path;
};
Result<Target> targetOf(std::string_view url) {
    for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return Error("parse url: malformed input to a URL function");
    const auto parts = splitUrl(url);
    if (!parts) return Error("parse url: no scheme");
    if (parts->scheme != "https" && parts->scheme != "http")
        return Error("parse url: unsupported scheme " + std::string(parts->scheme));
    if (parts->authority.empty() || parts->authority.find('@') != std::string_view::npos)
        return Error("parse url: bad host");
    std::string path(parts->rest.substr(0, parts->rest.find('#')));
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    return Target{std::string(parts->scheme) + "://" + std::string(parts->authority), std::move(path)};
}

// Whether a kept connection may carry another request. An idle kept-alive connection has
// nothing to read: one that has is being closed by the server (over TLS its close alert comes
// before the end of the stream, so the library's own check still takes it for open).
bool stillOpen(const httplib::Client& client) {
    if (!client.is_socket_open()) return false;
    pollfd p{client.socket(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// "Name: value" into the request's headers.
void addHeader(httplib::Headers& headers, std::string_view line) {
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    headers.emplace(std::string(line.substr(0, colon)), std::string(value));
}

}  // namespace

// Clients with an open, idle connection, per origin; a client serves one request at a time.
struct Transport::Pool {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::unique_ptr<httplib::Client>>> idle;  // most recent last

    std::unique_ptr<httplib::Client> take(const std::string& origin) {
        std::lock_guard lock(mutex);
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if (it->first != origin) continue;
            auto client = std::move(it->second);
            idle.erase(std::next(it).base());
            return client;
        }
        return nullptr;
    }

    void give(const std::string& origin, std::unique_ptr<httplib::Client> client) {
        std::unique_ptr<httplib::Client> dropped;
        std::lock_guard lock(mutex);
        if (idle.size() >= kPoolConnections) {
            dropped = std::move(idle.front().second);
            idle.erase(idle.begin());
        }
        idle.emplace_back(origin, std::move(client));
    }
};

void prepareTls() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
}

Transport::Transport(TransportOptions options) : options_(options), pool_(std::make_unique<Pool>()) { ignoreSigpipe(); }

Transport::~Transport() = default;

HttpResult Transport::send(const HttpRequest& request) {
    HttpResult result;
    auto notBuilt = [&](Error why) {
        result.outcome = HttpResult::Outcome::NotBuilt;
        result.error = std::move(why);
        return result;
    };
    if (!validMethod(request.method)) return notBuilt(Error("invalid method " + request.method));
    auto target = targetOf(request.url);
    if (!target) return notBuilt(target.error());

    httplib::Request req;
    req.method = request.method;
    req.path = target->path;
    for (const std::string& line : request.headers) addHeader(req.headers, line);
    // Answers come as they are: compressing them would cost both sides more than it saves here.
    if (!req.has_header("Accept-Encoding")) req.headers.emplace("Accept-Encoding", "identity");
    if (request.body) req.body = *request.body;
    // The status is kept as soon as it arrives, so that a body cut off later is told apart
    // from no answer at all.
    int status = 0;
    req.response_handler = [&status](const httplib::Response& r) {
        status = r.status;
        return true;
    };
    // The whole request, not only each wait for data, ends at the request limit.
    const auto deadline = std::chrono::steady_clock::now() + options_.requestTimeout;
    req.progress = [deadline](uint64_t, uint64_t) { return std::chrono::steady_clock::now() < deadline; };

    // A kept connection is checked before it is used again; one the server is closing is
    // replaced by a new one, so that no request is written into it.
    std::unique_ptr<httplib::Client> client = pool_->take(target->origin);
    if (client && !stillOpen(*client)) client.reset();
    if (!client) {
        client = std::make_unique<httplib::Client>(target->origin);
        if (!client->is_valid()) return notBuilt(Error("cannot create HTTP client"));
        client->enable_server_certificate_verification(false);
        client->set_connection_timeout(options_.connectTimeout);
        client->set_read_timeout(options_.requestTimeout);
        client->set_write_timeout(options_.requestTimeout);
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);
        client->set_url_encode(false);
        client->set_decompress(false);
    }
    if (!client->is_socket_open()) ++connectionsOpened_;
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    if (client->send(req, res, error)) {
        result.outcome = HttpResult::Outcome::Answered;
        result.status = res.status;
        result.body = std::move(res.body);
        if (client->is_socket_open()) pool_->give(target->origin, std::move(client));
        return result;
    }
    std::string why = httplib::to_string(error);
    if (std::chrono::steady_clock::now() >= deadline || error == httplib::Error::Canceled)
        why = "Timeout was reached: no complete answer within " + std::to_string(options_.requestTimeout.count()) +
              " ms (" + why + ")";
    else if (error == httplib::Error::ConnectionTimeout)
        why = "Timeout was reached: no connection within " + std::to_string(options_.connectTimeout.count()) + " ms";
    result.status = status;
    result.error = Error(std::move(why));
    result.outcome = status == 0 ? HttpResult::Outcome::NoResponse : HttpResult::Outcome::BodyFailed;
    return result;
}

std::string statusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace rivo::nx
