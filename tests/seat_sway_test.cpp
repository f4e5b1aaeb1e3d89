// Seat input from sway's virtual devices, as a user's keyboard and mouse deliver it to a real
// window: text typed with wtype (a shifted letter and a non-Latin character, through the
// keymap wtype uploads) and a scroll of wlrctl's virtual pointer. Headless sway, lavapipe,
// validation layer on.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "support/HeadlessSway.h"
#include "support/SteppedProxy.h"
#include "support/VulkanTestEnvironment.h"
#include "support/window_support.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::HeadlessCompositor;

namespace {
    class SeatOnSway : public testing::Test {
    protected:
        void SetUp() override {
            if (Device::display != nullptr) {
                GTEST_SKIP() << "needs a process of its own (run it through ctest)";
            }
            sway = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::Sway);
            ASSERT_NO_THROW(VelmoraTest::EnsureVulkanDevice(&Device::Initialize));
            for (const std::string& problem : VelmoraTest::InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            ASSERT_GE(Device::Roundtrip(), 0);
            window = std::make_unique<Window>(640, 480, "VelmoraInput");
            window->StartInit();
            window->FinishInit();
            VelmoraTest::PresentOnce(*window); // a toplevel shows with its first buffer
            ASSERT_GE(Device::Roundtrip(), 0);
        }

        void TearDown() override {
            window.reset();
            for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
            if (HasFailure() && sway) {
                std::printf("compositor output:\n%s\n", sway->Log().c_str());
            }
        }

        // Serves the compositor until done() holds, with a bound meant only to end a hang.
        bool Serve(const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                if (Device::Roundtrip() < 0) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return done();
        }

        // Runs a command while this thread serves the compositor until done() holds and the
        // command has ended. Sway has no input devices of its own: the seat gets its keyboard
        // or pointer only while wtype or wlrctl runs, and the window must be served meanwhile
        // to create its own keyboard or pointer and see the events.
        //
        // The command reaches sway through a stepped proxy: its requests pass one at a time,
        // each after this thread has served what the one before made sway announce: a
        // roundtrip for sway to have handled the message (it may serve the window's request
        // first), one to receive what it announced, and one for the window's answer (its own
        // wl_keyboard or wl_pointer for the new virtual device) to have reached sway. So the
        // keys and the pointer's actions never come before the window's devices, however
        // slow the machine.
        bool RunStepped(const std::string& command, const std::function<bool()>& done) {
            VelmoraTest::SteppedProxy proxy(sway->RuntimeDir() + "/stepped",
                                            sway->RuntimeDir() + "/" + sway->SocketName());
            return RunServing("WAYLAND_DISPLAY=stepped " + command, [&] {
                const int passed = proxy.passed;
                for (int i = 0; i < 3; i++) {
                    if (Device::Roundtrip() < 0) {
                        return false;
                    }
                }
                proxy.allowed = passed + 1;
                return done();
            });
        }

        bool RunServing(const std::string& command, const std::function<bool()>& done) {
            std::future<std::pair<int, std::string>> run = std::async(std::launch::async, [&] {
                int status = -1;
                std::string output = sway->Run(command + " 2>&1", &status);
                return std::make_pair(status, output);
            });
            const bool served = Serve([&] {
                return done() && run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            });
            const auto [status, output] = run.get();
            EXPECT_EQ(status, 0) << command << ": " << output;
            return served;
        }

        std::unique_ptr<HeadlessCompositor> sway;
        std::unique_ptr<Window> window;
    };

    TEST_F(SeatOnSway, TypedTextArrivesWithShiftAndBeyondLatin) {
        struct Typed {
            std::string text;
            bool shift;
        };
        std::vector<Typed> typed;
        std::vector<VelmoraKeys> downs;
        EventListener<TextInput> text(
            &window->onText,
            [&](TextInput input) {
                typed.push_back({std::string(input.text), window->modifiers.shift});
            },
            0);
        EventListener<VelmoraKeys> keys(
            &window->onAnyKeyDown, [&](VelmoraKeys key) { downs.push_back(key); }, 0);
        // wtype gives every character a key of its own in the keymap it uploads: a with Shift
        // held stays a there, and A is a key whose one keysym is A.
        EXPECT_TRUE(RunStepped("wtype -M shift a -m shift Aж€", [&] { return typed.size() >= 4; }));
        ASSERT_EQ(typed.size(), 4u);
        EXPECT_EQ(typed[0].text, "a");
        EXPECT_TRUE(typed[0].shift);
        EXPECT_EQ(typed[1].text, "A");
        EXPECT_FALSE(typed[1].shift);
        EXPECT_EQ(typed[2].text, "ж");
        EXPECT_EQ(typed[3].text, "€");
        // Only a has a VelmoraKeys value in that keymap: A's unshifted keysym is A itself.
        EXPECT_THAT(downs, testing::ElementsAre(VelmoraKeys::A));
    }

    TEST_F(SeatOnSway, AVirtualPointerScrollReachesTheScrollEvent) {
        std::vector<ScrollInput> scrolls;
        EventListener<ScrollInput> listener(
            &window->onScroll, [&](ScrollInput scroll) { scrolls.push_back(scroll); }, 0);
        for (const char* action : {"move 10 10", "scroll 5 -2"}) {
            EXPECT_TRUE(RunStepped(std::string("wlrctl pointer ") + action, [] { return true; }));
        }
        ASSERT_TRUE(Serve([&] { return scrolls.size() >= 2; })) << scrolls.size();
        EXPECT_EQ(scrolls[0].axis, ScrollAxis::Vertical);
        EXPECT_GT(scrolls[0].value, 0.0); // dy 5: down
        EXPECT_EQ(scrolls[1].axis, ScrollAxis::Horizontal);
        EXPECT_LT(scrolls[1].value, 0.0); // dx -2: left
    }
} // namespace
