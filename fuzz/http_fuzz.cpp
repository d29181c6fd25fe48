// Request parsing: the raw request target, query strings, form bodies, percent escapes and the
// Cookie header, all of which come from any client.
#include "fuzz_support.h"
#include "web/http.h"

namespace {

using namespace rivo;
using web::Query;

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
    RIVO_FUZZ_CHECK(web::percentDecode(escaped, true) == input);
    RIVO_FUZZ_CHECK(web::percentDecode(escaped, false) == input);
    for (bool plusIsSpace : {true, false}) {
        if (auto decoded = web::percentDecode(input, plusIsSpace)) RIVO_FUZZ_CHECK(decoded->size() <= input.size());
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
    return 0;
}
