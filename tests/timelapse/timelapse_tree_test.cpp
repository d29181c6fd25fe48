/*
 * Tests the rules that turn request values into snapshot paths. They check that single path
 * segments, run timestamps, resolutions and year, month and day keys are validated, and that
 * snapshot file names are parsed. They also check how paths are built in the dated and flat
 * layouts. `Volume` builds a temporary storage holding two timelapses, an outside folder and
 * symbolic links. The containment and file-resolution tests use that storage to prove that no link
 * or ".." leads out of a timelapse's own tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/timelapse_tree.h"

namespace rivo::timelapse {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

TEST(TimelapseTree, SegmentsRefuseEverythingThatIsNotOneName) {
    struct Case {
        std::string text;
        bool valid;
    };
    // Only the exact names "." and ".." are refused, so "..hidden" passes. Any forward or backward
    // slash, a drive-letter prefix or an embedded NUL makes a segment invalid.
    const Case cases[] = {
        {"Gate", true},
        {"Front Door", true},
        {"cam_1-a", true},
        {"..hidden", true},
        {"%2F", true},  // a literal name: the request value was decoded once already
        {"Kamera Süd", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../x", false},
        {"a/b", false},
        {"/etc", false},
        {"a\\b", false},
        {"..\\..", false},
        {"C:", false},
        {"c:evil", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Status st = validateTimelapseSnapshotSegment(c.text);
        EXPECT_EQ(st.ok(), c.valid);
        if (!st.ok()) {
            EXPECT_EQ(st.error().kind(), Error::Kind::BadInput);
            EXPECT_TRUE(st.error().message().starts_with("invalid path segment \""));
        }
    }
    // The refusal message quotes the segment exactly as given.
    EXPECT_EQ(validateTimelapseSnapshotSegment("..").error().message(), "invalid path segment \"..\"");
}

TEST(TimelapseTree, RunTimestampsAreRealLocalDatesAndTimes) {
    struct Case {
        const char* run;
        bool valid;
    };
    // The format is fixed at four-digit year and two-digit fields joined by underscores, with
    // nothing before or after. Each field must form a real date and time: 2000 is a leap year
    // because it is divisible by 400, 1900 is not, and hour 24, minute 60 and second 60 are
    // refused.
    const Case cases[] = {
        {"2024_03_09_07_05_00", true},  {"2024_02_29_23_59_59", true},   // a leap day
        {"2000_02_29_00_00_00", true},  {"2023_02_29_12_00_00", false},  // no leap day
        {"1900_02_29_12_00_00", false}, {"2024_04_31_12_00_00", false},  // April has 30 days
        {"2024_13_01_00_00_00", false}, {"2024_00_10_00_00_00", false}, {"2024_03_00_00_00_00", false},
        {"2024_03_09_24_00_00", false}, {"2024_03_09_07_60_00", false}, {"2024_03_09_07_05_60", false},
        {"2024_3_09_07_05_00", false},  {"2024-03-09_07_05_00", false}, {"2024_03_09_07_05_00x", false},
        {"2024_03_09_07_05_0", false},  {"abcd_03_09_07_05_00", false}, {"", false},
        {"../03_09_07_05_00.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run);
        EXPECT_EQ(validateTimelapseRunTimestamp(c.run).ok(), c.valid);
    }
    EXPECT_EQ(validateTimelapseRunTimestamp("2024_02_30_00_00_00").error().message(),
              "invalid run timestamp \"2024_02_30_00_00_00\"");
    // A valid run timestamp maps to its hyphenated day key. For an impossible date,
    // `dayKeyForRunTimestamp` reports a parse error worded differently from the validator's
    // message.
    EXPECT_EQ(*dayKeyForRunTimestamp("2024_03_09_07_05_00"), "2024-03-09");
    EXPECT_EQ(dayKeyForRunTimestamp("2024_02_30_00_00_00").error().message(),
              "parse run timestamp \"2024_02_30_00_00_00\": not YYYY_MM_DD_hh_mm_ss");
}

TEST(TimelapseTree, ResolutionYearMonthAndDayKeys) {
    EXPECT_TRUE(validateTimelapseSnapshotResolution("hi"));
    EXPECT_TRUE(validateTimelapseSnapshotResolution("low"));
    // Resolution matching is exact and case-sensitive: only "hi" and "low" pass.
    for (const char* bad : {"HI", "high", "", "lo", "hi/.."}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(validateTimelapseSnapshotResolution(bad).error().message(),
                  std::string("invalid resolution \"") + bad + "\"");
    }
    // A year needs exactly four digits and a month exactly two digits from 01 to 12, so "3" and
    // "003" are both refused.
    EXPECT_TRUE(validateTimelapseYearKey("2024"));
    for (const char* bad : {"24", "20245", "20a4", ""}) EXPECT_FALSE(validateTimelapseYearKey(bad)) << bad;
    EXPECT_TRUE(validateTimelapseMonthKey("01"));
    EXPECT_TRUE(validateTimelapseMonthKey("12"));
    for (const char* bad : {"3", "00", "13", "1a", "003"}) EXPECT_FALSE(validateTimelapseMonthKey(bad)) << bad;
    EXPECT_EQ(validateTimelapseMonthKey("3").error().message(), "invalid month \"3\"");

    // Day keys use hyphens, two-digit month and day, and a real calendar date; 2023-02-29 fails
    // because 2023 is not a leap year.
    EXPECT_TRUE(parseDayKey("2024-02-29"));
    EXPECT_FALSE(parseDayKey("2023-02-29"));
    EXPECT_FALSE(parseDayKey("2024-3-09"));
    EXPECT_FALSE(parseDayKey("2024_03_09"));
    // Splitting a day key requires exactly three parts; two or four parts are refused.
    EXPECT_EQ(monthKeyFromDayKey("2024-03-09"), (std::pair<std::string, std::string>{"2024", "03"}));
    EXPECT_FALSE(monthKeyFromDayKey("2024-03"));
    EXPECT_FALSE(monthKeyFromDayKey("2024-03-09-1"));
}

TEST(TimelapseTree, FileNamesAndLayout) {
    // The extension match ignores case, while the stem must be a valid run timestamp. Other
    // extensions, ".part" leftovers, a bare ".jpg" and impossible dates are not snapshots.
    EXPECT_EQ(parseTimelapseSnapshotFilename("2024_03_09_07_05_00.jpg"), "2024_03_09_07_05_00");
    EXPECT_EQ(parseTimelapseSnapshotFilename("2024_03_09_07_05_00.JPG"), "2024_03_09_07_05_00");
    for (const char* ignored : {"thumb.jpg", "2024_13_01_00_00_00.jpg", "2024_03_09_07_05_00.png", ".jpg",
                                "2024_03_09_07_05_00.jpg.part"})
        EXPECT_FALSE(parseTimelapseSnapshotFilename(ignored)) << ignored;

    // The trailing slash on the storage root does not double up. A timestamp run is filed under
    // YYYY/MM/DD taken from the timestamp itself.
    EXPECT_EQ(buildTimelapseSnapshotPath("/srv/nx/", "Site", "Gate", "hi", "2024_03_09_07_05_00"),
              fs::path("/srv/nx/timelapse/Site/Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg"));
    // A run that is not a timestamp gets no date folders and lands directly under the resolution
    // folder.
    EXPECT_EQ(buildTimelapseSnapshotPath("/srv/nx", "Site", "Gate", "low", "not-a-time"),
              fs::path("/srv/nx/timelapse/Site/Gate/low/not-a-time.jpg"));
    // Staging lives inside the timelapse's own folder, as the hidden ".capture-staging".
    EXPECT_EQ(buildTimelapseCaptureStagingDir("/srv/nx/timelapse/Site"), fs::path("/srv/nx/timelapse/Site/.capture-staging"));
    EXPECT_EQ(formatTimelapseRunTimestamp(testing::localTime(2024, 3, 9, 7, 5, 0)), "2024_03_09_07_05_00");
}

// A storage volume with two timelapses, "Site" and "Other", and a folder outside both.
struct Volume {
    // `dir` must come first, since the other members are initialised from it in declaration order.
    TempDir dir;
    fs::path storage = dir / "storage";
    fs::path site = storage / "timelapse" / "Site";
    fs::path other = storage / "timelapse" / "Other";
    fs::path outside = dir / "outside";

    Volume() {
        writeFile(site / "Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg", "gate-hi");
        // Gate's "low" picture sits in the flat layout, so that lookup must fall back from the
        // dated path.
        writeFile(site / "Gate/low/2024_03_09_07_05_00.jpg", "gate-low-flat");
        writeFile(other / "Yard/hi/2024/03/09/2024_03_09_07_05_00.jpg", "other-hi");
        writeFile(outside / "hi/2024/03/09/2024_03_09_07_05_00.jpg", "secret");
        // Three escapes are set up. "Borrowed" is a directory link into the other timelapse and
        // "Escape" is a directory link to the outside folder. "Trap" is a real directory whose
        // picture file is a link to the outside file.
        fs::create_directory_symlink(other / "Yard", site / "Borrowed");
        fs::create_directory_symlink(outside, site / "Escape");
        fs::create_directories(site / "Trap/hi/2024/03/09");
        fs::create_symlink(outside / "hi/2024/03/09/2024_03_09_07_05_00.jpg",
                           site / "Trap/hi/2024/03/09/2024_03_09_07_05_00.jpg");
    }
};

TEST(TimelapseTree, ContainmentResolvesLinks) {
    Volume v;
    struct Case {
        fs::path candidate;
        bool inside;
    };
    // Links are resolved before comparing, and a path that does not exist yet is still judged by
    // where it would be. ".." climbs out lexically, and the storage root itself lies outside the
    // timelapse tree.
    const Case cases[] = {
        {v.site, true},
        {v.site / "Gate/hi", true},
        {v.site / "New/hi/2024/01/01/x.jpg", true},  // need not exist
        {v.site / ".." / "Other", false},
        {v.storage, false},
        {v.other / "Yard", false},
        {v.site / "Borrowed", false},  // a link into another timelapse
        {v.site / "Escape/hi", false},  // a link out of the volume
        {v.site / "Trap/hi/2024/03/09/2024_03_09_07_05_00.jpg", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.candidate.string());
        auto r = pathWithinTimelapseSnapshotTree(v.site, c.candidate);
        EXPECT_EQ(r.ok(), c.inside);
        if (!r) {
            EXPECT_EQ(r.error().message(), "path outside timelapse snapshot tree");
        }
    }
}

TEST(TimelapseTree, SnapshotFilesAreFoundDatedThenFlatAndNeverOutside) {
    Volume v;
    const std::string storage = v.storage.string();
    // Resolution tries the dated path first and then the flat one.
    auto dated = resolveTimelapseSnapshotFilePath(storage, "Site", "Gate", "hi", "2024_03_09_07_05_00");
    ASSERT_TRUE(dated) << dated.error().message();
    EXPECT_EQ(testing::readFile(*dated), "gate-hi");
    auto flat = resolveTimelapseSnapshotFilePath(storage, "Site", "Gate", "low", "2024_03_09_07_05_00");
    ASSERT_TRUE(flat) << flat.error().message();
    EXPECT_EQ(testing::readFile(*flat), "gate-low-flat");
    // When neither layout holds the picture, the result is a path that does not exist, named after
    // the run, rather than an error.
    auto missing = resolveTimelapseSnapshotFilePath(storage, "Site", "Gate", "hi", "2024_03_10_07_05_00");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(fs::exists(*missing));
    EXPECT_EQ(missing->filename(), "2024_03_10_07_05_00.jpg");

    struct Case {
        const char* id;
        const char* folder;
        const char* resolution;
        const char* run;
        const char* error;
    };
    // Each value is validated before any filesystem check, so the first bad argument decides the
    // message. Link escapes pass validation and are caught by containment. Every refusal,
    // containment included, has the BadInput kind.
    const Case refused[] = {
        {"Site", "..", "hi", "2024_03_09_07_05_00", "invalid path segment \"..\""},
        {"Site", "../Other/Yard", "hi", "2024_03_09_07_05_00", "invalid path segment \"../Other/Yard\""},
        {"..", "Other", "hi", "2024_03_09_07_05_00", "invalid path segment \"..\""},
        {"Site", "/etc", "hi", "2024_03_09_07_05_00", "invalid path segment \"/etc\""},
        {"Site", "Gate", "../hi", "2024_03_09_07_05_00", "invalid resolution \"../hi\""},
        {"Site", "Gate", "hi", "../../x", "invalid run timestamp \"../../x\""},
        {"Site", "Gate", "hi", "2024_02_30_07_05_00", "invalid run timestamp \"2024_02_30_07_05_00\""},
        {"Site", "Borrowed", "hi", "2024_03_09_07_05_00", "path outside timelapse snapshot tree"},
        {"Site", "Escape", "hi", "2024_03_09_07_05_00", "path outside timelapse snapshot tree"},
        {"Site", "Trap", "hi", "2024_03_09_07_05_00", "path outside timelapse snapshot tree"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.folder) + " " + c.run);
        auto r = resolveTimelapseSnapshotFilePath(storage, c.id, c.folder, c.resolution, c.run);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(r.error().kind(), Error::Kind::BadInput);
    }
}

}  // namespace
}  // namespace rivo::timelapse
