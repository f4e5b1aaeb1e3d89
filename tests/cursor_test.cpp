// The cursor image: shared-memory files, the buffer the compositor reads, and the pointer
// role, against the scripted compositor.
#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>
#include "support/ScriptedCompositor.h"
#include "support/VulkanTestEnvironment.h"
import Velmora.Graphics;

using namespace Velmora;
using VelmoraTest::ScriptedCompositor;

namespace {
    // Takes void* so that a surface or a buffer can be passed alike: in libwayland each is a
    // wl_proxy underneath. The id is what the compositor's recorded messages are compared by.
    std::uint32_t IdOf(void* proxy) {
        return wl_proxy_get_id(static_cast<wl_proxy*>(proxy));
    }

    // Counts the entries of /proc/self/fd, leaving out "." and "..". The descriptor that opendir
    // itself holds is counted too; it is there in every call, so it cancels out when two counts
    // are compared.
    int OpenDescriptorCount() {
        int count = 0;
        DIR* dir = opendir("/proc/self/fd");
        while (dirent* entry = readdir(dir)) {
            count += entry->d_name[0] != '.';
        }
        closedir(dir);
        return count;
    }

    // The names the window's cursor files were given in this process: other processes may
    // use the same prefix at the same time, so only these are looked for afterwards.
    struct OwnFileNames {
        // Static because the window takes a plain function as its name source, which can carry no
        // state of its own.
        static inline std::vector<std::string> names;
        // Lets randname choose the six letters and notes the full object name, so that TearDown
        // can look for it.
        static void Source(char* buf) {
            randname(buf);
            names.emplace_back("/hello-wayland-" + std::string(buf, 6));
        }
    };

    // Opens each noted name without O_CREAT, so success means that the object still exists. The
    // descriptor is closed again at once, because TearDown counts the open ones right afterwards.
    std::vector<std::string> LeftoverShmObjects() {
        std::vector<std::string> left;
        for (const std::string& name : OwnFileNames::names) {
            const int fd = shm_open(name.c_str(), O_RDONLY, 0);
            if (fd >= 0) {
                close(fd);
                left.push_back(name);
            }
        }
        return left;
    }

    using Pixel = Vector<std::uint8_t, 4, 4>;

    // One opaque pixel in the target's top row.
    struct PixelElement : RenderingElement2DBase<std::uint8_t, 1> {
        explicit PixelElement(Pixel color, std::uint16_t x = 0)
            : RenderingElement2DBase(Anchor2D(0, 0, 0, 0, 0, 0, 0, false)), x(x) {
            buffer.assign(1, color);
        }
        // The base runs first, so the one by one rectangle set here is what stands, whatever the
        // anchor gave.
        void UpdatePosition(RendertargetBase<1>& target, Transform2D& parent) override {
            RenderingElement2DBase::UpdatePosition(target, parent);
            scaled.x = x;
            scaled.y = 0;
            scaled.width = 1;
            scaled.height = 1;
        }
        std::uint16_t x;
    };

    // The four bytes of an ARGB8888 pixel in memory: B, G, R, A.
    std::vector<std::uint8_t> ArgbBytes(const Pixel& p) {
        // For example, the half transparent blue (0, 0, 255, 128) becomes 255, 0, 0, 128.
        return {p.b, p.g, p.r, p.a};
    }

    // Gives each test a window of its own and checks after it that no shared-memory name and no
    // descriptor is left over. Tests act on the window, call Roundtrip, then read what the
    // compositor recorded.
    class CursorTest : public VelmoraTest::VulkanTest {
    protected:
        // One compositor per process: Device stays connected to it across tests.
        void EnsureDevice() override {
            // The compositor has to exist before the device is initialized, since the device
            // connects to it.
            if (!compositor) {
                compositor = new ScriptedCompositor();
            }
            VelmoraTest::EnsureVulkanDevice(&Device::Initialize);
        }
        static void TearDownTestSuite() {
            delete compositor;
            compositor = nullptr;
        }

        // The order matters: descriptors are counted before the window opens any, the name source
        // is in place before the window can ask for a name, and the sequence is read after a
        // roundtrip, so that the requests of the window's construction count as old.
        void SetUp() override {
            VulkanTest::SetUp();
            // A fatal assertion in the base's SetUp leaves only that function, so it has to be
            // asked for here before a window is built.
            if (HasFatalFailure()) {
                return;
            }
            descriptorsBefore = OpenDescriptorCount();
            Window::cursorFileNames = &OwnFileNames::Source;
            window = std::make_unique<Window>(64, 64);
            Roundtrip();
            auto log = compositor->Log();
            sequenceAtStart = log.empty() ? 0 : log.back().sequence;
        }

        // The window goes first, and the roundtrip lets the compositor handle its last requests
        // before names and descriptors are checked. The names are cleared only after the check
        // that reads them.
        void TearDown() override {
            window.reset();
            if (Device::display) {
                wl_display_roundtrip(Device::display);
            }
            EXPECT_EQ(LeftoverShmObjects(), std::vector<std::string>{});
            Window::cursorFileNames = &randname;
            OwnFileNames::names.clear();
            EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
            VulkanTest::TearDown();
        }

        // Two roundtrips: the first delivers the compositor's events, the second makes sure the
        // requests their handlers sent have been recorded.
        void Roundtrip() {
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
            ASSERT_GE(wl_display_roundtrip(Device::display), 0);
        }

        // The requests of a kind sent since the window was built (its swapchain has shm
        // pools and buffers of its own).
        std::vector<VelmoraTest::Message> NewRequests(std::string_view interface,
                                                      std::string_view name) {
            // Relies on the log being in rising sequence: everything from the first newer message
            // on is returned. With a start of 40, messages 12, 38, 41 and 47 give 41 and 47; if
            // none is newer, the result is empty.
            auto all = compositor->Requests(interface, name);
            auto old = std::find_if(all.begin(), all.end(), [this](const auto& message) {
                return message.sequence > sequenceAtStart;
            });
            return {old, all.end()};
        }

        static inline ScriptedCompositor* compositor = nullptr;
        std::unique_ptr<Window> window;
        int descriptorsBefore = 0;
        std::uint64_t sequenceAtStart = 0;
    };

    // Each letter stands for five bits: the low four choose A to P, the fifth makes it lower case.
    // 31 has all five set and gives p; 33 is 1 + 1 * 32 and gives B twice; 15 shifted by 25 lands
    // in the sixth letter as P.
    TEST(Randname, LettersEncodeFiveBitsEachLowestFirst) {
        struct Case {
            std::int64_t nanoseconds;
            const char* letters;
        };
        for (Case c : {Case{0, "AAAAAA"}, Case{31, "pAAAAA"}, Case{33, "BBAAAA"},
                       Case{(15LL << 25) | 16, "aAAAAP"}}) {
            char buf[7] = "XXXXXX";
            randname_from(c.nanoseconds, buf);
            EXPECT_STREQ(buf, c.letters) << c.nanoseconds;
        }
        // X lies outside both accepted ranges, so a letter that randname left unwritten would fail
        // the check below.
        char buf[7] = "XXXXXX";
        randname(buf);
        for (char letter : std::string(buf)) {
            EXPECT_TRUE((letter >= 'A' && letter <= 'P') || (letter >= 'a' && letter <= 'p'));
        }
    }

    // Hands out the names of a list, then the free fallback forever.
    struct ScriptedNames {
        static inline std::vector<std::string> names;
        static inline std::size_t next = 0;
        static inline int calls = 0;
        // Once the list is used up, its last name is repeated while calls goes on counting, so
        // names must not be empty. Six bytes are copied without a terminator, so each name needs
        // at least six letters.
        static void Source(char* buf) {
            calls++;
            const std::string& name = next < names.size() ? names[next++] : names.back();
            std::memcpy(buf, name.data(), 6);
        }
    };

    // Holds shared-memory names for the length of a test. Closing the descriptor does not free a
    // name, only shm_unlink in the destructor does. Without O_EXCL, an object that already exists
    // under the name is simply taken over.
    struct OccupiedNames {
        std::vector<std::string> names;
        explicit OccupiedNames(std::vector<std::string> letters) : names(std::move(letters)) {
            for (const std::string& name : names) {
                int fd = shm_open(("/hello-wayland-" + name).c_str(), O_RDWR | O_CREAT, 0600);
                EXPECT_GE(fd, 0);
                close(fd);
            }
        }
        ~OccupiedNames() {
            for (const std::string& name : names) {
                shm_unlink(("/hello-wayland-" + name).c_str());
            }
        }
    };

    TEST(SharedMemoryFile, CollisionsLeadToNewNamesAndHundredEndIt) {
        OccupiedNames occupied({"velmAA", "velmAB", "velmAC"});
        // The first three names are taken and the fourth is free, hence the four calls expected
        // below.
        ScriptedNames::names = {"velmAA", "velmAB", "velmAC", "velmZZ"};
        ScriptedNames::next = 0;
        ScriptedNames::calls = 0;
        int fd = create_shm_file(4096, &ScriptedNames::Source);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ScriptedNames::calls, 4);
        struct stat info{};
        ASSERT_EQ(fstat(fd, &info), 0);
        EXPECT_EQ(info.st_size, 4096);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        close(fd);
        // Unlinked at once: the free name is not left behind.
        EXPECT_EQ(shm_open("/hello-wayland-velmZZ", O_RDONLY, 0), -1);

        // A list of one taken name is handed out again and again, so every attempt collides. The
        // calls are checked before create_shm_file runs, as that would add its own.
        ScriptedNames::names = {"velmAA"};
        ScriptedNames::next = 0;
        ScriptedNames::calls = 0;
        EXPECT_EQ(anonymous_shm_open(&ScriptedNames::Source), -1);
        EXPECT_EQ(ScriptedNames::calls, 100);
        EXPECT_EQ(create_shm_file(16, &ScriptedNames::Source), -1);
    }

    // The expected numbers follow from four bytes a pixel: 16 * 4 = 64 bytes a row, and 64 * 16 =
    // 1024 bytes for the pool.
    TEST_F(CursorTest, FirstImageIsTransparentArgbOfStrideWidthTimesFour) {
        window->SetCusorImage(16, 16);
        Roundtrip();
        ASSERT_NE(window->cursorSurface, nullptr);
        EXPECT_EQ(window->cursorBufferOldSize, 1024u);
        auto pools = NewRequests("wl_shm", "create_pool");
        ASSERT_EQ(pools.size(), 1u);
        // Argument indexes count the new object's id and the descriptor as well, so the pool's
        // size is at 2.
        EXPECT_EQ(pools[0].Int(2), 1024);
        auto buffers = NewRequests("wl_shm_pool", "create_buffer");
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(buffers[0].Int(1), 0);   // offset
        EXPECT_EQ(buffers[0].Int(2), 16);  // width
        EXPECT_EQ(buffers[0].Int(3), 16);  // height
        EXPECT_EQ(buffers[0].Int(4), 64);  // stride
        EXPECT_EQ(buffers[0].Uint(5), 0u); // WL_SHM_FORMAT_ARGB8888
        auto content = compositor->BufferContent(IdOf(window->cursorWlBuffer));
        ASSERT_TRUE(content.has_value());
        // All bytes zero means alpha zero too, so the pointer shows nothing until something is
        // drawn.
        EXPECT_EQ(content->bytes, std::vector<std::uint8_t>(1024, 0));
        auto damage = NewRequests("wl_surface", "damage");
        ASSERT_FALSE(damage.empty());
        EXPECT_EQ(damage.back().Int(2), 16);
        EXPECT_EQ(damage.back().Int(3), 16);
    }

    TEST_F(CursorTest, SecondImageKeepsSurfaceAndReplacesBuffer) {
        window->SetCusorImage(16, 16);
        wl_surface* surface = window->cursorSurface;
        // The id is taken now because the second image destroys this buffer, after which its proxy
        // may no longer be read.
        const std::uint32_t oldBuffer = IdOf(window->cursorWlBuffer);
        window->SetCusorImage(32, 32);
        Roundtrip();
        EXPECT_EQ(window->cursorSurface, surface);
        EXPECT_EQ(window->cursorBufferOldSize, 4096u);
        auto destroyed = NewRequests("wl_buffer", "destroy");
        // One destroy and two pools show that the buffer was replaced, while the single
        // create_surface below shows that the surface was not. The new size is 32 * 32 * 4 = 4096.
        ASSERT_EQ(destroyed.size(), 1u);
        EXPECT_EQ(destroyed[0].object, oldBuffer);
        auto pools = NewRequests("wl_shm", "create_pool");
        ASSERT_EQ(pools.size(), 2u);
        EXPECT_EQ(pools[1].Int(2), 4096);
        EXPECT_EQ(NewRequests("wl_compositor", "create_surface").size(), 1u);
    }

    TEST_F(CursorTest, RedPixelReadsAsOpaqueRedArgb) {
        window->SetCusorImage(4, 4);
        PixelElement red(Vector<std::uint8_t, 4, 4>(255, 0, 0, 255));
        window->cursorRenderer.transform.children.push_back(&red);
        // Called by hand so that the element has its rectangle before the image is drawn.
        red.UpdatePosition(window->cursorRenderer, window->cursorRenderer.transform);
        window->UpdateCursorImage();
        Roundtrip();
        auto committed = compositor->CommittedContent(IdOf(window->cursorSurface));
        ASSERT_TRUE(committed.has_value());
        ASSERT_EQ(committed->bytes.size(), 64u);
        // ARGB8888 as a little-endian word: B, G, R, A in memory.
        EXPECT_EQ(committed->bytes[0], 0);
        EXPECT_EQ(committed->bytes[1], 0);
        EXPECT_EQ(committed->bytes[2], 255);
        EXPECT_EQ(committed->bytes[3], 255);
        // Byte 23 is the alpha of pixel 5, the second pixel of the second row.
        EXPECT_EQ(committed->bytes[4 * 5 + 3], 0); // an untouched pixel stays transparent
        auto damage = NewRequests("wl_surface", "damage");
        ASSERT_FALSE(damage.empty());
        EXPECT_EQ(damage.back().Int(0), 0);
        EXPECT_EQ(damage.back().Int(1), 0);
        // The rectangle reaches far beyond the 4 by 4 image, so an update marks the whole surface
        // as changed.
        EXPECT_EQ(damage.back().Int(2), 9999999);
        EXPECT_EQ(damage.back().Int(3), 99999999);
    }

    // Updates in a row, read as the compositor reads them after each: a pixel that nothing
    // redraws keeps its colour, and a redrawn one shows its new colour, however many updates
    // come with or without a change in between.
    TEST_F(CursorTest, RepeatedUpdatesShowEveryPixelInItsOwnColour) {
        const Pixel red(255, 0, 0, 255);
        const Pixel colours[] = {Pixel(0, 255, 0, 255), Pixel(0, 0, 255, 128)};
        struct Case {
            const char* name;
            // One entry for each update, telling whether the second pixel changes its colour just
            // before it. With false, true, true the expected colours are green, blue, green.
            std::vector<bool> changeBeforeUpdate;
        };
        const Case cases[] = {
            {"two updates, no change", {false, false}},
            {"three updates, no change", {false, false, false}},
            {"two updates, a change between", {false, true}},
            {"three updates, changes between", {false, true, true}},
            {"three updates, a change in the middle", {false, true, false}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            window->SetCusorImage(4, 4);
            PixelElement still(red, 0);
            PixelElement changing(colours[0], 1);
            for (PixelElement* element : {&still, &changing}) {
                window->cursorRenderer.transform.children.push_back(element);
                element->UpdatePosition(window->cursorRenderer, window->cursorRenderer.transform);
            }
            std::size_t colour = 0;
            for (std::size_t update = 0; update < c.changeBeforeUpdate.size(); update++) {
                if (c.changeBeforeUpdate[update]) {
                    // Switches between index 0 and 1, so each change really gives a different
                    // colour.
                    colour = 1 - colour;
                    changing.buffer[0] = colours[colour];
                    // The new colour comes with every redraw flag set; the still pixel gets
                    // neither, and must keep its red all the same.
                    changing.redraw.fill(true);
                }
                window->UpdateCursorImage();
                // Inside the loop, so that each update's commit is read by itself and not just the
                // last one.
                Roundtrip();
                auto committed = compositor->CommittedContent(IdOf(window->cursorSurface));
                ASSERT_TRUE(committed.has_value());
                ASSERT_EQ(committed->bytes.size(), 64u);
                const std::vector<std::uint8_t>& bytes = committed->bytes;
                EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
                          ArgbBytes(red))
                    << "update " << update + 1;
                EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 8),
                          ArgbBytes(colours[colour]))
                    << "update " << update + 1;
                // The remaining 64 - 8 = 56 bytes are the fourteen pixels that no element covers.
                EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.end()),
                          std::vector<std::uint8_t>(56, 0))
                    << "update " << update + 1;
            }
        }
    }

    TEST_F(CursorTest, PointerEnterSetsCursorUntilDefaultIsRestored) {
        // 1 is the pointer bit of the seat's capabilities. The roundtrip lets the client take up
        // the pointer before an enter event is sent to it.
        compositor->SeatCapabilities(1);
        Roundtrip();
        window->SetCusorImage(8, 8);
        const std::uint32_t cursorId = IdOf(window->cursorSurface);
        const std::uint32_t serial = compositor->PointerEnter(IdOf(window->surface), 1, 1);
        Roundtrip();
        auto cursors = compositor->Requests("wl_pointer", "set_cursor");
        ASSERT_EQ(cursors.size(), 1u);
        // The protocol wants set_cursor to carry the serial of the enter event that it answers.
        EXPECT_EQ(cursors[0].Uint(0), serial);
        EXPECT_EQ(cursors[0].Object(1), cursorId);
        EXPECT_EQ(cursors[0].Int(2), 0);
        EXPECT_EQ(cursors[0].Int(3), 0);

        window->SetCusorImageDefault();
        EXPECT_EQ(window->cursorSurface, nullptr);
        // Leaving and entering again gives the client a fresh occasion to set a cursor. The count
        // staying at 1 shows that it no longer does.
        compositor->PointerLeave(IdOf(window->surface));
        compositor->PointerEnter(IdOf(window->surface), 1, 1);
        Roundtrip();
        EXPECT_EQ(compositor->Requests("wl_pointer", "set_cursor").size(), 1u);
        // The removed image's memory is gone, and a new image starts cleanly.
        EXPECT_EQ(window->cursorBufferOldSize, 0u);
        window->SetCusorImage(8, 8);
        Roundtrip();
        EXPECT_NE(window->cursorSurface, nullptr);
    }

    TEST_F(CursorTest, UnrepresentableSizesAreRefusedBeforeAnythingIsReleased) {
        window->SetCusorImage(16, 16);
        wl_buffer* buffer = window->cursorWlBuffer;
        // Two sizes have no area. The third would need 65535 * 65535 * 4 = 17179344900 bytes, more
        // than the signed 32-bit size of a wl_shm pool can hold.
        for (auto [x, y] :
             {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {0, 16}, {65535, 65535}}) {
            EXPECT_THROW(window->SetCusorImage(x, y), std::runtime_error) << x << "x" << y;
            EXPECT_EQ(window->cursorWlBuffer, buffer);
            EXPECT_EQ(window->cursorBufferOldSize, 1024u);
        }
        // Needed before the check for destroy requests: one still waiting in the client would
        // otherwise go unseen.
        Roundtrip();
        EXPECT_TRUE(NewRequests("wl_buffer", "destroy").empty());
    }

    TEST_F(CursorTest, FailedFileCreationKeepsThePreviousImage) {
        window->SetCusorImage(16, 16);
        wl_buffer* buffer = window->cursorWlBuffer;
        // With no descriptor left, shm_open fails with EMFILE.
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        std::vector<int> hogs;
        rlimit tight = saved;
        // The limit bounds descriptor numbers, not how many are open, so a few may still be free
        // below it; the loop that follows fills them until open fails. Only the soft limit is
        // lowered, which lets the process raise it again.
        tight.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 4);
        setrlimit(RLIMIT_NOFILE, &tight);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) {
            hogs.push_back(fd);
        }
        try {
            window->SetCusorImage(32, 32);
            // Does not leave the test, unlike FAIL, so the descriptors are closed and the limit is
            // restored in this case too.
            ADD_FAILURE() << "SetCusorImage succeeded without descriptors";
        } catch (const std::runtime_error& error) {
            // 4096 is the new image's 32 * 32 * 4 bytes, not the size of the image that is kept.
            EXPECT_STREQ(error.what(), "creating a buffer file for 4096B failed");
        }
        for (int fd : hogs) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved);
        EXPECT_EQ(window->cursorWlBuffer, buffer);
        EXPECT_EQ(window->cursorBufferOldSize, 1024u);
        // The kept image can still be updated, and the same size that failed before now succeeds,
        // so the failure left nothing behind that blocks a later image.
        window->UpdateCursorImage();
        window->SetCusorImage(32, 32);
        EXPECT_EQ(window->cursorBufferOldSize, 4096u);
        window->SetCusorImageDefault();
        Roundtrip();
    }
} // namespace
