// Brings up Vulkan for the process and answers a few device questions for the rest of the library.
// InitializeVulkan runs the helpers of the unnamed namespace in a fixed order, and they hand
// results on through static members of Device: the instance leads to the physical device, that to
// a queue family, and both to the logical device, its queue and command pool. A failed VkResult
// check or a missing entry point throws std::runtime_error, which leaves the remaining steps
// undone. Validation messages arrive through onError, and teardown at exit goes through
// ReleaseAtExit.
module;
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
#include <vulkan/vk_enum_string_helper.h>
module Velmora.Graphics:DeviceVulkan_impl;
import :Device;
import :DeviceRequirements;
import :DescriptorHeapVulkan;
import :RenderingElement3D;

namespace Velmora {
    namespace {
#ifdef VELMORA_WITHOUT_VALIDATION
        // A build for programs that ship: no validation layer, no GPU-assisted validation.
        constexpr bool validationWanted = false;
#else
        // Steers two things in CreateInstance: whether the validation feature structure is chained
        // and whether the layer is looked for at all. The debug messenger is created in either
        // case.
        constexpr bool validationWanted = true;
#endif

        // True when the validation layer is among the listed layers.
        bool HasValidationLayer(std::span<const VkLayerProperties> layers) {
            // Only the first entry of layerNames is compared, the same single entry that
            // CreateInstance enables. An empty list gives false.
            std::uint32_t found = 0;
            for (const VkLayerProperties& layer : layers) {
                if (std::strcmp(layer.layerName, layerNames[0]) == 0) {
                    ++found;
                }
            }
            return found >= 1;
        }

        // Uses Vulkan's two-call pattern: the first call yields the count, the second fills the
        // array. CheckVkResult accepts nothing but VK_SUCCESS, so a list that grew between the
        // calls (VK_INCOMPLETE) throws instead of being read in part.
        bool InstanceHasValidationLayer() {
            std::uint32_t count = 0;
            Device::CheckVkResult(vkEnumerateInstanceLayerProperties(&count, nullptr));
            std::vector<VkLayerProperties> layers(count);
            Device::CheckVkResult(vkEnumerateInstanceLayerProperties(&count, layers.data()));
            // The second call writes back how many entries it filled, so a list that shrank loses
            // its blank tail here.
            layers.resize(count);
            return HasValidationLayer(layers);
        }

        // Must run first: it sets Device::instance, which the entry point lookup and the device
        // enumeration need. The local structures are linked by pointer, so they have to stay alive
        // until vkCreateInstance returns.
        void CreateInstance() {
            VkApplicationInfo appInfo{};
            appInfo.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
            appInfo.pApplicationName = "";
            appInfo.applicationVersion = 0;
            appInfo.pEngineName = "Velmora.Graphics";
            appInfo.engineVersion = 0;
            appInfo.apiVersion = VK_MAKE_API_VERSION(0, 1, 4, 0);

            // Chained with or without the layer: a loader without it ignores the structure.
            const VkValidationFeatureEnableEXT enabledFeatures[] = {
                VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT};
            VkValidationFeaturesEXT validationFeatures{};
            validationFeatures.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
            validationFeatures.enabledValidationFeatureCount = 1;
            validationFeatures.pEnabledValidationFeatures = enabledFeatures;

            VkInstanceCreateInfo createInfo{};
            createInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
            createInfo.pNext = validationWanted ? &validationFeatures : nullptr;
            createInfo.flags = 0;
            createInfo.pApplicationInfo = &appInfo;
            createInfo.enabledExtensionCount = std::size(instanceExtensionNames);
            createInfo.ppEnabledExtensionNames = instanceExtensionNames;
            // The lookup is skipped entirely when validation is not wanted. When the layer is
            // wanted but not installed, the instance is still created, just without it; naming an
            // absent layer would make vkCreateInstance fail with VK_ERROR_LAYER_NOT_PRESENT.
            if (validationWanted && InstanceHasValidationLayer()) {
                createInfo.enabledLayerCount = 1;
                createInfo.ppEnabledLayerNames = layerNames;
            }
            Device::CheckVkResult(vkCreateInstance(&createInfo, nullptr, &Device::instance));
        }

        // Looks a function up by name through the instance, so CreateInstance must have succeeded.
        // Function has to be the PFN type that belongs to the name: the cast is unchecked, and a
        // mismatch would only show up as undefined behaviour at the call.
        template <typename Function> Function LoadEntryPoint(const char* name) {
            PFN_vkVoidFunction function = vkGetInstanceProcAddr(Device::instance, name);
            if (function == nullptr) {
                throw std::runtime_error(std::string("Vulkan entry point not found: ") + name);
            }
            return reinterpret_cast<Function>(function);
        }

        void CreateDebugMessenger() {
            VkDebugUtilsMessengerCreateInfoEXT createInfo{};
            createInfo.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
            createInfo.flags = 0;
            // Verbose messages are left out of the mask, so the messenger does not deliver them to
            // onError.
            createInfo.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
                                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                         VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
            createInfo.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
            createInfo.pfnUserCallback = onError;
            createInfo.pUserData = nullptr;
            // The create function belongs to the debug utils extension, so it is fetched at run
            // time rather than linked directly.
            auto create = LoadEntryPoint<PFN_vkCreateDebugUtilsMessengerEXT>(
                "vkCreateDebugUtilsMessengerEXT");
            Device::CheckVkResult(
                create(Device::instance, &createInfo, nullptr, &Device::debugMessenger));
        }

        // The device of the best type among those that offer everything the framework
        // enables; otherwise the error says what each device lacks.
        void ChoosePhysicalDeviceOfInstance() {
            std::uint32_t count = 0;
            vkEnumeratePhysicalDevices(Device::instance, &count, nullptr);
            std::vector<VkPhysicalDevice> devices(count);
            vkEnumeratePhysicalDevices(Device::instance, &count, devices.data());
            devices.resize(count);

            // Offers are kept in the same order as devices, one for each, because the index that
            // ChooseDevice returns for offers is used directly on devices.
            std::vector<DeviceOffer> offers;
            offers.reserve(devices.size());
            for (VkPhysicalDevice physDevice : devices) {
                offers.push_back(QueryDeviceOffer(physDevice));
            }
            Device::physDevice = devices[ChooseDevice(offers)];
        }

        // Vulkan fills the structures hanging from pNext, so the two queries write straight into
        // static members of Device. It needs the physical device to have been chosen.
        void ReadDeviceProperties() {
            VkPhysicalDeviceProperties2 properties{};
            properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            properties.pNext = &Device::rayTracingProperties;
            vkGetPhysicalDeviceProperties2(Device::physDevice, &properties);

            // Kept apart from the chain above, whose last link stays null.
            VkPhysicalDeviceProperties2 asProperties{};
            asProperties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
            asProperties.pNext = &Device::accelerationStructureProperties;
            vkGetPhysicalDeviceProperties2(Device::physDevice, &asProperties);
        }

        // Takes the first family with the graphics bit, whatever else it supports. With families
        // {transfer}, {graphics, compute}, {graphics} the index becomes 1. The logical device, the
        // queue and the command pool all use this one index.
        void ChooseQueueFamily() {
            std::uint32_t count = 0;
            vkGetPhysicalDeviceQueueFamilyProperties(Device::physDevice, &count, nullptr);
            std::vector<VkQueueFamilyProperties> families(count);
            vkGetPhysicalDeviceQueueFamilyProperties(Device::physDevice, &count, families.data());
            families.resize(count);
            for (std::uint32_t i = 0; i < families.size(); ++i) {
                if (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
                    Device::queueFamilyIndex = i;
                    return;
                }
            }
        }

        void CreateLogicalDevice() {
            // Passed by address below, so it must outlive the vkCreateDevice call.
            const float priority = 1.0f;
            VkDeviceQueueCreateInfo queueInfo{};
            queueInfo.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
            queueInfo.queueFamilyIndex = Device::queueFamilyIndex;
            queueInfo.queueCount = 1;
            queueInfo.pQueuePriorities = &priority;

            // The chosen device offers every one of them (ChoosePhysicalDeviceOfInstance).
            DeviceFeatureChain features;
            features.LinkAll();
            // Each table entry selects one VkBool32 inside the chain, and member returns it for
            // writing. A feature added to the table is therefore enabled here without further
            // code.
            for (const RequiredFeature& feature : RequiredDeviceFeatures()) {
                feature.member(features) = VK_TRUE;
            }
            // This feature is optional: it is switched on only when the flag is set, so code that
            // relies on it has to test the same flag.
            if (Device::nonUniformSampledImages) {
                features.vulkan12.shaderSampledImageArrayNonUniformIndexing = VK_TRUE;
            }

            VkDeviceCreateInfo createInfo{};
            createInfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
            // The features travel through the pNext chain, and Vulkan then requires
            // pEnabledFeatures to be null, as it is below.
            createInfo.pNext = &features.features;
            createInfo.flags = 0;
            createInfo.queueCreateInfoCount = 1;
            createInfo.pQueueCreateInfos = &queueInfo;
            createInfo.enabledExtensionCount = std::size(deviceExtensionNames);
            createInfo.ppEnabledExtensionNames = deviceExtensionNames;
            createInfo.pEnabledFeatures = nullptr;
            // No device layers: the instance's layers already cover the device, and the
            // validation layer rejects any enabled device layer.
            createInfo.enabledLayerCount = 0;
            Device::CheckVkResult(
                vkCreateDevice(Device::physDevice, &createInfo, nullptr, &Device::device));
        }

        void CreateCommandPool() {
            VkCommandPoolCreateInfo createInfo{};
            createInfo.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
            // Lets each command buffer be reset on its own; without the flag only the whole pool
            // could be reset.
            createInfo.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
            createInfo.queueFamilyIndex = Device::queueFamilyIndex;
            Device::CheckVkResult(
                vkCreateCommandPool(Device::device, &createInfo, nullptr, &Device::commandPool));
        }

        void LoadExtensionEntryPoints() {
// One name supplies the member, the PFN type and the lookup string: vkCmdTraceRaysKHR becomes
// Device::vkCmdTraceRaysKHR = LoadEntryPoint<PFN_vkCmdTraceRaysKHR>("vkCmdTraceRaysKHR"). The
// member must thus be spelled exactly like the Vulkan function.
#define VELMORA_LOAD(name) Device::name = LoadEntryPoint<PFN_##name>(#name)
            VELMORA_LOAD(vkGetAccelerationStructureBuildSizesKHR);
            VELMORA_LOAD(vkCreateAccelerationStructureKHR);
            VELMORA_LOAD(vkDestroyAccelerationStructureKHR);
            VELMORA_LOAD(vkCmdBuildAccelerationStructuresKHR);
            VELMORA_LOAD(vkGetAccelerationStructureDeviceAddressKHR);
            VELMORA_LOAD(vkCreateRayTracingPipelinesKHR);
            VELMORA_LOAD(vkGetRayTracingShaderGroupHandlesKHR);
            VELMORA_LOAD(vkCmdTraceRaysKHR);
            VELMORA_LOAD(vkCmdBindResourceHeapEXT);
            VELMORA_LOAD(vkCmdBindSamplerHeapEXT);
            VELMORA_LOAD(vkWriteResourceDescriptorsEXT);
            VELMORA_LOAD(vkWriteSamplerDescriptorsEXT);
            VELMORA_LOAD(vkGetPhysicalDeviceDescriptorSizeEXT);
#undef VELMORA_LOAD
        }
    } // namespace

    // The order matters, since each step reads what earlier ones stored. The messenger comes right
    // after the instance so that problems in the later steps are already reported. The exit
    // handler sits in a function-local static, so it is registered once even if this is called
    // again.
    void Device::InitializeVulkan() {
        CreateInstance();
        CreateDebugMessenger();
        ChoosePhysicalDeviceOfInstance();
        ReadDeviceProperties();
        ChooseQueueFamily();
        CreateLogicalDevice();
        // Index 0 is the only valid one, because CreateLogicalDevice asks for a single queue.
        vkGetDeviceQueue(device, queueFamilyIndex, 0, &queue);
        CreateCommandPool();
        // GetMemoryType searches this table, so it is of use only from here on.
        vkGetPhysicalDeviceMemoryProperties(physDevice, &memoryProperties);
        LoadExtensionEntryPoints();
        // Registered after the instance loaded the validation layer and the driver, so it
        // runs before they tear their own state down at exit; a Vulkan call made after that
        // crashes inside them. Static destructors would run too late.
        static const bool registered = std::atexit(&ReleaseAtExit) == 0;
        (void)registered;
    }

    void Device::ReleaseAtExit() {
        // The one list of what ends with the process, in order: the top-level structures of
        // frame slots 2, 1, 0 with their buffers and then the shared build scratch; then the
        // sampler heaps 2, 1, 0 and the resource heaps 2, 1, 0. The device itself, the
        // instance and the compositor connection are never destroyed.
        RenderingElement3D::Release();
        DescriptorHeapVulkan::Release();
    }

    void Device::CheckVkResult(VkResult result) {
        // Positive status codes such as VK_INCOMPLETE count as failures too. The exception text is
        // the name of the code, for example VK_ERROR_DEVICE_LOST.
        if (result != VK_SUCCESS) {
            throw std::runtime_error(string_VkResult(result));
        }
    }

    // Bit i of typeBits says whether memory type i is allowed; the mask shifts right once per
    // round, so its lowest bit always belongs to the current i. With typeBits 0b110, type 0 is
    // skipped, type 1 is taken if it has every requested property, and otherwise type 2 is tried.
    // Extra properties do not rule a type out, and the lowest matching index wins.
    std::uint32_t Device::GetMemoryType(std::uint32_t typeBits, VkMemoryPropertyFlags properties) {
        for (std::uint32_t i = 0; i < memoryProperties.memoryTypeCount; ++i) {
            if ((typeBits & 1) == 1 &&
                (memoryProperties.memoryTypes[i].propertyFlags & properties) == properties) {
                return i;
            }
            typeBits >>= 1;
        }
        throw std::runtime_error("Could not find a matching memory type");
    }

    // Only the order of the scores matters. Zero, for a type not listed here, keeps a device from
    // being chosen, because ChoosePhysicalDevice starts from a best score of 0 and asks for more.
    int Device::ScoreDeviceType(VkPhysicalDeviceType type) {
        switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
            return 5;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
            return 4;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
            return 3;
        case VK_PHYSICAL_DEVICE_TYPE_CPU:
            return 2;
        case VK_PHYSICAL_DEVICE_TYPE_OTHER:
            return 1;
        default:
            return 0;
        }
    }

    // Returns an index into types, or nothing when the list is empty or holds only types that
    // score 0. For integrated, discrete, discrete the best score goes from 4 to 5 and the second
    // discrete device does not replace the first, so the result is 1.
    std::optional<std::size_t>
    Device::ChoosePhysicalDevice(std::span<const VkPhysicalDeviceType> types) {
        std::optional<std::size_t> choice;
        int bestScore = 0;
        for (std::size_t i = 0; i < types.size(); ++i) {
            // Strictly greater: among devices of one type the first enumerated wins.
            const int score = ScoreDeviceType(types[i]);
            if (score > bestScore) {
                bestScore = score;
                choice = i;
            }
        }
        return choice;
    }

    VkBool32 onError(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                     VkDebugUtilsMessageTypeFlagsEXT type,
                     const VkDebugUtilsMessengerCallbackDataEXT* callbackData, void*) {
        std::fputs("Vulkan ", stdout);
        // The type is a bit mask, yet the cases match single bits only. Validation and performance
        // together are 2 | 4 = 6, which reaches the default, and the line then goes straight from
        // "Vulkan " to the severity.
        switch (type) {
        case VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT:
            std::fputs("general ", stdout);
            break;
        case VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT:
            std::fputs("validation ", stdout);
            break;
        case VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT:
            std::fputs("performance ", stdout);
            break;
        default:
            break; // a combination of types names none of them
        }
        switch (severity) {
        case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
            std::fputs("(verbose): ", stdout);
            break;
        case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT:
            std::fputs("(warning): ", stdout);
            break;
        case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
            std::fputs("(error): ", stdout);
            break;
        // Info messages have no case of their own and are labelled here.
        default:
            std::fputs("(info): ", stdout);
            break;
        }
        std::fputs(callbackData->pMessage, stdout);
        std::fputc('\n', stdout);
        // Standard output is fully buffered in a file or pipe: a message must not be lost when
        // the process is killed later.
        std::fflush(stdout);
        // VK_FALSE lets the Vulkan call that triggered the message carry on; VK_TRUE would ask for
        // it to be aborted.
        return VK_FALSE;
    }
} // namespace Velmora
