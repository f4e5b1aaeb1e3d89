module;
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:DeviceRequirements;

export namespace Velmora {
    // The structures of every feature the framework enables, linked in the order the device
    // creation chains them: features, acceleration structure, ray-tracing pipeline, Vulkan 1.2,
    // 16-bit storage, descriptor heap, untyped pointers. Each starts with its structure type
    // and every feature false. The links point into the object itself: it stays where it is.
    struct DeviceFeatureChain {
        VkPhysicalDeviceFeatures2 features{};
        VkPhysicalDeviceAccelerationStructureFeaturesKHR accelerationStructure{};
        VkPhysicalDeviceRayTracingPipelineFeaturesKHR rayTracing{};
        VkPhysicalDeviceVulkan12Features vulkan12{};
        VkPhysicalDevice16BitStorageFeatures storage16{};
        VkPhysicalDeviceDescriptorHeapFeaturesEXT descriptorHeap{};
        VkPhysicalDeviceShaderUntypedPointersFeaturesKHR untypedPointers{};

        DeviceFeatureChain();
        DeviceFeatureChain(const DeviceFeatureChain&) = delete;
        DeviceFeatureChain& operator=(const DeviceFeatureChain&) = delete;

        // Links every structure, for the device creation.
        void LinkAll();
        // Links only the structures a device of this version and these extensions can report:
        // asking for one it cannot is invalid.
        void LinkOffered(std::span<const std::string> extensions, std::uint32_t apiVersion);
    };

    // A feature the framework enables: its member name in its Vulkan structure, where it comes
    // from (an extension, or the core of a Vulkan version) and the member itself.
    struct RequiredFeature {
        const char* name;
        const char* extension; // null for a core feature
        // For a core feature: the device version from which its structure reports it (1.1 for
        // those of VkPhysicalDeviceFeatures, read through VkPhysicalDeviceFeatures2).
        std::uint32_t version;
        VkBool32& (*member)(DeviceFeatureChain& chain);
    };
    // In the order the chain holds them.
    std::span<const RequiredFeature> RequiredDeviceFeatures();
    // The framework's shaders target Vulkan 1.4 (SPIR-V 1.6), and so does its instance.
    inline constexpr std::uint32_t requiredDeviceApiVersion = VK_MAKE_API_VERSION(0, 1, 4, 0);

    // What one physical device offers of what the framework needs: free of the device, so
    // that the check and the choice can be tried on any list.
    struct DeviceOffer {
        std::string name;
        VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
        std::uint32_t apiVersion = 0;
        // Every device extension it offers.
        std::vector<std::string> extensions;
        // The required features (RequiredFeature::name) it offers.
        std::vector<std::string> features;
    };

    // What the device lacks, in this order: "Vulkan 1.4" when its version is older, each
    // missing extension of deviceExtensionNames by name, then each missing feature as
    // "feature <name>". A feature whose extension (or core version) is missing is not listed
    // on its own: the device cannot have it, and the extension already says so.
    std::vector<std::string> MissingRequirements(const DeviceOffer& offer);
    // "<device name> lacks <item>, <item>, ...".
    std::string LacksMessage(const DeviceOffer& offer, std::span<const std::string> missing);
    // The device to use, by its index: among the devices that lack nothing, the first of the
    // best type (discrete, integrated, virtual, CPU, other; unknown types are never chosen).
    // When none lacks nothing, throws std::runtime_error with each device of a known type's
    // LacksMessage, in that order of preference, joined by "; "; with no device of a known
    // type at all, "No Vulkan physical device found".
    std::size_t ChooseDevice(std::span<const DeviceOffer> offers);

    // What the physical device offers: its properties, extensions and the required features.
    DeviceOffer QueryDeviceOffer(VkPhysicalDevice device);
} // namespace Velmora
