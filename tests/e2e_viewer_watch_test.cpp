// SceneViewer --watch on headless sway, as an editor would drive it: the model file written
// in place with a save that cannot be loaded (the model shown stays, one line says so on
// standard error and in the title), then replaced by a rename: the window shows the new
// model. Every step waits for what it expects on the screen or in the title, never for a time.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include "support/e2e_image.h"
#include "support/e2e_json.h"
#include "support/e2e_support.h"
#include "support/HeadlessSway.h"
#include "support/sway_view.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::HeadlessCompositor;
using VelmoraTest::Image;
using VelmoraTest::Json;
using VelmoraTest::Rect;
using VelmoraTest::Rgb;

namespace {
    // An OBJ cube of half size `half` about the origin.
    std::string Cube(float half) {
        std::ostringstream obj;
        for (int corner = 0; corner < 8; corner++) {
            obj << "v " << ((corner & 1) ? half : -half) << ' ' << ((corner & 2) ? half : -half)
                << ' ' << ((corner & 4) ? half : -half) << '\n';
        }
        // Two triangles per face, corners numbered from 1 by their bits (x 1, y 2, z 4).
        obj << "f 1 3 4\nf 1 4 2\nf 5 6 8\nf 5 8 7\nf 1 2 6\nf 1 6 5\n"
               "f 3 7 8\nf 3 8 4\nf 1 5 7\nf 1 7 3\nf 2 4 8\nf 2 8 6\n";
        return obj.str();
    }

    void Write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }

    // The viewer's toplevel, whose title begins with `titleStart`, and its title.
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

    // Until `done` holds, or a limit meant only to end a hang passes.
    bool Until(VelmoraTest::SampleProcess& viewer, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (viewer.Running() && std::chrono::steady_clock::now() < deadline) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }

    bool IsSky(Rgb c) {
        return c.b >= 150 && c.b > c.r + 20 && c.b > c.g;
    }

    // How many of the picture's points (every other pixel) show the model rather than the sky.
    std::optional<int> ModelPoints(const HeadlessCompositor& sway, const Rect& picture) {
        const std::string shot = sway.RuntimeDir() + "/watch.ppm";
        int status = -1;
        sway.Run("grim -t ppm '" + shot + "' 2>&1", &status);
        const std::optional<Image> image = status == 0 ? VelmoraTest::ReadPpm(shot) : std::nullopt;
        if (!image) {
            return std::nullopt;
        }
        int points = 0;
        for (int y = picture.y; y < picture.y + picture.height; y += 2) {
            for (int x = picture.x; x < picture.x + picture.width; x += 2) {
                points += !IsSky(image->At(x, y));
            }
        }
        return points;
    }

    // The viewer's lines on standard error but the one sway's seat causes: without devices it
    // announces a keymap of format no_keymap, which the framework reports.
    std::vector<std::string> ViewerLines(const std::string& error) {
        std::vector<std::string> lines;
        std::istringstream in(error);
        for (std::string line; std::getline(in, line);) {
            if (line != "Unsupported keymap format") {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // The model's points once two screenshots agree.
    int SettledModelPoints(VelmoraTest::SampleProcess& viewer, const HeadlessCompositor& sway,
                           const Rect& picture) {
        std::optional<int> last;
        int settled = -1;
        Until(viewer, [&] {
            const std::optional<int> now = ModelPoints(sway, picture);
            if (now && last && *now == *last && *now > 0) {
                settled = *now;
                return true;
            }
            last = now;
            return false;
        });
        return settled;
    }
} // namespace

TEST(ViewerWatch, ShowsTheModelSavedOverTheFileAndKeepsTheLastGoodOneForABrokenSave) {
    // The viewer traces every pixel of the size sway lays out on the CPU: a small output is
    // room enough to tell the cubes apart.
    HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, {640, 360});
    VelmoraTest::TempDirectory scratch;
    const std::filesystem::path model = scratch.path / "cube.obj";
    Write(model, Cube(1.0f));
    VelmoraTest::SampleOptions options;
    options.program = "SceneViewer";
    options.arguments = {"--watch", model.string()};
    VelmoraTest::SampleProcess viewer(options);

    std::optional<Json> view;
    ASSERT_TRUE(Until(viewer,
                      [&] {
                          view = FindViewer(sway, "cube.obj - SceneViewer");
                          return view && view->String("border") == "normal";
                      }))
        << "no window; stderr:\n"
        << viewer.Stderr();
    Rect picture = VelmoraTest::ContentOf(*view);
    picture.width = std::min(picture.width, 1280);
    picture.height = std::min(picture.height, 720);
    const int whole = SettledModelPoints(viewer, sway, picture);
    ASSERT_GT(whole, 1000) << "the cube is not shown";

    // A save half done: written in place, it has no faces yet. The window says so in its title
    // and keeps the cube.
    Write(model, "v 0 0 0\nv 1 0 0\n");
    EXPECT_TRUE(Until(viewer,
                      [&] {
                          view = FindViewer(sway, "cube.obj - SceneViewer");
                          return view && view->String("name").find("keeping the last good model") !=
                                             std::string::npos;
                      }))
        << "no notice in the title; stderr:\n"
        << viewer.Stderr();
    const std::vector<std::string> said = ViewerLines(viewer.Stderr());
    ASSERT_EQ(said.size(), 1u) << "one line: " << viewer.Stderr();
    EXPECT_EQ(said[0].rfind("SceneViewer: ", 0), 0u) << said[0];
    EXPECT_NE(said[0].find("cube.obj"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("keeping the last good model"), std::string::npos) << said[0];
    // The window may still settle on its size meanwhile: the cube's share changes a little
    // with it, and far less than a sixteenth.
    EXPECT_GT(SettledModelPoints(viewer, sway, picture), whole / 2) << "cube kept";

    // An editor's save: a new file renamed over the old. The camera stays where it was; the
    // cube of a quarter the size takes a sixteenth of the picture.
    Write(scratch.path / ".cube.obj.new", Cube(0.25f));
    std::filesystem::rename(scratch.path / ".cube.obj.new", model);
    int small = -1;
    EXPECT_TRUE(Until(viewer,
                      [&] {
                          small = ModelPoints(sway, picture).value_or(-1);
                          return small > 0 && small < whole / 4;
                      }))
        << "the new model is not shown: " << small << " of " << whole;

    int status = -1;
    sway.Run("swaymsg kill", &status);
    const std::optional<int> ended = viewer.WaitForExit(60s);
    EXPECT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << viewer.Stderr();
    EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ValidationProblems(
                  viewer.Stdout(), &VelmoraTest::IsLayerSettingNotice)),
              "");
    EXPECT_EQ(ViewerLines(viewer.Stderr()), said) << "nothing more on standard error";
}
