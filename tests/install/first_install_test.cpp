#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>

#include "install/first_install.h"
#include "support/temp_dir.h"

namespace rivo::install {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

TEST(FirstInstallConfig, WrittenOnceWithTheGivenKeysAndOnlyForItsOwner) {
    testing::TempDir dir;
    struct Case {
        const char* name;
        FirstInstallCreds creds;
        const char* json;
    };
    const Case cases[] = {
        {"user and password, no port", {"admin", "pw", ""},
         "{\"NxPort\":\"7001\",\"Password\":\"pw\",\"Port\":\"8081\",\"Username\":\"admin\"}\n"},
        {"port only", {"", "", " 7002 "}, "{\"NxPort\":\"7002\",\"Port\":\"8081\"}\n"},
        {"nothing", {}, "{\"Port\":\"8081\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / c.name / "etc/config.json";
        auto written = writeFirstInstallConfig(path, "8081", c.creds);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_TRUE(*written);
        EXPECT_EQ(readFile(path), c.json);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Never overwritten.
        auto again = writeFirstInstallConfig(path, "9999", {"other", "x", ""});
        ASSERT_TRUE(again);
        EXPECT_FALSE(*again);
        EXPECT_EQ(readFile(path), c.json);
    }
    writeFile(dir / "blocked", "a file where the folder belongs");
    auto blocked = writeFirstInstallConfig(dir / "blocked/etc/config.json", "8080", {});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), "stat config.json: Not a directory");
}

TEST(FirstInstallCredentials, GivenOnTheCommandLineOrNoneWithoutATerminalOrForAnExistingConfig) {
    testing::TempDir dir;
    std::ostringstream out;
    const InstallConsole none{0, false, &out};
    const auto given = resolveNxInstallCreds("admin", "pw", "", true, none);
    EXPECT_EQ(given.Username, "admin");
    EXPECT_EQ(given.Password, "pw");
    EXPECT_EQ(given.NxPort, "7001");
    EXPECT_TRUE(resolveNxInstallCreds("", "", "", false, none).empty());
    EXPECT_EQ(out.str(), "") << "no question without a terminal";
    writeFile(dir / "config.json", "{}");
    EXPECT_TRUE(firstInstallNxCreds(dir / "config.json", "admin", "pw", "", true, none).empty());
    EXPECT_FALSE(firstInstallNxCreds(dir / "missing.json", "admin", "pw", "", true, none).empty());
}

// The questions on a real terminal (a pseudo-terminal): the password is not echoed.
class ConsoleQuestions : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    }
    void TearDown() override {
        ::close(master);
        ::close(slave);
    }
    // What the terminal showed (echo included) while `answers` were typed.
    std::string converse(const std::string& answers, FirstInstallCreds& creds) {
        std::ostringstream prompts;
        std::thread asker([&] { creds = resolveNxInstallCreds("", "", "", false, {slave, true, &prompts}); });
        // Typed one line at a time, each once the terminal is set for it: the second line (the
        // password) when echo is off, the third when it is on again.
        auto echoing = [this] {
            termios t{};
            return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
        };
        auto waitFor = [&](bool echo) {
            for (int i = 0; i < 500 && echoing() != echo; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        std::size_t at = 0;
        std::string shown;
        for (int line = 0; at < answers.size(); ++line) {
            const std::size_t end = answers.find('\n', at) + 1;
            if (line == 1) waitFor(false);
            if (line == 2) waitFor(true);
            EXPECT_EQ(::write(master, answers.data() + at, end - at), static_cast<ssize_t>(end - at));
            at = end;
        }
        asker.join();
        char buf[4096];
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            shown.append(buf, static_cast<std::size_t>(n));
        }
        return prompts.str() + shown;
    }
    int master = -1, slave = -1;
};

TEST_F(ConsoleQuestions, AskUserPasswordWithoutEchoAndPort) {
    FirstInstallCreds creds;
    const std::string shown = converse("alice\n s3cr3t pw \n 7002 \n", creds);
    EXPECT_EQ(creds.Username, "alice");
    EXPECT_EQ(creds.Password, " s3cr3t pw ") << "taken as typed";
    EXPECT_EQ(creds.NxPort, "7002");
    EXPECT_NE(shown.find("Optional: NX credentials for the Rivo service user (Enter to skip).\nNX username: "),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("NX API port [7001]: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("alice"), std::string::npos) << "the user name is echoed";
    EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << "the password is not: " << shown;
}

TEST_F(ConsoleQuestions, EnterAtTheUserNameSkipsTheRest) {
    FirstInstallCreds creds{"x", "y", "z"};
    const std::string shown = converse("\n", creds);
    EXPECT_TRUE(creds.empty());
    EXPECT_EQ(shown.find("NX password: "), std::string::npos) << shown;
}

TEST(DebSeeding, DecisionsAndTheirFiles) {
    const FirstInstallCreds admin{"admin", "pw", ""};
    const char* seeded = "{\"NxPort\":\"7001\",\"Password\":\"pw\",\"Port\":\"8080\",\"Username\":\"admin\"}\n";
    struct Case {
        const char* frontend;
        const char* upgrade;
        bool exists;
        FirstInstallCreds creds;
        const char* reason;
        const char* json;  // the file afterwards
    };
    const Case cases[] = {
        {"", "", false, admin, "", seeded},
        {" NonInteractive ", "", false, {}, "noninteractive", "{\"Port\":\"8080\"}\n"},
        // Given credentials need no questions: the non-interactive mode keeps them.
        {"noninteractive", "", false, admin, "", seeded},
        {"dialog", " Yes ", false, admin, "upgrade", "{\"Port\":\"8080\"}\n"},
        {"", "true", true, admin, "config-exists", "{\"Port\": \"9090\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.frontend) + "|" + c.upgrade);
        testing::TempDir dir;
        const fs::path path = dir / "etc/config.json";
        if (c.exists) writeFile(path, "{\"Port\": \"9090\"}");
        std::ostringstream out;
        auto result = seedLinuxDebInstall(out, c.frontend, linuxDebUpgradeFromEnv(c.upgrade), path, "", c.creds);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->skipReason, c.reason);
        EXPECT_EQ(result->written, !c.exists);
        EXPECT_EQ(result->credsSeeded, std::string(c.reason).empty() && !c.creds.empty());
        EXPECT_EQ(readFile(path), c.json);
        const std::string port = c.exists ? "9090" : "8080";
        EXPECT_EQ(out.str(), nxClientWebPageRecipe(port) + "\n");
    }
    for (const char* yes : {"1", "yes", "TRUE", " Yes "}) EXPECT_TRUE(linuxDebUpgradeFromEnv(yes)) << yes;
    for (const char* no : {"", "0", "no", "y", "truee"}) EXPECT_FALSE(linuxDebUpgradeFromEnv(no)) << no;
}

TEST(DebSeeding, Recipe) {
    EXPECT_EQ(nxClientWebPageRecipe(" "),
              "Rivo Web Page \xE2\x80\x94 if the page is not created automatically after the service connects, add it "
              "in the NX Client:\n"
              "  Name: Rivo\n"
              "  URL: http://127.0.0.1:8080\n"
              "  Proxy via this server: this local NX server\n"
              "  Proxy all requested contents: enabled");
    testing::TempDir dir;
    writeFile(dir / "a.json", "{\"Port\": \" 8181 \"}");
    writeFile(dir / "b.json", "not json");
    EXPECT_EQ(portFromInstallConfig(dir / "a.json"), "8181");
    EXPECT_EQ(portFromInstallConfig(dir / "b.json"), "");
    EXPECT_EQ(portFromInstallConfig(dir / "missing.json"), "");
}

}  // namespace
}  // namespace rivo::install
