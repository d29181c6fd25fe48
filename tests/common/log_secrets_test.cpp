#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_secrets.h"

namespace rivo::testing {
namespace {

// The scan that every test program runs over its log records finds the simulator's secrets in
// every form a record can carry them, and nothing in ordinary records.
TEST(LogSecrets, FindsSecretsInEveryFormTheyTake) {
    const LogSecrets secrets({"Entr@nce-Pass", "p\"arking<1>", ""});
    struct Case {
        std::string line;
        bool leaks;
    };
    const Case cases[] = {
        {"level=DEBUG msg=x password=Entr@nce-Pass", true},
        {"level=DEBUG msg=x url=http://root:Entr%40nce-Pass@127.0.0.1/", true},
        {R"(level=DEBUG msg=x body="{\"password\":\"p\\\"arking<1>\"}")", true},
        {R"(level=DEBUG msg=x value="p\"arking<1>")", true},
        {"level=DEBUG msg=x value=p%22arking%3C1%3E", true},
        {"level=DEBUG msg=x token=vms-5c1a8f3e7d2b4e6a9b0c1f2e3d4c5b6a-AbCdEfGhIjKlMnOpQrStUvWxYz012345", true},
        {"level=DEBUG msg=\"Bearer token refreshed successfully.\"", false},
        {"level=DEBUG msg=x ruleID={a1b2c3d4-1111-4aaa-8bbb-000000000002} size=42", false},
        {"level=DEBUG msg=x name=vms-short", false},
        {"level=DEBUG msg=x camera=Entrance", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(!secrets.foundIn(c.line).empty(), c.leaks);
        const std::string masked = secrets.masked(c.line);
        EXPECT_TRUE(secrets.foundIn(masked).empty()) << masked;
        EXPECT_EQ(masked == c.line, !c.leaks) << masked;
    }
}

TEST(LogSecrets, SecretsCanBeAdded) {
    LogSecrets secrets({});
    EXPECT_TRUE(secrets.foundIn("msg=x url=http://manager:p%20w%40%3A%2B%20x@127.0.0.1/").empty());
    secrets.add("p w@:+ x");
    for (const char* line : {"msg=x url=http://manager:p%20w%40%3A%2B%20x@127.0.0.1/",
                             "msg=x url=http://manager:p+w%40%3A%2B+x@127.0.0.1/", "msg=x password=\"p w@:+ x\""}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(secrets.foundIn(line).empty());
    }
}

TEST(LogSecrets, TheSimulatorsPasswordsAreKnown) {
    const LogSecrets& sim = LogSecrets::forThisRun();
    for (const char* secret :
         {"Sim-Admin-1", "Sim-User-1", "Entr@nce-Pass", "p\\\"arking<1>", "backdoor", "lobby-cam"}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(sim.foundIn(std::string("msg=x value=") + secret).empty());
    }
    EXPECT_TRUE(sim.foundIn("msg=x user=admin camera=Lobby").empty());
}

}  // namespace
}  // namespace rivo::testing
