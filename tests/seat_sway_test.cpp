// Seat input from sway's virtual devices, as a user's keyboard and mouse deliver it to a real
// window: text typed with wtype (a shifted letter and a non-Latin character, through the
// keymap wtype uploads) and a scroll of wlrctl's virtual pointer. Headless sway, lavapipe,
// validation layer on.
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <wayland-client.h>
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
            for (int attempt = 0; attempt < 500 && !done(); attempt++) {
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
        // The pause lets the window take the new keyboard (keymap, enter) before the keys.
        // wtype gives every character a key of its own in the keymap it uploads: a with Shift
        // held stays a there, and A is a key whose one keysym is A.
        EXPECT_TRUE(
            RunServing("wtype -s 1000 -M shift a -m shift Aж€", [&] { return typed.size() >= 4; }));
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

    // The test's own view of the seat's capabilities, next to Device's.
    struct SeatWatch {
        std::atomic<bool> pointer{false};
        static void Capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
            static_cast<SeatWatch*>(data)->pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
        }
        static void Name(void*, wl_seat*, const char*) {}
        static void Global(void* data, wl_registry* registry, std::uint32_t name,
                           const char* interface, std::uint32_t) {
            auto* watch = static_cast<SeatWatch*>(data);
            if (std::string(interface) == "wl_seat" && !watch->seat) {
                watch->seat =
                    static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
                static const wl_seat_listener listener{Capabilities, Name};
                wl_seat_add_listener(watch->seat, &listener, watch);
            }
        }
        static void GlobalRemove(void*, wl_registry*, std::uint32_t) {}
        wl_registry* registry = nullptr;
        wl_seat* seat = nullptr;
    };

    TEST_F(SeatOnSway, AVirtualPointerScrollReachesTheScrollEvent) {
        SeatWatch watch;
        watch.registry = wl_display_get_registry(Device::display);
        static const wl_registry_listener registryListener{SeatWatch::Global,
                                                           SeatWatch::GlobalRemove};
        wl_registry_add_listener(watch.registry, &registryListener, &watch);
        ASSERT_GE(Device::Roundtrip(), 0);

        // wlrctl's requests pass one by one once the window made a pointer of its own for
        // wlrctl's virtual one (a roundtrip after the capability came, so that the request
        // has reached sway).
        VelmoraTest::SteppedProxy proxy(sway->RuntimeDir() + "/stepped",
                                        sway->RuntimeDir() + "/" + sway->SocketName());
        auto step = [&] {
            const bool had = watch.pointer;
            if (Device::Roundtrip() >= 0 && had) {
                proxy.open = true;
            }
        };
        std::vector<ScrollInput> scrolls;
        EventListener<ScrollInput> listener(
            &window->onScroll, [&](ScrollInput scroll) { scrolls.push_back(scroll); }, 0);
        for (const char* action : {"move 10 10", "scroll 5 -2"}) {
            proxy.open = false;
            EXPECT_TRUE(
                RunServing(std::string("WAYLAND_DISPLAY=stepped wlrctl pointer ") + action, [&] {
                    step();
                    return true;
                }));
        }
        ASSERT_TRUE(Serve([&] { return scrolls.size() >= 2; })) << scrolls.size();
        EXPECT_EQ(scrolls[0].axis, ScrollAxis::Vertical);
        EXPECT_GT(scrolls[0].value, 0.0); // dy 5: down
        EXPECT_EQ(scrolls[1].axis, ScrollAxis::Horizontal);
        EXPECT_LT(scrolls[1].value, 0.0); // dx -2: left
        wl_seat_destroy(watch.seat);
        wl_registry_destroy(watch.registry);
    }
} // namespace
