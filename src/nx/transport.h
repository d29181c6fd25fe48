#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

// The HTTPS client towards the local Nx server: one pool of kept-alive connections shared by
// every thread. The local server presents a self-signed certificate, which is accepted
// without verification.
namespace rivo::nx {

struct TransportOptions {
    // Limit for establishing a connection (TCP and TLS).
    std::chrono::milliseconds connectTimeout{5000};
    // Limit for a whole request, from connecting to the last byte of the answer, so that a
    // hung server cannot hold a page, a timer tick or shutdown.
    std::chrono::milliseconds requestTimeout{30000};
};

struct HttpRequest {
    std::string url;
    std::string method;                // "GET", "POST", "PATCH", "DELETE"
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent as given; none sends no body
};

struct HttpResult {
    enum class Outcome {
        Answered,    // status and the whole body arrived
        NotBuilt,    // the request could not be formed (bad URL or method)
        NoResponse,  // refused, reset, TLS failure or time-out before an answer
        BodyFailed,  // the status arrived, the body did not
    };
    Outcome outcome = Outcome::NoResponse;
    int status = 0;
    std::string body;
    Error error;  // set unless Answered
};

// Loads the TLS library's configuration and client algorithms, which the first connection would
// otherwise wait for. Safe to call from any thread, at any time, any number of times.
void prepareTls();

class Transport {
public:
    explicit Transport(TransportOptions options = {});
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends one request over the shared pool; safe to call from any thread.
    HttpResult send(const HttpRequest& request);

    // New connections opened so far, summed over all requests.
    long connectionsOpened() const { return connectionsOpened_.load(); }

private:
    struct Pool;
    TransportOptions options_;
    std::unique_ptr<Pool> pool_;
    std::atomic<long> connectionsOpened_{0};
};

// The standard reason phrase of an HTTP status ("No Content" for 204), empty when unknown.
std::string statusText(int status);

}  // namespace rivo::nx
