#include <gtest/gtest.h>

#include "host/cli.h"

namespace rivo::host {
namespace {

TEST(CommandLine, ParsesAndSelects) {
    struct Case {
        std::vector<std::string> args;
        Command want;
    };
    const Case cases[] = {
        {{}, Command::Serve},
        {{"-h"}, Command::Help},
        {{"--help"}, Command::Help},
        {{"-v", "-h"}, Command::Help},  // help wins over version
        {{"--version"}, Command::Version},
        {{"-v=true"}, Command::Version},
        {{"-v=false"}, Command::Serve},
        {{"--port", "9000"}, Command::Serve},  // the port option alone still serves
        {{"-p=9000"}, Command::Serve},
        {{"-r", "-t", "-s", "-u"}, Command::Uninstall},
        {{"--deb-seed-config", "--install"}, Command::DebSeedConfig},
        {{"serve", "-h"}, Command::Serve},  // parsing stops at the first non-option
        {{"--", "-h"}, Command::Serve},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto opts = parseCommandLine(c.args);
        ASSERT_TRUE(opts) << opts.error().message();
        EXPECT_EQ(selectCommand(*opts), c.want);
    }
}

TEST(CommandLine, ValuesAndNames) {
    auto opts = parseCommandLine({"--port", "-p", "-d=/opt/rivo", "--nx-user", "ops \"x\"", "--install-directory="});
    ASSERT_TRUE(opts) << opts.error().message();
    EXPECT_EQ(opts->port, "-p");  // a value may itself start with a dash
    EXPECT_EQ(opts->p, "8080");
    EXPECT_EQ(opts->d, "/opt/rivo");
    EXPECT_EQ(opts->nxUser, "ops \"x\"");
    EXPECT_EQ(opts->installDirectory, "");
    EXPECT_EQ(installDirectory(*opts), "/opt/rivo");
    EXPECT_TRUE(opts->given.count("nx-user"));
    EXPECT_FALSE(opts->given.count("nx-port"));

    struct PortCase {
        std::vector<std::string> args;
        std::string want;
    };
    const PortCase ports[] = {
        {{}, "8080"},
        {{"-p", "9000"}, "9000"},
        {{"--port", "7000", "-p", "9000"}, "7000"},
        {{"--port", "8080", "-p", "9000"}, "9000"},
    };
    for (const auto& c : ports) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto o = parseCommandLine(c.args);
        ASSERT_TRUE(o);
        EXPECT_EQ(installPort(*o), c.want);
    }
}

TEST(CommandLine, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    const Case cases[] = {
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"--port"}, "flag needs an argument: -port"},
        {{"-h=maybe"}, "invalid boolean value \"maybe\" for -h: parse error"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"-="}, "bad flag syntax: -="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        auto opts = parseCommandLine(c.args);
        ASSERT_FALSE(opts);
        EXPECT_EQ(opts.error().message(), c.want);
    }
}

TEST(CommandLine, OptionListShowsEveryOptionWithDefaults) {
    std::string list = optionDefaults();
    EXPECT_NE(list.find("  -h\tShow help message and exit\n"), std::string::npos);
    EXPECT_NE(list.find("  -port string\n    \tSpecify the port to listen on (default \"8080\")\n"), std::string::npos);
    EXPECT_NE(list.find(std::string("  -d string\n    \tInstall directory (default \"") +
                        install::defaultInstallDirectory() + "\")\n"),
              std::string::npos);
    EXPECT_NE(list.find("  -config-file string\n    \tconfig.json path for --deb-seed-config\n"), std::string::npos);
    EXPECT_NE(list.find("  -deb-seed-config\n    \tDEB postinst"), std::string::npos);
}

TEST(CommandLine, HelpText) {
    auto plain = helpLines(true, false);
    ASSERT_EQ(plain.size(), 16u);
    EXPECT_EQ(plain[0], "Rivo - A tool for managing and automating tasks in the NX environment.");
    EXPECT_EQ(plain[5], "  -h, --help            \t\t\tShow this help message and exit");
    EXPECT_EQ(plain[11], "  -p, --port <port>    \t\t\tSpecify the port to listen on (default: 8080)");
    EXPECT_EQ(plain[15], "      --nx-port <port>\t\t\tNX API port (default: 7001; first install only)");

    auto full = helpLines(false, true);
    ASSERT_EQ(full.size(), 21u);
    EXPECT_EQ(full[7], "Note: You must run this program as an administrator to install or manage the Windows service.");
    EXPECT_EQ(full[17], "Service control options:");
    EXPECT_EQ(full[19], "  -t, --stop       \t\t\t\tStop the Windows service");
}

}  // namespace
}  // namespace rivo::host
