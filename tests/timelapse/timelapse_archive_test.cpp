/*
 * Tests the timelapse archive feature from its pure rules up to the zip bytes on disk. The rule
 * tests cover option defaults, bucket labels, file names, the free-space check and the per-camera
 * encode kits (frames list, shell and batch scripts, readme). The ArchiveJob fixture builds a
 * volume tree of small JPEGs plus a timelapse row, and its archive helper enqueues a job and then
 * runs it in the same thread, so the test can read the stored row, the zip and the remaining tree.
 * The ZipStreamWriter tests read their output back with libzip, with the unzip tool and with
 * verifyZipStream, including the Zip64 cases.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/timelapse_archive.h"
#include "timelapse/timelapse_archive_repo.h"
#include "timelapse/timelapse_export_encode.h"
#include "timelapse/timelapse_job_progress.h"
#include "timelapse/timelapse_repo.h"
#include "timelapse/timelapse_zip_writer.h"

namespace rivo::timelapse {
namespace {

namespace fs = std::filesystem;
using testing::FakeTimelapseNx;
using testing::filesBelow;
using testing::jpegHeader;
using testing::readFile;
using testing::writeFile;

// One entry as readZip sees it: method is the libzip compression method and mode holds only the
// permission bits of the Unix external attributes.
struct ZipEntry {
    std::string name;
    std::string content;
    zip_uint16_t method = 0;
    zip_uint32_t mode = 0;
};

// Every entry of the zip in order, with its bytes, method and Unix mode.
std::vector<ZipEntry> readZip(const fs::path& path) {
    std::vector<ZipEntry> out;
    int code = 0;
    // ZIP_CHECKCONS makes libzip run consistency checks while opening, so a structurally broken
    // zip fails here rather than being read in part.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    EXPECT_NE(za, nullptr) << "zip error " << code;
    // An unopenable zip gives an empty list, so the caller's size or name checks fail instead of
    // crashing.
    if (!za) return out;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        zip_stat_index(za, i, 0, &st);
        ZipEntry e;
        e.name = st.name;
        e.method = st.comp_method;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(za, i, 0, &opsys, &attributes);
        // The Unix mode sits in the upper 16 bits of the external attributes, and the mask drops
        // the file-type bits: 0100644 stored there reads back as 0644.
        e.mode = (attributes >> 16) & 07777;
        zip_file_t* f = zip_fopen_index(za, i, 0);
        // The buffer is sized from the stat before reading, so if the entry cannot be opened the
        // content stays zero-filled and fails any content comparison.
        e.content.resize(st.size);
        if (f) {
            zip_fread(f, e.content.data(), st.size);
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    // The archive was opened read-only, so it is closed with zip_discard and no changes are
    // written.
    zip_discard(za);
    return out;
}

// Empty options normalize to resolution "both", a 30-second target and source removal on, while an
// unknown resolution is refused with its text quoted.
TEST(ArchiveRules, OptionsAndBucketLabels) {
    auto normal = normalizeTimelapseArchiveOptions({});
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->Resolution, "both");
    EXPECT_EQ(normal->TargetDurationSeconds, 30);
    EXPECT_TRUE(removeSourcesEnabled(*normal));
    auto bad = normalizeTimelapseArchiveOptions({.Resolution = "all"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid archive resolution \"all\"");
    EXPECT_FALSE(removeSourcesEnabled({.RemoveSources = false}));

    struct Case {
        const char* scope;
        timelapseArchiveScopeParams params;
        const char* want;  // the label, or the error text
        bool ok;
    };
    // Camera scope uses the bare folder name, or "day_folder" when a day is given. Impossible
    // calendar days and ".." are rejected, "selected" needs no parameters, "timelapse" is labelled
    // "all", and an unknown scope is quoted back without being interpreted.
    const Case cases[] = {
        {"day", {.Day = "2024-03-09"}, "2024-03-09", true},
        {"day", {}, "day scope requires day", false},
        {"year", {.Year = "2024"}, "2024", true},
        {"year", {}, "year scope requires year", false},
        {"month", {.Year = "2024", .Month = "03"}, "2024-03", true},
        {"month", {.Year = "2024"}, "month scope requires year and month", false},
        {"camera", {.FolderName = "Gate"}, "Gate", true},
        {"camera", {.Day = "2024-03-09", .FolderName = "Gate"}, "2024-03-09_Gate", true},
        {"camera", {.Day = "2024-02-30", .FolderName = "Gate"}, "invalid day \"2024-02-30\"", false},
        {"camera", {.FolderName = ".."}, "invalid path segment \"..\"", false},
        {"selected", {}, "selected", true},
        {"timelapse", {}, "all", true},
        {"'; DROP TABLE x", {}, "invalid archive scope \"'; DROP TABLE x\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + " " + c.want);
        auto label = timelapseArchiveBucketLabel(c.scope, c.params);
        // Whether a label came back must match ok before either side is dereferenced.
        ASSERT_EQ(bool(label), c.ok);
        // A successful case compares the label and a failing case compares the error text, both
        // against want.
        EXPECT_EQ(c.ok ? *label : label.error().message(), c.want);
    }
}

// The name is made of id, scope, label and a creation token, then ".zip"; the clock-like CreatedAt
// "2024-03-10 08:15:00" gives the token "20240310_081500".
TEST(ArchiveRules, FileNameAndCreationToken) {
    timelapseArchiveJob job;
    job.TimelapseId = "Yard";
    job.Scope = "day";
    job.BucketLabel = "2024-03-09";
    job.CreatedAt = "2024-03-10 08:15:00";
    job.JobId = "20240310_081500_9f3a11c0";
    EXPECT_EQ(buildTimelapseArchiveFilename(job), "Yard_day_2024-03-09_20240310_081500.zip");
    job.Scope = "camera";
    // In the label, slashes and backslashes become '-' and the space becomes '_', so "a/b\\c d"
    // turns into "a-b-c_d".
    job.BucketLabel = "a/b\\c d";
    EXPECT_EQ(buildTimelapseArchiveFilename(job), "Yard_camera_a-b-c_d_20240310_081500.zip");

    // An unparsable CreatedAt falls back to the date-time prefix of the job id.
    EXPECT_EQ(exportFilenameCreatedAtToken("garbage", "20240310_081500_9f3a11c0"), "20240310_081500");
    // A time without seconds still yields a token, just shorter: "2024-03-10 08:15" gives
    // "20240310_0815".
    EXPECT_EQ(exportFilenameCreatedAtToken("2024-03-10 08:15", "plain"), "20240310_0815");
}

// The rule is free bytes of at least twice the scoped bytes: 200 free for 100 scoped passes, 199
// fails, and the message names have, need and the factor.
TEST(ArchiveRules, FreeSpaceOfExactlyTwiceTheScopedBytesIsEnough) {
    EXPECT_TRUE(checkTimelapseArchiveFreeSpace("{vol}", 200, 100));
    Status short1 = checkTimelapseArchiveFreeSpace("{vol}", 199, 100);
    ASSERT_FALSE(short1);
    EXPECT_EQ(short1.error().message(),
              "insufficient free space on storage \"{vol}\": have 199, need 200 (scoped 100 \xC3\x97 2)");
}

TEST(ArchiveKits, FrameRateListAndReadme) {
    // A 1281x719 source with a single frame shows two rules at once: odd dimensions are rounded
    // down to even (1280:718), and a lone frame is listed twice with no duration line.
    auto one =
        buildArchiveEncodeCameraKit("Gate", {{"../../Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg", "r"}}, 1281, 719, 30);
    EXPECT_EQ(one.FramesTxt,
              "file '../../Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg'\n"
              "file '../../Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg'\n");
    // The shell script quotes with single quotes and ends with LF, while the batch script uses
    // double quotes and CRLF; both run the same ffmpeg concat command.
    EXPECT_EQ(one.ExportSh,
              "ffmpeg -y -hide_banner -f concat -safe 0 -i 'frames.txt' -vf \"scale=1280:718\" -c:v libx264 -crf 24 "
              "-pix_fmt yuv420p 'Gate_export.mp4'\n");
    EXPECT_EQ(one.ExportBat,
              "ffmpeg -y -hide_banner -f concat -safe 0 -i \"frames.txt\" -vf \"scale=1280:718\" -c:v libx264 -crf 24 "
              "-pix_fmt yuv420p \"Gate_export.mp4\"\r\n");
    EXPECT_EQ(one.ReadmeTxt,
              "Archive encode kit \xE2\x80\x94 Gate\n\nFrames: 1\nTarget duration: 30.0 seconds\n\n"
              "1. Extract this archive zip on any machine with ffmpeg installed.\n"
              "2. Open a terminal in encode/Gate/\n"
              "3. Run export.bat (Windows) or ./export.sh (Linux/macOS).\n"
              "4. Output video: Gate_export.mp4\n\n"
              "frames.txt lists JPEG paths relative to this folder using concat demuxer duration directives.\n"
              "Do not add -framerate before the concat input.\n\n"
              "Sample frames.txt header:\n"
              "file '../../Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg'\n"
              "file '../../Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg'\n");

    std::vector<archiveEncodeFrame> ten;
    for (int i = 0; i < 10; ++i) ten.push_back({"f" + std::to_string(i) + ".jpg", "r"});
    auto kit = buildArchiveEncodeCameraKit("Yard 1", ten, 2560, 1440, 30);
    // Ten frames over a 30-second target give 3 seconds each. The 39 characters are "file
    // 'f0.jpg'\n" (14), "duration 3.000000\n" (18) and "file 'f" (7).
    EXPECT_EQ(kit.FramesTxt.substr(0, 39), "file 'f0.jpg'\nduration 3.000000\nfile 'f");
    // With many frames, the readme shows only the first three lines of frames.txt followed by
    // "...".
    EXPECT_NE(kit.ReadmeTxt.find("Sample frames.txt header:\nfile 'f0.jpg'\nduration 3.000000\nfile 'f1.jpg'\n...\n"),
              std::string::npos);
    // A 2560x1440 source comes out scaled to 1920:1080.
    EXPECT_NE(kit.ExportSh.find("\"scale=1920:1080\""), std::string::npos);
    // The space in "Yard 1" becomes an underscore in the output video name.
    EXPECT_NE(kit.ExportSh.find("'Yard_1_export.mp4'"), std::string::npos);

    // The batch script doubles each '%' so cmd does not expand "%PATH%", while the single-quoted
    // shell name keeps it as is.
    auto percent = buildArchiveEncodeCameraKit("100%PATH%", {{"a.jpg", "r"}}, 10, 10, 1);
    EXPECT_NE(percent.ExportBat.find("\"100%%PATH%%_export.mp4\""), std::string::npos) << percent.ExportBat;
    EXPECT_NE(percent.ExportSh.find("'100%PATH%_export.mp4'"), std::string::npos);
}

// The timelapse "Yard" (cameras Gate and Lane) on a volume, pictures of two days.
class ArchiveJob : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        // The fake storage service reports the temp directory as volume "{vol}"; the timelapse
        // tree lives under timelapse/Yard inside it.
        nx.storages = {testing::volume("{vol}", volumePath, 1'000'000'000)};
        Timelapse t;
        t.TimelapseId = "Yard";
        t.StorageId = "{vol}";
        t.StoragePath = volumePath.string();
        t.Cameras = {{"{g}", "Gate"}, {"{l}", "Lane"}};
        ASSERT_TRUE(createTimelapse(*db, t, clock));
        // Each 9 March run has Gate hi and low plus Lane hi pictures, and one more Gate hi run
        // falls on 10 March: seven files in all.
        for (const char* run : {"2024_03_09_07_05_00", "2024_03_09_08_05_00"}) {
            picture("Gate", "hi", run, 1920, 1080);
            picture("Gate", "low", run, 320, 180);
            picture("Lane", "hi", run, 1280, 720);
        }
        picture("Gate", "hi", "2024_03_10_07_05_00", 1920, 1080);
    }

    void picture(const std::string& folder, const std::string& resolution, const std::string& run, int w, int h) {
        // The date directories come from characters 0-3, 5-6 and 8-9 of the run name, so
        // "2024_03_09_07_05_00" is stored under "2024/03/09".
        const std::string date = run.substr(0, 4) + "/" + run.substr(5, 2) + "/" + run.substr(8, 2);
        // A JPEG header with the given size lets the kit read dimensions, and the appended folder,
        // resolution and run make every file's bytes unique.
        writeFile(root / folder / resolution / date / (run + ".jpg"), jpegHeader(w, h) + folder + resolution + run);
    }

    timelapseArchiveJob enqueue(timelapseArchiveCreateRequest request) {
        TimelapseArchiveDeps deps{*db, nx, clock};
        // The callback counts how often the queue is signalled; failed enqueues must leave the
        // count at zero.
        auto job = enqueueTimelapseArchiveJob(deps, "Yard", request, [this] { ++signals; });
        EXPECT_TRUE(job) << job.error().message();
        // A failed enqueue yields an empty job so the test goes on to report its own expectations.
        return job ? *job : timelapseArchiveJob{};
    }

    // Queues and runs the job, as the worker would, and gives its row afterwards.
    timelapseArchiveJob archive(timelapseArchiveCreateRequest request) {
        timelapseArchiveJob job = enqueue(std::move(request));
        TimelapseArchiveDeps deps{*db, nx, clock};
        // The job runs synchronously here, so every side effect is done before the row is read
        // back.
        runTimelapseArchiveJob(deps, job);
        // The row is reread from the database so the test checks the stored final state, not the
        // enqueued copy.
        auto row = getTimelapseArchiveJob(*db, job.JobId);
        EXPECT_TRUE(row) << row.error().message();
        return row ? *row : timelapseArchiveJob{};
    }

    testing::TempDir volume;
    fs::path volumePath = volume.path();
    fs::path root = volume.path() / "timelapse/Yard";
    FakeTimelapseNx nx;
    // The fixed clock at 2024-03-10 08:15:00 gives the "20240310_081500" filename token and every
    // CompletedAt the tests expect.
    ManualClock clock{testing::localTime(2024, 3, 10, 8, 15, 0)};
    int signals = 0;
};

TEST_F(ArchiveJob, DayArchiveHoldsPicturesThenKitsAndRemovesTheArchivedSources) {
    const std::string gateHi = readFile(root / "Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg");
    timelapseArchiveJob job = archive({.Scope = "day", .Params = {.Day = "2024-03-09"}});
    // One enqueue gives exactly one signal.
    EXPECT_EQ(signals, 1);
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    EXPECT_EQ(job.OutputPath, (root / "archives/Yard_day_2024-03-09_20240310_081500.zip").string());
    // After completion, ScopedBytes equals the size of the finished zip on disk.
    EXPECT_EQ(job.ScopedBytes, static_cast<std::int64_t>(fs::file_size(job.OutputPath)));
    EXPECT_EQ(job.PartialPath, "");
    EXPECT_EQ(job.StartedAt, "");  // the worker sets it when it claims
    EXPECT_EQ(job.CompletedAt, "2024-03-10 08:15:00");

    const auto entries = readZip(job.OutputPath);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    // Pictures come first: cameras in turn, newest run first within a camera, hi before low within
    // a run. The kits follow, one camera at a time, each as frames.txt, export.bat, export.sh and
    // README.txt.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Gate/hi/2024/03/09/2024_03_09_08_05_00.jpg", "Gate/low/2024/03/09/2024_03_09_08_05_00.jpg",
                         "Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg", "Gate/low/2024/03/09/2024_03_09_07_05_00.jpg",
                         "Lane/hi/2024/03/09/2024_03_09_08_05_00.jpg", "Lane/hi/2024/03/09/2024_03_09_07_05_00.jpg",
                         "encode/Gate/frames.txt", "encode/Gate/export.bat", "encode/Gate/export.sh",
                         "encode/Gate/README.txt", "encode/Lane/frames.txt", "encode/Lane/export.bat",
                         "encode/Lane/export.sh", "encode/Lane/README.txt"}));
    // The six JPEGs are stored uncompressed.
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(entries[i].method, ZIP_CM_STORE);
    }
    EXPECT_EQ(entries[2].content, gateHi);
    // Entry 6 is Gate's frames.txt, deflated and written with mode 0644.
    EXPECT_EQ(entries[6].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[6].mode, 0644u);
    // The list runs oldest first, unlike the zip order, and holds only Gate's hi pictures. Two
    // frames over 30 seconds give 15 each, and the last frame is repeated without a duration.
    EXPECT_EQ(entries[6].content,
              "file '../../Gate/hi/2024/03/09/2024_03_09_07_05_00.jpg'\nduration 15.000000\n"
              "file '../../Gate/hi/2024/03/09/2024_03_09_08_05_00.jpg'\n"
              "file '../../Gate/hi/2024/03/09/2024_03_09_08_05_00.jpg'\n");
    // Entries 8 and 12 are the export.sh files of Gate and Lane, each scaled to its own hi
    // resolution.
    EXPECT_NE(entries[8].content.find("scale=1920:1080"), std::string::npos);
    EXPECT_NE(entries[12].content.find("scale=1280:720"), std::string::npos);

    // The archived day is gone from the tree, the other day stays; no partial file is left.
    EXPECT_EQ(filesBelow(root), (std::vector<std::string>{"Gate/hi/2024/03/10/2024_03_10_07_05_00.jpg",
                                                          "archives/Yard_day_2024-03-09_20240310_081500.zip"}));
}

TEST_F(ArchiveJob, RemoveSourcesFalseKeepsEveryPicture) {
    // Camera scope with RemoveSources false must leave the tree exactly as it was, apart from the
    // new zip.
    const auto before = filesBelow(root);
    timelapseArchiveJob job =
        archive({.Scope = "camera", .Options = {.RemoveSources = false}, .Params = {.FolderName = "Lane"}});
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    auto after = filesBelow(root);
    // Only the new zip is taken out of the listing before the comparison.
    after.erase(std::remove(after.begin(), after.end(), "archives/Yard_camera_Lane_20240310_081500.zip"), after.end());
    EXPECT_EQ(after, before);
}

TEST_F(ArchiveJob, ALowOnlyArchiveRemovesOnlyTheLowPictures) {
    timelapseArchiveJob job =
        archive({.Scope = "day", .Options = {.Resolution = "low"}, .Params = {.Day = "2024-03-09"}});
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    const auto entries = readZip(job.OutputPath);
    // Lane has no low pictures, so it gets neither entries nor a kit.
    EXPECT_EQ(entries.size(), 2u + 4u);  // two low pictures of Gate and its kit
    const auto left = filesBelow(root);
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.find("/low/") != std::string::npos; }),
              0);
    // All five hi pictures stay: three of Gate and two of Lane.
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& f) { return f.find("/hi/") != std::string::npos; }),
              5);
}

TEST_F(ArchiveJob, FlatArchiveNamesAndTheirKits) {
    // Flattened names take the form camera_run_resolution.jpg at the zip root, so the four hi
    // pictures (two per camera) come before Gate's kit at index 4.
    timelapseArchiveJob job = archive({.Scope = "day",
                                       .Options = {.Resolution = "hi", .Flatten = true, .RemoveSources = false},
                                       .Params = {.Day = "2024-03-09"}});
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    const auto entries = readZip(job.OutputPath);
    ASSERT_GE(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "Gate_2024_03_09_08_05_00_hi.jpg");
    EXPECT_EQ(entries[4].name, "encode/Gate/frames.txt");
    // The frames path keeps the "../../" prefix because the kit still sits in encode/Gate. The 45
    // characters are the whole first line.
    EXPECT_EQ(entries[4].content.substr(0, 45), "file '../../Gate_2024_03_09_07_05_00_hi.jpg'\n");
}

TEST_F(ArchiveJob, FailuresEndTheJobFailedAndDeleteNothing) {
    const auto before = filesBelow(root);
    struct Case {
        const char* name;
        timelapseArchiveCreateRequest request;
        // nullopt leaves the fake's free space unset; 10 bytes is far below twice the scoped
        // bytes.
        std::optional<std::int64_t> freeSpace;
        const char* message;  // the start of the job's error text
    };
    const Case cases[] = {
        {"low of a camera with only hi pictures",
         {.Scope = "camera", .Options = {.Resolution = "low"}, .Params = {.FolderName = "Lane"}},
         std::nullopt,
         "no snapshots in archive scope"},
        {"a day without pictures",
         {.Scope = "day", .Params = {.Day = "2023-01-01"}},
         std::nullopt,
         "no snapshots in archive scope"},
        {"too little space",
         {.Scope = "day", .Params = {.Day = "2024-03-09"}},
         10,
         "insufficient free space on storage \"{vol}\": have 10, need "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case sets freeSpace, so no value carries over from the case before.
        nx.freeSpace = c.freeSpace;
        timelapseArchiveJob job = archive(c.request);
        EXPECT_EQ(job.Status, "failed");
        // rfind at position 0 returning 0 is a starts-with test, since the needed byte count
        // depends on the file sizes.
        EXPECT_EQ(job.ErrorMessage.rfind(c.message, 0), 0u) << job.ErrorMessage;
        // A failed job still records its completion time.
        EXPECT_EQ(job.CompletedAt, "2024-03-10 08:15:00");
        // A failure must not delete any picture or leave a zip behind.
        EXPECT_EQ(filesBelow(root), before);
    }
}

TEST_F(ArchiveJob, EnqueueChecksBeforeQueueing) {
    TimelapseArchiveDeps deps{*db, nx, clock};
    struct Case {
        const char* id;
        timelapseArchiveCreateRequest request;
        const char* error;
    };
    const Case cases[] = {
        {"Nope", {.Scope = "day", .Params = {.Day = "2024-03-09"}}, "timelapse \"Nope\" not found"},
        {"../x", {.Scope = "day", .Params = {.Day = "2024-03-09"}}, "invalid path segment \"../x\""},
        {"Yard", {.Scope = "day", .Options = {.Resolution = "both "}}, "invalid archive resolution \"both \""},
        {"Yard", {.Scope = "week"}, "invalid archive scope \"week\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto job = enqueueTimelapseArchiveJob(deps, c.id, c.request, [this] { ++signals; });
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().message(), c.error);
    }
    // No case reached the queue: no signal was sent and no row was written.
    EXPECT_EQ(signals, 0);
    EXPECT_EQ(testing::scalarOf(*db, "SELECT COUNT(*) FROM timelapseArchiveJob;"), "0");

    timelapseArchiveJob queued = enqueue({.Scope = "month", .Params = {.Year = "2024", .Month = "03"}});
    EXPECT_EQ(queued.Status, "pending");
    EXPECT_EQ(queued.BucketLabel, "2024-03");
    EXPECT_EQ(queued.Options.Resolution, "both");
    EXPECT_EQ(queued.Options.TargetDurationSeconds, 30);
    // The job id starts with the clock's date-time token and an underscore.
    EXPECT_EQ(queued.JobId.substr(0, 16), "20240310_081500_");
    EXPECT_EQ(testing::scalarOf(*db, "SELECT status FROM timelapseArchiveJob;"), "pending");
}

TEST_F(ArchiveJob, DeleteRemovesTheZipAndRowOfItsOwnTimelapseOnly) {
    timelapseArchiveJob job =
        archive({.Scope = "camera", .Options = {.RemoveSources = false}, .Params = {.FolderName = "Gate"}});
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    // Deletion first checks that the job belongs to the given timelapse; a refused delete keeps
    // the zip.
    Status other = deleteTimelapseArchive(*db, "Other", job.JobId);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "archive job \"" + job.JobId + "\" does not belong to timelapse \"Other\"");
    EXPECT_TRUE(fs::exists(job.OutputPath));
    ASSERT_TRUE(deleteTimelapseArchive(*db, "Yard", job.JobId));
    EXPECT_FALSE(fs::exists(job.OutputPath));
    // A successful delete removes both the file and the row.
    EXPECT_FALSE(getTimelapseArchiveJob(*db, job.JobId));
}

TEST_F(ArchiveJob, ASecondArchiveOfTheSameScopeInTheSameSecondLeavesTheFirstZipAlone) {
    timelapseArchiveJob first =
        archive({.Scope = "camera", .Options = {.RemoveSources = false}, .Params = {.FolderName = "Gate"}});
    ASSERT_EQ(first.Status, "completed");
    const std::string zip = readFile(first.OutputPath);
    // The same scope at the same clock second builds the same file name, so the second job fails
    // with "already exists".
    timelapseArchiveJob second =
        archive({.Scope = "camera", .Options = {.RemoveSources = false}, .Params = {.FolderName = "Gate"}});
    EXPECT_EQ(second.Status, "failed");
    EXPECT_NE(second.ErrorMessage.find("already exists"), std::string::npos) << second.ErrorMessage;
    // The first zip must be byte-for-byte unchanged.
    EXPECT_EQ(readFile(first.OutputPath), zip);
}

// A volume that fills up while the zip is written: the job fails with the system's reason, the
// partial zip is removed and every picture stays. Runs in a child with a mount of its own.
TEST_F(ArchiveJob, DiskFullFailsTheJobAndKeepsTheSources) {
    const fs::path small = volume.path() / "small";
    fs::create_directories(small);
    // The child gets its own mount namespace, and / is made recursively private so the 96 KiB
    // tmpfs is never seen outside it. Exit 77 means no private mount could be set up, and 10 to 16
    // name the step that failed.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("none", small.c_str(), "tmpfs", 0, "size=96k") != 0)
            _exit(77);
        // The child reopens the fixture's database file from its own process.
        auto opened = storage::Database::open(dir / "test.db");
        if (!opened) _exit(10);
        // The pictures fill half the volume; the zip needs the other half and a little more.
        Timelapse t;
        t.TimelapseId = "Full";
        t.StorageId = "{small}";
        t.StoragePath = small.string();
        if (!createTimelapse(**opened, t, clock)) _exit(11);
        FakeTimelapseNx smallNx;
        smallNx.storages = {testing::volume("{small}", small, 1'000'000'000)};
        std::vector<std::string> pictures;
        // Six runs, 07_00 to 07_05, each about 8 KB and filled with its own letter, fill about
        // half of the tmpfs.
        for (int i = 0; i < 6; ++i) {
            const std::string run = "2024_03_09_07_0" + std::to_string(i) + "_00";
            const fs::path p = small / "timelapse/Full/Gate/hi/2024/03/09" / (run + ".jpg");
            writeFile(p, jpegHeader(64, 64) + std::string(8000, static_cast<char>('a' + i)));
            pictures.push_back(p.string());
        }
        TimelapseArchiveDeps deps{**opened, smallNx, clock};
        // The whole-timelapse scope takes all six pictures; the empty callback means no signal is
        // wanted.
        auto job = enqueueTimelapseArchiveJob(deps, "Full", {.Scope = "timelapse"}, {});
        if (!job) _exit(12);
        runTimelapseArchiveJob(deps, *job);
        auto row = getTimelapseArchiveJob(**opened, job->JobId);
        if (!row || row->Status != "failed") _exit(13);
        // The job's error must carry the system's out-of-space text.
        if (row->ErrorMessage.find("No space left on device") == std::string::npos) _exit(14);
        for (const auto& p : pictures)
            if (!fs::exists(p)) _exit(15);
        // An empty archives directory shows the partial zip was removed.
        if (!filesBelow(small / "timelapse/Full/archives").empty()) _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must have exited normally; a crash fails the test.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount possible here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The runs of a scope in the order the zip takes them, found again from the tree.
TEST_F(ArchiveJob, ScopesListTheirRunsInManifestOrderEachOnce) {
    appTimelapseRepository repo(*db, clock);
    auto context = resolveTimelapseGalleryContext(repo, nx, "Yard");
    ASSERT_TRUE(context) << context.error().message();
    // Each planned run is reported as "Folder run-timestamp", with the folder looked up by index
    // in plan->Folders.
    auto runsOf = [&](const timelapseSnapshotDeleteRequest& scope) {
        std::vector<std::string> out;
        auto plan = collectTimelapseArchiveTargets(*context, scope);
        EXPECT_TRUE(plan) << plan.error().message();
        if (plan)
            for (const auto& r : plan->Runs) out.push_back(plan->Folders[r.Folder] + " " + runTimestampOf(r.Run));
        return out;
    };
    timelapseSnapshotDeleteRequest month;
    month.Scope = "month";
    month.Year = "2024";
    month.Month = "03";
    // Month scope lists Gate before Lane, newest run first within each camera.
    EXPECT_EQ(runsOf(month), (std::vector<std::string>{"Gate 2024_03_10_07_05_00", "Gate 2024_03_09_08_05_00",
                                                       "Gate 2024_03_09_07_05_00", "Lane 2024_03_09_08_05_00",
                                                       "Lane 2024_03_09_07_05_00"}));
    timelapseSnapshotDeleteRequest selected;
    selected.Scope = "selected";
    selected.Selected = {{"Lane", "2024_03_09_07_05_00"}, {"Gate", "2024_03_09_08_05_00"}, {"Lane", "2024_03_09_07_05_00"}};
    // Selection order is kept and the repeated Lane run appears once.
    EXPECT_EQ(runsOf(selected), (std::vector<std::string>{"Lane 2024_03_09_07_05_00", "Gate 2024_03_09_08_05_00"}));
    // A day string where a run timestamp is expected makes collection fail, and the error names
    // the string.
    selected.Selected.push_back({"Lane", "2024-03-09"});
    auto bad = collectTimelapseArchiveTargets(*context, selected);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message().find("2024-03-09"), std::string::npos) << bad.error().message();

    // Kits come camera by camera in name order, whatever the order of the selection.
    selected.Selected.pop_back();
    timelapseArchiveCreateRequest request;
    request.Scope = "selected";
    request.Options.RemoveSources = false;
    request.Params.Selected = selected.Selected;
    timelapseArchiveJob job = archive(request);
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    std::vector<std::string> names;
    for (const auto& e : readZip(job.OutputPath)) names.push_back(e.name);
    // Three pictures (Lane's 07:05 hi, Gate's 08:05 hi and low) plus two kits of four files each.
    ASSERT_EQ(names.size(), 3u + 8u);
    // Pictures follow the selection, so Lane comes first, while the kits at 3 and 7 go by camera
    // name.
    EXPECT_EQ(names[0], "Lane/hi/2024/03/09/2024_03_09_07_05_00.jpg");
    EXPECT_EQ(names[3], "encode/Gate/frames.txt");
    EXPECT_EQ(names[7], "encode/Lane/frames.txt");
}

TEST_F(ArchiveJob, TheZipWriterReportsItsProgressUpToTheEnd) {
    // Fifty Gate hi runs on 11 March, minutes 10 to 59, give enough entries for several progress
    // reports.
    for (int i = 10; i < 60; ++i) picture("Gate", "hi", "2024_03_11_07_" + std::to_string(i) + "_00", 64, 64);
    appTimelapseRepository repo(*db, clock);
    auto context = resolveTimelapseGalleryContext(repo, nx, "Yard");
    ASSERT_TRUE(context) << context.error().message();
    timelapseSnapshotDeleteRequest scope;
    scope.Scope = "day";
    scope.Day = "2024-03-11";
    auto plan = collectTimelapseArchiveTargets(*context, scope);
    ASSERT_TRUE(plan) << plan.error().message();
    timelapseArchiveOptions options;
    options.Resolution = "both";
    // Collecting the files fills the plan, which must count 50 pictures before the zip is written.
    ASSERT_TRUE(collectTimelapseArchiveFiles(*context, options, *plan));
    EXPECT_EQ(plan->Pictures, 50u);
    std::vector<double> heard;
    auto written = writeTimelapseArchiveZip(volume.path() / "out.zip", *context, *plan, options,
                                            [&heard](double fraction) { heard.push_back(fraction); });
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_GE(heard.size(), 3u);
    // The fractions never go backwards, are past zero by the middle and end at exactly 1.0.
    EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
    EXPECT_GT(heard[heard.size() / 2], 0.0);
    EXPECT_DOUBLE_EQ(heard.back(), 1.0);
    // 54 entries: the 50 pictures plus Gate's four-file kit.
    EXPECT_EQ(readZip(volume.path() / "out.zip").size(), 50u + 4u);
}

TEST(JobProgress, OnlyTheRunningJobHasAPercentBelowAHundredThatNeverGoesBack) {
    EXPECT_EQ(timelapseJobProgress("a"), std::nullopt);
    {
        // The scope registers job "a" at 0 percent while it lives and removes it when destroyed,
        // which the last check shows.
        TimelapseJobProgressScope running("a");
        EXPECT_EQ(timelapseJobProgress("a"), 0);
        EXPECT_EQ(timelapseJobProgress("b"), std::nullopt);
        EXPECT_EQ(timelapseJobProgress(""), std::nullopt);
        const std::vector<std::pair<double, int>> cases = {
            {0.25, 25}, {std::nan(""), 25}, {0.1, 25}, {-1, 25}, {0.999, 99}, {1.0, 99}, {7, 99}};
        for (const auto& [fraction, percent] : cases) {
            running.report(fraction);
            EXPECT_EQ(timelapseJobProgress("a"), percent) << fraction;
        }
    }
    EXPECT_EQ(timelapseJobProgress("a"), std::nullopt);
}

// The zip writer, read back by libzip (with its consistency check) and by unzip.
class ZipWriter : public ::testing::TestWithParam<bool> {};

TEST_P(ZipWriter, StoredAndDeflatedEntriesReadBackByLibzipAndUnzip) {
    testing::TempDir dir;
    // The body of more than 64 KiB makes the stored entry larger than a small buffer.
    const std::string picture = jpegHeader(640, 360) + std::string(70000, '\x5a');
    writeFile(dir / "a.jpg", picture);
    writeFile(dir / "empty.jpg", "");
    ::chmod((dir / "a.jpg").c_str(), 0640);
    const std::time_t mtime = 1710000000;  // 2024-03-09
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir / "a.jpg").c_str(), times, 0);
    const fs::path zip = dir / "out.zip";
    std::string list;
    // The 5000 list lines make a large text, and it is fed in 777-byte pieces that split lines, to
    // test the streaming deflate.
    for (int i = 0; i < 5000; ++i) list += "file '../../Gate/hi/" + std::to_string(i) + ".jpg'\nduration 0.5\n";
    {
        auto writer = ZipStreamWriter::create(zip);
        ASSERT_TRUE(writer) << writer.error().message();
        (*writer)->setAlwaysZip64(GetParam());
        std::int64_t reported = 0;
        ASSERT_TRUE((*writer)->addStoredFile("Gate/hi/2024/03/09/a.jpg", dir / "a.jpg",
                                             [&](std::int64_t n) { reported += n; }));
        EXPECT_EQ(reported, static_cast<std::int64_t>(picture.size()));
        // A non-ASCII name and an empty source must both round-trip.
        ASSERT_TRUE((*writer)->addStoredFile("Gärten/empty.jpg", dir / "empty.jpg"));
        // Streaming through begin, write and end must produce the same kind of entry as
        // addDeflated does for a whole string. The 0100644 mode reads back as 0644.
        ASSERT_TRUE((*writer)->beginDeflated("encode/Gate/frames.txt", 0100644, mtime));
        // Written in pieces that split lines.
        for (std::size_t at = 0; at < list.size(); at += 777)
            ASSERT_TRUE((*writer)->write(std::string_view(list).substr(at, 777)));
        ASSERT_TRUE((*writer)->endDeflated());
        ASSERT_TRUE((*writer)->addDeflated("encode/Gate/export.sh", "ffmpeg\n", 0100644, mtime));
        // finish returns the total bytes written, which must equal the file size.
        auto size = (*writer)->finish();
        ASSERT_TRUE(size) << size.error().message();
        EXPECT_EQ(*size, static_cast<std::int64_t>(fs::file_size(zip)));
        EXPECT_EQ((*writer)->entries(), 4u);
    }
    EXPECT_FALSE(fs::exists(dir / "out.zip.cd")) << "the directory spool goes with the writer";

    const auto entries = readZip(zip);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "Gate/hi/2024/03/09/a.jpg");
    EXPECT_EQ(entries[0].content, picture);
    EXPECT_EQ(entries[0].method, ZIP_CM_STORE);
    EXPECT_EQ(entries[0].mode, 0640u);
    EXPECT_EQ(entries[1].name, "Gärten/empty.jpg");
    EXPECT_EQ(entries[1].content, "");
    EXPECT_EQ(entries[2].content, list);
    EXPECT_EQ(entries[2].method, ZIP_CM_DEFLATE);
    EXPECT_EQ(entries[2].mode, 0644u);
    EXPECT_EQ(entries[3].content, "ffmpeg\n");
    int code = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(za, nullptr);
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat_index(za, 0, 0, &st), 0);
    // The zip time format stores seconds in steps of two, hence the two-second tolerance.
    EXPECT_LE(std::abs(static_cast<long>(st.mtime - mtime)), 2L) << "modification time of the picture";
    zip_discard(za);
    // unzip -tqq tests every entry quietly and exits 0 only if all are sound.
    EXPECT_EQ(std::system(("unzip -tqq " + zip.string() + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(verifyZipStream(zip, 4));
}

INSTANTIATE_TEST_SUITE_P(Plain, ZipWriter, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Zip64, ZipWriter, ::testing::Values(true));

TEST(ZipWriterLarge, MoreThan65535EntriesTakeTheZip64EndRecords) {
    testing::TempDir dir;
    writeFile(dir / "p.jpg", "0123456789");
    const fs::path zip = dir / "many.zip";
    // 70000 is above 65535, the largest count the classic end record can hold, so the writer must
    // emit Zip64 end records.
    constexpr int kEntries = 70000;
    {
        auto writer = ZipStreamWriter::create(zip);
        ASSERT_TRUE(writer);
        for (int i = 0; i < kEntries; ++i)
            ASSERT_TRUE((*writer)->addStoredFile("p/" + std::to_string(i) + ".jpg", dir / "p.jpg"));
        ASSERT_TRUE((*writer)->finish());
    }
    int code = 0;
    zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    ASSERT_NE(za, nullptr) << "zip error " << code;
    EXPECT_EQ(zip_get_num_entries(za, 0), kEntries);
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat_index(za, kEntries - 1, 0, &st), 0);
    EXPECT_STREQ(st.name, "p/69999.jpg");
    zip_discard(za);
    EXPECT_EQ(std::system(("unzip -tqq " + zip.string() + " >/dev/null").c_str()), 0);
    EXPECT_TRUE(verifyZipStream(zip, kEntries));
    // A count that differs from the expected one is reported with both numbers.
    const Status short1 = verifyZipStream(zip, kEntries - 1);
    ASSERT_FALSE(short1);
    EXPECT_EQ(short1.error().message(), "completed archive zip holds 70000 entries, expected 69999");
}

TEST(ZipWriterLarge, VerificationRefusesADamagedOrEmptyZip) {
    testing::TempDir dir;
    writeFile(dir / "p.jpg", "0123456789");
    const fs::path zip = dir / "z.zip";
    {
        auto writer = ZipStreamWriter::create(zip);
        ASSERT_TRUE(writer);
        // A finished zip with no entries is refused.
        ASSERT_TRUE((*writer)->finish());
    }
    const Status empty = verifyZipStream(zip, 0);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "completed archive zip has no entries");
    {
        auto writer = ZipStreamWriter::create(zip);
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->addStoredFile("a.jpg", dir / "p.jpg"));
        ASSERT_TRUE((*writer)->addStoredFile("b.jpg", dir / "p.jpg"));
        ASSERT_TRUE((*writer)->finish());
    }
    ASSERT_TRUE(verifyZipStream(zip, 2));
    // A local header overwritten, then a cut-off end.
    std::string bytes = readFile(zip);
    std::string damaged = bytes;
    // Overwriting the first byte corrupts the first local header, and verification then fails
    // while opening.
    damaged[0] = 'X';
    writeFile(zip, damaged);
    Status bad = verifyZipStream(zip, 2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message().rfind("open completed archive zip: ", 0), 0u) << bad.error().message();
    // Cutting off the last byte damages the end record, so libzip no longer sees a zip archive.
    writeFile(zip, bytes.substr(0, bytes.size() - 1));
    bad = verifyZipStream(zip, 2);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "open completed archive zip: not a zip archive");
    // A missing source is named.
    auto writer = ZipStreamWriter::create(dir / "y.zip");
    ASSERT_TRUE(writer);
    // A missing source fails with its quoted path and the system's reason.
    const Status missing = (*writer)->addStoredFile("gone.jpg", dir / "gone.jpg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open archive source " + quote((dir / "gone.jpg").string()) + ": No such file or directory");
}

}  // namespace
}  // namespace rivo::timelapse
