// The built SceneViewer run as a user runs it: its command line and the models it cannot
// show, and on headless sway the built-in scene and a real model on the screen, the camera
// driven by virtual keyboard and pointer, no drawing while hidden, and Escape or Q ending it
// with status 0. The validation layer is on: any message of it fails.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include "support/e2e_image.h"
#include "support/e2e_json.h"
#include "support/e2e_support.h"
#include "support/HeadlessSway.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::HeadlessCompositor;
using VelmoraTest::Image;
using VelmoraTest::Json;
using VelmoraTest::Rgb;
using VelmoraTest::SampleProcess;

namespace {
    const std::filesystem::path models = VELMORA_ASSIMP_MODELS;
    const std::filesystem::path engine =
        models / "glTF2/2CylinderEngine-glTF-Binary/2CylinderEngine.glb";

    // The viewer takes the size sway lays out, and lavapipe traces every pixel of it on the
    // CPU: an output of a quarter of 1280 x 720 is room enough for what these tests check.
    constexpr HeadlessCompositor::OutputSize output{640, 360};

    std::unique_ptr<SampleProcess>
    StartViewer(std::vector<std::string> arguments,
                std::map<std::string, std::string> environment = {}) {
        VelmoraTest::SampleOptions options;
        options.program = "SceneViewer";
        options.arguments = std::move(arguments);
        options.environment = std::move(environment);
        return std::make_unique<SampleProcess>(options);
    }

    std::string Describe(const std::optional<int>& status) {
        return status ? VelmoraTest::DescribeStatus(*status) : "still running";
    }

    bool ExitedWith(const std::optional<int>& status, int code) {
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
    }

    // ---- The command line, without a compositor ----

    struct CommandCase {
        const char* name;
        std::function<std::vector<std::string>(const std::filesystem::path& scratch)> arguments;
        int status;
        std::vector<std::string> errorMentions; // all in the one line on standard error
    };

    void PrintTo(const CommandCase& c, std::ostream* out) {
        *out << c.name;
    }

    class ViewerCommandLine : public testing::TestWithParam<CommandCase> {};

    std::string Write(const std::filesystem::path& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
        return file.string();
    }

    TEST_P(ViewerCommandLine, EndsWithItsStatusAndOneLineOnStandardError) {
        VelmoraTest::TempDirectory scratch;
        const CommandCase& c = GetParam();
        // No compositor: these must end before the program reaches for one.
        auto viewer = StartViewer(c.arguments(scratch.path), {{"WAYLAND_DISPLAY", "velmora-none"}});
        const std::optional<int> ended = viewer->WaitForExit(60s);
        ASSERT_TRUE(ExitedWith(ended, c.status)) << Describe(ended) << "\n" << viewer->Stderr();
        const std::string error = viewer->Stderr();
        ASSERT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << error;
        EXPECT_EQ(error.rfind("SceneViewer: ", 0), 0u) << error;
        for (const std::string& mention : c.errorMentions) {
            EXPECT_NE(error.find(mention), std::string::npos) << mention << " in " << error;
        }
        EXPECT_EQ(viewer->Stdout(), "");
    }

    std::string TruncatedGlb(const std::filesystem::path& scratch) {
        const std::string whole =
            VelmoraTest::ReadFile(models / "glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
        return Write(scratch / "truncated.glb", whole.substr(0, whole.size() / 2));
    }

    INSTANTIATE_TEST_SUITE_P(
        BadInput, ViewerCommandLine,
        testing::Values(
            CommandCase{"UnknownOption",
                        [](auto&) { return std::vector<std::string>{"--bogus"}; },
                        2,
                        {"unknown option \"--bogus\"", "--help"}},
            CommandCase{"UnknownPresentMode",
                        [](auto&) { return std::vector<std::string>{"--present", "vsync"}; },
                        2,
                        {"\"vsync\"", "fifo, mailbox or immediate"}},
            CommandCase{"PresentModeMissing",
                        [](auto&) { return std::vector<std::string>{"--present"}; },
                        2,
                        {"--present needs a mode"}},
            CommandCase{"PictureSizeZero",
                        [](auto& s) {
                            return std::vector<std::string>{"--output", (s / "a.png").string(),
                                                            "--size", "0x0"};
                        },
                        2,
                        {"--size", "\"0x0\""}},
            CommandCase{"PictureSizeWord",
                        [](auto& s) {
                            return std::vector<std::string>{"--output", (s / "a.png").string(),
                                                            "--size", "big"};
                        },
                        2,
                        {"--size", "\"big\""}},
            CommandCase{"TwoModels",
                        [](auto&) { return std::vector<std::string>{"a.obj", "b.obj"}; },
                        2,
                        {"\"a.obj\"", "\"b.obj\""}},
            CommandCase{
                "MissingFile",
                [](auto& s) { return std::vector<std::string>{(s / "missing.glb").string()}; },
                1,
                {"missing.glb\"", "does not exist"}},
            CommandCase{
                "EmptyFile",
                [](auto& s) { return std::vector<std::string>{Write(s / "empty.obj", "")}; },
                1,
                {"empty.obj\"", "empty"}},
            CommandCase{"TruncatedGlb",
                        [](auto& s) { return std::vector<std::string>{TruncatedGlb(s)}; },
                        1,
                        {"truncated.glb\""}},
            CommandCase{"NoTriangles",
                        [](auto& s) {
                            return std::vector<std::string>{
                                Write(s / "lines.obj", "v 0 0 0\nv 1 0 0\nl 1 2\n")};
                        },
                        1,
                        {"lines.obj\""}},
            CommandCase{"Directory",
                        [](auto& s) { return std::vector<std::string>{s.string()}; },
                        1,
                        {"Could not load model"}}),
        [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

    TEST(ViewerHelp, PrintsTheUsageAndTheControlsAndEndsWithStatusZero) {
        auto viewer = StartViewer({"--help"}, {{"WAYLAND_DISPLAY", "velmora-none"}});
        const std::optional<int> ended = viewer->WaitForExit(60s);
        ASSERT_TRUE(ExitedWith(ended, 0)) << Describe(ended) << "\n" << viewer->Stderr();
        const std::string usage = viewer->Stdout();
        EXPECT_EQ(
            usage.rfind("Usage: SceneViewer [--present MODE] [--frames-in-flight N] [--watch] "
                        "[--output PICTURE.png [--size WxH]] [MODEL]\n",
                        0),
            0u)
            << usage;
        for (const char* control : {"W A S D", "scroll wheel", "Space", "Escape, Q", "--present"}) {
            EXPECT_NE(usage.find(control), std::string::npos) << control;
        }
        EXPECT_EQ(viewer->Stderr(), "");
    }

    // ---- A picture written to a file, without a compositor ----

    std::vector<std::string> EntriesOf(const std::filesystem::path& directory) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The picture as the project's own decoder reads it.
    Velmora::ImageData DecodePng(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        return Velmora::DecodeImage(std::as_bytes(std::span(bytes.data(), bytes.size())),
                                    file.string());
    }

    std::unique_ptr<SampleProcess> RenderToFile(std::vector<std::string> arguments) {
        return StartViewer(std::move(arguments), {{"WAYLAND_DISPLAY", "velmora-none"}});
    }

    std::string ValidationLines(const SampleProcess& viewer) {
        return VelmoraTest::Lines(
            VelmoraTest::ValidationProblems(viewer.Stdout(), &VelmoraTest::IsLayerSettingNotice));
    }

    struct PictureCase {
        const char* name;
        std::vector<std::string> arguments; // followed by --output PICTURE
        std::uint32_t width;
        std::uint32_t height;
    };

    void PrintTo(const PictureCase& c, std::ostream* out) {
        *out << c.name;
    }

    class ViewerPicture : public testing::TestWithParam<PictureCase> {};

    TEST_P(ViewerPicture, IsWrittenAtItsSizeWithNoCompositorAndStatusZero) {
        VelmoraTest::TempDirectory scratch;
        const PictureCase& c = GetParam();
        const std::filesystem::path picture = scratch.path / "picture.png";
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--output", picture.string()});
        auto viewer = RenderToFile(arguments);
        const std::optional<int> ended = viewer->WaitForExit(120s);
        ASSERT_TRUE(ExitedWith(ended, 0)) << Describe(ended) << "\n" << viewer->Stderr();
        EXPECT_EQ(viewer->Stderr(), "");
        EXPECT_EQ(ValidationLines(*viewer), "");
        // Renamed into place: no temporary file stays beside it.
        EXPECT_EQ(EntriesOf(scratch.path), std::vector<std::string>{"picture.png"});
        const Velmora::ImageData image = DecodePng(picture);
        EXPECT_EQ(image.width, c.width);
        EXPECT_EQ(image.height, c.height);
    }

    INSTANTIATE_TEST_SUITE_P(
        Output, ViewerPicture,
        testing::Values(PictureCase{"BuiltInSceneAtTheSizeGiven", {"--size", "96x64"}, 96, 64},
                        PictureCase{"ModelAtTheDefaultSize", {engine.string()}, 1280, 720}),
        [](const testing::TestParamInfo<PictureCase>& info) { return info.param.name; });

    struct PictureFailure {
        const char* name;
        std::function<std::vector<std::string>(const std::filesystem::path& scratch)> arguments;
        std::vector<std::string> errorMentions;
    };

    void PrintTo(const PictureFailure& c, std::ostream* out) {
        *out << c.name;
    }

    class ViewerPictureFailure : public testing::TestWithParam<PictureFailure> {};

    // These reach the device: its own messages go to standard output, the error to standard
    // error alone.
    TEST_P(ViewerPictureFailure, EndsWithStatusOneAndOneLineAndLeavesNoFile) {
        VelmoraTest::TempDirectory scratch;
        const PictureFailure& c = GetParam();
        auto viewer = RenderToFile(c.arguments(scratch.path));
        const std::optional<int> ended = viewer->WaitForExit(120s);
        ASSERT_TRUE(ExitedWith(ended, 1)) << Describe(ended) << "\n" << viewer->Stderr();
        const std::string error = viewer->Stderr();
        ASSERT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), error.size() - 1) << "one line: " << error;
        EXPECT_EQ(error.rfind("SceneViewer: ", 0), 0u) << error;
        for (const std::string& mention : c.errorMentions) {
            EXPECT_NE(error.find(mention), std::string::npos) << mention << " in " << error;
        }
        EXPECT_EQ(ValidationLines(*viewer), "");
        EXPECT_EQ(EntriesOf(scratch.path), std::vector<std::string>{});
    }

    INSTANTIATE_TEST_SUITE_P(
        Output, ViewerPictureFailure,
        testing::Values(PictureFailure{"MissingDirectory",
                                       [](auto& s) {
                                           return std::vector<std::string>{
                                               "--size", "16x16", "--output",
                                               (s / "missing" / "picture.png").string()};
                                       },
                                       {"Could not write", "missing/picture.png", "No such file"}},
                        PictureFailure{"ADirectory",
                                       [](auto& s) {
                                           return std::vector<std::string>{"--size", "16x16",
                                                                           "--output", s.string()};
                                       },
                                       {"Could not write", "Is a directory"}},
                        PictureFailure{"PastTheDevicesLargestImage",
                                       [](auto& s) {
                                           return std::vector<std::string>{
                                               "--output", (s / "picture.png").string(), "--size",
                                               "99999x99999"};
                                       },
                                       {"99999x99999", "largest image"}}),
        [](const testing::TestParamInfo<PictureFailure>& info) { return info.param.name; });

    // ---- On headless sway ----

    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
        int CentreX() const { return x + width / 2; }
        int CentreY() const { return y + height / 2; }
    };

    // The viewer's toplevel, named after its model, or nullopt.
    std::optional<Json> FindViewer(const HeadlessCompositor& sway, const std::string& titleStart) {
        int status = -1;
        const std::optional<Json> root =
            VelmoraTest::ParseJson(sway.Run("swaymsg -r -t get_tree", &status));
        if (status != 0 || !root) {
            return std::nullopt;
        }
        const Json* view = VelmoraTest::FindNode(*root, [&](const Json& node) {
            return (node.String("type") == "con" || node.String("type") == "floating_con") &&
                   node.String("name").rfind(titleStart, 0) == 0;
        });
        return view ? std::optional<Json>(*view) : std::nullopt;
    }

    // Waits until the toplevel is shown with its server-side decoration.
    std::optional<Json> WaitForViewer(const HeadlessCompositor& sway, SampleProcess& viewer,
                                      const std::string& titleStart) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (viewer.Running() && std::chrono::steady_clock::now() < deadline) {
            std::optional<Json> view = FindViewer(sway, titleStart);
            if (view && view->String("border") == "normal") {
                return view;
            }
            std::this_thread::sleep_for(100ms);
        }
        return std::nullopt;
    }

    // The part of the output that shows the window's picture (at most the 1280 x 720 it
    // draws): window_rect lies inside the container's rect.
    Area PictureOf(const Json& view) {
        auto number = [](const Json* rect, const char* key) {
            return rect ? static_cast<int>(rect->Number(key)) : 0;
        };
        const Json* outer = view.Get("rect");
        const Json* inner = view.Get("window_rect");
        return {number(outer, "x") + number(inner, "x"), number(outer, "y") + number(inner, "y"),
                std::min(number(inner, "width"), 1280), std::min(number(inner, "height"), 720)};
    }

    std::optional<Image> Screenshot(const HeadlessCompositor& sway) {
        const std::string shot = sway.RuntimeDir() + "/viewer.ppm";
        int status = -1;
        sway.Run("grim -t ppm '" + shot + "' 2>&1", &status);
        return status == 0 ? VelmoraTest::ReadPpm(shot) : std::nullopt;
    }

    // Takes screenshots until `problems` finds none in one, or a limit meant only to end a
    // hang passes; returns the last problems.
    std::vector<std::string>
    UntilShown(const HeadlessCompositor& sway,
               const std::function<std::vector<std::string>(const Image&)>& problems) {
        std::vector<std::string> found{"no screenshot taken"};
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const std::optional<Image> image = Screenshot(sway)) {
                found = problems(*image);
                if (found.empty()) {
                    break;
                }
            }
            std::this_thread::sleep_for(200ms);
        }
        return found;
    }

    // The sky's colours run from (0.7, 0.8, 0.95) to (0.2, 0.4, 0.8): blue above the rest.
    bool IsSky(Rgb c) {
        return c.b >= 150 && c.b > c.r + 20 && c.b > c.g;
    }
    // The ground (0.35, 0.6, 0.3), lit, in shadow or in between: green above the rest.
    bool IsGround(Rgb c) {
        return c.g > c.r + 10 && c.g > c.b + 10;
    }
    // The centre sphere (0.9, 0.12, 0.1), and nothing else in the scene, is red.
    bool IsRed(Rgb c) {
        return c.r > 60 && c.r > 2 * c.g && c.r > 2 * c.b;
    }

    void Probe(std::vector<std::string>& problems, const Image& image, int x, int y,
               bool (*is)(Rgb), const char* what) {
        if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
            problems.push_back(std::string(what) + " expected at (" + std::to_string(x) + ", " +
                               std::to_string(y) + "), outside the screenshot");
            return;
        }
        const Rgb seen = image.At(x, y);
        if (!is(seen)) {
            problems.push_back(std::string(what) + " expected at (" + std::to_string(x) + ", " +
                               std::to_string(y) + "), seen " + VelmoraTest::ToString(seen));
        }
    }

    std::vector<std::string> BuiltInSceneProblems(const Image& image, const Area& picture) {
        std::vector<std::string> problems;
        const int bottom = picture.y + picture.height - 6;
        Probe(problems, image, picture.CentreX(), picture.y + 8, IsSky, "sky at the top");
        Probe(problems, image, picture.x + 8, picture.y + 8, IsSky, "sky at the top left");
        Probe(problems, image, picture.CentreX(), bottom, IsGround, "ground at the bottom");
        Probe(problems, image, picture.x + picture.width / 20, bottom, IsGround,
              "ground at the bottom left");
        Probe(problems, image, picture.CentreX(), picture.CentreY(), IsRed,
              "the centre sphere in the middle");
        return problems;
    }

    struct RedArea {
        int pixels = 0;
        double centreX = 0.0;
    };

    RedArea RedIn(const Image& image, const Area& picture) {
        RedArea red;
        double sumX = 0.0;
        for (int y = picture.y; y < picture.y + picture.height; y += 2) {
            for (int x = picture.x; x < picture.x + picture.width; x += 2) {
                if (IsRed(image.At(x, y))) {
                    red.pixels++;
                    sumX += x;
                }
            }
        }
        red.centreX = red.pixels ? sumX / red.pixels : 0.0;
        return red;
    }

    // What the viewer did, as WAYLAND_DEBUG=client shows it on its standard error: the frames
    // it presented (lavapipe attaches each image to the window's surface, the first surface
    // the viewer makes) and the key and pointer events it received. Read as it grows.
    class ViewerLog {
    public:
        explicit ViewerLog(const SampleProcess& viewer)
            : file(viewer.OutputDirectory() / "stderr") {}

        void Update() {
            std::ifstream in(file, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(offset));
            const std::string more((std::istreambuf_iterator<char>(in)), {});
            offset += more.size();
            partial += more;
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
                Line(partial.substr(0, end));
                partial.erase(0, end + 1);
            }
            const auto now = std::chrono::steady_clock::now();
            if (frames != framesSeen) {
                framesSeen = frames;
                lastFrameSeen = now;
            }
        }

        int frames = 0;
        int keyReleases = 0;
        int pointers = 0; // wl_pointer objects the viewer made
        int pointerEnters = 0;
        int buttons = 0; // presses and releases
        int scrolls = 0;
        // When Update last saw the frame count change.
        std::chrono::steady_clock::time_point lastFrameSeen = std::chrono::steady_clock::now();

    private:
        std::filesystem::path file;
        std::size_t offset = 0;
        std::string partial;
        std::string surface; // "wl_surface#N."
        int framesSeen = 0;

        void Line(const std::string& line) {
            const bool request = line.find(" -> ") != std::string::npos;
            auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
            if (request) {
                const std::size_t made = line.find(".create_surface(new id wl_surface#");
                if (surface.empty() && made != std::string::npos) {
                    const std::size_t id = line.find("wl_surface#", made);
                    surface = line.substr(id, line.find(')', id) - id) + ".";
                }
                frames += !surface.empty() && has((surface + "attach(wl_buffer#").c_str());
                pointers += has(".get_pointer(new id wl_pointer#");
                return;
            }
            if (has("wl_keyboard#") && has(".key(")) {
                keyReleases += line.find(", 0)", line.find(".key(")) != std::string::npos;
            }
            if (has("wl_pointer#")) {
                pointerEnters += has(".enter(");
                buttons += has(".button(");
                scrolls += has(".axis(");
            }
        }
    };

    // Serves nothing but watches: until `done` holds for the viewer's log, or a limit meant
    // only to end a hang passes (or the viewer ends).
    bool Until(SampleProcess& viewer, ViewerLog& log, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (viewer.Running() && std::chrono::steady_clock::now() < deadline) {
            log.Update();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        log.Update();
        return done();
    }

    // Waits until the viewer has presented `count` more frames, and `atLeast` has passed.
    bool Frames(SampleProcess& viewer, ViewerLog& log, int count,
                std::chrono::milliseconds atLeast = 0ms) {
        log.Update();
        const int target = log.frames + count;
        const auto earliest = std::chrono::steady_clock::now() + atLeast;
        return Until(viewer, log, [&] {
            return log.frames >= target && std::chrono::steady_clock::now() >= earliest;
        });
    }

    // Frames between two screenshots that agree before the picture counts as settled: the
    // compositor may show a frame a little after the viewer presents it.
    constexpr int settleFrames = 3;

    // The red area once the camera has come to rest: two screenshots, with a few frames
    // presented between them, agree.
    RedArea SettledRed(const HeadlessCompositor& sway, SampleProcess& viewer, ViewerLog& log,
                       const Area& picture) {
        RedArea last{-1, 0.0};
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (const std::optional<Image> image = Screenshot(sway)) {
                const RedArea red = RedIn(*image, picture);
                if (red.pixels == last.pixels && red.centreX == last.centreX) {
                    return red;
                }
                last = red;
            }
            if (!Frames(viewer, log, settleFrames)) {
                break;
            }
        }
        return last;
    }

    // The share of the picture's points (every other pixel) that differ between two
    // screenshots with `frames` presented frames and at least a second between them, the
    // first taken once the frames showing the input the viewer last received are on the
    // screen.
    double ChangeOverFrames(const HeadlessCompositor& sway, SampleProcess& viewer, ViewerLog& log,
                            const Area& picture, int frames) {
        if (!Frames(viewer, log, settleFrames)) {
            return -1.0;
        }
        const std::optional<Image> first = Screenshot(sway);
        if (!Frames(viewer, log, frames, 1s)) {
            return -1.0;
        }
        const std::optional<Image> second = Screenshot(sway);
        if (!first || !second) {
            return -1.0;
        }
        int points = 0, changed = 0;
        for (int y = picture.y; y < picture.y + picture.height; y += 2) {
            for (int x = picture.x; x < picture.x + picture.width; x += 2) {
                points++;
                changed += !VelmoraTest::Near(first->At(x, y), second->At(x, y), 0);
            }
        }
        return static_cast<double>(changed) / points;
    }

    // User and system CPU time of a process so far, in clock ticks.
    long CpuTicks(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        long ticks = 0;
        // After the name: state is field 3, utime 14 and stime 15.
        for (int index = 3; index <= 15 && fields >> field; index++) {
            if (index >= 14) {
                ticks += std::atol(field.c_str());
            }
        }
        return ticks;
    }

    void Command(const HeadlessCompositor& sway, const std::string& command) {
        int status = -1;
        const std::string output = sway.Run(command + " 2>&1", &status);
        EXPECT_EQ(status, 0) << command << ": " << output;
    }

    // A seat without devices has a keyboard only while a virtual one exists, and a window
    // binds it only once it hears of it: keys from a short-lived wtype would be gone before
    // that. A wtype that waits in the background keeps a keyboard on the seat while it lives,
    // so that the window holds its keyboard and the keys of later wtypes reach it.
    class SeatKeyboard {
    public:
        explicit SeatKeyboard(const HeadlessCompositor& sway)
            : pid(std::atoi(
                  sway.Run("wtype -s 3600000 -k F24 >/dev/null 2>&1 & echo $!").c_str())) {}
        ~SeatKeyboard() {
            if (pid > 0) {
                kill(pid, SIGTERM);
            }
        }
        SeatKeyboard(const SeatKeyboard&) = delete;
        SeatKeyboard& operator=(const SeatKeyboard&) = delete;

    private:
        pid_t pid;
    };

    // Keys through a virtual keyboard of their own, after a moment in which the window learns
    // its keymap.
    void Keys(const HeadlessCompositor& sway, const std::string& keys) {
        Command(sway, "wtype -s 300 " + keys);
    }

    // Keys as above, then waits until the viewer has received `releases` key releases.
    void KeysReceived(const HeadlessCompositor& sway, SampleProcess& viewer, ViewerLog& log,
                      const std::string& keys, int releases = 1) {
        log.Update();
        const int target = log.keyReleases + releases;
        Keys(sway, keys);
        EXPECT_TRUE(Until(viewer, log, [&] { return log.keyReleases >= target; }))
            << "the viewer did not receive " << keys;
    }

    // A virtual device on the seat for as long as it lives, driven by the words of
    // support/VirtualPointer.cpp or support/VirtualKeyboard.cpp sent to it one line at a time.
    // It stays, so that the window binds it once and nothing the test sends gets there before
    // the window's own device.
    class SeatDevice {
    public:
        explicit SeatDevice(const std::string& command) : pipe(popen(command.c_str(), "w")) {
            if (!pipe) {
                throw std::runtime_error("cannot start " + command);
            }
        }
        ~SeatDevice() { pclose(pipe); }
        SeatDevice(const SeatDevice&) = delete;
        SeatDevice& operator=(const SeatDevice&) = delete;

        void Send(const std::string& words) {
            std::fputs((words + "\n").c_str(), pipe);
            std::fflush(pipe);
        }

    private:
        FILE* pipe;
    };

    // The sizes of the swapchain buffers the viewer made, in order, as WAYLAND_DEBUG=client
    // shows lavapipe's wl_shm_pool.create_buffer requests (cursor images are far smaller).
    std::vector<std::pair<int, int>> BufferSizes(const std::string& debugOutput) {
        std::vector<std::pair<int, int>> sizes;
        std::istringstream lines(debugOutput);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t call = line.find(".create_buffer(new id wl_buffer#");
            const std::size_t comma = call == std::string::npos ? call : line.find(", ", call);
            int width = 0, height = 0;
            if (comma != std::string::npos &&
                std::sscanf(line.c_str() + comma, ", %*d, %d, %d", &width, &height) == 2 &&
                width > 64) {
                sizes.emplace_back(width, height);
            }
        }
        return sizes;
    }

    // The viewer's own lines among WAYLAND_DEBUG's, which start with a time stamp in brackets.
    std::string OwnLines(const std::string& debugOutput) {
        std::string own;
        std::istringstream lines(debugOutput);
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with('[') && !line.starts_with(" -> ")) {
                own += line + "\n";
            }
        }
        return own;
    }

    // The sizes of the swapchain buffers the viewer attached, in order: WAYLAND_DEBUG=client
    // names each attached wl_buffer, and its latest create_buffer gives its size (ids are
    // reused).
    std::vector<std::pair<int, int>> AttachedSizes(const std::string& debugOutput) {
        std::map<std::string, std::pair<int, int>> sizeOf;
        std::vector<std::pair<int, int>> attached;
        std::istringstream lines(debugOutput);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t call = line.find(".create_buffer(new id wl_buffer#");
            const std::size_t attach = line.find(".attach(wl_buffer#");
            if (call != std::string::npos) {
                const std::size_t id = line.find("wl_buffer#", call);
                const std::size_t comma = line.find(", ", id);
                int width = 0, height = 0;
                if (comma != std::string::npos &&
                    std::sscanf(line.c_str() + comma, ", %*d, %d, %d", &width, &height) == 2) {
                    sizeOf[line.substr(id, comma - id)] = {width, height};
                }
            } else if (attach != std::string::npos) {
                const std::size_t id = line.find("wl_buffer#", attach);
                const std::size_t comma = line.find(", ", id);
                const auto size = sizeOf.find(line.substr(id, comma - id));
                if (comma != std::string::npos && size != sizeOf.end() && size->second.first > 64) {
                    attached.push_back(size->second);
                }
            }
        }
        return attached;
    }

    void ExpectCleanEnd(SampleProcess& viewer) {
        const std::optional<int> ended = viewer.WaitForExit(60s);
        EXPECT_TRUE(ExitedWith(ended, 0)) << Describe(ended) << "\n" << viewer.Stderr();
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ValidationProblems(
                      viewer.Stdout(), &VelmoraTest::IsLayerSettingNotice)),
                  "");
        // Sway announces a keymap of format no_keymap while the seat's virtual keyboards come
        // and go; the framework reports that one, which is no fault of the viewer.
        std::istringstream lines(viewer.Stderr());
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("[", 0) != 0) { // WAYLAND_DEBUG's lines begin with their time
                EXPECT_EQ(line, "Unsupported keymap format") << "on standard error";
            }
        }
    }
} // namespace

// Each step waits for the viewer to receive its input and for frames the viewer presents,
// never for a time: on a slow machine the viewer draws a few frames a second, and the test
// takes longer but sees the same.
TEST(ViewerOnSway,
     ShowsTheBuiltInSceneFollowsKeysWheelDragResetAndPauseRestsWhileHiddenAndEndsOnEscape) {
    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, output);
    const SeatKeyboard keyboard(sway);
    auto viewer = StartViewer({}, {{"WAYLAND_DEBUG", "client"}});
    ViewerLog log(*viewer);
    const std::optional<Json> view = WaitForViewer(sway, *viewer, "built-in scene - SceneViewer");
    ASSERT_TRUE(view.has_value()) << "no window; stderr:\n" << viewer->Stderr();
    const Area picture = PictureOf(*view);
    ASSERT_EQ(VelmoraTest::Lines(UntilShown(
                  sway, [&](const Image& image) { return BuiltInSceneProblems(image, picture); })),
              "");

    // D held: the camera moves right, so the sphere moves left in the picture. The key comes
    // from a keyboard that stamps its events, as a real one does: the viewer learns how long
    // it was held even when it reads the press and the release together after a slow frame.
    const RedArea before = SettledRed(sway, *viewer, log, picture);
    ASSERT_GT(before.pixels, 100);
    SeatDevice stampingKeyboard(VELMORA_VIRTUAL_KEYBOARD);
    const int releases = log.keyReleases;
    stampingKeyboard.Send("press 32 wait 1500 release 32"); // KEY_D
    EXPECT_TRUE(Until(*viewer, log, [&] { return log.keyReleases > releases; })) << "no D";
    const RedArea moved = SettledRed(sway, *viewer, log, picture);
    EXPECT_LT(moved.centreX, before.centreX - 20) << "before " << before.centreX;

    // Scrolling down over the window moves the camera away: the sphere gets smaller. A drag
    // with the left button turns the camera around the point it looks at, which the sphere
    // no longer is (D moved it): the sphere moves in the picture. The pointer first enters
    // the window, once the window has a pointer of its own.
    SeatDevice pointer(std::string(VELMORA_VIRTUAL_POINTER) + " -");
    ASSERT_TRUE(Until(*viewer, log, [&] { return log.pointers >= 1; })) << "no wl_pointer";
    const std::string centre =
        std::to_string(picture.CentreX()) + " " + std::to_string(picture.CentreY());
    pointer.Send("move " + centre);
    ASSERT_TRUE(Until(*viewer, log, [&] { return log.pointerEnters >= 1; })) << "no enter";
    pointer.Send("scroll 5");
    EXPECT_TRUE(Until(*viewer, log, [&] { return log.scrolls >= 1; })) << "no scroll";
    const RedArea zoomed = SettledRed(sway, *viewer, log, picture);
    EXPECT_LT(zoomed.pixels, moved.pixels * 8 / 10) << "before " << moved.pixels;
    // The enter tells the window no position: a motion first, from which the drag counts. The
    // drag goes left: the sphere, left of the point the camera turns about, then swings across
    // the picture rather than towards the camera.
    const int buttons = log.buttons;
    pointer.Send("move " + std::to_string(picture.CentreX() - 1) + " " +
                 std::to_string(picture.CentreY()) + " press move " +
                 std::to_string(picture.CentreX() - 200) + " " + std::to_string(picture.CentreY()) +
                 " release");
    EXPECT_TRUE(Until(*viewer, log, [&] { return log.buttons >= buttons + 2; })) << "no drag";
    const RedArea turned = SettledRed(sway, *viewer, log, picture);
    EXPECT_GT(std::abs(turned.centreX - zoomed.centreX), 20.0) << "before " << zoomed.centreX;

    // R brings the camera home: the sphere is back where and as large as it was at the start.
    KeysReceived(sway, *viewer, log, "-k r");
    const RedArea home = SettledRed(sway, *viewer, log, picture);
    EXPECT_NEAR(home.centreX, before.centreX, 3.0);
    EXPECT_NEAR(home.pixels, before.pixels, before.pixels / 20);

    // Space pauses the motion: the picture stands still over frames, and moves again after a
    // second Space.
    KeysReceived(sway, *viewer, log, "-k space");
    EXPECT_EQ(ChangeOverFrames(sway, *viewer, log, picture, 5), 0.0) << "paused";
    KeysReceived(sway, *viewer, log, "-k space");
    EXPECT_GT(ChangeOverFrames(sway, *viewer, log, picture, 5), 0.005) << "moving";

    // Hidden on another workspace the compositor sends no frame callbacks: once a frame on
    // its way is done, nothing is drawn and almost no CPU is used. Shown again, the frames
    // resume.
    const pid_t pid = viewer->Pid();
    long ticks = CpuTicks(pid);
    const auto visibleFrom = std::chrono::steady_clock::now();
    ASSERT_TRUE(Frames(*viewer, log, 5)) << "no frames while visible";
    const long visible = CpuTicks(pid) - ticks;
    const auto frameTime = (std::chrono::steady_clock::now() - visibleFrom) / 5;
    Command(sway, "swaymsg workspace 2");
    const auto quiet = std::max<std::chrono::steady_clock::duration>(1s, 4 * frameTime);
    EXPECT_TRUE(Until(*viewer, log, [&] {
        return std::chrono::steady_clock::now() - log.lastFrameSeen >= quiet;
    })) << "frames go on while hidden";
    const int framesWhenHidden = log.frames;
    ticks = CpuTicks(pid);
    std::this_thread::sleep_for(3s);
    const long hidden = CpuTicks(pid) - ticks;
    log.Update();
    EXPECT_EQ(log.frames, framesWhenHidden) << "frames drawn while hidden";
    Command(sway, "swaymsg workspace 1");
    ticks = CpuTicks(pid);
    EXPECT_TRUE(Frames(*viewer, log, 5)) << "no frames once shown again";
    const long shown = CpuTicks(pid) - ticks;
    EXPECT_LE(hidden, sysconf(_SC_CLK_TCK) * 3 / 20) << "at most 5 % of the 3 s hidden";
    EXPECT_GT(visible, 2 * hidden + 1);
    EXPECT_GT(shown, 2 * hidden + 1);

    Keys(sway, "-k Escape");
    ExpectCleanEnd(*viewer);
}

// The present mode asked for is the one the frames go through where the display has it, and
// the title says which; where the display lacks it, one line says so and the title says FIFO.
TEST(ViewerOnSway, TitleShowsThePresentModeAskedForOrTheFifoItFellBackTo) {
    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, output);
    const SeatKeyboard keyboard(sway);
    auto viewer = StartViewer({"--present", "mailbox"});
    ASSERT_TRUE(WaitForViewer(sway, *viewer, "built-in scene - SceneViewer").has_value())
        << "no window; stderr:\n"
        << viewer->Stderr();
    // The title gains the frame time and the mode once frames have been drawn.
    std::string title;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (viewer->Running() && std::chrono::steady_clock::now() < deadline && title.empty()) {
        if (const std::optional<Json> view = FindViewer(sway, "built-in scene - SceneViewer - ")) {
            title = view->String("name");
        }
        std::this_thread::sleep_for(100ms);
    }
    const std::string fallback = "SceneViewer: the display offers no MAILBOX presentation";
    const bool fellBack = viewer->Stderr().find(fallback) != std::string::npos;
    const std::string mode = fellBack ? ", FIFO" : ", MAILBOX";
    EXPECT_TRUE(title.size() > mode.size() && title.ends_with(mode)) << title;
    Keys(sway, "-k q");
    const std::optional<int> ended = viewer->WaitForExit(60s);
    EXPECT_TRUE(ExitedWith(ended, 0)) << Describe(ended) << "\n" << viewer->Stderr();
    EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ValidationProblems(
                  viewer->Stdout(), &VelmoraTest::IsLayerSettingNotice)),
              "");
}

TEST(ViewerOnSway, FramesARealModelLitInTheCentreWithTheSkyInTheCornersAndEndsOnQ) {
    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, output);
    const SeatKeyboard keyboard(sway);
    auto viewer = StartViewer({engine.string()});
    const std::optional<Json> view =
        WaitForViewer(sway, *viewer, "2CylinderEngine.glb - SceneViewer");
    ASSERT_TRUE(view.has_value()) << "no window; stderr:\n" << viewer->Stderr();
    const Area picture = PictureOf(*view);
    EXPECT_EQ(VelmoraTest::Lines(UntilShown(
                  sway,
                  [&](const Image& image) {
                      std::vector<std::string> problems;
                      const Rgb centre = image.At(picture.CentreX(), picture.CentreY());
                      if (IsSky(centre) || std::max({centre.r, centre.g, centre.b}) < 80) {
                          problems.push_back("the centre is not the lit model: " +
                                             VelmoraTest::ToString(centre));
                      }
                      const int right = picture.x + picture.width - 6,
                                bottom = picture.y + picture.height - 6;
                      for (const auto& [x, y] :
                           {std::pair{picture.x + 5, picture.y + 5},
                            std::pair{right, picture.y + 5}, std::pair{picture.x + 5, bottom},
                            std::pair{right, bottom}}) {
                          Probe(problems, image, x, y, IsSky, "background in the corner");
                      }
                      return problems;
                  })),
              "");
    Keys(sway, "q");
    ExpectCleanEnd(*viewer);
}

// The picture written to a file is what the window shows: the same model at the same size
// (the window fullscreen on sway's output) differs by no more than rounding.
TEST(ViewerOnSway, PictureWrittenToAFileMatchesTheWindowAtTheSameSize) {
    VelmoraTest::TempDirectory scratch;
    const std::filesystem::path file = scratch.path / "engine.png";
    const int width = output.width, height = output.height;
    auto render = RenderToFile({engine.string(), "--output", file.string(), "--size",
                                std::to_string(width) + "x" + std::to_string(height)});
    const std::optional<int> rendered = render->WaitForExit(120s);
    ASSERT_TRUE(ExitedWith(rendered, 0)) << Describe(rendered) << "\n" << render->Stderr();
    const Velmora::ImageData picture = DecodePng(file);
    ASSERT_EQ(picture.width, static_cast<std::uint32_t>(width));
    ASSERT_EQ(picture.height, static_cast<std::uint32_t>(height));

    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, output);
    const SeatKeyboard keyboard(sway);
    auto viewer = StartViewer({engine.string()});
    ASSERT_TRUE(WaitForViewer(sway, *viewer, "2CylinderEngine.glb - SceneViewer").has_value())
        << "no window; stderr:\n"
        << viewer->Stderr();
    Command(sway, "swaymsg '[app_id=SceneViewer] fullscreen enable'");
    // The mean over the picture of the difference per channel, out of 255.
    const auto meanDifference = [&](const Image& shot) {
        double sum = 0.0;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                const Rgb seen = shot.At(x, y);
                const std::byte* p = &picture.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
                sum += std::abs(seen.r - std::to_integer<int>(p[0])) +
                       std::abs(seen.g - std::to_integer<int>(p[1])) +
                       std::abs(seen.b - std::to_integer<int>(p[2]));
            }
        }
        return sum / (static_cast<double>(width) * height * 3.0);
    };
    EXPECT_EQ(VelmoraTest::Lines(UntilShown(
                  sway,
                  [&](const Image& shot) {
                      std::vector<std::string> problems;
                      if (shot.width != width || shot.height != height) {
                          problems.push_back("a screenshot of " + std::to_string(shot.width) +
                                             " x " + std::to_string(shot.height));
                      } else if (const double d = meanDifference(shot); d > 1.0) {
                          problems.push_back("a mean difference of " + std::to_string(d) +
                                             " from the file");
                      }
                      return problems;
                  })),
              "");
    Keys(sway, "q");
    ExpectCleanEnd(*viewer);
}

// The window follows what the compositor asks, each from a window just shown: fullscreen by
// F, floating at 400 x 300, the output at scale 2 (device pixels). Each time the buffer has the
// window's size in pixels and the picture reaches its far edges.
struct FollowCase {
    const char* name;
    std::function<void(const HeadlessCompositor& sway)> act;
    double scale;
    std::function<bool(const Json& view)> reached; // sway shows the window so
};

void PrintTo(const FollowCase& c, std::ostream* out) {
    *out << c.name;
}

class ViewerFollows : public testing::TestWithParam<FollowCase> {};

TEST_P(ViewerFollows, WithABufferOfTheWindowsSizeAndThePictureFillingIt) {
    const FollowCase& step = GetParam();
    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, output);
    const SeatKeyboard keyboard(sway);
    auto viewer = StartViewer({}, {{"WAYLAND_DEBUG", "client"}});
    ASSERT_TRUE(WaitForViewer(sway, *viewer, "built-in scene - SceneViewer").has_value())
        << "no window";

    const std::size_t buffersBefore = BufferSizes(viewer->Stderr()).size();
    step.act(sway);
    std::optional<Json> view;
    std::optional<std::pair<int, int>> buffer, expected;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::optional<Json> found = FindViewer(sway, "built-in scene - SceneViewer")) {
            view = found;
        }
        const Json* inner = view ? view->Get("window_rect") : nullptr;
        if (inner) {
            expected =
                std::pair{static_cast<int>(std::lround(inner->Number("width") * step.scale)),
                          static_cast<int>(std::lround(inner->Number("height") * step.scale))};
        }
        // A buffer of the window's size made since the step began.
        const std::vector<std::pair<int, int>> sizes = BufferSizes(viewer->Stderr());
        buffer = sizes.size() > buffersBefore ? std::optional(sizes.back()) : std::nullopt;
        for (std::size_t i = buffersBefore; i < sizes.size(); i++) {
            if (sizes[i] == expected) {
                buffer = sizes[i];
            }
        }
        if (view && step.reached(*view) && buffer && buffer == expected) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    auto text = [](const std::optional<std::pair<int, int>>& size) {
        return size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "none";
    };
    ASSERT_TRUE(view && step.reached(*view) && expected && buffer == expected)
        << "buffer " << text(buffer) << ", window " << text(expected) << "; the viewer waits in "
        << VelmoraTest::ReadFile("/proc/" + std::to_string(viewer->Pid()) + "/wchan");

    // The picture reaches the window's far edges: sky in the top right corner, ground along
    // the bottom (where no instance or shadow covers it).
    const Json* outer = view->Get("rect");
    const Json* inner = view->Get("window_rect");
    const Area picture{
        static_cast<int>(std::lround((outer->Number("x") + inner->Number("x")) * step.scale)),
        static_cast<int>(std::lround((outer->Number("y") + inner->Number("y")) * step.scale)),
        buffer->first, buffer->second};
    EXPECT_EQ(VelmoraTest::Lines(UntilShown(
                  sway,
                  [&](const Image& image) {
                      std::vector<std::string> problems;
                      const int right = picture.x + picture.width - 3;
                      const int bottom = picture.y + picture.height - 3;
                      Probe(problems, image, right, picture.y + 3, IsSky,
                            "sky in the top right corner");
                      int ground = 0;
                      for (int x = std::max(picture.x, 0);
                           x <= std::min(right, image.width - 1) && bottom < image.height; x += 4) {
                          ground += IsGround(image.At(x, bottom));
                      }
                      if (ground * 4 < picture.width / 4) {
                          problems.push_back("the bottom row is mostly not ground");
                      }
                      return problems;
                  })),
              "");

    // The viewer draws on and still takes keys.
    Keys(sway, "-k Escape");
    ExpectCleanEnd(*viewer);
}

INSTANTIATE_TEST_SUITE_P(
    Compositor, ViewerFollows,
    testing::Values(
        FollowCase{"FullscreenByF", [](const HeadlessCompositor& sway) { Keys(sway, "-k f"); }, 1.0,
                   [](const Json& view) {
                       return view.Number("fullscreen_mode") == 1 &&
                              view.Get("window_rect")->Number("width") == output.width;
                   }},
        FollowCase{
            "FloatingAt400x300",
            [](const HeadlessCompositor& sway) {
                Command(sway, "swaymsg '[app_id=SceneViewer] floating enable, resize set 400 300'");
            },
            1.0,
            // The container is 400 x 300 with its title bar, which sway keeps apart.
            [](const Json& view) {
                const Json* rect = view.Get("rect");
                const Json* title = view.Get("deco_rect");
                return view.String("type") == "floating_con" && rect && title &&
                       rect->Number("width") == 400 &&
                       rect->Number("height") + title->Number("height") == 300;
            }},
        FollowCase{"OutputScale2",
                   [](const HeadlessCompositor& sway) {
                       Command(sway, "swaymsg output HEADLESS-1 scale 2");
                   },
                   2.0,
                   [](const Json& view) {
                       return view.Get("window_rect")->Number("width") < output.width / 2;
                   }}),
    [](const testing::TestParamInfo<FollowCase>& info) { return info.param.name; });

// Following sway while frames are slow (lavapipe on two threads): a floating window resized,
// the output's scale changed, back again, or twenty resizes in a row. Each ends with every
// frame presented at one size, the content size sway lays out times the scale, within a few
// frames, and stays there: no frame commits a size the compositor has since replaced (sway
// takes a floating window's committed size as its new one, and would answer it).
struct SettleCase {
    const char* name;
    std::vector<std::string> commands; // after floating enable and resize set 400 300
    double scale;
};

void PrintTo(const SettleCase& c, std::ostream* out) {
    *out << c.name;
}

class ViewerSettles : public testing::TestWithParam<SettleCase> {};

TEST_P(ViewerSettles, OnOneBufferSizeWhenFramesAreSlow) {
    const SettleCase& step = GetParam();
    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, output);
    const SeatKeyboard keyboard(sway);
    auto viewer = StartViewer({}, {{"WAYLAND_DEBUG", "client"}, {"LP_NUM_THREADS", "2"}});
    ASSERT_TRUE(WaitForViewer(sway, *viewer, "built-in scene - SceneViewer").has_value())
        << "no window";
    const std::string title = "built-in scene - SceneViewer";
    Command(sway, "swaymsg '[app_id=SceneViewer] floating enable'");
    Command(sway, "swaymsg '[app_id=SceneViewer] resize set 400 300'");
    for (const std::string& command : step.commands) {
        Command(sway, "swaymsg '" + command + "'");
    }
    const std::size_t attachedBefore = AttachedSizes(viewer->Stderr()).size();

    // The size sway lays out, once three frames in a row have it; then three more frames.
    constexpr std::size_t run = 3;
    auto expectedSize = [&]() -> std::optional<std::pair<int, int>> {
        const std::optional<Json> view = FindViewer(sway, title);
        const Json* inner = view ? view->Get("window_rect") : nullptr;
        if (!inner) {
            return std::nullopt;
        }
        return std::pair{static_cast<int>(std::lround(inner->Number("width") * step.scale)),
                         static_cast<int>(std::lround(inner->Number("height") * step.scale))};
    };
    auto lastRunHas = [&](const std::vector<std::pair<int, int>>& sizes, std::size_t from,
                          const std::pair<int, int>& size) {
        return sizes.size() >= from + run &&
               std::all_of(sizes.end() - run, sizes.end(), [&](auto s) { return s == size; });
    };
    auto text = [](const std::optional<std::pair<int, int>>& size) {
        return size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "none";
    };
    std::optional<std::pair<int, int>> expected;
    std::vector<std::pair<int, int>> sizes;
    bool settled = false;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (viewer->Running() && std::chrono::steady_clock::now() < deadline && !settled) {
        expected = expectedSize();
        sizes = AttachedSizes(viewer->Stderr());
        settled = expected && lastRunHas(sizes, attachedBefore, *expected);
        std::this_thread::sleep_for(200ms);
    }
    std::string lastFrames;
    for (std::size_t i =
             std::max(attachedBefore, sizes.size() - std::min<std::size_t>(sizes.size(), 6));
         i < sizes.size(); i++) {
        lastFrames += " " + text(sizes[i]);
    }
    ASSERT_TRUE(settled) << "sway lays out " << text(expected) << "; the last frames were"
                         << lastFrames << ", " << sizes.size() - attachedBefore
                         << " frames since the change"
                         << (viewer->Running()
                                 ? ""
                                 : "; the viewer ended:\n" + OwnLines(viewer->Stderr()));
    // Settling takes a few frames: those already drawn or in flight when the last change came,
    // not one for each configure sway sent.
    std::size_t firstSettled = sizes.size();
    while (firstSettled > attachedBefore && sizes[firstSettled - 1] == *expected) {
        firstSettled--;
    }
    constexpr std::size_t fewFrames = 8;
    EXPECT_LE(firstSettled - attachedBefore, fewFrames)
        << "frames of other sizes after the last change; the last frames were" << lastFrames;
    const std::size_t settledAt = sizes.size();
    while (viewer->Running() && std::chrono::steady_clock::now() < deadline &&
           AttachedSizes(viewer->Stderr()).size() < settledAt + run) {
        std::this_thread::sleep_for(200ms);
    }
    sizes = AttachedSizes(viewer->Stderr());
    ASSERT_GE(sizes.size(), settledAt + run) << "the frames stopped";
    for (std::size_t i = settledAt; i < sizes.size(); i++) {
        EXPECT_EQ(text(sizes[i]), text(expected)) << "frame " << i - settledAt << " after";
    }
    EXPECT_EQ(text(expectedSize()), text(expected)) << "sway's layout moved";

    Keys(sway, "-k Escape");
    ExpectCleanEnd(*viewer);
}

INSTANTIATE_TEST_SUITE_P(
    SlowFrames, ViewerSettles,
    testing::Values(SettleCase{"FloatingAt400x300", {}, 1.0},
                    SettleCase{"OutputScale2", {"output HEADLESS-1 scale 2"}, 2.0},
                    SettleCase{"OutputScale2Then1",
                               {"output HEADLESS-1 scale 2", "output HEADLESS-1 scale 1"},
                               1.0},
                    SettleCase{"TwentyQuickResizes",
                               [] {
                                   std::vector<std::string> resizes;
                                   for (int i = 1; i <= 20; i++) {
                                       resizes.push_back("[app_id=SceneViewer] resize set " +
                                                         std::to_string(250 + i * 9) + " " +
                                                         std::to_string(200 + i * 5));
                                   }
                                   return resizes;
                               }(),
                               1.0}),
    [](const testing::TestParamInfo<SettleCase>& info) { return info.param.name; });
