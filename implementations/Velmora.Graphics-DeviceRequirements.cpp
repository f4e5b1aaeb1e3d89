// Finds out what each Vulkan physical device offers, compares it with what the program requires
// and picks a device, or throws an error naming what each candidate lacks. QueryDeviceOffer turns
// a device into a plain DeviceOffer, MissingRequirements checks one, and ChooseDevice decides
// among them. The table requiredFeatures drives both the query and the check, matched by feature
// name. A DeviceFeatureChain must be linked, with LinkAll or LinkOffered, before Vulkan gets it.
module;
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <vulkan/vulkan.h>
module Velmora.Graphics:DeviceRequirements_impl;
import :DeviceRequirements;
import :Device;

namespace Velmora {
    namespace {
        // Packed versions compare as plain numbers, since major sits above minor and minor above
        // patch: 1.1.0 is 4198400 and 1.2.0 is 4202496, so a 1.1 device with any patch stays below
        // version12.
        constexpr std::uint32_t version11 = VK_MAKE_API_VERSION(0, 1, 1, 0);
        constexpr std::uint32_t version12 = VK_MAKE_API_VERSION(0, 1, 2, 0);

        // One structure of the chain and what a device needs to report it.
        struct ChainPart {
            VkBaseOutStructure* structure;
            const char* extension; // null: core in `version`
            std::uint32_t version;
        };

        // Works because Vulkan's extensible structures all begin with sType and pNext, the layout
        // of VkBaseOutStructure. The result points into the structure itself, so setting pNext
        // through it links the real one.
        template <typename Structure> VkBaseOutStructure* Base(Structure& structure) {
            return reinterpret_cast<VkBaseOutStructure*>(&structure);
        }

        bool Contains(std::span<const std::string> list, std::string_view name) {
            return std::find(list.begin(), list.end(), name) != list.end();
        }

        // Whether the device has the source of a structure or feature.
        bool HasSource(const char* extension, std::uint32_t version,
                       std::span<const std::string> extensions, std::uint32_t apiVersion) {
            // A named extension decides alone and the version is not looked at, which is why such
            // entries carry 0.
            return extension ? Contains(extensions, extension) : apiVersion >= version;
        }

        // Leaves the patch out: 1.2.0 becomes "Vulkan 1.2".
        std::string VersionText(std::uint32_t version) {
            return "Vulkan " + std::to_string(VK_API_VERSION_MAJOR(version)) + "." +
                   std::to_string(VK_API_VERSION_MINOR(version));
        }

        // Each entry has a name, its source (an extension, or the core version when that is null)
        // and a function that finds its flag in a chain. The source must agree with that of the
        // structure in LinkParts, or the query would read a flag Vulkan never filled. The function
        // returns a reference, so the flag can be set as well as read.
        const RequiredFeature requiredFeatures[] = {
            {"samplerAnisotropy", nullptr, version11,
             [](DeviceFeatureChain& c) -> VkBool32& {
                 return c.features.features.samplerAnisotropy;
             }},
            {"shaderInt16", nullptr, version11,
             [](DeviceFeatureChain& c) -> VkBool32& { return c.features.features.shaderInt16; }},
            {"accelerationStructure", VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, 0,
             [](DeviceFeatureChain& c) -> VkBool32& {
                 return c.accelerationStructure.accelerationStructure;
             }},
            {"rayTracingPipeline", VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME, 0,
             [](DeviceFeatureChain& c) -> VkBool32& { return c.rayTracing.rayTracingPipeline; }},
            {"runtimeDescriptorArray", nullptr, version12,
             [](DeviceFeatureChain& c) -> VkBool32& { return c.vulkan12.runtimeDescriptorArray; }},
            {"bufferDeviceAddress", nullptr, version12,
             [](DeviceFeatureChain& c) -> VkBool32& { return c.vulkan12.bufferDeviceAddress; }},
            {"storageBuffer16BitAccess", nullptr, version11,
             [](DeviceFeatureChain& c) -> VkBool32& {
                 return c.storage16.storageBuffer16BitAccess;
             }},
            {"descriptorHeap", VK_EXT_DESCRIPTOR_HEAP_EXTENSION_NAME, 0,
             [](DeviceFeatureChain& c) -> VkBool32& { return c.descriptorHeap.descriptorHeap; }},
            {"shaderUntypedPointers", VK_KHR_SHADER_UNTYPED_POINTERS_EXTENSION_NAME, 0,
             [](DeviceFeatureChain& c) -> VkBool32& {
                 return c.untypedPointers.shaderUntypedPointers;
             }},
        };

        // Chains the structures `linked` accepts after `features`, in creation order.
        template <typename Accept> void LinkParts(DeviceFeatureChain& chain, Accept linked) {
            // Sources are listed per structure here and per feature in requiredFeatures; a new
            // structure needs its line here to be filled at all.
            const ChainPart parts[] = {
                {Base(chain.accelerationStructure), VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME,
                 0},
                {Base(chain.rayTracing), VK_KHR_RAY_TRACING_PIPELINE_EXTENSION_NAME, 0},
                {Base(chain.vulkan12), nullptr, version12},
                {Base(chain.storage16), nullptr, version11},
                {Base(chain.descriptorHeap), VK_EXT_DESCRIPTOR_HEAP_EXTENSION_NAME, 0},
                {Base(chain.untypedPointers), VK_KHR_SHADER_UNTYPED_POINTERS_EXTENSION_NAME, 0},
            };
            // `features` is the head, whatever is accepted. A 1.1 device with none of these
            // extensions gets features, then storage16, then the end.
            VkBaseOutStructure* last = Base(chain.features);
            for (const ChainPart& part : parts) {
                if (linked(part)) {
                    last->pNext = part.structure;
                    last = part.structure;
                }
            }
            // Ends the chain explicitly, so linking again with fewer parts cuts off what an
            // earlier call had attached. A skipped part may keep an old pNext, but nothing leads
            // to it.
            last->pNext = nullptr;
        }

        // Devices of a known type, best type first, enumeration order among equals.
        std::vector<std::size_t> InPreferenceOrder(std::span<const DeviceOffer> offers) {
            // Holds indexes into `offers`. Scores of 2, 0, 3, 2 give 2, 0, 3: the second device
            // drops out, and the two equal ones keep their order.
            std::vector<std::size_t> order;
            for (std::size_t i = 0; i < offers.size(); ++i) {
                if (Device::ScoreDeviceType(offers[i].type) > 0) {
                    order.push_back(i);
                }
            }
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return Device::ScoreDeviceType(offers[a].type) >
                       Device::ScoreDeviceType(offers[b].type);
            });
            return order;
        }
    } // namespace

    // Sets only the type tags, by which Vulkan recognizes each structure; the links come later.
    // They point at members of this very object, so a copied chain has to be linked again.
    DeviceFeatureChain::DeviceFeatureChain() {
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        accelerationStructure.sType =
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
        rayTracing.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_FEATURES_KHR;
        vulkan12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
        storage16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
        descriptorHeap.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_HEAP_FEATURES_EXT;
        untypedPointers.sType =
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_UNTYPED_POINTERS_FEATURES_KHR;
    }

    // Takes in every structure without asking what a device has, so it suits only a device known
    // to meet the requirements.
    void DeviceFeatureChain::LinkAll() {
        LinkParts(*this, [](const ChainPart&) { return true; });
    }

    // Leaves out structures whose extension or version the device does not have, as they have no
    // place in a query to it.
    void DeviceFeatureChain::LinkOffered(std::span<const std::string> extensions,
                                         std::uint32_t apiVersion) {
        LinkParts(*this, [&](const ChainPart& part) {
            return HasSource(part.extension, part.version, extensions, apiVersion);
        });
    }

    // A view of the static table, valid as long as the program runs.
    std::span<const RequiredFeature> RequiredDeviceFeatures() {
        return requiredFeatures;
    }

    // An empty result means the device will do. Entries come in the order version, extensions,
    // features, and are worded for the error message.
    std::vector<std::string> MissingRequirements(const DeviceOffer& offer) {
        std::vector<std::string> missing;
        if (offer.apiVersion < requiredDeviceApiVersion) {
            missing.push_back(VersionText(requiredDeviceApiVersion));
        }
        for (const char* extension : deviceExtensionNames) {
            if (!Contains(offer.extensions, extension)) {
                missing.emplace_back(extension);
            }
        }
        for (const RequiredFeature& feature : requiredFeatures) {
            // A feature whose source is absent is not listed, as the missing version or extension
            // is the real cause. A 1.1 device without features is told of "feature shaderInt16"
            // but not of runtimeDescriptorArray, which needs 1.2.
            if (HasSource(feature.extension, feature.version, offer.extensions, offer.apiVersion) &&
                !Contains(offer.features, feature.name)) {
                missing.push_back(std::string("feature ") + feature.name);
            }
        }
        return missing;
    }

    // For a device "A" missing two things it gives "A lacks Vulkan 1.2, feature shaderInt16".
    // Meant for a list that is not empty, or the sentence breaks off after "lacks".
    std::string LacksMessage(const DeviceOffer& offer, std::span<const std::string> missing) {
        std::string message = offer.name + " lacks ";
        for (std::size_t i = 0; i < missing.size(); ++i) {
            message += (i == 0 ? "" : ", ") + missing[i];
        }
        return message;
    }

    // Returns an index into `offers`, or throws std::runtime_error when no device qualifies.
    std::size_t ChooseDevice(std::span<const DeviceOffer> offers) {
        // A device that lacks something takes part as one of no known type.
        std::vector<VkPhysicalDeviceType> types;
        // One type per offer in the same order, unfit devices included, so that the index chosen
        // among the types is also the index of the offer.
        types.reserve(offers.size());
        for (const DeviceOffer& offer : offers) {
            types.push_back(MissingRequirements(offer).empty() ? offer.type
                                                               : VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM);
        }
        if (const std::optional<std::size_t> choice = Device::ChoosePhysicalDevice(types)) {
            return *choice;
        }
        std::string lacks;
        // The best type comes first in the message, devices separated by "; " since commas already
        // separate what one device lacks.
        for (std::size_t i : InPreferenceOrder(offers)) {
            lacks += (lacks.empty() ? "" : "; ") +
                     LacksMessage(offers[i], MissingRequirements(offers[i]));
        }
        // Nothing was collected: there are no offers, or none has a type that scores above zero.
        if (lacks.empty()) {
            throw std::runtime_error("No Vulkan physical device found");
        }
        throw std::runtime_error(lacks);
    }

    DeviceOffer QueryDeviceOffer(VkPhysicalDevice device) {
        DeviceOffer offer;
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(device, &properties);
        offer.name = properties.deviceName;
        offer.type = properties.deviceType;
        offer.apiVersion = properties.apiVersion;

        // The first call only asks for the number, the second fills the array.
        std::uint32_t count = 0;
        Device::CheckVkResult(
            vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr));
        std::vector<VkExtensionProperties> extensions(count);
        Device::CheckVkResult(
            vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data()));
        // The second call writes back how many entries it filled; entries beyond that would turn
        // into empty names.
        extensions.resize(count);
        for (const VkExtensionProperties& extension : extensions) {
            offer.extensions.emplace_back(extension.extensionName);
        }

        // Features2 is core from Vulkan 1.1 on; an older device reports none of them.
        if (offer.apiVersion < version11) {
            // The feature list stays empty, and MissingRequirements reports the device for its
            // version if that is below the required one.
            return offer;
        }
        DeviceFeatureChain chain;
        chain.LinkOffered(offer.extensions, offer.apiVersion);
        // Fills the head and the structures linked above; the others are left as they were.
        vkGetPhysicalDeviceFeatures2(device, &chain.features);
        for (const RequiredFeature& feature : requiredFeatures) {
            // The same test by which LinkOffered chose the structures, so no flag is read from one
            // that was not part of the query.
            if (HasSource(feature.extension, feature.version, offer.extensions, offer.apiVersion) &&
                feature.member(chain) == VK_TRUE) {
                offer.features.emplace_back(feature.name);
            }
        }
        return offer;
    }
} // namespace Velmora
