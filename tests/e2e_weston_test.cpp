// The built HelloVulkan on headless weston, which offers no decoration manager, no
// fractional-scale manager and no seat (as several desktops lack the decoration manager): the
// window opens, its frame is presented, and the program keeps serving until it is killed.
// Weston has no screenshot tool here; the client's own protocol log (WAYLAND_DEBUG) shows the
// frame's buffer attached and committed.
#include <gtest/gtest.h>
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include "support/e2e_image.h"
#include "support/e2e_support.h"
#include "support/HeadlessSway.h"
#include "support/VulkanTestEnvironment.h"

using namespace std::chrono_literals;
using VelmoraTest::HeadlessCompositor;
using VelmoraTest::SampleProcess;

namespace {
    // Whether the client's protocol log shows a buffer attached to the toplevel's surface and
    // a commit of that surface after it: a presented frame (decoration surfaces, where the
    // window draws its own, show buffers before it).
    bool FramePresented(const std::string& protocolLog) {
        static const std::regex toplevel(
            R"(get_xdg_surface\(new id xdg_surface[#@]\d+, wl_surface[#@](\d+)\))");
        std::smatch role;
        if (!std::regex_search(protocolLog, role, toplevel)) {
            return false;
        }
        const std::regex attach("-> wl_surface[#@](" + role[1].str() +
                                R"()\.attach\(wl_buffer[#@]\d+)");
        std::smatch found;
        if (!std::regex_search(protocolLog, found, attach)) {
            return false;
        }
        const std::string commit = "wl_surface#" + found[1].str() + ".commit()";
        const std::string oldCommit = "wl_surface@" + found[1].str() + ".commit()";
        const std::size_t after = static_cast<std::size_t>(found.position(0));
        return protocolLog.find(commit, after) != std::string::npos ||
               protocolLog.find(oldCommit, after) != std::string::npos;
    }

} // namespace

TEST(SampleOnWeston, OpensWithoutOptionalManagersPresentsAndServesUntilKilled) {
    HeadlessCompositor weston(HeadlessCompositor::Kind::Weston);
    SampleProcess sample({.environment = {{"WAYLAND_DEBUG", "client"}}});

    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (sample.Running() && !FramePresented(sample.Stderr()) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(FramePresented(sample.Stderr())) << sample.Stderr() << "\nweston:\n"
                                                 << weston.Log();
    // The toplevel was configured by weston and its title set.
    const std::string log = sample.Stderr();
    EXPECT_TRUE(
        std::regex_search(log, std::regex(R"(xdg_toplevel[#@]\d+\.set_title\("HelloVulkan"\))")));
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(xdg_surface[#@]\d+\.ack_configure\()")));
    // Weston draws no title bar: the window draws its own, around its unchanged content.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(wl_subcompositor[#@]\d+\.get_subsurface\()")));
    EXPECT_TRUE(std::regex_search(
        log,
        std::regex(
            R"(wl_shm_pool[#@]\d+\.create_buffer\(new id wl_buffer[#@]\d+, \d+, 1280, 720, )")));

    // Still serving the compositor a while after its frame.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(sample.Running()) << sample.Stderr();
    const std::optional<int> ended = sample.Terminate();
    ASSERT_TRUE(ended.has_value()) << "SIGTERM did not end the sample";
    EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM)
        << VelmoraTest::DescribeStatus(*ended);
    EXPECT_EQ(VelmoraTest::Lines(VelmoraTest::ValidationProblems(
                  sample.Stdout(), &VelmoraTest::IsLayerSettingNotice)),
              "");
    EXPECT_EQ(log.find("HelloVulkan:"), std::string::npos);
}
