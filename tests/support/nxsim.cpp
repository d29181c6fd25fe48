/*
 * Runs the Nx simulator as a child process for one test and talks to it over HTTPS. The
 * constructor makes a temporary folder, forks and execs the simulator with its output redirected
 * into that folder, reads the listening port from the first stdout line, then polls the control
 * interface until it answers. Control calls share one kept-alive client guarded by a mutex and
 * retried once on a dropped connection, while plain API calls open a fresh client each time. Impl
 * holds the process id, port, paths and client; its stop kills and reaps the child and deletes the
 * folder, and both the destructor and each startup failure end there.
 */
#include "support/nxsim.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>

namespace rivo::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Reads the whole file as bytes; a file not created yet reads as empty, which the port loop treats
// as not ready.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Keeps only the last n characters, 2000 by default, so an error message carries the end of a long
// log rather than all of it.
std::string tail(const std::string& text, size_t n = 2000) {
    return text.size() > n ? text.substr(text.size() - n) : text;
}

}  // namespace

// Parsing with exceptions off yields a discarded value for invalid JSON, which is mapped to null
// like an empty body, so callers test the value's type instead of catching.
json NxSimReply::json() const {
    if (body.empty()) return nullptr;
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v.is_discarded() ? nlohmann::json(nullptr) : v;
}

struct NxSim::Impl {
    NxSimOptions options;
    fs::path root, storage, log, out;
    // -1 means there is no child to signal; stop and the startup loop set it back to -1 once the
    // child is reaped.
    pid_t pid = -1;
    int port = 0;
    std::string serverId;
    // Serializes control calls and guards controlClient, which they all share.
    std::mutex controlMutex;
    std::unique_ptr<httplib::SSLClient> controlClient;

    // Builds the control client lazily, since the port is only known after startup and control
    // drops the client after a failed request. Certificate checks are off for this local
    // connection, keep-alive lets repeated control calls reuse one connection, and URL encoding is
    // off so paths such as "requests?since=3" go out as written.
    httplib::SSLClient& client() {
        if (!controlClient) {
            controlClient = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
            controlClient->enable_server_certificate_verification(false);
            controlClient->set_keep_alive(true);
            controlClient->set_connection_timeout(5, 0);
            controlClient->set_read_timeout(60, 0);
            controlClient->set_url_encode(false);
        }
        return *controlClient;
    }

    // Sends SIGTERM and polls every 10 ms for up to 500 rounds, about 5 s, before SIGKILL and a
    // blocking wait, so a started child ends up reaped. The folder is removed even with no child,
    // which covers a failed fork; the error_code keeps removal from throwing, since stop runs in
    // the destructor.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            bool done = false;
            for (int i = 0; i < 500; ++i) {
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    done = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!done) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            pid = -1;
        }
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

NxSim::NxSim(NxSimOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // mkdtemp replaces the trailing XXXXXX in place with a unique name and creates the folder,
    // which is why the name is a writable string.
    std::string tmpl = (fs::temp_directory_path() / "rivo-nxsim-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("NxSim: cannot create a temporary folder");
    impl_->root = tmpl;
    impl_->storage = impl_->root / "storage";
    impl_->log = impl_->root / "nxsim.log";
    impl_->out = impl_->root / "nxsim.out";
    fs::create_directories(impl_->storage);

    // Port 0 lets the simulator pick a free port, which it reports as its first stdout line.
    std::vector<std::string> args = {RIVO_NXSIM_PATH,
                                     "--port",
                                     "0",
                                     "--version",
                                     impl_->options.version,
                                     "--storage-dir",
                                     impl_->storage.string(),
                                     "--keep-alive-seconds",
                                     std::to_string(impl_->options.keepAliveSeconds)};
    // The fixture argument is only passed when one is set.
    if (!impl_->options.fixture.empty()) {
        args.push_back("--fixture");
        args.push_back(impl_->options.fixture.string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The paths are converted before the fork so the child needs nothing beyond open, dup2, execv
    // and _exit.
    const std::string outPath = impl_->out.string(), logPath = impl_->log.string();
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
        impl_->stop();
        throw std::runtime_error("NxSim: fork failed");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        // Standard output goes to nxsim.out for the port line, standard error to nxsim.log for
        // failure messages, standard input comes from /dev/null.
        int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int nullFd = ::open("/dev/null", O_RDONLY);
        if (outFd < 0 || errFd < 0 || nullFd < 0) ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    impl_->pid = pid;

    // Reads the log before stop deletes the folder, then throws with its tail, so a failed start
    // leaves no child or folder behind.
    auto fail = [&](const std::string& why) {
        std::string log = readAll(impl_->log);
        impl_->stop();
        throw std::runtime_error("NxSim: " + why + "; log: " + tail(log));
    };
    // One 20 s deadline covers both waiting for the port line and waiting for the control
    // interface.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        // Polls every 5 ms for a complete first line: "43127\n" gives port 43127, while a line
        // stoi rejects, such as "starting", aborts the start.
        std::string out = readAll(impl_->out);
        auto nl = out.find('\n');
        if (nl != std::string::npos) {
            try {
                impl_->port = std::stoi(out.substr(0, nl));
            } catch (...) {
                fail("unexpected first line " + out.substr(0, nl));
            }
            break;
        }
        int status = 0;
        // A child that already exited has been reaped by this waitpid, so pid is cleared before
        // fail runs stop.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            impl_->pid = -1;
            fail("the simulator exited before printing its port");
        }
        if (std::chrono::steady_clock::now() > deadline) fail("no port printed within 20 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (;;) {
        // Polls until info answers 200 with an object; status 0 from control, no connection yet,
        // just retries. serverId stays empty when the key is missing.
        auto [status, body] = control("GET", "info");
        if (status == 200 && body.is_object()) {
            impl_->serverId = body.value("serverId", "");
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) fail("the simulator does not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

NxSim::~NxSim() {
    {
        // Taking the mutex waits for a control call in progress before the shared client is
        // dropped, and the client is gone before the child is stopped.
        std::lock_guard lock(impl_->controlMutex);
        impl_->controlClient.reset();
    }
    impl_->stop();
}

int NxSim::port() const { return impl_->port; }
std::string NxSim::baseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/"; }
const fs::path& NxSim::storageDir() const { return impl_->storage; }
std::string NxSim::serverId() const { return impl_->serverId; }
std::string NxSim::serverIdBare() const {
    std::string s = impl_->serverId;
    // "{1234}" becomes "1234"; a string without both braces is returned unchanged.
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    return s;
}
const fs::path& NxSim::logFile() const { return impl_->log; }

std::pair<int, json> NxSim::control(const std::string& method, const std::string& path, const json& body) {
    std::lock_guard lock(impl_->controlMutex);
    const std::string target = "/_sim/" + path;
    // A null body sends an empty payload; helpers pass json::object() to send "{}".
    const std::string payload = body.is_null() ? std::string() : body.dump();
    httplib::Result res{nullptr, httplib::Error::Unknown};
    // A kept-alive connection the simulator closed while idle fails once; a fresh one follows.
    for (int attempt = 0; attempt < 2 && !res; ++attempt) {
        auto& cli = impl_->client();
        if (method == "GET")
            res = cli.Get(target.c_str());
        else if (method == "DELETE")
            res = cli.Delete(target.c_str(), payload, "application/json");
        else if (method == "PATCH")
            res = cli.Patch(target.c_str(), payload, "application/json");
        else
            res = cli.Post(target.c_str(), payload, "application/json");
        // Dropping the client makes the second attempt's client() open a new connection; the loop
        // stops after the first success.
        if (!res) impl_->controlClient.reset();
    }
    // Status 0 with a null body means no answer on either attempt; expectOk then reports it as a
    // failure.
    if (!res) return {0, nullptr};
    // A body that is empty or not JSON becomes null.
    json parsed = res->body.empty() ? json(nullptr) : json::parse(res->body, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    return {res->status, parsed};
}

namespace {
// Any status but 200, including 0 for no answer, throws with the status and the dumped body;
// otherwise the body is returned for value() lookups.
json expectOk(std::pair<int, json> r, const std::string& what) {
    if (r.first != 200)
        throw std::runtime_error("NxSim control " + what + " failed: " + std::to_string(r.first) + " " +
                                 r.second.dump());
    return r.second;
}
}  // namespace

int NxSim::injectFault(const std::string& endpoint, int status, int times, const std::string& method) {
    json f = {{"endpoint", endpoint}, {"type", "status"}, {"status", status}, {"times", times}};
    // The method key is only sent when one is given.
    if (!method.empty()) f["method"] = method;
    return injectFault(f);
}

int NxSim::injectFault(const json& fault) {
    // The fault's id from the reply, or 0 when the reply has none.
    return expectOk(control("POST", "faults", fault), "faults").value("id", 0);
}
void NxSim::clearFaults() { expectOk(control("DELETE", "faults"), "faults"); }
int NxSim::expireTokens() {
    return expectOk(control("POST", "expireTokens", json::object()), "expireTokens").value("expired", 0);
}
void NxSim::reset() { expectOk(control("POST", "reset", json::object()), "reset"); }
void NxSim::setVersion(const std::string& version) {
    expectOk(control("POST", "version", {{"version", version}}), "version");
}
json NxSim::requests(int64_t since) {
    // `since` goes as a query parameter; the path is sent unencoded.
    return expectOk(control("GET", "requests?since=" + std::to_string(since)), "requests");
}
void NxSim::clearRequests() { expectOk(control("DELETE", "requests"), "requests"); }
uint64_t NxSim::connections() {
    // The accepted count, or 0 when the reply lacks it.
    return expectOk(control("GET", "connections"), "connections").value("accepted", uint64_t{0});
}
json NxSim::state() { return expectOk(control("GET", "state"), "state"); }
json NxSim::rules() { return expectOk(control("GET", "rules"), "rules"); }
json NxSim::users() { return expectOk(control("GET", "users"), "users"); }
json NxSim::pages() { return expectOk(control("GET", "pages"), "pages"); }
json NxSim::events() { return expectOk(control("GET", "events"), "events"); }
json NxSim::actions() { return expectOk(control("GET", "actions"), "actions"); }

json NxSim::waitForActions(size_t count, std::chrono::milliseconds limit) {
    // The waiting happens in the simulator: count 3 with the default limit sends
    // "actions?wait=3&timeoutMs=10000", and any non-200 answer throws.
    auto r = control("GET", "actions?wait=" + std::to_string(count) + "&timeoutMs=" + std::to_string(limit.count()));
    if (r.first != 200)
        throw std::runtime_error("NxSim: fewer than " + std::to_string(count) + " actions in time: " + r.second.dump());
    return r.second;
}

std::pair<int, json> NxSim::pressSoftTriggerByRule(const std::string& ruleId) {
    // Returns the status without throwing, so tests can check for 404.
    return control("POST", "softTrigger", {{"ruleId", ruleId}});
}

std::pair<int, json> NxSim::pressSoftTriggerByName(const std::string& triggerName) {
    return control("POST", "softTrigger", {{"triggerName", triggerName}});
}

NxSimReply NxSim::call(const std::string& method, const std::string& path, const std::string& body,
                       const std::string& token, const std::string& contentType) {
    // Each call builds its own client without keep-alive, so every call opens a new connection
    // that connections() counts; a token goes in a Bearer header.
    httplib::SSLClient cli("127.0.0.1", impl_->port);
    cli.enable_server_certificate_verification(false);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(60, 0);
    cli.set_url_encode(false);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const std::string target = "/" + path;
    httplib::Result res{nullptr, httplib::Error::Unknown};
    if (method == "GET")
        res = cli.Get(target.c_str(), headers);
    else if (method == "POST")
        res = cli.Post(target.c_str(), headers, body, contentType.c_str());
    else if (method == "PATCH")
        res = cli.Patch(target.c_str(), headers, body, contentType.c_str());
    else if (method == "PUT")
        res = cli.Put(target.c_str(), headers, body, contentType.c_str());
    else if (method == "DELETE")
        res = cli.Delete(target.c_str(), headers, body, contentType.c_str());
    else
        throw std::runtime_error("NxSim::call: unsupported method " + method);
    NxSimReply reply;
    // No answer leaves status 0 and an empty body.
    if (!res) return reply;
    reply.status = res->status;
    reply.body = res->body;
    for (const auto& [k, v] : res->headers) reply.headers.emplace(k, v);
    return reply;
}

std::string NxSim::login(const std::string& user, const std::string& password) {
    // The version is asked for on each login, so a change made by setVersion is followed.
    std::string version = expectOk(control("GET", "info"), "info").value("version", "");
    auto atLeast62 = [&] {
        int major = 0, minor = 0;
        // sscanf leaves 0 in what it cannot read: "6.2" and "7.0" choose rest/v4, while "5.1", "6"
        // and an unreadable version choose rest/v2.
        std::sscanf(version.c_str(), "%d.%d", &major, &minor);
        return major > 6 || (major == 6 && minor >= 2);
    };
    std::string path = atLeast62() ? "rest/v4/login/sessions" : "rest/v2/login/sessions";
    auto reply = call("POST", path, json{{"password", password}, {"username", user}}.dump());
    auto body = reply.json();
    // Only a 200 answer with a JSON object holding "token" counts as success.
    if (reply.status != 200 || !body.is_object() || !body.contains("token"))
        throw std::runtime_error("NxSim::login failed: " + std::to_string(reply.status) + " " + reply.body);
    return body["token"].get<std::string>();
}

}  // namespace rivo::testing
