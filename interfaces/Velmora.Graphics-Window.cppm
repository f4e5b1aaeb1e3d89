module;
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>
#include <wayland-client.h>
#include <xdg-shell-client-protocol.h>
#include <wayland-xdg-decoration-unstable-v1-client-protocol.h>
#include <viewporter-client-protocol.h>
#include <fractional-scale-v1-client-protocol.h>
#include <libdecor.h>
#include <vulkan/vulkan.h>
export module Velmora.Graphics:Window;
import Velmora.Event;
import Velmora.Math;
import :Types;
import :ForwardDeclarations;
import :MouseElement;
import :Input;
import :Rendertarget;
import :SharedMemoryFile;
import :FileDrop;

export namespace Velmora {
    // A frame slot and the swapchain image it draws into from this frame on.
    struct FrameImage {
        std::uint32_t slot = 0;
        std::uint32_t image = 0;
        VkImageViewCreateInfo view{};
    };

    // A toplevel configure as the compositor sent it: the size it suggests in logical pixels
    // (0: the window chooses) and its states. The tiled edges arrive only from a shell bound
    // at version 2 or later.
    struct ToplevelConfigure {
        std::int32_t width = 0;
        std::int32_t height = 0;
        bool maximized = false;
        bool fullscreen = false;
        bool resizing = false;
        bool activated = false;
        bool tiledLeft = false;
        bool tiledRight = false;
        bool tiledTop = false;
        bool tiledBottom = false;
    };

    // The size a window draws at: swapchain pixels, and the logical size and scale at which
    // its viewport shows them.
    struct WindowSize {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::int32_t logicalWidth = 0;
        std::int32_t logicalHeight = 0;
        float scale = 1.0f;
    };

    struct Semaphores {
        VkSemaphore acquireDone = VK_NULL_HANDLE;
        VkSemaphore renderDone = VK_NULL_HANDLE;
    };

    // One toplevel window whose pixels come from a storage-image swapchain.
    struct Window {
        static const ::xdg_toplevel_listener xdg_toplevel_listener;
        static const ::wl_callback_listener wl_callback_listener;
        static const ::xdg_surface_listener xdg_surface_listener;
        static const ::wp_fractional_scale_v1_listener wp_fractional_scale_v1_listener;
        inline static wp_fractional_scale_v1* wp_scale = nullptr;
        static constexpr std::uint8_t numFrames = frameCount;

        using TimePoint =
            std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

        FrameTime currentFrameTime;
        std::uint32_t width;
        std::uint32_t height;
        TimePoint lastFrameBegin;
        Event<void> onClose;
        Event<void> onBeforeUpdate;
        Event<FrameTime> onUpdate;
        // Files dropped onto the window (only drops of a URI list are accepted).
        Event<FileDrop> onFileDrop;
        bool open = true;
        bool updating = false;
        bool heldkeys[static_cast<int>(VelmoraKeys::VelmoraKeysMax)] = {};
        Event<void> onKeyDown[static_cast<int>(VelmoraKeys::VelmoraKeysMax)];
        Event<void> onKeyHold[static_cast<int>(VelmoraKeys::VelmoraKeysMax)];
        Event<void> onKeyUp[static_cast<int>(VelmoraKeys::VelmoraKeysMax)];
        Event<VelmoraKeys> onAnyKeyDown;
        Event<VelmoraKeys> onAnyKeyHold;
        Event<VelmoraKeys> onAnyKeyUp;
        // The compositor's time stamp of the key press or release being delivered, in
        // milliseconds of the compositor's own base: a program measures how long a key was
        // held from it, whenever it reads the events. Keys released because the keyboard left
        // carry no time of their own and keep the last one.
        std::uint32_t keyTime = 0;
        Event<void> onMouseRightClick;
        Event<void> onMouseLeftClick;
        Event<void> onMouseRightHold;
        Event<void> onMouseLeftHold;
        Event<void> onMouseRightRelease;
        Event<void> onMouseLeftRelease;
        Event<void> onMouseMove;
        Event<void> onMouseEnter;
        Event<void> onMouseLeave;
        Event<unsigned int> onMouseScroll;
        Vector<float, 2, 0> currentMousePos{0.0f, 0.0f};
        Vector<float, 2, 0> lastMousePos{0.0f, 0.0f};
        Vector<float, 2, 0> mouseDelta{0.0f, 0.0f};
        bool mouseLeftHeld = false;
        bool mouseRightHeld = false;
        std::vector<MouseElement*> mouseElements;
        std::vector<MouseElement*> pendingMouseElements;
        Rendertarget<std::uint8_t, 4, 4, 1> cursorRenderer;
        // 1.0 until the compositor sends a preferred scale.
        float scale = 1.0f;
        bool configured = false;
        xdg_toplevel* xdgToplevel = nullptr;
        wp_viewport* wpViewport = nullptr;
        wl_surface* surface = nullptr;
        wl_buffer* buffer = nullptr;
        wl_buffer* backBuffer = nullptr;
        xdg_surface* xdgSurface = nullptr;
        wl_callback* cb = nullptr;
        wl_surface* cursorSurface = nullptr;
        wl_buffer* cursorWlBuffer = nullptr;
        std::uint32_t cursorBufferOldSize = 0;
        VkSurfaceKHR vulkanSurface = VK_NULL_HANDLE;
        VkSwapchainKHR swapChain = VK_NULL_HANDLE;
        VkFormat colorFormat = VK_FORMAT_UNDEFINED;
        VkColorSpaceKHR colorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        // The frame slots' images and view descriptions: views of the first numFrames entries
        // of swapchainImages and swapchainImageViews, or of all of them when the driver made
        // fewer. A slot beyond their size has no image of its own yet.
        std::span<const VkImage> images;
        std::span<const VkImageViewCreateInfo> imageViews;
        std::thread thread;
        VkCommandBuffer drawCmdBuffers[numFrames] = {};
        VkSubmitInfo submitInfo = {};
        Semaphores semaphores;
        std::uint32_t currentBuffer = 0;
        VkPipelineStageFlags submitPipelineStages = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
        PipelineRTVulkan* pipeline = nullptr;
        // Not read by the window: the per-frame heaps are process-wide state of
        // DescriptorHeapVulkan, which Render binds for the frame slot whatever object the
        // program set here. It names the program's heap object for the program's own use.
        DescriptorHeapVulkan* descriptorHeap = nullptr;

        // Invoked at the end of a CreateSwapchain that replaced an existing swapchain: every
        // descriptor naming a swapchain image must be written again from imageViews.
        Event<void> onSwapchainRecreated;
        // The window's own decoration and fractional-scale objects (null when the compositor
        // lacks the manager), kept so that destruction can release them; wp_scale only names
        // the one of the window constructed last.
        zxdg_toplevel_decoration_v1* decoration = nullptr;
        wp_fractional_scale_v1* fractionalScale = nullptr;
        // Frame callbacks requested and not yet done, the chained ones included.
        std::vector<wl_callback*> frameCallbacks;
        // Every image the driver created for the swapchain, which may be more or fewer than
        // numFrames; images and imageViews view the first numFrames of them.
        std::uint32_t imageCount = 0;
        std::vector<VkImage> swapchainImages;
        std::vector<VkImageViewCreateInfo> swapchainImageViews;
        // The layout each swapchain image is in, as far as recorded work goes. A swapchain
        // image may not be used before it is acquired, so every image starts undefined after
        // each (re)creation; a frame moves the image it acquired out of this layout and then
        // records the present layout here.
        std::vector<VkImageLayout> imageLayouts;
        // The per-frame slot of the frame being drawn: it selects the command buffer, the
        // descriptor heaps and the top-level structure. It is the acquired image's index
        // while that is below numFrames; a swapchain with more images shares the slots, and
        // frameImages says which image each slot's descriptors were last announced for
        // (none after a (re)creation, so each slot's first frame announces its image).
        std::uint32_t currentFrame = 0;
        // Every (re)creation of the swapchain marks all of them UINT32_MAX (none).
        std::uint32_t frameImages[numFrames] = {};
        // Invoked when a slot's storage-image descriptors must be written again to name the
        // image this frame draws into, before the frame traces; the device is done with the
        // slot then (with one frame in flight, it is idle).
        Event<FrameImage> onFrameImageChanged;
        // The cursor target draws into cursorPixels (R, G, B, A), memory of the window's own;
        // UpdateCursorImage writes it converted into cursorMapping, the shared memory the
        // compositor reads, so that the compositor only ever sees converted pixels and a
        // second update converts nothing twice. cursorFileNames names the shared-memory
        // files (replaceable, so that a test can tell its own files apart).
        std::vector<Vector<std::uint8_t, 4, 4>> cursorPixels;
        void* cursorMapping = nullptr;
        inline static ShmNameSource cursorFileNames = randname;

        // ---- Input beyond the per-key and pointer events above ----
        // The keyboard's modifiers while the window has the keys (none otherwise).
        KeyModifiers modifiers;
        // The text each key press produces (and each repeat of it), for text entry; presses
        // that produce no text (modifiers, arrows, Enter, an unfinished dead key) send none.
        Event<TextInput> onText;
        // A key with a VelmoraKeys value held long enough to repeat, once per repeat.
        Event<VelmoraKeys> onAnyKeyRepeat;
        // Scrolling on either axis, with the wheel's steps when it has them. onMouseScroll
        // reports vertical scrolling too: its unsigned int carries the bits of the signed
        // 24.8 fixed-point distance (static_cast<std::int32_t>(value) / 256.0 surface units,
        // positive downwards).
        Event<ScrollInput> onScroll;
        // The standard shape shown while the pointer is over the window, in place of the
        // cursor image; none: the cursor image (SetCusorImage) or the compositor's default.
        std::optional<CursorShape> cursorShape;

        // Size, compositor following and present mode at run time, all opt-in: a window keeps
        // its construction size, FIFO and the viewport of its construction until asked.
        // The toplevel configure being received, and the last one completed by an
        // xdg_surface.configure.
        ToplevelConfigure pendingConfigure;
        ToplevelConfigure lastConfigure;
        // Set by FollowCompositor: configure sizes and preferred scales resize the window.
        bool followCompositor = false;
        // The viewport destination last set (logical pixels) and the scale it was computed
        // with; pointer positions are converted to swapchain pixels with this scale, so that
        // they match what the compositor shows.
        std::int32_t logicalWidth = 0;
        std::int32_t logicalHeight = 0;
        float viewportScale = 1.0f;
        // The present mode asked for (RequestPresentMode) and the one the swapchain has.
        VkPresentModeKHR presentModeRequest = VK_PRESENT_MODE_FIFO_KHR;
        VkPresentModeKHR presentMode = VK_PRESENT_MODE_FIFO_KHR;
        // True while Render records a frame (onUpdate runs then): no resize may happen.
        bool recordingFrame = false;
        // Inside StartSync's dispatch a frame callback only marks its frame due, and the loop
        // draws it once the dispatch has ended: a frame's presentation reads the socket, so
        // drawing inside the dispatch would queue the next callback into the same dispatch,
        // which would then never end (no onBeforeUpdate, no close) while frames chain.
        bool frameDue = false;
        inline static bool deferFrames = false;
        // Invoked for every completed configure, in both modes, before the window acts on it.
        Event<ToplevelConfigure> onConfigure;
        // The queue on which a following window's frame, drawn and about to be presented,
        // takes in the shell events (configures, close, preferred scale) that arrived while it
        // was drawn, without handling any other event. Made at the first such frame.
        wl_event_queue* shellQueue = nullptr;
        // A configure or preferred scale received while following and not yet applied, and the
        // newest configure's serial, acknowledged only together with the commit that answers it
        // (the configures it replaced are never acknowledged).
        bool configureDue = false;
        std::optional<std::uint32_t> unackedSerial;
        // The serial last acknowledged: a configure at or before it, dispatched late from the
        // default queue after a newer one came through shellQueue, is answered already.
        std::optional<std::uint32_t> ackedSerial;
        // Frames drawn while following that were not presented: a newer configure of another
        // size arrived while they were drawn.
        std::uint64_t framesDropped = 0;
        // While that frame takes in its shell events no listener runs (one could destroy the
        // window in the middle of its own frame): the configures and the close it hears of
        // are handed to onConfigure and onClose once the frame is over.
        bool takingShellEvents = false;
        std::vector<ToplevelConfigure> heldConfigures;
        bool closeHeld = false;
        // ---- Frames in flight, opt-in ----
        // How many frames may be on the device at once. 1 (the default): every frame ends
        // with the queue idle, as the one-off recordings do, and the window has no fences.
        // 2 or 3 (KeepFramesInFlight): a frame ends once presented; each frame slot has a
        // fence that its frame's submission signals, and a slot's resources (its command
        // buffer, heaps, top-level structure, frame data, shading records) are free for the
        // scene's writes only once that fence has signalled.
        std::uint32_t framesInFlight = 1;
        // Signalled fences at first; each submission of a slot's frame resets and signals its
        // fence again. Null while one frame is in flight.
        VkFence slotFences[numFrames] = {};
        // Per slot: the acquisition's semaphore of the slot's frame, free again once the
        // slot's fence has signalled. Per swapchain image: the semaphore its presentation
        // waits for, free again once the image is acquired anew.
        VkSemaphore slotAcquired[numFrames] = {};
        std::vector<VkSemaphore> imageRendered;
        // The slot the next frame draws with; slots take turns.
        std::uint32_t nextSlot = 0;
        // Keeps up to `count` frames in flight (1 to numFrames); refuses another count, and a
        // call while a frame is being recorded. Fewer than before waits for the frames in
        // flight first.
        void KeepFramesInFlight(std::uint32_t count);
        // Waits until the device is done with slot `slot`'s last frame: from then on the scene
        // may write that slot's resources, until a frame draws with it again. While a frame's
        // listeners run (onUpdate, onFrameImageChanged), currentFrame is that frame's slot,
        // already free: a scene writes currentFrame's resources there without waiting.
        void WaitForSlot(std::uint32_t slot);
        // Waits for and returns the slot the next frame will draw with, for writes between
        // frames.
        std::uint32_t NextFreeSlot();
        // Waits until the device is done with every frame of this window: all slots are free.
        // Swapchain re-creation waits for this, and only for this, before it replaces the
        // images; onSwapchainRecreated and onResize listeners may write every slot.
        void WaitForFramesInFlight();
        // One render-done semaphore for every swapchain image (kept when the swapchain has
        // fewer images again), and the release of the fences and semaphores above.
        void ProvideImageSemaphores();
        void ReleaseFlightObjects();

        // Invoked after the swapchain took a new size (Resize, or following the compositor);
        // the frame slots announce their new images at their next frames (onFrameImageChanged).
        Event<WindowSize> onResize;

        // ---- Client-side decorations, opt-in ----
        // Windows constructed while this is true get, where the compositor offers no decoration
        // manager (GNOME, weston), a title bar with close, maximise and minimise buttons and
        // resize edges drawn around their content by libdecor's plugin. The content keeps its
        // size, viewport, scale and pointer coordinates. Without a plugin, or when libdecor
        // fails, the window opens undecorated after one line on standard error.
        inline static bool clientSideDecorations = false;
        // The decorated frame (libdecor owns xdgSurface and xdgToplevel then); null otherwise.
        libdecor_frame* decorFrame = nullptr;
        // The content size last given to the frame, in logical pixels.
        std::int32_t decorWidth = 0;
        std::int32_t decorHeight = 0;
        // Gives the surface its shell roles through libdecor; false when it cannot (nothing
        // of libdecor is left then).
        bool Decorate();
        // Tells the frame the content's logical size, once per size.
        void ResizeDecorations(std::int32_t logicalWidth, std::int32_t logicalHeight);
        // Resize edges and maximising only for a window that takes the compositor's sizes.
        void UpdateDecorationCapabilities();
        void ReleaseDecorations();
        // A completed configure: serial is the xdg_surface serial still to acknowledge, or none
        // when libdecor acknowledged it already.
        void ReceiveConfigure(std::optional<std::uint32_t> serial);
        static void decor_configure(libdecor_frame* frame, libdecor_configuration* configuration,
                                    void* data);
        static void decor_close(libdecor_frame* frame, void* data);
        static void decor_commit(libdecor_frame* frame, void* data);
        static void decor_dismiss_popup(libdecor_frame* frame, const char* seatName, void* data);

        // Re-creates the swapchain at width x height pixels, shown at the matching logical
        // size at the current scale; the next Render draws at that size. Refuses (a runtime
        // error, nothing changed) a zero size, a size beyond the surface's largest image, and
        // a call while a frame is being recorded.
        void Resize(std::uint32_t width, std::uint32_t height);
        // Follows the compositor (true) or keeps the window's own size (false, the default).
        // While following, each configure size (logical; 0 keeps the current one) and each
        // preferred scale give a new size in pixels = logical size x scale; the window
        // re-creates its swapchain, sets its viewport to the logical size and presents a frame
        // (when a pipeline is set) once the dispatch that brought them ends, at the newest of
        // them, and acknowledges the configure with that frame's commit, so that the commit
        // acknowledging a configure carries a buffer of its size. Switching it on applies the
        // last configure.
        void FollowCompositor(bool follow);
        // Asks for a present mode (FIFO, MAILBOX or IMMEDIATE); the surface's support decides,
        // FIFO otherwise. An existing swapchain is re-created with it.
        void RequestPresentMode(VkPresentModeKHR mode);
        // Sets the viewport destination (when the compositor offers viewports) and records it
        // with the scale it was computed for.
        void SetViewport(std::int32_t logicalWidth, std::int32_t logicalHeight, float scale);
        // The shell callbacks' part once a later configure is acknowledged, and once a
        // preferred scale arrives: following the compositor where asked, then committing
        // (a presented frame commits by itself).
        void CommitConfigure();
        void FollowScale();
        // Applies the configures and scales that the windows received; returns how many
        // windows had one due. Called after each dispatch.
        static int SettleConfigures();
        // Set by Device while it dispatches: configures and scales are applied once the
        // dispatch ends (SettleConfigures), at once otherwise.
        inline static bool settleAfterDispatch = false;
        // Applies a due configure or scale: one re-creation and one frame for any number of
        // configures received. Returns whether one was due.
        bool SettleConfigure();
        // Called by Render once a following window's frame is drawn, before it is presented:
        // takes in the configures that arrived meanwhile and acknowledges the newest with this
        // frame's commit. False: the frame has an outdated size and must not be presented.
        bool PresentsNewestConfigure();
        // Draws the frames that frame callbacks marked due during StartSync's last dispatch,
        // on every window.
        static void DrawDueFrames();

        // Choices of the run-time size, free of any device.
        // The configure's size and states, from its arguments.
        static ToplevelConfigure ReadConfigure(std::int32_t width, std::int32_t height,
                                               const wl_array* states);
        // Pixels for a logical size at a scale, rounded to the nearest (halves away from 0).
        static std::uint32_t DevicePixels(std::int32_t logical, float scale);
        // A followed configure's logical size: its own, or the current one where it says 0.
        static VkExtent2D FollowedLogicalSize(const ToplevelConfigure& configure,
                                              std::int32_t currentWidth,
                                              std::int32_t currentHeight);
        // Throws the error of a size Resize refuses on a surface of these capabilities.
        static void CheckSize(std::uint32_t width, std::uint32_t height,
                              const VkSurfaceCapabilitiesKHR& surfCaps);

        Window(std::uint32_t width, std::uint32_t height);
        Window(std::uint32_t width, std::uint32_t height, std::string_view title);
        // A window whose first swapchain already has `presentMode` where the surface offers
        // it (FIFO otherwise, as RequestPresentMode decides), so that no swapchain is made in
        // FIFO only to be replaced; presentMode then tells which mode the window got.
        Window(std::uint32_t width, std::uint32_t height, VkPresentModeKHR presentMode);
        Window(std::uint32_t width, std::uint32_t height, std::string_view title,
               VkPresentModeKHR presentMode);
        Window(const Window&) = delete;
        Window(Window&&) = delete;
        Window& operator=(const Window&) = delete;
        ~Window();
        // Releases every compositor and Vulkan object the window created, in an order the
        // compositor and the driver accept, and leaves Device::windows.
        void Release();

        void SetTitle(std::string_view title);
        // The toplevel's application id (xdg_toplevel.set_app_id), by which desktops match
        // the window to its program. Like the title, applied with the next commit.
        void SetAppId(std::string_view appId);
        // Requests of the toplevel's state: the compositor decides, and its next configure
        // (onConfigure, lastConfigure) says what the window became. Fullscreen goes to the
        // output the compositor chooses. A minimised window is not told so: nothing in
        // xdg-shell reports it, and only the compositor can restore it.
        void SetFullscreen(bool fullscreen);
        void SetMaximized(bool maximized);
        void Minimize();
        // Closes the window as the compositor's close event does: onClose is invoked (its
        // listeners still see open true), then open is cleared, so StartSync returns once the
        // dispatch or listener that called Close is done. The window and its surface stay
        // until it is destroyed.
        void Close();
        // Shows a standard shape from the compositor's cursor theme while the pointer is over
        // the window. Throws std::runtime_error when the compositor offers no
        // wp_cursor_shape_manager_v1; the cursor image stays as it is then.
        void SetCursorShape(CursorShape shape);
        // Back to the cursor image, or to the compositor's default without one.
        void ClearCursorShape();

        void CreateSwapchain();

        // Choices of the swapchain and the surface, free of any device.
        static VkSurfaceFormatKHR ChooseSurfaceFormat(std::span<const VkSurfaceFormatKHR> formats);
        static VkExtent2D ChooseSwapchainExtent(const VkSurfaceCapabilitiesKHR& surfCaps,
                                                std::uint32_t width, std::uint32_t height);
        // The requested mode where the surface has it, FIFO (which every surface has) otherwise.
        static VkPresentModeKHR
        ChoosePresentMode(std::span<const VkPresentModeKHR> presentModes,
                          VkPresentModeKHR request = VK_PRESENT_MODE_FIFO_KHR);
        static VkSurfaceTransformFlagBitsKHR
        ChoosePreTransform(const VkSurfaceCapabilitiesKHR& surfCaps);
        static VkCompositeAlphaFlagBitsKHR
        ChooseCompositeAlpha(VkCompositeAlphaFlagsKHR supportedCompositeAlpha);
        static std::uint32_t ChooseImageCount(const VkSurfaceCapabilitiesKHR& surfCaps);
        static VkSwapchainCreateInfoKHR
        DescribeSwapchain(VkSurfaceKHR surface, VkFormat format, VkColorSpaceKHR colorSpace,
                          const VkSurfaceCapabilitiesKHR& surfCaps,
                          std::span<const VkPresentModeKHR> presentModes, VkExtent2D extent,
                          VkSwapchainKHR oldSwapchain,
                          VkPresentModeKHR presentModeRequest = VK_PRESENT_MODE_FIFO_KHR);
        static VkImageViewCreateInfo DescribeImageView(VkImage image, VkFormat format);
        // Logical size of a swapchain dimension on a surface of the given scale.
        static std::int32_t LogicalSize(std::uint32_t pixels, float scale);
        static float PreferredScale(std::uint32_t numerator);

        void StartSync();
        void StartUpdate();
        void StopUpdate();
        VkCommandBuffer StartInit();
        void FinishInit();
        VkCommandBuffer GetCmd();
        void EndCmd(VkCommandBuffer cmd);

        // One frame. A listener of the frame's events may destroy the window, after which
        // nothing of it is touched; a listener's exception is rethrown once the frame's image
        // has been presented, unchanged (nothing is traced after a failure).
        void Update();
        void Render();
        // Render's frame, without the shell listeners it holds back.
        void RenderFrame();
        // onConfigure and onClose for what a frame's shell events brought; stops once a
        // listener destroyed the window, keeping the first failure in `failure`.
        void InvokeHeldShellListeners(std::exception_ptr& failure);

        void SetCusorImage(std::uint16_t sizeX, std::uint16_t sizeY);
        void UpdateCursorImage();
        void SetCusorImageDefault();

        // ---- Seat input, applied as the seat's handlers translated it ----
        // Each invokes the window's events (and those of its mouse elements); a listener may
        // destroy the window, after which nothing more of it is touched.
        void ApplyPointerEnter();
        void ApplyPointerLeave();
        // position: in swapchain pixels.
        void ApplyPointerMotion(Vector<float, 2, 0> position);
        void ApplyPointerButton(std::uint32_t button, bool pressed);
        void ApplyKey(VelmoraKeys key, bool pressed);
        void ApplyKeyRepeat(VelmoraKeys key);
        void ApplyText(TextInput text);
        void ApplyModifiers(KeyModifiers held);
        void ApplyScroll(ScrollInput scroll);
        // Keys already down when the window got the keyboard focus: held, without events.
        void ApplyKeysHeldAtEnter(std::span<const VelmoraKeys> keys);
        // The keys left the window with the keyboard focus: each held key is released, with
        // its up events, and no modifier is in effect any more.
        void ApplyKeyboardFocusLost();

        static void xdg_surface_handle_configure(void* data, xdg_surface* xdg_surface,
                                                 std::uint32_t serial);
        static void xdg_toplevel_configure(void* data, xdg_toplevel* xdg_toplevel,
                                           std::int32_t width, std::int32_t height,
                                           wl_array* states);
        static void xdg_toplevel_handle_close(void* data, xdg_toplevel* xdg_toplevel);
        static void xdg_surface_handle_preferred_scale(void* data,
                                                       wp_fractional_scale_v1* fractionalScale,
                                                       std::uint32_t scale);
        static void wl_surface_frame_done(void* data, wl_callback* cb, std::uint32_t time);
    };
} // namespace Velmora
