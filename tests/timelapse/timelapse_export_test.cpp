/*
 * Exercises the timelapse export pipeline: the pure rules for output size, playback rate, concat
 * lists, ffmpeg command lines, file names, free space and size estimates, then the ffmpeg presence
 * probe, the shell-free process runner, and whole export jobs that run the real ffmpeg against a
 * database fixture. The job tests build JPEG pictures with ffmpeg into a temporary volume, enqueue
 * a job and run it straight away, then read the stored row back to check its status, outputs and
 * leftovers. The encode step is a replaceable function member, so a test can tamper with the frame
 * list before handing it to the default encoder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "storage/storage_fixture.h"
#include "support/temp_dir.h"
#include "timelapse/fake_timelapse_nx.h"
#include "timelapse/timelapse_export.h"
#include "timelapse/timelapse_export_encode.h"
#include "timelapse/timelapse_export_repo.h"
#include "timelapse/timelapse_repo.h"

namespace rivo::timelapse {
namespace {

namespace fs = std::filesystem;
using testing::FakeTimelapseNx;
using testing::filesBelow;
using testing::readFile;
using testing::writeFile;

// Each case is a source width and height with the expected output size; the cases show the 1920
// width cap keeping the aspect (2560×1440 becomes 1920×1080), sizes rounded down to even numbers
// (1281×719 becomes 1280×718), non-positive input falling back to 1920×1080, and 1×1 ending as
// 0×0.
TEST(ExportRules, OutputSizes) {
    struct Case {
        int w, h, wantW, wantH;
    };
    const Case cases[] = {
        {1280, 721, 1280, 720}, {2560, 1440, 1920, 1080}, {3840, 1600, 1920, 800}, {1281, 719, 1280, 718},
        {0, 100, 1920, 1080},   {-5, -5, 1920, 1080},     {100000, 1, 1920, 2},    {1, 1, 0, 0},
    };
    // The trace names the failing case, since all cases share one assertion.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        EXPECT_EQ(computeExportScale(c.w, c.h), std::make_pair(c.wantW, c.wantH));
    }
}

// The first argument is the frame count and the second the target duration in seconds.
TEST(ExportRules, FrameRatesAndLists) {
    // One frame does not follow frames divided by seconds: it plays at 2 fps, so it shows for 0.5
    // s whatever the target.
    EXPECT_DOUBLE_EQ(deriveExportPlaybackFPS(1, 30), 2);
    EXPECT_DOUBLE_EQ(deriveExportFrameDuration(1, 30), 0.5);
    EXPECT_DOUBLE_EQ(deriveExportPlaybackFPS(10, 30), 10.0 / 30);
    EXPECT_DOUBLE_EQ(deriveExportFrameDuration(10, 30), 3);
    // 100000 frames in 1 s would be 100000 fps and is capped at 120; 2 frames in 1000 s would be
    // 0.002 fps and is raised to 0.02.
    EXPECT_DOUBLE_EQ(deriveExportPlaybackFPS(100000, 1), 120);
    EXPECT_DOUBLE_EQ(deriveExportPlaybackFPS(2, 1000), 0.02);

    // Every file line but the last is followed by its duration, and the last file is written twice
    // with no duration after it; an empty list gives empty text.
    EXPECT_EQ(buildExportConcatFileContent({"a.jpg", "b.jpg"}, false, 0.5),
              "file 'a.jpg'\nduration 0.500000\nfile 'b.jpg'\nfile 'b.jpg'\n");
    EXPECT_EQ(buildExportConcatFileContent({"x.jpg"}, false, 0.5), "file 'x.jpg'\nfile 'x.jpg'\n");
    EXPECT_EQ(buildExportConcatFileContent({}, false, 1), "");
    // With the flag set, backslashes become forward slashes; in both modes the path is
    // single-quoted and an embedded quote becomes the '\'' sequence.
    EXPECT_EQ(quoteExportConcatPath("C:\\pics\\it's.jpg", true), "'C:/pics/it'\\''s.jpg'");
    EXPECT_EQ(quoteExportConcatPath("C:\\pics", false), "'C:\\pics'");
    // A line break in a path would start a new directive in the concat list, so such paths are
    // detected before they are written.
    EXPECT_TRUE(exportConcatPathHasLineBreak("a\nfile '/etc/passwd'"));
    EXPECT_FALSE(exportConcatPathHasLineBreak("a b 'c'"));
}

// The Windows line double-quotes the paths and the POSIX line single-quotes them, while the scale
// filter is double-quoted in both.
TEST(ExportRules, CommandLinesAndArguments) {
    const auto commands = buildExportFfmpegCommands(1280, 720, "Gate_export.mp4", "frames.txt");
    EXPECT_EQ(commands.Windows,
              "ffmpeg -y -hide_banner -f concat -safe 0 -i \"frames.txt\" -vf \"scale=1280:720\" -c:v libx264 -crf 24 "
              "-pix_fmt yuv420p \"Gate_export.mp4\"");
    EXPECT_EQ(commands.Posix,
              "ffmpeg -y -hide_banner -f concat -safe 0 -i 'frames.txt' -vf \"scale=1280:720\" -c:v libx264 -crf 24 "
              "-pix_fmt yuv420p 'Gate_export.mp4'");
    // Double-quote mode escapes a double quote with a backslash; single-quote mode closes the
    // quote, adds an escaped quote and reopens it.
    EXPECT_EQ(quoteExportShellPath("a\"b", true), "\"a\\\"b\"");
    EXPECT_EQ(quoteExportShellPath("it's", false), "'it'\\''s'");
    // The exec form has no quoting at all: the quote characters and the line break pass through
    // unchanged, since each string becomes one argument.
    const auto args = buildExportFfmpegExecArgs(640, 360, "/out/it's \"x\".mp4", "/w/list\n.txt");
    EXPECT_EQ(args, (std::vector<std::string>{"-y", "-hide_banner", "-f", "concat", "-safe", "0", "-i", "/w/list\n.txt",
                                              "-vf", "scale=640:360", "-c:v", "libx264", "-crf", "24", "-pix_fmt",
                                              "yuv420p", "/out/it's \"x\".mp4"}));
}

TEST(ExportRules, OptionsFileNamesAndSpace) {
    // Resolution defaults to "hi" when left empty; "both" is rejected by name, and a zero target
    // duration is rejected.
    EXPECT_EQ(normalizeTimelapseExportOptions({.TargetDurationSeconds = 5})->Resolution, "hi");
    auto both = normalizeTimelapseExportOptions({.Resolution = "both", .TargetDurationSeconds = 5});
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message(), "invalid export resolution \"both\"");
    auto none = normalizeTimelapseExportOptions({.Resolution = "low"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "target duration must be greater than zero");

    timelapseExportJob job;
    job.TimelapseId = "Yard";
    job.Scope = "camera";
    job.BucketLabel = "Gate";
    job.CreatedAt = "2024-03-10 08:15:00";
    // The name joins the timelapse id, scope, bucket label and folder name with underscores, then
    // the creation time with "2024-03-10 08:15:00" compacted to 20240310_081500.
    EXPECT_EQ(buildTimelapseExportFilename(job, "Gate"), "Yard_camera_Gate_Gate_20240310_081500.mp4");

    // The need is the estimate times 1.5, so 100 estimated bytes need 150: 150 free passes and 149
    // fails.
    EXPECT_TRUE(checkTimelapseExportFreeSpace("{v}", 150, 100));
    Status tight = checkTimelapseExportFreeSpace("{v}", 149, 100);
    ASSERT_FALSE(tight);
    EXPECT_EQ(tight.error().message(),
              "insufficient free space on storage \"{v}\": have 149, need 150 (estimated 100 \xC3\x97 1.5)");

    timelapseExportCameraBundle bundle{"Gate", {{"a", "r"}, {"b", "r"}}, 1920, 1080};
    // Two 1920×1080 frames over a 10 s target give 3125000 bytes, that is 312500 bytes per second
    // of video.
    EXPECT_EQ(estimateTimelapseExportCameraOutputBytes(bundle, 10), 3125000);
    bundle.Frames.resize(1);
    // With one frame the video lasts 0.5 s, so the estimate drops to 0.5 × 312500 = 156250 bytes.
    EXPECT_EQ(estimateTimelapseExportCameraOutputBytes(bundle, 10), 156250);
    timelapseExportCameraBundle tiny{"T", {{"a", "r"}, {"b", "r"}}, 100, 100};
    // A 100×100 bundle over 8 s gives 250000 bytes, 31250 bytes per second.
    EXPECT_EQ(estimateTimelapseExportCameraOutputBytes(tiny, 8), 250000);
}

// The probe's lookup function counts its calls and switches from not found to found through the
// captured flag, and the manual clock decides when the cached answer expires.
TEST(ExportProbe, CachesTheLookupForItsLifetime) {
    ManualClock clock;
    int lookups = 0;
    bool present = false;
    ffmpegProbeState probe(
        [&](std::string_view name) -> Result<std::string> {
            ++lookups;
            EXPECT_EQ(name, "ffmpeg");
            if (present) return std::string("/usr/bin/ffmpeg");
            return Error::notFound("not found");
        },
        clock);
    EXPECT_FALSE(probe.probeFfmpegAvailable());
    present = true;
    // At 29 seconds the first "absent" answer is still served from the cache even though ffmpeg is
    // now present.
    clock.advance(std::chrono::seconds(29));
    EXPECT_FALSE(probe.probeFfmpegAvailable());
    EXPECT_EQ(lookups, 1);
    // At 30 seconds the cached answer has expired, so the lookup runs again and sees ffmpeg.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(probe.probeFfmpegAvailable());
    EXPECT_EQ(lookups, 2);
}

// Arguments reach the program as they are: no shell sees them.
TEST(ExportProcess, ArgumentsAreNeverInterpretedByAShell) {
    // If any argument were expanded by a shell, the command substitution, the semicolon or the
    // backticks would create the marker file.
    testing::TempDir dir;
    const std::string marker = (dir / "made-by-a-shell").string();
    const std::vector<std::string> hostile = {"a b",
                                              "it's \"quoted\"",
                                              "line\nbreak",
                                              "$(touch " + marker + ")",
                                              "; touch " + marker,
                                              "`touch " + marker + "`"};
    // printf repeats the "[%s]\n" format for each remaining argument, so each argument comes back
    // bracketed on its own line, and any splitting, unquoting or expansion would change the
    // output.
    std::vector<std::string> args = {"[%s]\\n"};
    args.insert(args.end(), hostile.begin(), hostile.end());
    auto ran = runProcess("printf", args);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exitStatus, 0);
    std::string want;
    for (const auto& a : hostile) want += "[" + a + "]\n";
    EXPECT_EQ(ran->output, want);
    EXPECT_FALSE(fs::exists(marker));

    // A program that cannot be started yields an error whose message names the program.
    auto missing = runProcess("no-such-program-here", {});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("no-such-program-here"), std::string::npos);
}

// Real JPEG pictures made by ffmpeg.
void makePictures(const fs::path& dir, const std::vector<std::string>& runs, int width, int height) {
    for (const auto& run : runs) {
        const std::string date = run.substr(0, 4) + "/" + run.substr(5, 2) + "/" + run.substr(8, 2);
        const fs::path out = dir / date / (run + ".jpg");
        fs::create_directories(out.parent_path());
        auto made =
            runProcess("ffmpeg", {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                  "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1",
                                  "-frames:v", "1", out.string()});
        ASSERT_TRUE(made) << made.error().message();
        ASSERT_EQ(made->exitStatus, 0) << made->output;
    }
}

// Frame count and size of a video, as ffprobe reads them.
std::string probeVideo(const std::string& path) {
    auto probed = runProcess("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                         "stream=nb_read_frames,width,height", "-of", "csv=p=0", path});
    EXPECT_TRUE(probed) << probed.error().message();
    return probed ? std::string(trimSpace(probed->output)) : std::string();
}

// Fixture with a fresh database, a temporary volume reported with 1000000000 bytes free, and a
// "Yard" timelapse on that volume with two cameras.
class ExportJob : public testing::FreshDatabase {
protected:
    void SetUp() override {
        FreshDatabase::SetUp();
        // The job tests run the real ffmpeg, so each one stops here when it is not on the path.
        ASSERT_TRUE(lookPath("ffmpeg")) << "ffmpeg is needed (scripts/setup.sh installs it)";
        nx.storages = {testing::volume("{vol}", volume.path(), 1'000'000'000)};
        Timelapse t;
        t.TimelapseId = "Yard";
        t.StorageId = "{vol}";
        t.StoragePath = volume.path().string();
        t.Cameras = {{"{g}", "Gate"}, {"{l}", "Lane it's"}};
        ASSERT_TRUE(createTimelapse(*db, t, clock));
        // Gate has three "hi" pictures at 321×241 and none at "low"; the camera named "Lane it's"
        // has two "hi" pictures at 160×120 and one "low" picture.
        makePictures(root / "Gate/hi", {"2024_03_09_07_05_00", "2024_03_09_07_06_00", "2024_03_09_07_07_00"}, 321, 241);
        makePictures(root / "Lane it's/hi", {"2024_03_09_07_05_00", "2024_03_09_07_06_00"}, 160, 120);
        makePictures(root / "Lane it's/low", {"2024_03_09_07_05_00"}, 80, 60);
    }

    // Enqueues the request for "Yard", runs the job synchronously, then returns the row as stored,
    // so callers see what the job wrote to the database; on any failure it records it and returns
    // an empty job.
    timelapseExportJob exportJob(timelapseExportCreateRequest request) {
        TimelapseExportDeps deps{*db, nx, encode, clock};
        auto job = enqueueTimelapseExportJob(deps, "Yard", request, {});
        EXPECT_TRUE(job) << job.error().message();
        if (!job) return {};
        runTimelapseExportJob(deps, *job);
        auto row = getTimelapseExportJob(*db, job->JobId);
        EXPECT_TRUE(row) << row.error().message();
        return row ? *row : timelapseExportJob{};
    }

    testing::TempDir volume;
    // Built from volume, which must stay declared above it so that it is already constructed here.
    fs::path root = volume.path() / "timelapse/Yard";
    FakeTimelapseNx nx;
    // The fixed time supplies the 20240310_081500 suffix in the export file names.
    ManualClock clock{testing::localTime(2024, 3, 10, 8, 15, 0)};
    // Tests may swap this to wrap or replace the encoder for a single job.
    ExportFfmpegEncode encode = defaultExportFfmpegEncode;
};

TEST_F(ExportJob, OneVideoPerCameraWithRealFfmpeg) {
    timelapseExportJob job =
        exportJob({.Scope = "day", .Options = {.TargetDurationSeconds = 3}, .Params = {.Day = "2024-03-09"}});
    // A 3 s target over one day renders one video per camera, in the order the cameras are
    // configured.
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    ASSERT_EQ(job.CameraOutputs.size(), 2u);
    EXPECT_EQ(job.CameraOutputs[0].FolderName, "Gate");
    EXPECT_EQ(job.CameraOutputs[1].FolderName, "Lane it's");
    // The space in the camera's folder name becomes an underscore in the file name, while the
    // quote character stays.
    EXPECT_EQ(job.CameraOutputs[1].OutputPath,
              (root / "exports/Yard_day_2024-03-09_Lane_it's_20240310_081500.mp4").string());
    // On success the partial paths are cleared and the estimate is replaced by the real total size
    // of the videos.
    EXPECT_EQ(job.CameraOutputs[0].PartialPath, "");
    EXPECT_EQ(job.PartialDir, "");
    EXPECT_EQ(job.EstimatedBytes, static_cast<std::int64_t>(fs::file_size(job.CameraOutputs[0].OutputPath) +
                                                            fs::file_size(job.CameraOutputs[1].OutputPath)));
    // Three frames of 321 × 241 make a 320 × 240 video that shows each picture for a second.
    const std::string gate = probeVideo(job.CameraOutputs[0].OutputPath);
    EXPECT_EQ(gate.substr(0, 8), "320,240,") << gate;
    EXPECT_GE(std::stoi(gate.substr(8)), 3) << gate;
    EXPECT_EQ(probeVideo(job.CameraOutputs[1].OutputPath).substr(0, 8), "160,120,");
    // The job's partial working folder is gone once the job completes.
    EXPECT_FALSE(fs::exists(root / "exports/.partial" / job.JobId));
}

TEST_F(ExportJob, FfmpegFailingOnACameraFailsTheJobWithItsLastLineAndLeavesNoFile) {
    int calls = 0;
    // Wraps the default encoder: on its second call it overwrites that camera's frame list before
    // ffmpeg reads it.
    encode = [&](const std::string& list, const std::string& output, int w, int h) -> Status {
        // The second camera gets a list ffmpeg cannot read.
        if (++calls == 2) writeFile(list, "file 'missing-picture.jpg'\n");
        return defaultExportFfmpegEncode(list, output, w, h);
    };
    timelapseExportJob job =
        exportJob({.Scope = "day", .Options = {.TargetDurationSeconds = 3}, .Params = {.Day = "2024-03-09"}});
    EXPECT_EQ(job.Status, "failed");
    // The message starts with the exit status and then carries one line of ffmpeg's output, so it
    // is longer than the bare prefix and holds no line break.
    EXPECT_EQ(job.ErrorMessage.rfind("ffmpeg encode: exit status ", 0), 0u) << job.ErrorMessage;
    EXPECT_EQ(job.ErrorMessage.find('\n'), std::string::npos) << job.ErrorMessage;
    EXPECT_GT(job.ErrorMessage.size(), std::string("ffmpeg encode: exit status 1: ").size()) << job.ErrorMessage;
    EXPECT_FALSE(fs::exists(root / "exports/.partial" / job.JobId));
    // A failed job leaves nothing at all under exports: neither the first camera's finished video
    // nor partial files.
    const auto left = filesBelow(root / "exports");
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(ExportJob, ScopesWithoutPicturesOfTheResolutionFail) {
    // Gate has no "low" pictures, so the scope has no frames to export.
    timelapseExportJob job = exportJob({.Scope = "camera",
                                        .Options = {.Resolution = "low", .TargetDurationSeconds = 3},
                                        .Params = {.FolderName = "Gate"}});
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.ErrorMessage, "no eligible frames in export scope");
    // With only 1000 bytes free, the "hi" export fails the free-space check before encoding.
    nx.freeSpace = 1000;
    job = exportJob({.Scope = "camera", .Options = {.TargetDurationSeconds = 3}, .Params = {.FolderName = "Gate"}});
    EXPECT_EQ(job.Status, "failed");
    EXPECT_EQ(job.ErrorMessage.rfind("insufficient free space on storage \"{vol}\": have 1000, need ", 0), 0u)
        << job.ErrorMessage;
}

TEST_F(ExportJob, DeleteRemovesTheVideosOfItsOwnTimelapseOnly) {
    timelapseExportJob job =
        exportJob({.Scope = "camera", .Options = {.TargetDurationSeconds = 1}, .Params = {.FolderName = "Gate"}});
    ASSERT_EQ(job.Status, "completed") << job.ErrorMessage;
    auto found = findTimelapseExportCameraOutput("Gate", job);
    ASSERT_TRUE(found);
    // "Lane" is not the folder name "Lane it's", and a camera-scope job holds only Gate, so the
    // lookup fails.
    auto missing = findTimelapseExportCameraOutput("Lane", job);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "export camera \"Lane\" not found in job \"" + job.JobId + "\"");
    // Deleting through another timelapse id is refused and leaves the job intact.
    Status other = deleteTimelapseExport(*db, "Other", job.JobId);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "export job \"" + job.JobId + "\" does not belong to timelapse \"Other\"");
    // The right timelapse id deletes both the video file and the job row.
    ASSERT_TRUE(deleteTimelapseExport(*db, "Yard", job.JobId));
    EXPECT_FALSE(fs::exists(found->OutputPath));
    EXPECT_FALSE(getTimelapseExportJob(*db, job.JobId));
}

}  // namespace
}  // namespace rivo::timelapse
