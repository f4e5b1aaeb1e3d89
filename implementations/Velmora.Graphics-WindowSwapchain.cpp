module;
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <span>
#include <vector>
#include <vulkan/vulkan.h>
module Velmora.Graphics:WindowSwapchain_impl;
import :Window;
import :Device;

namespace Velmora {
    namespace {
        // The value by which a surface leaves the extent to the swapchain.
        constexpr std::uint32_t extentOfSwapchain = 0xFFFFFFFF;
    } // namespace

    void Window::CreateSwapchain() {
        const VkSwapchainKHR oldSwapchain = swapChain;

        VkSurfaceCapabilitiesKHR surfCaps{};
        Device::CheckVkResult(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(Device::physDevice,
                                                                        vulkanSurface, &surfCaps));
        const VkExtent2D swapchainExtent = ChooseSwapchainExtent(surfCaps, width, height);
        width = swapchainExtent.width;
        height = swapchainExtent.height;

        std::uint32_t presentModeCount = 0;
        Device::CheckVkResult(vkGetPhysicalDeviceSurfacePresentModesKHR(
            Device::physDevice, vulkanSurface, &presentModeCount, nullptr));
        assert(presentModeCount > 0);
        std::vector<VkPresentModeKHR> presentModes(presentModeCount);
        Device::CheckVkResult(vkGetPhysicalDeviceSurfacePresentModesKHR(
            Device::physDevice, vulkanSurface, &presentModeCount, presentModes.data()));
        presentModes.resize(presentModeCount);

        const VkSwapchainCreateInfoKHR swapchainCI =
            DescribeSwapchain(vulkanSurface, colorFormat, colorSpace, surfCaps, presentModes,
                              swapchainExtent, oldSwapchain, presentModeRequest);
        VkSwapchainKHR newSwapchain = VK_NULL_HANDLE;
        Device::CheckVkResult(
            vkCreateSwapchainKHR(Device::device, &swapchainCI, nullptr, &newSwapchain));
        swapChain = newSwapchain;
        presentMode = swapchainCI.presentMode;

        if (oldSwapchain != VK_NULL_HANDLE) {
            // A frame presented just before may still be executing on the old images. With
            // frames in flight the slots' fences say when the frames are done, and every slot
            // is free for onSwapchainRecreated's listeners; their presentations have no fence
            // (that needs swapchain maintenance), so only the queue's idleness tells that the
            // old swapchain is out of use, which is waited for after the fences.
            if (framesInFlight > 1) {
                WaitForFramesInFlight();
            }
            Device::CheckVkResult(vkQueueWaitIdle(Device::queue));
            vkDestroySwapchainKHR(Device::device, oldSwapchain, nullptr);
        }

        // The driver may create more images than asked for (or fewer, on a surface whose
        // maximum is lower); all of them are kept, and the per-frame slots view the first
        // numFrames.
        std::uint32_t count = 0;
        Device::CheckVkResult(vkGetSwapchainImagesKHR(Device::device, swapChain, &count, nullptr));
        swapchainImages.assign(count, VK_NULL_HANDLE);
        Device::CheckVkResult(
            vkGetSwapchainImagesKHR(Device::device, swapChain, &count, swapchainImages.data()));
        swapchainImages.resize(count);
        imageCount = count;
        if (slotFences[0] != VK_NULL_HANDLE) {
            ProvideImageSemaphores();
        }
        swapchainImageViews.clear();
        for (VkImage image : swapchainImages) {
            swapchainImageViews.push_back(DescribeImageView(image, colorFormat));
        }
        const std::size_t slotImages = std::min<std::size_t>(numFrames, imageCount);
        images = std::span<const VkImage>(swapchainImages).first(slotImages);
        imageViews = std::span<const VkImageViewCreateInfo>(swapchainImageViews).first(slotImages);

        // No image may be touched before it is acquired, so the first frame on each image
        // moves it out of the undefined layout.
        imageLayouts.assign(imageCount, VK_IMAGE_LAYOUT_UNDEFINED);
        // Each slot's first frame announces its image (onFrameImageChanged), so that the event
        // is first dispatched, and its listeners' dispatch plan built, in the first frame and
        // not in a later one that meets an image beyond the slots.
        for (std::uint32_t slot = 0; slot < numFrames; slot++) {
            frameImages[slot] = UINT32_MAX;
        }

        if (oldSwapchain != VK_NULL_HANDLE) {
            onSwapchainRecreated.Invoke();
        }
    }

    VkExtent2D Window::ChooseSwapchainExtent(const VkSurfaceCapabilitiesKHR& surfCaps,
                                             std::uint32_t width, std::uint32_t height) {
        if (surfCaps.currentExtent.width == extentOfSwapchain) {
            return VkExtent2D{width, height};
        }
        return surfCaps.currentExtent;
    }

    VkPresentModeKHR Window::ChoosePresentMode(std::span<const VkPresentModeKHR> presentModes,
                                               VkPresentModeKHR request) {
        // FIFO is the one mode every presentation engine supports; it paces frames. The
        // shared modes need images of another kind and are never taken.
        const bool swapchainMode = request == VK_PRESENT_MODE_MAILBOX_KHR ||
                                   request == VK_PRESENT_MODE_IMMEDIATE_KHR ||
                                   request == VK_PRESENT_MODE_FIFO_RELAXED_KHR;
        if (swapchainMode &&
            std::find(presentModes.begin(), presentModes.end(), request) != presentModes.end()) {
            return request;
        }
        return VK_PRESENT_MODE_FIFO_KHR;
    }

    VkSurfaceTransformFlagBitsKHR
    Window::ChoosePreTransform(const VkSurfaceCapabilitiesKHR& surfCaps) {
        if (surfCaps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) {
            return VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        }
        return surfCaps.currentTransform;
    }

    VkCompositeAlphaFlagBitsKHR
    Window::ChooseCompositeAlpha(VkCompositeAlphaFlagsKHR supportedCompositeAlpha) {
        const VkCompositeAlphaFlagBitsKHR compositeAlphaFlags[] = {
            VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR,
            VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
            VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR,
            VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
        };
        for (VkCompositeAlphaFlagBitsKHR candidate : compositeAlphaFlags) {
            if (supportedCompositeAlpha & candidate) {
                return candidate;
            }
        }
        return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    }

    std::uint32_t Window::ChooseImageCount(const VkSurfaceCapabilitiesKHR& surfCaps) {
        // numFrames is what the window wants; asking for fewer than the surface's minimum or
        // more than its maximum (0: none) is invalid, so the surface's limits win.
        std::uint32_t count = std::max<std::uint32_t>(numFrames, surfCaps.minImageCount);
        if (surfCaps.maxImageCount != 0) {
            count = std::min(count, surfCaps.maxImageCount);
        }
        return count;
    }

    VkSwapchainCreateInfoKHR
    Window::DescribeSwapchain(VkSurfaceKHR surface, VkFormat format, VkColorSpaceKHR colorSpace,
                              const VkSurfaceCapabilitiesKHR& surfCaps,
                              std::span<const VkPresentModeKHR> presentModes, VkExtent2D extent,
                              VkSwapchainKHR oldSwapchain, VkPresentModeKHR presentModeRequest) {
        VkSwapchainCreateInfoKHR swapchainCI{};
        swapchainCI.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
        swapchainCI.pNext = nullptr;
        swapchainCI.flags = 0;
        swapchainCI.surface = surface;
        swapchainCI.minImageCount = ChooseImageCount(surfCaps);
        swapchainCI.imageFormat = format;
        swapchainCI.imageColorSpace = colorSpace;
        swapchainCI.imageExtent = extent;
        swapchainCI.imageArrayLayers = 1;
        // The ray-tracing shaders write the images directly.
        swapchainCI.imageUsage = VK_IMAGE_USAGE_STORAGE_BIT;
        swapchainCI.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        swapchainCI.queueFamilyIndexCount = 0;
        swapchainCI.pQueueFamilyIndices = nullptr;
        swapchainCI.preTransform = ChoosePreTransform(surfCaps);
        swapchainCI.compositeAlpha = ChooseCompositeAlpha(surfCaps.supportedCompositeAlpha);
        swapchainCI.presentMode = ChoosePresentMode(presentModes, presentModeRequest);
        swapchainCI.clipped = VK_TRUE;
        swapchainCI.oldSwapchain = oldSwapchain;
        return swapchainCI;
    }

    VkImageViewCreateInfo Window::DescribeImageView(VkImage image, VkFormat format) {
        VkImageViewCreateInfo view{};
        view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        view.pNext = nullptr;
        view.flags = 0;
        view.image = image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = format;
        view.components = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_B,
                           VK_COMPONENT_SWIZZLE_A};
        view.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        view.subresourceRange.baseMipLevel = 0;
        view.subresourceRange.levelCount = 1;
        view.subresourceRange.baseArrayLayer = 0;
        view.subresourceRange.layerCount = 1;
        return view;
    }
} // namespace Velmora
