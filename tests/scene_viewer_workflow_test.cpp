// SceneViewer's device-free parts of watching a model and of notices in the title: --watch on
// the command line, which changed files make a watched model reload, how long a notice holds
// the title, and which loads the window tells in its title and how often.
#include <gtest/gtest.h>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "support/e2e_support.h"
#include "DroppedModel.h"
#include "ModelWatch.h"
#include "ProgressLine.h"
#include "TitleNotice.h"
#include "ViewerOptions.h"
#include "WindowLoad.h"

using namespace SceneViewer;
using namespace std::chrono_literals;

namespace {
    using Action = ViewerArguments::Action;

    // A Fail row fills watch and model only to complete the struct: the test reads them for Run
    // rows alone.
    struct WatchArgumentCase {
        const char* name;
        std::vector<std::string_view> arguments;
        Action action;
        bool watch;
        std::string model;
    };

    // GoogleTest finds this overload by argument-dependent lookup and prints the case by its name;
    // without it a failure would show the struct's raw bytes.
    void PrintTo(const WatchArgumentCase& c, std::ostream* out) {
        *out << c.name;
    }

    class WatchArguments : public testing::TestWithParam<WatchArgumentCase> {};

    TEST_P(WatchArguments, SayWhetherToWatchWhichModel) {
        const WatchArgumentCase& c = GetParam();
        // The arguments hold no program name, so the first element is already the first real
        // argument.
        const ViewerArguments parsed = ParseViewerArguments(c.arguments);
        EXPECT_EQ(parsed.action, c.action) << parsed.message;
        if (c.action == Action::Run) {
            EXPECT_EQ(parsed.watch, c.watch);
            EXPECT_EQ(parsed.model, c.model);
        } else {
            EXPECT_EQ(parsed.status, usageStatus);
            EXPECT_NE(parsed.message.find("--watch"), std::string::npos) << parsed.message;
        }
    }

    // The option counts on either side of the model. After "--" the same word is a file name, so
    // {"--", "--watch"} runs unwatched with a model called "--watch". The option alone is refused,
    // as there is nothing to watch.
    INSTANTIATE_TEST_SUITE_P(
        CommandLine, WatchArguments,
        testing::Values(
            WatchArgumentCase{"NoWatch", {"a.obj"}, Action::Run, false, "a.obj"},
            WatchArgumentCase{"BeforeModel", {"--watch", "a.obj"}, Action::Run, true, "a.obj"},
            WatchArgumentCase{"AfterModel", {"a.obj", "--watch"}, Action::Run, true, "a.obj"},
            WatchArgumentCase{"AfterEndIsAModel", {"--", "--watch"}, Action::Run, false, "--watch"},
            WatchArgumentCase{"WithoutModel", {"--watch"}, Action::Fail, false, ""}),
        [](const testing::TestParamInfo<WatchArgumentCase>& info) { return info.param.name; });

    TEST(Usage, ListsTheWatchOptionAndTheHelpKey) {
        const std::string usage = ViewerUsage();
        // The spaces around the option tie the match to its entry in the list: a mention inside a
        // sentence, with one space before it, would not match.
        EXPECT_NE(usage.find("  --watch "), std::string::npos) << usage;
        EXPECT_NE(usage.find("  H "), std::string::npos) << usage;
    }

    TEST(ControlsLine, IsOneLineNamingEveryKey) {
        const std::string line = ControlsLine();
        EXPECT_EQ(line.find('\n'), std::string::npos);
        // R, F and H are looked up with their colon, since the bare letter could also match inside
        // another word of the line.
        for (const char* key : {"W A S D", "drag", "wheel", "Space", "R:", "F:", "H:", "Escape"}) {
            EXPECT_NE(line.find(key), std::string::npos) << key;
        }
    }

    struct ChangeCase {
        const char* changed;
        bool reloads;
    };

    void PrintTo(const ChangeCase& c, std::ostream* out) {
        *out << '"' << c.changed << '"';
    }

    class ModelChanges : public testing::TestWithParam<ChangeCase> {};

    TEST_P(ModelChanges, ReloadTheModelOnlyForItOrWhatItRefersTo) {
        EXPECT_EQ(ChangeReloadsModel("ship.gltf", GetParam().changed), GetParam().reloads)
            << GetParam().changed;
    }

    // hull.PNG and deck.jpeg reload although their stems differ from the model's, and letter case
    // does not matter. Another .gltf does not reload, nor do names with a leading dot or a
    // trailing tilde, even when the model's own name is inside them.
    INSTANTIATE_TEST_SUITE_P(
        Names, ModelChanges,
        testing::Values(ChangeCase{"ship.gltf", true}, ChangeCase{"ship.bin", true},
                        ChangeCase{"hull.PNG", true}, ChangeCase{"deck.jpeg", true},
                        ChangeCase{"ship.mtl", true}, ChangeCase{"other.gltf", false},
                        ChangeCase{".ship.gltf.swp", false}, ChangeCase{".hull.png", false},
                        ChangeCase{"ship.gltf~", false}, ChangeCase{"notes.txt", false},
                        ChangeCase{".png", false}, ChangeCase{"", false}),
        [](const testing::TestParamInfo<ChangeCase>& info) {
            // Test names take letters and digits only.
            std::string name = "n" + std::to_string(info.index) + "_";
            // The index in front keeps the names distinct and gives the empty name something to
            // show: "ship.bin" at index 1 becomes n1_ship_bin. The cast matters because isalnum is
            // undefined for negative values, which a signed char can hold.
            for (const char c : std::string_view(info.param.changed)) {
                name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
            }
            return name;
        });

    TEST(ModelChanges, AnyOfSeveralNamesReloads) {
        EXPECT_TRUE(AnyChangeReloadsModel("a.obj", {"x.txt", "a.obj"}));
        EXPECT_FALSE(AnyChangeReloadsModel("a.obj", {"x.txt", ".a.obj.swp"}));
        EXPECT_FALSE(AnyChangeReloadsModel("a.obj", {}));
    }

    TEST(KeptModelNotice, IsOneLineWithTheReason) {
        // The reason goes in with a line break and must come out with a space in its place,
        // because a title has room for one line.
        const std::string notice = KeptModelNotice("\"a.obj\" has no\ntriangles");
        EXPECT_EQ(notice.find('\n'), std::string::npos);
        EXPECT_NE(notice.find("no triangles"), std::string::npos) << notice;
        EXPECT_NE(notice.find("keeping the last good model"), std::string::npos) << notice;
    }

    TEST(TitleNotice, HoldsTheTitleForItsTimeAndSaysWhenItChanges) {
        // Time is passed into each call, so a made-up start is enough and nothing here waits for a
        // real clock.
        const TitleNotice::Clock::time_point start{};
        TitleNotice notice;
        EXPECT_FALSE(notice.Current(start));
        EXPECT_FALSE(notice.Changed(start)) << "nothing shown, nothing changed";
        notice.Show("hello", start);
        EXPECT_EQ(notice.Current(start + 1s), "hello");
        // Changed compares with what the previous Changed call saw, so asking is itself a step:
        // the same text gives true at 1 s and false at 2 s.
        EXPECT_TRUE(notice.Changed(start + 1s));
        EXPECT_FALSE(notice.Changed(start + 2s)) << "still the same text";
        notice.Show("again", start + 3s);
        EXPECT_TRUE(notice.Changed(start + 3s));
        // The hold is counted from Show and excludes its end: the text is there one millisecond
        // before shownFor has passed and gone exactly at it.
        EXPECT_EQ(notice.Current(start + 3s + TitleNotice::shownFor - 1ms), "again");
        EXPECT_FALSE(notice.Current(start + 3s + TitleNotice::shownFor));
        EXPECT_TRUE(notice.Changed(start + 3s + TitleNotice::shownFor)) << "the title returns";
        // This moment lies past the expiry as long as shownFor is at most 17 s (3 + 17 = 20); a
        // longer hold needs a later moment here.
        EXPECT_FALSE(notice.Changed(start + 20s));
    }

    TEST(DroppedModel, IsTheFirstFileOrTheReasonForTheFirstRefusal) {
        const std::vector<std::filesystem::path> two{"/a.obj", "/b.obj"};
        const std::vector<std::string> refused{"\"http://x\" is not a file:// URI", "other"};
        std::string problem;
        // A usable file wins over refusals: the second path and both refusals are passed over and
        // problem stays empty. Without a file, the first refusal alone makes the message.
        EXPECT_EQ(DroppedModel(two, refused, &problem), std::filesystem::path("/a.obj"));
        EXPECT_EQ(problem, "");
        EXPECT_EQ(DroppedModel({}, refused, &problem), std::nullopt);
        EXPECT_EQ(problem, "cannot open the dropped item: \"http://x\" is not a file:// URI");
        EXPECT_EQ(DroppedModel({}, {}, &problem), std::nullopt);
        EXPECT_EQ(problem, "the drop names no file");
    }

    TEST(ProgressLine, RewritesItselfOnlyWhenItChangesAndClearsAtTheEnd) {
        ProgressLine line("ship.glb");
        EXPECT_EQ(line.Finish(), "") << "nothing written, nothing to clear";
        // The text is returned for the caller to write. "\r" goes back to the start of the line
        // and "\x1b[K" erases to its end, so a shorter text leaves no tail of a longer one.
        EXPECT_EQ(line.Update("reading", 0.0f), "\rSceneViewer: reading ship.glb: 0 %\x1b[K");
        EXPECT_EQ(line.Update("reading", 0.004f), "") << "still 0 %";
        // The percentage is cut, not rounded: 0.426 shows 42 rather than 43. A share above one is
        // capped, so 7.0 shows 100.
        EXPECT_EQ(line.Update("reading", 0.426f), "\rSceneViewer: reading ship.glb: 42 %\x1b[K");
        EXPECT_EQ(line.Update("reading", 7.0f), "\rSceneViewer: reading ship.glb: 100 %\x1b[K");
        EXPECT_EQ(line.Update("building", std::nullopt), "\rSceneViewer: building ship.glb\x1b[K");
        EXPECT_EQ(line.Finish(), "\r\x1b[K");
        EXPECT_EQ(line.Finish(), "") << "cleared once";
    }

    TEST(WindowLoad, TitleTellsTheShareReadOrTheStep) {
        EXPECT_EQ(LoadingTitle("ship.glb", "reading", 0.426f),
                  "Loading ship.glb\u2026 42 % - SceneViewer");
        EXPECT_EQ(LoadingTitle("ship.glb", "reading", 3.0f),
                  "Loading ship.glb\u2026 100 % - SceneViewer");
        EXPECT_EQ(LoadingTitle("ship.glb", "building", std::nullopt),
                  "Loading ship.glb\u2026 building - SceneViewer");
    }

    TEST(WindowLoad, OnlyLargeFilesLoadInTheWindow) {
        VelmoraTest::TempDirectory scratch;
        // The contents are just x's, as the choice rests on the size. The temporary stream closes
        // at the end of its statement, so the file has its full size before the path is returned.
        const auto sized = [&](const char* name, std::uintmax_t bytes) {
            std::ofstream(scratch.path / name, std::ios::binary) << std::string(bytes, 'x');
            return scratch.path / name;
        };
        EXPECT_FALSE(LoadsInWindow(sized("small.stl", windowLoadBytes - 1)));
        EXPECT_TRUE(LoadsInWindow(sized("large.stl", windowLoadBytes)));
        EXPECT_FALSE(LoadsInWindow(scratch.path / "missing.stl"));
    }

    // A glTF text file is small; what a load reads is mostly the buffers and images it names.
    TEST(WindowLoad, AGltfTextFileCountsTheFilesItNames) {
        VelmoraTest::TempDirectory scratch;
        const std::filesystem::path models = scratch.path / "models";
        std::filesystem::create_directories(models);
        // resize_file needs a file that exists, so opening the stream creates it first; the size
        // is then set without writing the bytes.
        const auto file = [](const std::filesystem::path& path, std::uintmax_t bytes) {
            std::ofstream(path, std::ios::binary).flush();
            std::filesystem::resize_file(path, bytes);
        };
        file(models / "mesh.bin", windowLoadBytes);
        file(models / "half.png", windowLoadBytes / 2);
        file(scratch.path / "outside.bin", windowLoadBytes);
        struct Case {
            const char* name;
            const char* document;
            bool inWindow;
        };
        // Two references to a half-size image reach the limit although both spellings name one
        // file; a single reference does not. Broken text and a number beyond double's range make a
        // document count nothing, though each names mesh.bin. The last row holds valid glTF text,
        // but its extension rules it out.
        const Case cases[] = {
            {"buffer.gltf", R"({"buffers": [{"uri": "mesh.bin", "byteLength": 8}]})", true},
            {"IMAGES.GLTF", R"({"images": [{"uri": "half.png"}, {"uri": "./half.png"}]})", true},
            {"one-image.gltf", R"({"images": [{"uri": "half.png"}]})", false},
            {"data.gltf", R"({"buffers": [{"uri": "data:application/octet-stream;base64,AAAA"}]})",
             false},
            // Looked up beside the model, as the loader looks up textures: not found there.
            {"parent.gltf", R"({"buffers": [{"uri": "../outside.bin"}]})", false},
            {"missing.gltf", R"({"buffers": [{"uri": "none.bin"}, {"uri": 7}, {}]})", false},
            {"broken.gltf", R"({"buffers": [{"uri": "mesh.bin")", false},
            {"huge-number.gltf", R"({"a": 1e999, "buffers": [{"uri": "mesh.bin"}]})", false},
            {"not-gltf.obj", R"({"buffers": [{"uri": "mesh.bin"}]})", false},
        };
        for (const Case& c : cases) {
            std::ofstream(models / c.name, std::ios::binary) << c.document;
            EXPECT_EQ(LoadsInWindow(models / c.name), c.inWindow) << c.name;
        }
    }

    TEST(WindowLoad, PaceLetsEachStepsFirstReportThroughThenOneAnInterval) {
        ProgressPace pace;
        const ProgressPace::Clock::time_point start{};
        EXPECT_TRUE(pace.Due("reading", start));
        EXPECT_FALSE(pace.Due("reading", start + ProgressPace::interval / 2));
        EXPECT_TRUE(pace.Due("building", start + ProgressPace::interval / 2)) << "a new step";
        // The interval runs from the last report let through, not from the first: "building"
        // passed at 1/2, so at 1 only half an interval is over and at 3/2 a whole one.
        EXPECT_FALSE(pace.Due("building", start + ProgressPace::interval));
        EXPECT_TRUE(pace.Due("building", start + ProgressPace::interval * 3 / 2));
    }
} // namespace
