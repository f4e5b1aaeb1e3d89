// SceneViewer with a model large enough to load in its window (a binary STL written by the
// test, or a textured OBJ, whose heaps differ from the placeholder's), on the scripted
// compositor: at the start a placeholder frame maps the window before the load's progress is
// told in its title, and a close sent while the model loads, at the start or after a drop,
// stops the load and ends the viewer with status 0, without a frame of that model. Each step
// waits for the viewer's requests, never for a time.
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <sys/wait.h>
#include "WindowLoad.h"
#include "support/ScriptedCompositor.h"
#include "support/e2e_image.h"
#include "support/e2e_support.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::CompositorOptions;
using VelmoraTest::GlobalKind;
using VelmoraTest::Message;
using VelmoraTest::NextSequence;
using VelmoraTest::ScriptedCompositor;
using VelmoraTest::SurfaceCommits;

namespace {
    constexpr auto patience = std::chrono::milliseconds(120s);

    // A flat grid of triangles in a binary STL of at least `bytes`.
    void WriteGrid(const std::filesystem::path& file, std::uintmax_t bytes) {
        const std::uint32_t count = static_cast<std::uint32_t>((bytes - 84) / 50 + 1);
        const std::uint32_t side = 1024;
        std::string data(84 + std::size_t{50} * count, '\0');
        std::memcpy(&data[80], &count, 4);
        for (std::uint32_t t = 0; t < count; t++) {
            const float x = static_cast<float>(t / 2 % side);
            const float y = static_cast<float>(t / 2 / side);
            const bool upper = t % 2 == 1;
            const float record[12] = {0.0f, 0.0f, 1.0f,  upper ? x + 1 : x,
                                      y,    0.0f, x + 1, upper ? y + 1 : y,
                                      0.0f, x,    y + 1, 0.0f};
            std::memcpy(&data[84 + std::size_t{50} * t], record, sizeof record);
        }
        std::ofstream(file, std::ios::binary) << data;
    }

    // A textured quad in an OBJ padded with comments to at least `bytes`, beside its material
    // and texture.
    void WriteTexturedQuad(const std::filesystem::path& file, std::uintmax_t bytes) {
        const std::filesystem::path directory = file.parent_path();
        std::filesystem::copy_file(std::filesystem::path(VELMORA_TEXTURE_FIXTURES) / "quad.png",
                                   directory / "quad.png");
        std::ofstream(directory / "quad.mtl") << "newmtl Textured\nKd 1 1 1\nmap_Kd quad.png\n";
        std::string data = "mtllib quad.mtl\nusemtl Textured\n"
                           "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                           "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nf 1/1 2/2 3/3\nf 1/1 3/3 4/4\n";
        const std::string comment = "# " + std::string(78, '-') + "\n";
        while (data.size() < bytes) {
            data += comment;
        }
        std::ofstream(file, std::ios::binary) << data;
    }

    // The sequence number of the first title request naming `part` from `after` on.
    std::optional<std::uint64_t> Title(const std::vector<Message>& log, const std::string& part,
                                       std::uint64_t after = 0) {
        for (const Message& message : log) {
            if (message.sequence >= after && message.request &&
                message.interface == "xdg_toplevel" && message.name == "set_title" &&
                message.String(0).find(part) != std::string::npos) {
                return message.sequence;
            }
        }
        return std::nullopt;
    }

    // The sequence numbers of the requests `name` on the window's surface (the pointer's has a
    // surface of its own).
    std::vector<std::uint64_t> OnWindowSurface(const std::vector<Message>& log,
                                               const std::string& name) {
        std::optional<std::uint32_t> window;
        std::vector<std::uint64_t> found;
        for (const Message& message : log) {
            if (!window && message.request && message.name == "get_xdg_surface") {
                window = message.Object(1);
            }
            if (window && message.request && message.interface == "wl_surface" &&
                message.object == *window && message.name == name) {
                found.push_back(message.sequence);
            }
        }
        return found;
    }

    // The first buffer given to the window's surface.
    std::optional<std::uint64_t> FirstAttach(const std::vector<Message>& log) {
        const std::vector<std::uint64_t> attaches = OnWindowSurface(log, "attach");
        return attaches.empty() ? std::nullopt : std::optional(attaches.front());
    }

    // The sequence number of the last title request naming `part`.
    std::optional<std::uint64_t> LastTitle(const std::vector<Message>& log,
                                           const std::string& part) {
        std::optional<std::uint64_t> last;
        for (std::optional<std::uint64_t> found = Title(log, part); found;
             found = Title(log, part, *found + 1)) {
            last = found;
        }
        return last;
    }

    struct LoadCase {
        const char* name;
        // The large model is dropped onto a window showing a small one, not opened at start.
        bool dropped;
        // The window is closed as soon as the title tells the load.
        bool closed;
        // big.stl, or big.obj: textured, so that its heaps have another layout than the
        // placeholder's.
        const char* model = "big.stl";
    };

    class ViewerLoad : public testing::TestWithParam<LoadCase> {};

    TEST_P(ViewerLoad, TellsItsProgressInTheTitleAndStopsOnAClose) {
        const LoadCase& c = GetParam();
        CompositorOptions options;
        options.globals.push_back({GlobalKind::DataDeviceManager});
        ScriptedCompositor compositor(options);
        VelmoraTest::TempDirectory scratch;
        const std::string model = c.model;
        const std::filesystem::path big = scratch.path / model;
        if (big.extension() == ".stl") {
            WriteGrid(big, SceneViewer::windowLoadBytes);
        } else {
            WriteTexturedQuad(big, SceneViewer::windowLoadBytes);
        }
        const std::string loading = "Loading " + model + "\u2026";
        const std::string shownTitle = model + " - SceneViewer";
        const std::filesystem::path small = scratch.path / "small.obj";
        std::ofstream(small) << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

        VelmoraTest::SampleOptions sample;
        sample.program = "SceneViewer";
        sample.arguments = {(c.dropped ? small : big).string()};
        VelmoraTest::SampleProcess viewer(sample);
        std::uint64_t from = 0;
        if (c.dropped) {
            ASSERT_TRUE(compositor.WaitFor(
                [](const auto& log) {
                    return Title(log, "small.obj - SceneViewer") && SurfaceCommits(log, 0) >= 3;
                },
                patience))
                << viewer.Stderr();
            ASSERT_TRUE(compositor.WaitForRequest("wl_data_device_manager", "get_data_device", 1,
                                                  patience));
            from = NextSequence(compositor);
            compositor.DropOffer({"text/uri-list"}, "file://" + big.string() + "\r\n");
        }
        ASSERT_TRUE(compositor.WaitFor(
            [&](const auto& log) { return Title(log, loading, from).has_value(); }, patience))
            << viewer.Stderr();

        if (c.closed) {
            compositor.Close();
        } else {
            ASSERT_TRUE(compositor.WaitFor(
                [&](const auto& log) {
                    const auto shown = Title(log, shownTitle, from);
                    return shown && SurfaceCommits(log, *shown) >= 3;
                },
                patience))
                << viewer.Stderr();
            const std::vector<Message> log = compositor.Log();
            // The placeholder's buffer is committed while the load's progress is still told.
            const std::optional<std::uint64_t> placeholder = FirstAttach(log);
            ASSERT_TRUE(placeholder);
            EXPECT_LT(*Title(log, loading), *placeholder) << "told before the first frame";
            const std::vector<std::uint64_t> commits = OnWindowSurface(log, "commit");
            const auto committed = std::upper_bound(commits.begin(), commits.end(), *placeholder);
            ASSERT_NE(committed, commits.end());
            EXPECT_LT(*committed, *LastTitle(log, loading)) << "no placeholder during the load";
            compositor.Close();
        }
        const std::optional<int> ended = viewer.WaitForExit(patience);
        ASSERT_TRUE(ended && WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << viewer.Stderr();
        const std::vector<Message> log = compositor.Log();
        if (c.closed) {
            EXPECT_FALSE(Title(log, shownTitle)) << "the load went on";
            if (!c.dropped) {
                EXPECT_LE(OnWindowSurface(log, "attach").size(), 1u)
                    << "a frame beyond the placeholder was drawn";
            }
        }
        EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ValidationProblems(
                      viewer.Stdout(), &VelmoraTest::IsLayerSettingNotice)),
                  "");
        EXPECT_EQ(viewer.Stderr(), "");
    }

    INSTANTIATE_TEST_SUITE_P(Loads, ViewerLoad,
                             testing::Values(LoadCase{"AtStartShown", false, false},
                                             LoadCase{"AtStartClosed", false, true},
                                             LoadCase{"DroppedClosed", true, true},
                                             LoadCase{"AtStartTextured", false, false, "big.obj"}),
                             [](const testing::TestParamInfo<LoadCase>& info) {
                                 return info.param.name;
                             });
} // namespace
