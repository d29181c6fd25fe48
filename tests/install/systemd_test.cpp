#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/process.h"
#include "install/systemd_service_manager.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace rivo::install {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

TEST(SystemdUnit, PathsAreQuotedAndReadBack) {
    for (const std::string path : {"/opt/rivo/rivo", "/opt/my rivo/rivo", "/opt/100%/$HOME/\"q\"\\b/rivo"}) {
        SCOPED_TRACE(path);
        const std::string quoted = systemdQuotePath(path);
        EXPECT_EQ(quoted.front(), '"');
        EXPECT_EQ(systemdUnquotePath(quoted), path);
    }
    EXPECT_EQ(systemdQuotePath("/a b/%i$x"), "\"/a b/%%i$$x\"");
    EXPECT_EQ(systemdUnquotePath("/usr/bin/rivo --flag"), "/usr/bin/rivo");
}

TEST(SystemdUnit, TextAndRestarts) {
    ServiceDefinition d{"rivo", "Rivo Server", "/opt/rivo/rivo", "/opt/rivo", "rivo", true};
    auto unit = systemdUnitText(d);
    ASSERT_TRUE(unit) << unit.error().message();
    EXPECT_EQ(*unit,
              "[Unit]\nDescription=Rivo Server\nAfter=network-online.target\nWants=network-online.target\n\n"
              "[Service]\nType=simple\nExecStart=\"/opt/rivo/rivo\"\nWorkingDirectory=/opt/rivo\nUser=rivo\n"
              "KillSignal=SIGTERM\nTimeoutStopSec=40s\n\n[Install]\nWantedBy=multi-user.target\n");
    d.workingDirectory = "/opt/bad\nExecStartPre=/bin/evil";
    EXPECT_FALSE(systemdUnitText(d)) << "a line break cannot add a setting";

    const ServiceRecovery recovery;
    const std::string old = systemdRecoveryText(recovery, 252);
    EXPECT_NE(old.find("Restart=on-failure\nRestartSec=30s\n"), std::string::npos);
    EXPECT_NE(old.find("StartLimitIntervalSec=0\n"), std::string::npos);
    EXPECT_EQ(old.find("RestartSteps"), std::string::npos) << "unknown before version 254";
    EXPECT_NE(systemdRecoveryText(recovery, 254).find("RestartSec=30s\nRestartSteps=2\nRestartMaxDelaySec=120s\n"),
              std::string::npos);
}

// The unit and its restarts, as systemd's own checker reads them, for the real executable.
TEST(SystemdUnit, SystemdAnalyzeVerifyAcceptsTheUnit) {
    if (!lookPath("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    testing::TempDir dir;
    const fs::path exe = testing::installCopy(RIVO_BINARY_PATH, dir.path());
    auto unit = systemdUnitText({"rivo", "Rivo Server", exe.string(), dir.path().string(), "", true});
    ASSERT_TRUE(unit);
    const fs::path file = dir / "rivo.service";
    writeFile(file, *unit + systemdRecoveryText(ServiceRecovery{}, 252));
    auto ran = runProcess("systemd-analyze", {"verify", "--man=no", file.string()});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exitStatus, 0) << ran->output;
    EXPECT_EQ(ran->output.find("rivo.service:"), std::string::npos) << ran->output;
}

// The manager over a unit folder of its own and a recording systemctl.
class SystemdManager : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir / "run"); fs::create_directories(dir / "units"); }

    testing::TempDir dir;
    std::vector<std::string> calls;
    std::string activeAnswer = "inactive";
    SystemdServiceManager manager{dir / "units", dir / "run", [this](const std::vector<std::string>& args) {
                                      std::string call;
                                      for (const auto& a : args) call += (call.empty() ? "" : " ") + a;
                                      calls.push_back(call);
                                      ProcessResult r;
                                      r.exitStatus = 0;
                                      if (args[0] == "--version") r.output = "systemd 252 (252.38-1~deb12u1)\n+PAM\n";
                                      if (args[0] == "is-active") {
                                          r.output = activeAnswer + "\n";
                                          r.exitStatus = activeAnswer == "active" ? 0 : 3;
                                      }
                                      return Result<ProcessResult>(r);
                                  }};
};

TEST_F(SystemdManager, CreateEnableRestartsQueryAndRemove) {
    ASSERT_TRUE(manager.connect());
    EXPECT_FALSE(manager.open("rivo"));
    ServiceDefinition d{"rivo", "Rivo Server", "/opt/my rivo/rivo", "/opt/my rivo", "rivo", true};
    ASSERT_TRUE(manager.create(d));
    ASSERT_TRUE(manager.open("rivo"));
    ASSERT_TRUE(manager.setRecovery("rivo", ServiceRecovery{}));
    EXPECT_EQ(readFile(dir / "units/rivo.service"), *systemdUnitText(d));
    EXPECT_EQ(readFile(dir / "units/rivo.service.d/recovery.conf"), systemdRecoveryText(ServiceRecovery{}, 252));
    EXPECT_EQ(manager.executable("rivo").valueOr(""), "/opt/my rivo/rivo");

    const std::pair<const char*, ServiceState> states[] = {{"active", ServiceState::Running},
                                                           {"activating", ServiceState::StartPending},
                                                           {"deactivating", ServiceState::StopPending},
                                                           {"inactive", ServiceState::Stopped},
                                                           {"failed", ServiceState::Stopped}};
    for (const auto& [word, state] : states) {
        activeAnswer = word;
        EXPECT_EQ(manager.query("rivo").valueOr(ServiceState::Other), state) << word;
    }
    ASSERT_TRUE(manager.start("rivo"));
    ASSERT_TRUE(manager.sendStop("rivo"));
    ASSERT_TRUE(manager.remove("rivo"));
    EXPECT_FALSE(fs::exists(dir / "units/rivo.service"));
    EXPECT_FALSE(fs::exists(dir / "units/rivo.service.d"));
    EXPECT_EQ(calls, (std::vector<std::string>{"daemon-reload", "enable rivo", "--version", "daemon-reload",
                                               "is-active rivo", "is-active rivo", "is-active rivo", "is-active rivo",
                                               "is-active rivo", "start --no-block rivo", "stop --no-block rivo",
                                               "is-active rivo", "disable rivo", "daemon-reload"}));
    EXPECT_FALSE(manager.open("../etc/passwd")) << "names are unit names only";
}

TEST_F(SystemdManager, NoSystemdNoService) {
    fs::remove(dir / "run");
    const Status st = manager.connect();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "systemd is not running on this system");
}

}  // namespace
}  // namespace rivo::install
