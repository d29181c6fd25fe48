// Request parsing: the raw request target, query strings, form bodies, percent escapes, the
// Cookie header and the headers that tell where a request comes from, all of which come from
// any client.
#include <cctype>

#include "common/text.h"
#include "fuzz_support.h"
#include "web/http.h"

namespace {

using namespace rivo;
using web::Query;

// The header value as the checks compare it: without surrounding blanks, in lower case.
std::string folded(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    std::string out(value);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A request to the program's server on port 8080 from a program on this host.
web::WebRequest loopbackRequest(std::vector<std::pair<std::string, std::string>> headers) {
    web::WebRequest r = web::makeRequest("POST", "/api/v1/?callback");
    r.remoteAddr = "127.0.0.1";
    r.localPort = 8080;
    r.headers = std::move(headers);
    return r;
}

std::string encode(const Query& query) {
    std::string out;
    for (const auto& [key, value] : query) {
        if (!out.empty()) out += '&';
        out += web::queryEscape(key) + "=" + web::queryEscape(value);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);

    // Escaping then decoding gives the text back, whichever way "+" is read.
    const std::string escaped = web::queryEscape(input);
    RIVO_FUZZ_CHECK(percentDecode(escaped, true) == input);
    RIVO_FUZZ_CHECK(percentDecode(escaped, false) == input);
    for (bool plusIsSpace : {true, false}) {
        if (auto decoded = percentDecode(input, plusIsSpace)) RIVO_FUZZ_CHECK(decoded->size() <= input.size());
    }

    // The input as a whole request target, and as the query of one.
    web::WebRequest request = web::makeRequest("GET", std::string(input));
    RIVO_FUZZ_CHECK(request.target == input);
    const std::string queryTarget = "/profiles.html?" + std::string(input);
    const web::WebRequest withQuery = web::makeRequest("GET", queryTarget);
    RIVO_FUZZ_CHECK(withQuery.path == "/profiles.html");
    const auto query = web::parseQuery(input);
    if (query) {
        // A query that parses strictly reads the same leniently, and its fields survive
        // being encoded again.
        RIVO_FUZZ_CHECK(withQuery.query == *query);
        const auto again = web::parseQuery(encode(*query));
        RIVO_FUZZ_CHECK(again && *again == *query);
        RIVO_FUZZ_CHECK(!query->empty() || input.find_first_not_of('&') == std::string_view::npos);
    }

    // The input as a form body, then as the form's content type.
    web::WebRequest form = web::makeRequest("POST", "/login.html");
    form.contentType = "application/x-www-form-urlencoded";
    form.body = std::string(input);
    const auto fields = web::parseForm(form);
    RIVO_FUZZ_CHECK(fields.has_value() == query.has_value());
    if (fields) RIVO_FUZZ_CHECK(*fields == *query);
    form.contentType = std::string(input);
    form.body = "username=admin&password=good";
    if (auto typed = web::parseForm(form)) RIVO_FUZZ_CHECK(typed->size() == 2);

    // The input as the Cookie header: a cookie's value never runs past its ";".
    request.cookieHeader = std::string(input);
    for (std::string_view name : {"rivo-runtime-guid", ""}) {
        if (auto value = request.cookie(name)) {
            RIVO_FUZZ_CHECK(value->find(';') == std::string::npos);
            RIVO_FUZZ_CHECK(input.find(*value) != std::string_view::npos);
        }
    }

    // The input as the headers that tell a direct call of the Nx server from a browser's.
    const std::string value(input);
    const std::string host = folded(input);
    const bool loopbackHost = host == "127.0.0.1:8080" || host == "localhost:8080" || host == "[::1]:8080";
    RIVO_FUZZ_CHECK(web::isDirectLoopbackCall(loopbackRequest({{"Host", value}})) == loopbackHost);
    RIVO_FUZZ_CHECK(!web::isDirectLoopbackCall(loopbackRequest({{"Host", value}, {"Origin", value}})));
    RIVO_FUZZ_CHECK(!web::isDirectLoopbackCall(loopbackRequest({{"Host", "127.0.0.1:8080"}, {"origin", value}})));
    RIVO_FUZZ_CHECK(
        !web::isDirectLoopbackCall(loopbackRequest({{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Mode", value}})));
    (void)web::hostIsAddressOrLocalhost(loopbackRequest({{"Host", value}}));

    // A request passes as same-origin only when its Origin names the Host it was sent to.
    if (!web::isCrossSiteRequest(loopbackRequest({{"Host", "127.0.0.1:8080"}, {"Origin", value}}))) {
        const std::string origin = folded(input);
        const auto scheme = origin.find("://");
        RIVO_FUZZ_CHECK(scheme != std::string::npos);
        const std::string_view authority = std::string_view(origin).substr(scheme + 3);
        RIVO_FUZZ_CHECK(authority.starts_with("127.0.0.1:8080"));
        RIVO_FUZZ_CHECK(authority.size() == 14 || authority[14] == '/');
    }
    const bool sameSite = host == "same-origin" || host == "none";
    RIVO_FUZZ_CHECK(web::isCrossSiteRequest(loopbackRequest({{"Host", "127.0.0.1:8080"},
                                                             {"Origin", "http://127.0.0.1:8080"},
                                                             {"Sec-Fetch-Site", value}})) == !sameSite);
    return 0;
}
