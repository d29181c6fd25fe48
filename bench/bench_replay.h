#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_util.h"

// The peer of benchmarks that send requests to the Nx server simulator: the same requests,
// taken from the simulator's request log, sent again raw.
namespace rivo::bench {

inline std::size_t replayCollect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Sends `requests` again as they were logged (method, path, authorization, content type, body),
// one after the other through one libcurl handle (one kept-alive HTTPS connection); the time of
// all their round trips in ms, or a negative value when one was not answered as before.
inline double replay(int port, const nlohmann::json& requests) {
    CURL* h = curl_easy_init();
    if (!h) return -1;
    std::string body;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &replayCollect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const std::string base = "https://127.0.0.1:" + std::to_string(port);
    auto send = [&](const nlohmann::json& r) {
        body.clear();
        const std::string url = base + r.value("path", "");
        const std::string method = r.value("method", "GET");
        const std::string payload = r.value("body", "");
        curl_slist* headers = nullptr;
        if (r["authorization"].is_string())
            headers = curl_slist_append(headers, ("Authorization: " + r["authorization"].get<std::string>()).c_str());
        if (!r.value("contentType", "").empty())
            headers = curl_slist_append(headers, ("Content-Type: " + r.value("contentType", "")).c_str());
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        }
        long status = 0;
        const bool answered =
            curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK;
        curl_slist_free_all(headers);
        return answered ? static_cast<int>(status) : 0;
    };
    send(nlohmann::json{{"method", "GET"}, {"path", "/rest/v2/servers/this/info"}, {"authorization", nullptr}});  // connects
    auto start = Clock::now();
    bool same = true;
    for (const auto& r : requests) same = send(r) == r.value("status", -1) && same;
    const double ms = millisSince(start);
    curl_easy_cleanup(h);
    return same ? ms : -1;
}

}  // namespace rivo::bench
