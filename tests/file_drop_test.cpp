// Drag and drop of files: the URI lists another program sends, read strictly (only local
// file:// URIs name files), and on the scripted compositor a drop onto a window, which the
// window accepts only for a URI list, reads through the dispatch loop and hands to its
// listeners as paths, with what it refused.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <wayland-client.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::CompositorOptions;
using VelmoraTest::GlobalKind;
using VelmoraTest::Message;
using VelmoraTest::ScriptedCompositor;

namespace {
    struct UriCase {
        const char* name;
        const char* list;
        std::vector<std::string> paths;
        std::size_t rejected;
    };

    // googletest finds this through argument-dependent lookup, so it must stay in the namespace of
    // UriCase. Without it, failures would show the object's bytes instead of the case name.
    void PrintTo(const UriCase& c, std::ostream* out) {
        *out << c.name;
    }

    class UriLists : public testing::TestWithParam<UriCase> {};

    TEST_P(UriLists, NameOnlyLocalFiles) {
        const FileDrop drop = ParseUriList(GetParam().list);
        std::vector<std::string> paths;
        // Strings compare more strictly than paths: as paths, /a//b and /a/b are equal.
        for (const std::filesystem::path& path : drop.paths) {
            paths.push_back(path.string());
        }
        EXPECT_EQ(paths, GetParam().paths);
        EXPECT_EQ(drop.rejected.size(), GetParam().rejected);
        for (const std::string& why : drop.rejected) {
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        }
    }

    INSTANTIATE_TEST_SUITE_P(
        Text, UriLists,
        testing::Values(
            UriCase{"OneFile", "file:///home/a/ship.glb\r\n", {"/home/a/ship.glb"}, 0},
            UriCase{"WithoutFinalLineEnd", "file:///a.obj", {"/a.obj"}, 0},
            UriCase{"LineFeedsOnly", "file:///a.obj\nfile:///b.obj\n", {"/a.obj", "/b.obj"}, 0},
            UriCase{"Localhost", "file://localhost/a.obj\r\n", {"/a.obj"}, 0},
            UriCase{"LocalhostAnyCase", "FILE://LocalHost/a.obj\r\n", {"/a.obj"}, 0},
            UriCase{"PercentDecoded",
                    "file:///my%20models/%C3%A9t%c3%a9.obj\r\n",
                    {"/my models/\xC3\xA9t\xC3\xA9.obj"},
                    0},
            UriCase{
                "EncodedSeparatorsStayCharacters", "file:///a%3Bb%23c%3F.obj", {"/a;b#c?.obj"}, 0},
            UriCase{"CommentsAndEmptyLines",
                    "# from a file manager\r\n\r\nfile:///a.obj\r\n",
                    {"/a.obj"},
                    0},
            UriCase{"OtherHost", "file://example.org/a.obj\r\n", {}, 1},
            UriCase{"OtherScheme", "http://example.org/a.obj\r\nsmb://x/y\r\n", {}, 2},
            UriCase{"NoAuthority", "file:/a.obj\r\n", {}, 1},
            UriCase{"NoPath", "file://localhost\r\n", {}, 1},
            UriCase{"ShortEscape", "file:///a%2\r\n", {}, 1},
            UriCase{"BadEscape", "file:///a%zz.obj\r\n", {}, 1},
            UriCase{"EncodedNul", "file:///a%00.obj\r\n", {}, 1},
            UriCase{"RawSpace", "file:///a b.obj\r\n", {}, 1},
            UriCase{"RawControl", "file:///a\tb.obj\r\n", {}, 1},
            UriCase{"ShellCharactersAreJustCharacters",
                    "file:///a$(rm%20-rf)`x`.obj",
                    {"/a$(rm -rf)`x`.obj"},
                    0},
            UriCase{"Fragment", "file:///a.obj#part\r\n", {}, 1},
            UriCase{"MixedKeepsTheGoodOnes",
                    "file:///a.obj\r\nhttp://b\r\nfile:///c.obj\r\n",
                    {"/a.obj", "/c.obj"},
                    1},
            UriCase{"Empty", "", {}, 0}),
        [](const testing::TestParamInfo<UriCase>& info) { return info.param.name; });

    std::vector<Message> OfferRequests(const ScriptedCompositor& compositor,
                                       const std::string& name) {
        return compositor.Requests("wl_data_offer", name);
    }
} // namespace

// Each test starts its own compositor, and the process-wide Device connects to it once: run
// through ctest, every test has a process of its own.
class FileDropScripted : public testing::Test {
protected:
    std::unique_ptr<ScriptedCompositor> compositor;
    std::unique_ptr<Window> window;
    std::vector<FileDrop> drops;
    std::unique_ptr<EventListener<FileDrop>> listener;

    void SetUp() override {
        // An existing connection belongs to an earlier test's compositor. TearDown still runs
        // after a skip, where resetting the null pointers does nothing.
        if (Device::display != nullptr) {
            GTEST_SKIP() << "needs a process of its own (run it through ctest)";
        }
        CompositorOptions options;
        // A client can bind only advertised globals, so without this one the window could get no
        // data device and no drop.
        options.globals.push_back({GlobalKind::DataDeviceManager});
        // Has to run before the device is initialized below, because that is when the connection
        // is made.
        compositor = std::make_unique<ScriptedCompositor>(std::move(options));
        VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
        for (const std::string& problem : VelmoraTest::InitializationProblems()) {
            ADD_FAILURE() << problem;
        }
        window = std::make_unique<Window>(640, 360);
        listener = std::make_unique<EventListener<FileDrop>>(
            &window->onFileDrop, [this](const FileDrop& drop) { drops.push_back(drop); }, 0);
        ASSERT_EQ(Device::Roundtrip(), 0);
        // A drop is delivered through the client's data device, so no test may send one before the
        // compositor has seen the request that creates it.
        ASSERT_TRUE(compositor->WaitForRequest("wl_data_device_manager", "get_data_device"));
    }

    void TearDown() override {
        // The listener goes before the window that holds its event. The validation messages are
        // taken last, so those from destroying the window count as well.
        listener.reset();
        window.reset();
        for (const std::string& message : VelmoraTest::VulkanMessages::Take()) {
            ADD_FAILURE() << "Vulkan validation " << message;
        }
    }

    // Dispatches until a drop has arrived, or a limit meant only to end a hang passes.
    bool UntilDropped() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The list is read through the dispatch loop and may need more than one round trip. A
        // failed round trip ends the wait at once instead of using up the limit.
        while (drops.empty() && std::chrono::steady_clock::now() < deadline) {
            if (Device::Roundtrip() != 0) {
                return false;
            }
        }
        return !drops.empty();
    }
};

TEST_F(FileDropScripted, AUriListIsAcceptedReadAndHandedOverAsPaths) {
    // The list type is offered second, so a window that simply took the first type would fail
    // here.
    compositor->DropOffer({"text/plain", "text/uri-list"},
                          "file:///models/ship%201.glb\r\nfile://localhost/models/b.obj\r\n");
    ASSERT_TRUE(UntilDropped());
    ASSERT_EQ(drops.size(), 1u);
    ASSERT_EQ(drops[0].paths.size(), 2u);
    // The escape ends after two digits: in ship%201.glb, %20 is the space and the 1 belongs to the
    // name.
    EXPECT_EQ(drops[0].paths[0], "/models/ship 1.glb");
    EXPECT_EQ(drops[0].paths[1], "/models/b.obj");
    EXPECT_TRUE(drops[0].rejected.empty());

    const std::vector<Message> accepts = OfferRequests(*compositor, "accept");
    ASSERT_EQ(accepts.size(), 1u);
    // accept carries a serial before the type, so the type is argument 1; receive starts with the
    // type.
    EXPECT_EQ(accepts[0].String(1), "text/uri-list");
    const std::vector<Message> receives = OfferRequests(*compositor, "receive");
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].String(0), "text/uri-list");
    // The drop is finished and the offer released once the list is read.
    ASSERT_EQ(Device::Roundtrip(), 0);
    EXPECT_EQ(OfferRequests(*compositor, "finish").size(), 1u);
    EXPECT_EQ(OfferRequests(*compositor, "destroy").size(), 1u);
}

TEST_F(FileDropScripted, AMalformedListGivesItsRefusalsAndNoPaths) {
    // Four lines are refused for a foreign host, another scheme, a bad escape, and control
    // characters in a line without an end. The listener is still called, with no paths.
    compositor->DropOffer({"text/uri-list"},
                          "file://elsewhere/x.obj\r\nhttp://a/b.obj\r\nfile:///bad%zz\r\n"
                          "\x01\x02 not a uri at all");
    ASSERT_TRUE(UntilDropped());
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_TRUE(drops[0].paths.empty());
    EXPECT_EQ(drops[0].rejected.size(), 4u);
}

TEST_F(FileDropScripted, AnOfferWithoutAUriListIsDeclinedAndNeverRead) {
    compositor->DropOffer({"text/plain"}, "file:///a.obj\r\n");
    ASSERT_EQ(Device::Roundtrip(), 0);
    // The first round trip dispatches the compositor's events; the second makes sure that the
    // requests sent in reply have arrived before they are counted.
    ASSERT_EQ(Device::Roundtrip(), 0);
    const std::vector<Message> accepts = OfferRequests(*compositor, "accept");
    ASSERT_EQ(accepts.size(), 1u);
    // In the Wayland protocol, accept with a null type tells the source that none of its types is
    // wanted.
    EXPECT_TRUE(accepts[0].args.at(1).null) << "no type accepted";
    EXPECT_TRUE(OfferRequests(*compositor, "receive").empty());
    EXPECT_EQ(OfferRequests(*compositor, "destroy").size(), 1u);
    // Unlike a malformed list, a declined offer gives the listener no FileDrop, not even an empty
    // one.
    EXPECT_TRUE(drops.empty());
}
