#include "nx/transport.h"

#include <curl/curl.h>

#include <csignal>
#include <mutex>

namespace rivo::nx {
namespace {

// Idle connections the shared pool keeps open. Each request's limit applies to the whole
// shared cache, so it must exceed the number of threads talking to the server at once,
// or connections would be closed and reopened under load.
constexpr long kPoolConnections = 32;

// Requests run with CURLOPT_NOSIGNAL (time-outs must not use signals across threads), so
// libcurl does not shield the process from SIGPIPE: writing to a connection the server
// has closed would end the process. Ignoring it turns that into an ordinary write error.
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);
#endif
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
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

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct Transport::Pool {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Pool() {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    ~Pool() {
        if (share) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Pool*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }
};

Transport::Transport(TransportOptions options) : options_(options) {
    globalInit();
    pool_ = std::make_unique<Pool>();
}

Transport::~Transport() = default;

HttpResult Transport::send(const HttpRequest& request) {
    HttpResult result;
    auto notBuilt = [&](std::string why) {
        result.outcome = HttpResult::Outcome::NotBuilt;
        result.error = Error(std::move(why));
        return result;
    };
    if (!validMethod(request.method)) return notBuilt("invalid method " + request.method);
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return notBuilt("out of memory");
    if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); uc != CURLUE_OK)
        return notBuilt(std::string("parse url: ") + curl_url_strerror(uc));
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy || !pool_->share) return notBuilt("cannot create HTTP client");

    curl_slist* list = nullptr;
    for (const std::string& line : request.headers) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            curl_slist_free_all(list);
            return notBuilt("out of memory");
        }
        list = next;
    }
    std::unique_ptr<curl_slist, ListDeleter> headers(list);
    // "Expect:" suppresses the "100-continue" round trip before a body.
    if (curl_slist* next = curl_slist_append(headers.get(), "Expect:")) {
        (void)headers.release();
        headers.reset(next);
    }

    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_SHARE, pool_->share);
    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kPoolConnections);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    connectionsOpened_ += connects;
    result.status = static_cast<int>(status);
    if (rc == CURLE_OK) {
        result.outcome = HttpResult::Outcome::Answered;
        return result;
    }
    std::string why = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') why += std::string(": ") + errbuf;
    result.error = Error(std::move(why));
    result.body.clear();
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
