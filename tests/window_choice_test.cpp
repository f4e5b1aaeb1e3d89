// The window's choices of surface format, swapchain and viewport, computed without a device.
#include <gtest/gtest.h>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>
#include <wayland-util.h>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

using namespace Velmora;

namespace {
    // Baseline capabilities for these tests. Callers get their own copy by value and overwrite
    // just the fields under test, so a changed default here also moves results in tests that leave
    // that field alone. The create info test, for one, expects 3 images because of the minimum of
    // 2 set here.
    VkSurfaceCapabilitiesKHR Capabilities() {
        VkSurfaceCapabilitiesKHR caps{};
        caps.minImageCount = 2;
        // In Vulkan a maximum of 0 means there is no upper limit, so clamping straight to this
        // field would ask for no images at all.
        caps.maxImageCount = 0;
        // Both fields at their largest value are Vulkan's sign that the surface takes its size
        // from the swapchain. The extent test relies on it to get its requested size back.
        caps.currentExtent = {0xFFFFFFFF, 0xFFFFFFFF};
        caps.minImageExtent = {1, 1};
        caps.maxImageExtent = {16384, 16384};
        caps.maxImageArrayLayers = 1;
        caps.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        caps.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        caps.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        caps.supportedUsageFlags = VK_IMAGE_USAGE_STORAGE_BIT;
        return caps;
    }
} // namespace

// The first entry in the driver's list that is either B8G8R8A8_UNORM or R8G8B8A8_UNORM wins.
// Neither ranks above the other: the first two cases hold the same entries in swapped order and
// expect different results.
TEST(WindowSurfaceFormat, DriverOrderDecidesBetweenThePreferredFormats) {
    struct Case {
        std::vector<VkSurfaceFormatKHR> formats;
        VkSurfaceFormatKHR expected;
    };
    const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const VkColorSpaceKHR passThrough = VK_COLOR_SPACE_PASS_THROUGH_EXT;
    // In the lavapipe case entry 0 is an sRGB format and is passed over; entry 1 is the first of
    // the two preferred formats, so it is chosen even though the other one follows at entry 3.
    const std::vector<Case> cases = {
        {{{VK_FORMAT_B8G8R8A8_UNORM, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
         {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
        {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
         {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
        // Neither preferred format: the first entry, with its colour space.
        {{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, passThrough}, {VK_FORMAT_R5G6B5_UNORM_PACK16, srgb}},
         {VK_FORMAT_A2B10G10R10_UNORM_PACK32, passThrough}},
        // The colour space of the selected entry is taken whatever it is.
        {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, passThrough}},
         {VK_FORMAT_R8G8B8A8_UNORM, passThrough}},
        // What lavapipe reports on Wayland: sRGB formats come first.
        {{{VK_FORMAT_B8G8R8A8_SRGB, srgb},
          {VK_FORMAT_B8G8R8A8_UNORM, srgb},
          {VK_FORMAT_R8G8B8A8_SRGB, srgb},
          {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
         {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
        {{{VK_FORMAT_R8G8B8A8_UNORM, passThrough}}, {VK_FORMAT_R8G8B8A8_UNORM, passThrough}},
    };
    for (std::size_t i = 0; i < cases.size(); i++) {
        const VkSurfaceFormatKHR chosen = Window::ChooseSurfaceFormat(cases[i].formats);
        // VkSurfaceFormatKHR is a plain C struct without a comparison operator, so its two fields
        // are compared one by one. The index in the message tells which case failed, as all of
        // them share these lines.
        EXPECT_EQ(chosen.format, cases[i].expected.format) << "case " << i;
        EXPECT_EQ(chosen.colorSpace, cases[i].expected.colorSpace) << "case " << i;
    }
}

// Covers both branches of the extent choice: with the special current extent the requested size
// counts, with a definite one the request is ignored.
TEST(WindowSwapchainChoice, ExtentFollowsTheSurfaceUnlessItLeavesItToTheSwapchain) {
    VkSurfaceCapabilitiesKHR caps = Capabilities();
    // 1280 x 720 lies inside the baseline limits of 1 to 16384, so the request comes back
    // unchanged.
    VkExtent2D extent = Window::ChooseSwapchainExtent(caps, 1280, 720);
    EXPECT_EQ(extent.width, 1280u);
    EXPECT_EQ(extent.height, 720u);

    caps.currentExtent = {800, 600};
    extent = Window::ChooseSwapchainExtent(caps, 1280, 720);
    EXPECT_EQ(extent.width, 800u);
    EXPECT_EQ(extent.height, 600u);

    // A definite extent is taken as it is, not clamped to the limits.
    caps.currentExtent = {20000, 5};
    // The limits are narrowed so that 20000 is too wide and 5 too low. Clamping would give 4096 x
    // 10, which the expectations below tell apart from the surface's own 20000 x 5.
    caps.minImageExtent = {10, 10};
    caps.maxImageExtent = {4096, 4096};
    extent = Window::ChooseSwapchainExtent(caps, 1280, 720);
    EXPECT_EQ(extent.width, 20000u);
    EXPECT_EQ(extent.height, 5u);
}

// Calls the chooser without a request. FIFO stands last in the two longer lists, so simply taking
// the driver's first entry would fail. Vulkan obliges surfaces that can present to offer FIFO,
// which makes it a dependable default.
TEST(WindowSwapchainChoice, PresentModeIsAlwaysFifo) {
    const std::vector<std::vector<VkPresentModeKHR>> lists = {
        {VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR},
        {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR},
        {VK_PRESENT_MODE_FIFO_KHR},
    };
    for (const auto& modes : lists) {
        EXPECT_EQ(Window::ChoosePresentMode(modes), VK_PRESENT_MODE_FIFO_KHR);
    }
}

// With a request as second argument, the mode is used if the list holds it and FIFO is returned
// otherwise. The shared mode is the exception, falling back to FIFO even when listed.
TEST(WindowSwapchainChoice, RequestedPresentModeIsTakenWhereTheSurfaceHasIt) {
    const std::vector<VkPresentModeKHR> all = {
        VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR};
    const std::vector<VkPresentModeKHR> fifoOnly = {VK_PRESENT_MODE_FIFO_KHR};
    const std::vector<VkPresentModeKHR> withShared = {VK_PRESENT_MODE_FIFO_KHR,
                                                      VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR};
    struct Case {
        // Points at one of the lists declared above, which must therefore outlive the cases.
        const std::vector<VkPresentModeKHR>* supported;
        VkPresentModeKHR request;
        VkPresentModeKHR expected;
    };
    const Case cases[] = {
        {&all, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_MAILBOX_KHR},
        {&all, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR},
        {&all, VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_KHR},
        {&fifoOnly, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR},
        {&fifoOnly, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR},
        // A shared mode needs images of another kind: never taken, even where supported.
        {&withShared, VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, VK_PRESENT_MODE_FIFO_KHR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Window::ChoosePresentMode(*c.supported, c.request), c.expected)
            << "request " << c.request << " of " << c.supported->size() << " modes";
    }
}

// Checks how the state array of a toplevel configure event becomes flags: 1, 4 and 7 come back as
// maximized, activated and tiledTop. 99 matches no flag and must be skipped without disturbing the
// others.
TEST(WindowLiveSize, ConfigureStatesAndSizesAreRead) {
    std::vector<std::uint32_t> states = {1, 4, 7, 99};
    // Size and allocation are counted in bytes, here 4 states of 4 bytes, so 16. The array only
    // borrows the vector's memory: the vector has to stay alive and unresized, and
    // wl_array_release must not be called on it.
    wl_array array{states.size() * sizeof(std::uint32_t), states.size() * sizeof(std::uint32_t),
                   states.data()};
    const ToplevelConfigure read = Window::ReadConfigure(800, 600, &array);
    EXPECT_EQ(read.width, 800);
    EXPECT_EQ(read.height, 600);
    EXPECT_TRUE(read.maximized);
    EXPECT_FALSE(read.fullscreen);
    EXPECT_FALSE(read.resizing);
    EXPECT_TRUE(read.activated);
    EXPECT_FALSE(read.tiledLeft);
    EXPECT_FALSE(read.tiledRight);
    EXPECT_TRUE(read.tiledTop);
    EXPECT_FALSE(read.tiledBottom);

    // A negative size is read as 0, and a null state array as no states. FollowedLogicalSize then
    // takes a 0 as "keep the current size", so a negative number never reaches the unsigned
    // extent.
    const ToplevelConfigure none = Window::ReadConfigure(-5, 0, nullptr);
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.height, 0);
    EXPECT_FALSE(none.maximized || none.fullscreen || none.resizing || none.activated);
}

// Runs the two steps in the order a configure needs them: FollowedLogicalSize settles the logical
// size, then DevicePixels multiplies it by the scale and rounds to the nearest pixel.
TEST(WindowLiveSize, FollowedSizeIsTheConfiguredOneTimesTheScale) {
    struct Case {
        std::int32_t configuredWidth, configuredHeight;
        float scale;
        std::uint32_t width, height;
    };
    // In the row with 0 x 300 at scale 2, the width falls back to the current 640 and becomes
    // 1280, while the height takes the configured 300 and becomes 600.
    const Case cases[] = {
        {800, 600, 1.0f, 800, 600},    {800, 600, 2.0f, 1600, 1200},
        {853, 480, 1.5f, 1280, 720},   // 1279.5 rounds away from zero
        {0, 0, 1.0f, 640, 480},        // 0: the current logical size stays
        {0, 300, 2.0f, 1280, 600},     // each direction on its own
        {1276, 693, 1.25f, 1595, 866}, // 866.25
    };
    for (const Case& c : cases) {
        ToplevelConfigure configure;
        configure.width = c.configuredWidth;
        configure.height = c.configuredHeight;
        // 640 x 480 plays the current logical size, used only in a direction whose configured
        // value is 0.
        const VkExtent2D logical = Window::FollowedLogicalSize(configure, 640, 480);
        EXPECT_EQ(Window::DevicePixels(static_cast<std::int32_t>(logical.width), c.scale), c.width)
            << c.configuredWidth << " at " << c.scale;
        EXPECT_EQ(Window::DevicePixels(static_cast<std::int32_t>(logical.height), c.scale),
                  c.height)
            << c.configuredHeight << " at " << c.scale;
    }
}

// CheckSize must throw when either direction is 0 or exceeds the surface's maximum. The maximum
// itself is still allowed, as the accepted 4096 x 2048 shows.
TEST(WindowLiveSize, ResizeRefusesSizesWithoutPixelsOrBeyondTheSurface) {
    VkSurfaceCapabilitiesKHR caps = Capabilities();
    // The two limits differ so that mixing up the directions shows: 4097 and 2049 are each one
    // pixel too many on their own axis, yet 2049 would pass as a width.
    caps.maxImageExtent = {4096, 2048};
    for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{0, 600},
                                 {800, 0},
                                 {0, 0},
                                 {4097, 600},
                                 {800, 2049}}) {
        EXPECT_THROW(Window::CheckSize(width, height, caps), std::runtime_error)
            << width << " x " << height;
    }
    for (auto [width, height] :
         {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {4096, 2048}, {800, 600}}) {
        EXPECT_NO_THROW(Window::CheckSize(width, height, caps)) << width << " x " << height;
    }
    // EXPECT_THROW would check only the type, so the exception is caught by hand to compare its
    // text. FAIL is reached if nothing was thrown.
    try {
        Window::CheckSize(5000, 600, caps);
        FAIL() << "5000 x 600 was taken";
    } catch (const std::runtime_error& error) {
        // The whole text is compared, including the refused size and both limits, so rewording the
        // message in CheckSize means changing it here too.
        EXPECT_STREQ(error.what(), "Window::Resize: 5000 x 600 pixels: the surface's images are "
                                   "at most 4096 x 2048 pixels");
    }
}

// Identity is chosen whenever it is supported, even if the surface is currently rotated; otherwise
// the current transform is kept.
TEST(WindowSwapchainChoice, PreTransformIsIdentityWhenSupported) {
    struct Case {
        VkSurfaceTransformFlagsKHR supported;
        VkSurfaceTransformFlagBitsKHR current;
        VkSurfaceTransformFlagBitsKHR expected;
    };
    // The last row supports 180 and 270 degrees with 270 current and expects 270, so picking the
    // lowest supported bit would fail.
    const Case cases[] = {
        {VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
         VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR},
        {VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR,
         VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR},
        {VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR,
         VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR},
        {VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR,
         VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR, VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR},
    };
    for (const Case& c : cases) {
        VkSurfaceCapabilitiesKHR caps = Capabilities();
        caps.supportedTransforms = c.supported;
        caps.currentTransform = c.current;
        EXPECT_EQ(Window::ChoosePreTransform(caps), c.expected) << c.supported;
    }
}

// The rows put opaque ahead of pre-multiplied and inherit, and each of the two multiplied modes
// ahead of inherit. No row offers both multiplied modes together, so their order relative to each
// other is not fixed here.
TEST(WindowSwapchainChoice, CompositeAlphaTakesTheFirstSupportedCandidate) {
    struct Case {
        VkCompositeAlphaFlagsKHR supported;
        VkCompositeAlphaFlagBitsKHR expected;
    };
    const Case cases[] = {
        {VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
         VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR},
        {VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
         VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR},
        {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
         VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR},
        {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
         VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR},
        {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR},
        // Nothing supported: stays opaque.
        {0, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Window::ChooseCompositeAlpha(c.supported), c.expected) << c.supported;
    }
}

// The count is the larger of 3 and the surface's minimum, then cut to the maximum unless that is
// 0.
TEST(WindowSwapchainChoice, ImageCountStaysWithinTheSurfaceLimits) {
    struct Case {
        std::uint32_t minImageCount;
        std::uint32_t maxImageCount; // 0: no limit
        std::uint32_t expected;
    };
    // A minimum of 1 with a maximum of 2 is raised to 3 and cut back to 2. A minimum of 4 without
    // a limit stays 4, so the rule is not "one more than the minimum".
    const Case cases[] = {
        {1, 0, 3}, {2, 8, 3}, {3, 3, 3}, {4, 0, 4}, // lavapipe on Wayland
        {5, 6, 5}, {1, 2, 2}, {2, 2, 2},
    };
    for (const Case& c : cases) {
        VkSurfaceCapabilitiesKHR caps = Capabilities();
        caps.minImageCount = c.minImageCount;
        caps.maxImageCount = c.maxImageCount;
        EXPECT_EQ(Window::ChooseImageCount(caps), c.expected)
            << c.minImageCount << ".." << c.maxImageCount;
    }
}

// DescribeSwapchain has to combine the separate choices tested above into one create info and fill
// in the constant fields. Nothing is created, so no device is needed.
TEST(WindowSwapchainChoice, CreateInfoIsForStorageImagesOnly) {
    VkSurfaceCapabilitiesKHR caps = Capabilities();
    // Alpha and transform are moved away from the baseline's opaque and identity, so the expected
    // values further down can only come from these capabilities and not from fixed defaults.
    caps.supportedCompositeAlpha =
        VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    caps.supportedTransforms = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    caps.currentTransform = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    const std::vector<VkPresentModeKHR> modes = {VK_PRESENT_MODE_MAILBOX_KHR,
                                                 VK_PRESENT_MODE_FIFO_KHR};
    // Made-up handle values are enough, since they are only compared and never passed to a Vulkan
    // call.
    const auto surface = reinterpret_cast<VkSurfaceKHR>(std::uintptr_t{0x5000});
    const auto old = reinterpret_cast<VkSwapchainKHR>(std::uintptr_t{0x6000});

    // No present mode is requested here, so FIFO is expected below although mailbox comes first in
    // the list.
    const VkSwapchainCreateInfoKHR info = Window::DescribeSwapchain(
        surface, VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, caps, modes,
        VkExtent2D{1280, 720}, old);
    EXPECT_EQ(info.sType, VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    EXPECT_EQ(info.pNext, nullptr);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.surface, surface);
    // The baseline minimum of 2 is raised to 3, with no maximum to cut it.
    EXPECT_EQ(info.minImageCount, 3u);
    EXPECT_EQ(info.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(info.imageColorSpace, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR);
    EXPECT_EQ(info.imageExtent.width, 1280u);
    EXPECT_EQ(info.imageExtent.height, 720u);
    EXPECT_EQ(info.imageArrayLayers, 1u);
    // The cast gives both sides the same type: the field is an integer flag mask, the constant an
    // enumerator. Equality also rules out extra usage bits.
    EXPECT_EQ(info.imageUsage, static_cast<VkImageUsageFlags>(VK_IMAGE_USAGE_STORAGE_BIT));
    // With exclusive sharing Vulkan does not read the queue family list, which is why it is
    // expected to be empty below.
    EXPECT_EQ(info.imageSharingMode, VK_SHARING_MODE_EXCLUSIVE);
    EXPECT_EQ(info.queueFamilyIndexCount, 0u);
    EXPECT_EQ(info.pQueueFamilyIndices, nullptr);
    EXPECT_EQ(info.preTransform, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR);
    EXPECT_EQ(info.compositeAlpha, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR);
    EXPECT_EQ(info.presentMode, VK_PRESENT_MODE_FIFO_KHR);
    EXPECT_EQ(info.clipped, VK_TRUE);
    // Passing the previous swapchain lets the driver reuse its resources when the window is
    // recreated at another size.
    EXPECT_EQ(info.oldSwapchain, old);
}

// What the window asked for reaches the create info where the surface has it.
TEST(WindowSwapchainChoice, CreateInfoCarriesTheRequestedPresentModeWhereOffered) {
    const VkSurfaceCapabilitiesKHR caps = Capabilities();
    const std::vector<VkPresentModeKHR> all = {
        VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR};
    const std::vector<VkPresentModeKHR> noMailbox = {VK_PRESENT_MODE_IMMEDIATE_KHR,
                                                     VK_PRESENT_MODE_FIFO_KHR};
    const std::vector<VkPresentModeKHR> fifoOnly = {VK_PRESENT_MODE_FIFO_KHR};
    struct Case {
        const std::vector<VkPresentModeKHR>* offered;
        VkPresentModeKHR request;
        VkPresentModeKHR expected;
    };
    // When mailbox is requested but missing, the result is FIFO and not the immediate mode that
    // heads that list: a failed request never turns into another unsynchronised mode.
    const Case cases[] = {
        {&all, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_MAILBOX_KHR},
        {&all, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR},
        {&noMailbox, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR},
        {&noMailbox, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR},
        {&fifoOnly, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR},
        {&fifoOnly, VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_FIFO_KHR},
    };
    for (const Case& c : cases) {
        // Null handles suffice because only the present mode is checked. The request is the last
        // argument, which the previous test leaves out.
        const VkSwapchainCreateInfoKHR info = Window::DescribeSwapchain(
            VK_NULL_HANDLE, VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, caps,
            *c.offered, VkExtent2D{640, 480}, VK_NULL_HANDLE, c.request);
        EXPECT_EQ(info.presentMode, c.expected)
            << "request " << c.request << " of " << c.offered->size() << " modes";
    }
}

// The channels must be mapped by name. VK_COMPONENT_SWIZZLE_IDENTITY, the value of a zeroed
// struct, would have the same effect on the image but fail these comparisons.
TEST(WindowSwapchainChoice, ImageViewDescriptionNamesEverySwizzle) {
    const auto image = reinterpret_cast<VkImage>(std::uintptr_t{0x7000});
    const VkImageViewCreateInfo view = Window::DescribeImageView(image, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(view.sType, VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    EXPECT_EQ(view.pNext, nullptr);
    EXPECT_EQ(view.flags, 0u);
    EXPECT_EQ(view.image, image);
    EXPECT_EQ(view.viewType, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_EQ(view.format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(view.components.r, VK_COMPONENT_SWIZZLE_R);
    EXPECT_EQ(view.components.g, VK_COMPONENT_SWIZZLE_G);
    EXPECT_EQ(view.components.b, VK_COMPONENT_SWIZZLE_B);
    EXPECT_EQ(view.components.a, VK_COMPONENT_SWIZZLE_A);
    EXPECT_EQ(view.subresourceRange.aspectMask,
              static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_COLOR_BIT));
    // One mip level and one layer match the single array layer the swapchain images are described
    // with.
    EXPECT_EQ(view.subresourceRange.baseMipLevel, 0u);
    EXPECT_EQ(view.subresourceRange.levelCount, 1u);
    EXPECT_EQ(view.subresourceRange.baseArrayLayer, 0u);
    EXPECT_EQ(view.subresourceRange.layerCount, 1u);
}

// Rounding up keeps the logical size large enough to cover all pixels: 1280 / 1.5 is 853.33 and
// gives 854, 1281 / 2 is 640.5 and gives 641. A single pixel at scale 3 gives 1, never 0.
TEST(WindowViewport, LogicalSizeIsThePixelSizeOverTheScaleRoundedUp) {
    struct Case {
        std::uint32_t pixels;
        float scale;
        std::int32_t expected;
    };
    const Case cases[] = {
        {1280, 1.5f, 854}, {720, 1.5f, 480},  {1280, 1.0f, 1280},  {720, 1.0f, 720},
        {1280, 2.0f, 640}, {1281, 2.0f, 641}, {1280, 1.25f, 1024}, {1, 3.0f, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Window::LogicalSize(c.pixels, c.scale), c.expected)
            << c.pixels << " / " << c.scale;
    }
}

// The argument is divided by 120, so 150 gives 1.25. Exact comparison works because all four
// results can be represented exactly as floats.
TEST(WindowViewport, PreferredScaleIsInHundredTwentieths) {
    EXPECT_EQ(Window::PreferredScale(120), 1.0f);
    EXPECT_EQ(Window::PreferredScale(180), 1.5f);
    EXPECT_EQ(Window::PreferredScale(240), 2.0f);
    EXPECT_EQ(Window::PreferredScale(150), 1.25f);
}

// Without a connected display both ways of constructing a window, with and without a title, must
// throw.
TEST(WindowWithoutDevice, ConstructionRefusesAndRegistersNothing) {
    // Device::display is shared by the whole process. If an earlier test has connected it, this
    // stops the test before it would open real windows.
    ASSERT_EQ(Device::display, nullptr);
    EXPECT_THROW(Window(1280, 720), std::runtime_error);
    EXPECT_THROW(Window(1280, 720, "HelloVulkan"), std::runtime_error);
    // A constructor that throws never has its destructor run, so an entry made before the throw
    // would stay in the list with no window behind it.
    EXPECT_TRUE(Device::windows.empty());
}
