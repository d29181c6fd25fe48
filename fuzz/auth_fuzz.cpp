// The login check of every page: the Cookie header of any client against the Nx server's
// sessions. The input is the whole Cookie header.
#include <chrono>
#include <cstdlib>

#include "fuzz_support.h"
#include "support/fake_settings.h"
#include "web/auth.h"

namespace {

using namespace rivo;

// With the dashes taken out, this ID forms the middle of kTokenPrefix. The check only asks the
// server about tokens of that shape.
constexpr std::string_view kHardwareID = "5c1a8f3e-7d2b-4e6a-9b0c-1f2e3d4c5b6a";
constexpr std::string_view kTokenPrefix = "vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-";
constexpr std::string_view kAdminToken = "vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-MlWiDQPMorBgkiX3SWUSbR5vVvjfkh4i";
constexpr std::string_view kUserToken = "vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-Cu2Ubnb1j6HaAbdU9ESTRfHzGtbvFDIX";

// An Nx server with one administrator session and one session of a plain user. The login
// check asks it about sessions and users only, and only for tokens of this server's shape.
class SessionServer : public nx::NxClient {
public:
    // Counts the session and admin lookups, so the test can tell whether the second check went to
    // the server or was answered by the cache.
    int requests = 0;

    // Any token reaching here without this server's prefix aborts the run. Known tokens get a
    // session with a username and the token; any other token gets an empty session.
    nx::Session SessionDetails(std::string_view token) override {
        ++requests;
        RIVO_FUZZ_CHECK(token.starts_with(kTokenPrefix));
        nx::Session s;
        if (token == kAdminToken) s.Username = "admin";
        if (token == kUserToken) s.Username = "operator";
        if (!s.Username.empty()) s.Token = std::string(token);
        return s;
    }
    // Only "admin" is an administrator, so the "operator" session is valid but never passes the
    // check.
    bool IsAdmin(std::string_view username) override {
        ++requests;
        return username == "admin";
    }

    // The login check needs only the two lookups above. Every other member of the Nx interface
    // aborts, so any further request shows up as a crash.
    [[noreturn]] static void unexpected() {
        std::fprintf(stderr, "the login check made an unexpected Nx request\n");
        std::abort();
    }
    std::vector<nx::camerasJson> CameraPasswords() override { unexpected(); }
    Result<std::string> DeviceImage(std::string_view, std::string_view, std::string_view) override { unexpected(); }
    Result<std::vector<std::string>> AdminNames() override { unexpected(); }
    Result<std::vector<nx::User>> ListUsers() override { unexpected(); }
    nx::local LocalServer() override { unexpected(); }
    Result<std::vector<nx::NxStorage>> LocalStorages() override { unexpected(); }
    std::vector<nx::ServersJson> RefreshServers() override { unexpected(); }
    Status RefreshSession() override { unexpected(); }
    std::string ServerBuild() override { unexpected(); }
    std::string ServerVersion() override { unexpected(); }
    Status SetUserEnabled(std::string_view, bool) override { unexpected(); }
    Result<nx::NxStorage> StorageByID(std::string_view) override { unexpected(); }
    Result<std::int64_t> StorageFreeSpace(const nx::NxStorage&) override { unexpected(); }
    std::string Thumbnail(std::string_view) override { unexpected(); }
    Result<std::vector<nx::NxWebPage>> ListWebPages() override { unexpected(); }
    Result<nx::NxWebPage> CreateWebPage(const nx::NxWebPage&) override { unexpected(); }
    Result<nx::NxWebPage> PatchWebPage(std::string_view, const nx::NxWebPage&) override { unexpected(); }
    Result<nx::UnifiedRuleList> EventRules() override { unexpected(); }
    std::optional<nx::EventRuleDoc> GetEventRule(std::string_view) override { unexpected(); }
    Result<nx::UnifiedRuleList> EventRulesInForm(nx::RuleForm) override { unexpected(); }
    std::optional<nx::EventRuleDoc> GetEventRuleInForm(std::string_view, nx::RuleForm) override { unexpected(); }
    Status CreateEventRule(const nx::EventRuleDoc&) override { unexpected(); }
    Status SaveEventRule(const nx::EventRuleDoc&) override { unexpected(); }
    Status DeleteEventRule(std::string_view) override { unexpected(); }
    Status RefreshRules() override { unexpected(); }
    nx::RuleApplyResult SetRulesEnabled(const std::vector<nx::RuleEnabledUpdate>&) override { unexpected(); }
    void SetRuleEnabled(std::string_view, std::string_view, bool, bool) override { unexpected(); }
    void CreateSoftTrigger(std::string_view, const std::vector<std::string>&, std::string_view) override {
        unexpected();
    }
    void UpdateSoftTriggerRules(std::string_view, std::string_view, std::string_view) override { unexpected(); }
    void DeleteSoftTriggerRules(std::string_view) override { unexpected(); }
    void CreateGenericEventHandler(std::string_view, std::string_view, std::string_view) override { unexpected(); }
    void DeleteGenericEventRules(std::string_view, std::string_view) override { unexpected(); }
    std::string FindGenericEventRule(std::string_view, std::string_view) override { unexpected(); }
    void SendGenericEventNotification(std::string_view, std::string_view, std::string_view) override { unexpected(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::captureLogs().clear();
    testing::FakeSettings settings{{"HardwareID", std::string(kHardwareID)}};
    SessionServer nx;
    // The clock never advances, so the 5-second cache entry from the first pass is still fresh on
    // the second.
    const ManualClock clock{ManualClock::WallTime{} + std::chrono::hours(1)};
    web::AuthCache cache(std::chrono::seconds(5), clock);
    // The login callback always returns an empty string.
    web::AuthDeps deps{settings, nx, [](std::string_view, std::string_view) { return std::string(); }, cache};

    web::WebRequest request = web::makeRequest("GET", "/index.html");
    // The raw input becomes the whole Cookie header, so malformed pairs, repeated names and odd
    // bytes all reach the cookie parser.
    request.cookieHeader = std::string(fuzz::text(data, size));
    const auto token = request.cookie(web::rivoCookieName);
    // Only the exact admin token may pass; the "operator" token, a valid session, must be refused
    // like any other.
    const bool admin = token == kAdminToken;

    // Twice: the second check answers from the cache when the first one passed.
    for (int pass = 0; pass < 2; ++pass) {
        web::WebResponse response;
        const int before = nx.requests;
        const bool passed = web::checkAuthentication(deps, response, request);
        RIVO_FUZZ_CHECK(passed == admin);
        const std::string setCookie = response.header("Set-Cookie");
        if (passed) {
            // A passing check sets no cookie, and on the second pass it makes no new Nx request.
            RIVO_FUZZ_CHECK(setCookie.empty());
            RIVO_FUZZ_CHECK(pass == 0 || nx.requests == before);
        } else if (token) {
            // A rivo cookie that was present but refused is cleared with an empty value and an
            // Expires attribute.
            RIVO_FUZZ_CHECK(setCookie.starts_with("rivo-runtime-guid=; Expires="));
        } else {
            // With no rivo cookie at all, nothing is asked of the server and no cookie is set.
            RIVO_FUZZ_CHECK(setCookie.empty() && nx.requests == 0);
        }
    }
    // A session token is a secret: no log record carries one.
    if (token && token->starts_with(kTokenPrefix)) {
        for (const auto& line : fuzz::captureLogs()) RIVO_FUZZ_CHECK(line.find(*token) == std::string::npos);
    }
    return 0;
}
