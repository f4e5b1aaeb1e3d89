module;
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <wayland-xdg-decoration-unstable-v1-client-protocol.h>
#include <libdecor.h>
#include <viewporter-client-protocol.h>
#include <fractional-scale-v1-client-protocol.h>
#include <cursor-shape-v1-client-protocol.h>
#include <xkbcommon/xkbcommon.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:Device;
import :ForwardDeclarations;
import :Transform2D;
import :Input;

export namespace Velmora {
    inline constexpr const char* instanceExtensionNames[] = {"VK_EXT_debug_utils", "VK_KHR_surface",
                                                             "VK_KHR_wayland_surface"};
    inline constexpr const char* layerNames[] = {"VK_LAYER_KHRONOS_validation"};
    inline constexpr const char* deviceExtensionNames[] = {"VK_KHR_swapchain",
                                                           "VK_KHR_spirv_1_4",
                                                           "VK_KHR_shader_float_controls",
                                                           "VK_KHR_acceleration_structure",
                                                           "VK_KHR_ray_tracing_pipeline",
                                                           "VK_EXT_descriptor_heap",
                                                           "VK_KHR_deferred_host_operations",
                                                           "VK_KHR_maintenance5",
                                                           "VK_KHR_shader_untyped_pointers"};

    // The debug messenger's callback: one line per message on standard output.
    VkBool32 onError(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                     VkDebugUtilsMessageTypeFlagsEXT type,
                     const VkDebugUtilsMessengerCallbackDataEXT* callbackData, void* userData);

    // Process-wide compositor connection, input focus, keyboard state and Vulkan device.
    struct Device {
        Device() = delete;

        // ---- Compositor side ----
        inline static wl_display* display = nullptr;
        inline static wl_compositor* compositor = nullptr;
        inline static wl_shm* shm = nullptr;
        inline static xdg_wm_base* xdgWmBase = nullptr;
        inline static zxdg_decoration_manager_v1* manager = nullptr;
        inline static wp_viewporter* wpViewporter = nullptr;
        inline static wp_fractional_scale_manager_v1* fractionalScaleManager = nullptr;
        // Bound cursor-shape manager (version 1); null if the compositor offers none, and then
        // windows have their cursor image only.
        inline static wp_cursor_shape_manager_v1* cursorShapeManager = nullptr;
        // libdecor's context, made for the first window decorated on the client side and
        // released with the connection; decorationsFailed once it could not be made.
        inline static libdecor* decorations = nullptr;
        inline static bool decorationsFailed = false;
        // Whether the compositor offers wl_subcompositor, which libdecor's plugins draw with;
        // libdecor is not tried without it (its plugin would fail and leak on the way out).
        inline static bool subcompositorOffered = false;
        static libdecor* DecorationContext();
        static void ReleaseDecorationContext();
        inline static std::vector<Window*> windows;
        inline static Window* focusedWindow = nullptr;
        // The window that last received wl_keyboard.enter; key events go there when no
        // window has pointer focus.
        inline static Window* keyboardFocusedWindow = nullptr;
        inline static wl_pointer* wlPointer = nullptr;
        inline static ::xkb_context* xkb_context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        inline static ::xkb_keymap* xkb_keymap = nullptr;
        inline static ::xkb_state* xkb_state = nullptr;

        static const wl_registry_listener registry_listener;
        static const xdg_wm_base_listener xdgWmBaseListener;
        static const wl_seat_listener seat_listener;
        static const wl_pointer_listener pointer_listener;
        static const wl_keyboard_listener keyboard_listener;

        // ---- Vulkan side ----
        inline static VkInstance instance = VK_NULL_HANDLE;
        inline static VkDebugUtilsMessengerEXT debugMessenger = VK_NULL_HANDLE;
        inline static VkPhysicalDevice physDevice = VK_NULL_HANDLE;
        inline static VkDevice device = VK_NULL_HANDLE;
        inline static std::uint32_t queueFamilyIndex = 0;
        inline static VkQueue queue = VK_NULL_HANDLE;
        inline static VkCommandPool commandPool = VK_NULL_HANDLE;
        inline static VkPhysicalDeviceMemoryProperties memoryProperties{};
        inline static VkPhysicalDeviceDescriptorHeapPropertiesEXT descriptorHeapProperties = [] {
            VkPhysicalDeviceDescriptorHeapPropertiesEXT properties{};
            properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_HEAP_PROPERTIES_EXT;
            return properties;
        }();
        inline static VkPhysicalDeviceRayTracingPipelinePropertiesKHR rayTracingProperties = [] {
            VkPhysicalDeviceRayTracingPipelinePropertiesKHR properties{};
            properties.sType =
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_TRACING_PIPELINE_PROPERTIES_KHR;
            properties.pNext = &descriptorHeapProperties;
            return properties;
        }();
        // Read for the scratch alignment of acceleration-structure builds.
        inline static VkPhysicalDeviceAccelerationStructurePropertiesKHR
            accelerationStructureProperties = [] {
                VkPhysicalDeviceAccelerationStructurePropertiesKHR properties{};
                properties.sType =
                    VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR;
                return properties;
            }();

        inline static PFN_vkGetAccelerationStructureBuildSizesKHR
            vkGetAccelerationStructureBuildSizesKHR = nullptr;
        inline static PFN_vkCreateAccelerationStructureKHR vkCreateAccelerationStructureKHR =
            nullptr;
        inline static PFN_vkDestroyAccelerationStructureKHR vkDestroyAccelerationStructureKHR =
            nullptr;
        inline static PFN_vkCmdBuildAccelerationStructuresKHR vkCmdBuildAccelerationStructuresKHR =
            nullptr;
        inline static PFN_vkGetAccelerationStructureDeviceAddressKHR
            vkGetAccelerationStructureDeviceAddressKHR = nullptr;
        inline static PFN_vkCreateRayTracingPipelinesKHR vkCreateRayTracingPipelinesKHR = nullptr;
        inline static PFN_vkGetRayTracingShaderGroupHandlesKHR
            vkGetRayTracingShaderGroupHandlesKHR = nullptr;
        inline static PFN_vkCmdTraceRaysKHR vkCmdTraceRaysKHR = nullptr;
        inline static PFN_vkCmdBindResourceHeapEXT vkCmdBindResourceHeapEXT = nullptr;
        inline static PFN_vkCmdBindSamplerHeapEXT vkCmdBindSamplerHeapEXT = nullptr;
        inline static PFN_vkWriteResourceDescriptorsEXT vkWriteResourceDescriptorsEXT = nullptr;
        inline static PFN_vkWriteSamplerDescriptorsEXT vkWriteSamplerDescriptorsEXT = nullptr;
        inline static PFN_vkGetPhysicalDeviceDescriptorSizeEXT
            vkGetPhysicalDeviceDescriptorSizeEXT = nullptr;

        // Set before the device is made by programs whose shaders pick sampled images and
        // samplers from the heaps by an index that differs between rays (a material's
        // texture): the device then enables shaderSampledImageArrayNonUniformIndexing too.
        // Off (the default), the device is made with the framework's features alone.
        inline static bool nonUniformSampledImages = false;

        // The whole start-up: the compositor half, then the Vulkan half.
        static void Initialize();
        static void InitializeCompositor();
        static void InitializeVulkan();
        // Releases every compositor object Device holds and closes the connection, after the
        // last window is gone; a later InitializeCompositor connects anew.
        static void DisconnectCompositor();

        // What the process still holds on the device when it ends: registered once, by
        // InitializeVulkan, to run at exit (see its definition for the order).
        static void ReleaseAtExit();

        static void CheckVkResult(VkResult result);
        static std::uint32_t GetMemoryType(std::uint32_t typeBits,
                                           VkMemoryPropertyFlags properties);

        // Choice rules, kept free of the device so they can be checked on their own.
        static int ScoreDeviceType(VkPhysicalDeviceType type);
        static std::optional<std::size_t>
        ChoosePhysicalDevice(std::span<const VkPhysicalDeviceType> types);
        static std::uint32_t BindVersion(std::uint32_t supported, std::uint32_t announced);

        // Removes a window that is being destroyed from windows and from the focus members,
        // so that no later seat event reaches it.
        static void ForgetWindow(Window* window);
        // Whether the window is still in windows: a listener may destroy the window whose
        // event it handles, and nothing of it may be touched afterwards.
        static bool HasWindow(const Window* window);
        // Runs a step that invokes listeners of the window's events in the middle of work of
        // the window's own. What it throws is kept in `failure` (the first failure only), so
        // that the window can finish its work, and be left consistent, before rethrowing it.
        // False when a listener destroyed the window: nothing of it may be touched then.
        template <typename Step>
        static bool RunListeners(const Window* window, std::exception_ptr& failure, Step&& step) {
            try {
                step();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
            return HasWindow(window);
        }
        static void Rethrow(const std::exception_ptr& failure) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
        // Whether a pointer at (x, y) hits an element's rectangle: the left and right edges
        // belong to it, the top and bottom edges do not.
        static bool HitTest(const ScaleData2D& rect, float x, float y);

        // ---- Dispatching, and failures inside compositor callbacks ----
        // An exception must not unwind through libwayland's C frames: the callbacks park the
        // first one here (through Guarded below), dispatching stops at once, and the framework
        // call that dispatched (Dispatch, Roundtrip and every caller of them) rethrows it.
        static std::exception_ptr callbackFailure;
        static void ParkCallbackFailure(std::exception_ptr failure) noexcept;
        static void RethrowCallbackFailure();
        // One wl_display_dispatch: waits for events and handles them, stopping after the event
        // whose callback failed, and after the event whose callback presented a frame: the
        // presentation reads the socket, queueing the compositor's answers to that frame (a
        // floating window's configure answers its commit), and handling those in the same
        // dispatch could chain without end. Returns -1 when the connection failed, otherwise
        // the number of events handled.
        static int Dispatch();
        // Handles what has arrived from the compositor, and the program's descriptors that are
        // ready (DescriptorWatch), without waiting for more: for a program busy with long work
        // of its own between two frames (a model's load), which so stays responsive, answering
        // pings and hearing a close. Nothing is drawn and no configure is applied meanwhile:
        // frame callbacks only mark their frames due and configures wait, as inside
        // StartSync's dispatch, for the event loop's next round. Call it before StartSync or
        // from a listener the loop invokes between frames (onBeforeUpdate), not while a frame
        // is recorded. Returns and raises as Dispatch does.
        static int DispatchPending();
        // Frames presented by every window so far; Dispatch compares it around each event.
        inline static std::uint64_t framesPresented = 0;
        // wl_display_roundtrip on the same terms.
        static int Roundtrip();
        // Whether the connection to the compositor has failed (it went away, or it ended the
        // connection with a protocol error). Vulkan then reports the surfaces lost as well.
        static bool ConnectionLost();
        // The seat half's share of the connection: a newly bound seat, and the release of every
        // seat object together with the input focus.
        static void AddSeat(wl_seat* seat);
        static void ReleaseSeats();

        // The highest wl_seat version whose events the handlers take (axis_value120 needs 8,
        // axis_relative_direction is 9); a seat is bound at this or the compositor's lower one.
        static constexpr std::uint32_t seatVersion = 9;

        // The standard shape on the pointer now, for the window it is over; the shape's
        // value in the cursor-shape protocol.
        static void ShowCursorShape(CursorShape shape);
        static std::uint32_t ProtocolCursorShape(CursorShape shape);
        // The window's cursor image on the pointer now (the compositor's default without one).
        static void ShowCursorImage(const Window& window);

        // ---- Keyboard: modifiers, text and key repeat ----
        // Repeat of held keys as the compositor last asked for it (none until it does).
        static KeyRepeatSettings keyRepeat;
        // The clock of key repeats; tests replace it to repeat on their own time.
        static std::chrono::steady_clock::time_point (*inputClock)();
        // A compositor asking for more is clamped: faster than this is no typing any more.
        static constexpr std::int32_t maxKeyRepeatRate = 100;
        static constexpr std::int32_t maxKeyRepeatDelay = 10000;
        static KeyRepeatSettings ClampKeyRepeat(std::int32_t rate, std::int32_t delay);
        // How many repeats a key held this long has produced.
        static std::uint64_t KeyRepeatsDue(std::chrono::nanoseconds held,
                                           KeyRepeatSettings settings);
        // Milliseconds until the next repeat is due (the dispatch's poll timeout), -1 when no
        // key repeats, so that an idle process sleeps until the compositor has something.
        static int KeyRepeatTimeout();
        // Fires the repeats due by now; a listener's exception is parked like a callback's.
        static void FireDueKeyRepeats();
        static KeyModifiers ModifiersOf(::xkb_state* state);
        // The locale whose compose table applies: LC_ALL, LC_CTYPE, LANG, else "C".
        static const char* ComposeLocale();

        // ---- Registry and shell ----
        static void handle_global(void* data, wl_registry* registry, std::uint32_t name,
                                  const char* interface, std::uint32_t version);
        static void handle_global_remove(void* data, wl_registry* registry, std::uint32_t name);
        static void xdg_wm_base_handle_ping(void* data, xdg_wm_base* xdg_wm_base,
                                            std::uint32_t serial);

        // ---- Seat ----
        static void seat_handle_capabilities(void* data, wl_seat* seat, std::uint32_t capabilities);
        static void PointerListenerHandleEnter(void* data, wl_pointer* wl_pointer,
                                               std::uint32_t serial, wl_surface* surface,
                                               wl_fixed_t surface_x, wl_fixed_t surface_y);
        static void PointerListenerHandleLeave(void* data, wl_pointer* wl_pointer,
                                               std::uint32_t serial, wl_surface* surface);
        static void PointerListenerHandleMotion(void* data, wl_pointer* wl_pointer,
                                                std::uint32_t time, wl_fixed_t surface_x,
                                                wl_fixed_t surface_y);
        static void pointer_handle_button(void* data, wl_pointer* pointer, std::uint32_t serial,
                                          std::uint32_t time, std::uint32_t button,
                                          std::uint32_t state);
        static void PointerListenerHandleAxis(void* data, wl_pointer* wl_pointer,
                                              std::uint32_t time, std::uint32_t axis,
                                              wl_fixed_t value);
        static void keyboard_keymap(void* data, wl_keyboard* keyboard, std::uint32_t format, int fd,
                                    std::uint32_t size);
        static void keyboard_enter(void* data, wl_keyboard* keyboard, std::uint32_t serial,
                                   wl_surface* surface, wl_array* keys);
        static void keyboard_leave(void* data, wl_keyboard* keyboard, std::uint32_t serial,
                                   wl_surface* surface);
        static void keyboard_key(void* data, wl_keyboard* keyboard, std::uint32_t serial,
                                 std::uint32_t time, std::uint32_t key, std::uint32_t state);
        static void keyboard_modifiers(void* data, wl_keyboard* keyboard, std::uint32_t serial,
                                       std::uint32_t mods_depressed, std::uint32_t mods_latched,
                                       std::uint32_t mods_locked, std::uint32_t group);
        static void keyboard_repeat_info(void* data, wl_keyboard* keyboard, std::int32_t rate,
                                         std::int32_t delay);
    };

    // The entry of a listener table for a compositor callback: it runs the handler and parks
    // whatever the handler throws in Device::callbackFailure instead of letting it unwind into
    // libwayland.
    template <auto Handler> struct GuardedCallback;
    template <typename... Args, void (*Handler)(Args...)> struct GuardedCallback<Handler> {
        static void Call(Args... args) noexcept {
            try {
                Handler(args...);
            } catch (...) {
                Device::ParkCallbackFailure(std::current_exception());
            }
        }
    };
    template <auto Handler> inline constexpr auto Guarded = &GuardedCallback<Handler>::Call;
} // namespace Velmora
