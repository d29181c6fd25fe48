#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/log.h"
#include "support/log_capture.h"

namespace rivo::log {
namespace {

TEST(Log, ValuesAreQuotedOnlyWhenNeeded) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"8080", "8080"},
        {"", "\"\""},
        {"Server starting", "\"Server starting\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"line\nbreak", "\"line\\nbreak\""},
        {"back\\slash", "back\\slash"},
        {"tab\there", "\"tab\\there\""},
        {"bell\x07", "\"bell\\a\""},
        {"nul\x01", "\"nul\\x01\""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(formatValue(c.in), c.want);
    }
}

TEST(Log, RecordLayout) {
    setenv("TZ", "UTC", 1);
    tzset();
    std::string line = formatRecord(1700000000123, Level::Warn, "Port is available", {{"port", "8080"}, {"ok", true}});
    EXPECT_EQ(line, "time=2023-11-14T22:13:20.123+00:00 level=WARN msg=\"Port is available\" port=8080 ok=true");
    EXPECT_EQ(formatRecord(0, Level::Debug, "Version", {{"err", Error("boom: x")}}),
              "time=1970-01-01T00:00:00.000+00:00 level=DEBUG msg=Version err=\"boom: x\"");
}

TEST(Log, LevelWordsAndFiltering) {
    EXPECT_EQ(levelFromSetting("true"), Level::Debug);
    EXPECT_EQ(levelFromSetting("debug"), Level::Debug);
    EXPECT_EQ(levelFromSetting("warn"), Level::Warn);
    EXPECT_EQ(levelFromSetting("error"), Level::Error);
    EXPECT_EQ(levelFromSetting("false"), Level::Info);
    EXPECT_EQ(levelFromSetting(""), Level::Info);
    EXPECT_EQ(levelFromSetting("DEBUG"), Level::Info);

    testing::LogCapture capture(Level::Warn);
    info("hidden");
    warn("shown");
    EXPECT_FALSE(capture.contains("hidden"));
    EXPECT_TRUE(capture.contains("msg=shown"));
}

TEST(Log, LevelChangesWhileOtherThreadsLog) {
    testing::LogCapture capture(Level::Info);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            while (!stop) info("tick", {{"n", 1}});
        });
    for (int i = 0; i < 2000; ++i) setLevel(i % 2 ? Level::Debug : Level::Error);
    stop = true;
    for (auto& w : writers) w.join();
    setLevel(Level::Info);
    for (const auto& line : capture.lines()) EXPECT_NE(line.find("level=INFO msg=tick n=1"), std::string::npos) << line;
}

}  // namespace
}  // namespace rivo::log
