// Shared by the tests that use the Vulkan device: brings the device up once per test
// process and turns every validation warning or error into a test failure.
//
//   class MyTest : public VelmoraTest::VulkanTest {};   // device ready, messages checked
//
// Tests that need the compositor half too call VelmoraTest::EnsureVulkanDevice(
// &Velmora::Device::Initialize) before the first test (for instance in SetUpTestSuite);
// the device is brought up by whichever call comes first.
//
// Include it after every other header: it imports Velmora.Graphics, and GCC rejects
// headers included after an import.
#pragma once

#include <gtest/gtest.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <vulkan/vulkan.h>
import Velmora.Graphics;

namespace VelmoraTest {
    // Notices the validation layer gives about its own settings (GPU-assisted validation
    // is slow; it adjusted limits for itself): not faults of the program.
    inline bool IsLayerSettingNotice(const std::string& text) {
        // The last form is how the limit notice reads on the device's own output, which
        // carries the message text without its identifier.
        return text.find("VALIDATION-SETTINGS") != std::string::npos ||
               text.find("WARNING-Setting-Limit-Adjusted") != std::string::npos ||
               text.find("Warning that validation is adjusting settings") != std::string::npos;
    }

    // Warnings and errors reported by the layer since the last Take().
    class VulkanMessages {
    public:
        static std::vector<std::string> Take() {
            std::lock_guard lock(Mutex());
            std::vector<std::string> taken;
            taken.swap(List());
            return taken;
        }

        static void Add(std::string message) {
            std::lock_guard lock(Mutex());
            List().push_back(std::move(message));
        }

        static VKAPI_ATTR VkBool32 VKAPI_CALL
        Record(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
               const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
            const std::string id = data->pMessageIdName ? data->pMessageIdName : "";
            const std::string text = data->pMessage ? data->pMessage : "";
            if (!IsLayerSettingNotice(id) && !IsLayerSettingNotice(text)) {
                const char* kind =
                    severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT ? "error" : "warning";
                Add(std::string(kind) + " [" + id + "] " + text);
            }
            return VK_FALSE;
        }

    private:
        static std::mutex& Mutex() {
            static std::mutex mutex;
            return mutex;
        }
        static std::vector<std::string>& List() {
            static std::vector<std::string> list;
            return list;
        }
    };

    // Problems found while the device came up (layer missing, warnings during creation).
    inline std::vector<std::string>& InitializationProblems() {
        static std::vector<std::string> problems;
        return problems;
    }

    // The warning and error lines among the device's own messenger output.
    inline void CollectInitializationProblems(const std::string& output) {
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            const bool serious = line.find("(warning): ") != std::string::npos ||
                                 line.find("(error): ") != std::string::npos;
            if (line.rfind("Vulkan ", 0) == 0 && serious && !IsLayerSettingNotice(line)) {
                InitializationProblems().push_back("during initialisation: " + line);
            }
        }
    }

    inline bool ValidationLayerInstalled() {
        std::uint32_t count = 0;
        vkEnumerateInstanceLayerProperties(&count, nullptr);
        std::vector<VkLayerProperties> layers(count);
        vkEnumerateInstanceLayerProperties(&count, layers.data());
        for (const VkLayerProperties& layer : layers) {
            if (std::strcmp(layer.layerName, "VK_LAYER_KHRONOS_validation") == 0) {
                return true;
            }
        }
        return false;
    }

    inline void AttachRecorder() {
        VkDebugUtilsMessengerCreateInfoEXT info{};
        info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
        info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                               VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                           VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        info.pfnUserCallback = &VulkanMessages::Record;
        auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(Velmora::Device::instance, "vkCreateDebugUtilsMessengerEXT"));
        static VkDebugUtilsMessengerEXT recorder = VK_NULL_HANDLE;
        if (create == nullptr ||
            create(Velmora::Device::instance, &info, nullptr, &recorder) != VK_SUCCESS) {
            InitializationProblems().push_back("could not create the recording messenger");
        }
    }

    // Brings the device up once per process (Device statics are process-wide and never
    // destroyed) and attaches the recording messenger. The device's own output during
    // creation is scanned for warnings and errors too, since the recorder cannot exist
    // before the instance does.
    inline void EnsureVulkanDevice(void (*initialize)() = &Velmora::Device::InitializeVulkan) {
        static std::once_flag once;
        std::call_once(once, [initialize] {
            if (!ValidationLayerInstalled()) {
                InitializationProblems().push_back("VK_LAYER_KHRONOS_validation is not installed");
            }
            if (Velmora::Device::instance == VK_NULL_HANDLE) {
                testing::internal::CaptureStdout();
                std::string output;
                try {
                    initialize();
                } catch (...) {
                    output = testing::internal::GetCapturedStdout();
                    std::fputs(output.c_str(), stdout);
                    throw;
                }
                output = testing::internal::GetCapturedStdout();
                std::fputs(output.c_str(), stdout);
                CollectInitializationProblems(output);
            }
            AttachRecorder();
        });
    }

    // Points frame slot `slot`'s storage-image descriptor (byte 0 of its resource heap) at the
    // image `view` describes, such as a swapchain image a window announces.
    inline void WriteStorageImageDescriptor(std::uint32_t slot, const VkImageViewCreateInfo& view) {
        Velmora::DescriptorWrites writes;
        writes.StorageImage(slot, 0, view);
        writes.Write();
    }

    // Records commands into a fresh command buffer, submits it and waits for the queue: the
    // framework's own.
    using Velmora::SubmitAndWait;

    // A test with the device up; any validation warning or error during it fails it.
    class VulkanTest : public testing::Test {
    protected:
        // The device comes up in the first SetUp, not in SetUpTestSuite: gtest reports a
        // failure there as skipped tests, which would let a broken device pass unnoticed.
        void SetUp() override {
            ASSERT_NO_THROW(EnsureDevice());
            for (const std::string& problem : InitializationProblems()) {
                ADD_FAILURE() << problem;
            }
            for (const std::string& message : VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation, before this test: " << message;
            }
        }

        void TearDown() override { ExpectNoValidationMessages(); }

        // Which half of Device::Initialize the suite needs; override to bring the compositor
        // up too.
        virtual void EnsureDevice() { EnsureVulkanDevice(); }

        // Fails the test for every message recorded so far; usable in the middle of a test.
        static void ExpectNoValidationMessages() {
            for (const std::string& message : VulkanMessages::Take()) {
                ADD_FAILURE() << "Vulkan validation " << message;
            }
        }
    };
} // namespace VelmoraTest
