/*
 * Runs a Wayland server on its own thread, so that a test can drive a client and see what it sent.
 * Each protocol object is backed by an Object that reacts to requests by name, while a protocol
 * logger records the messages for Log and WaitFor. Public methods that touch server state pass a
 * function to Impl::Run, which executes it on the server thread, the only one that may use
 * libwayland and the object lists after start-up. The log and the command queue are shared under a
 * mutex. Nonzero surface ids are looked up in the newest living client.
 */
#include "ScriptedCompositor.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <wayland-server.h>
#include <xdg-shell-server-protocol.h>
#include <wayland-xdg-decoration-unstable-v1-server-protocol.h>
#include <viewporter-server-protocol.h>
#include <fractional-scale-v1-server-protocol.h>
#include <cursor-shape-v1-server-protocol.h>
#include <xkbcommon/xkbcommon.h>

namespace VelmoraTest {

    // The cursor shape manager, the subcompositor and the data device manager are left out; a test
    // that needs one has to add it. The position in the list becomes the index that RemoveGlobal
    // takes: Shm is 0 and Seat is 3.
    std::vector<AnnouncedGlobal> AllGlobals() {
        return {{GlobalKind::Shm},
                {GlobalKind::Compositor},
                {GlobalKind::XdgWmBase},
                {GlobalKind::Seat},
                {GlobalKind::DecorationManager},
                {GlobalKind::Viewporter},
                {GlobalKind::FractionalScaleManager}};
    }

    // Shared memory for the pixels, surfaces to show them on and the shell that turns a surface
    // into a window: without one of these a client cannot present a toplevel here.
    std::vector<AnnouncedGlobal> RequiredGlobals() {
        return {{GlobalKind::Shm}, {GlobalKind::Compositor}, {GlobalKind::XdgWmBase}};
    }

    namespace {
        struct KindInfo {
            const wl_interface* interface;
            // Announced when the caller gives version 0. CreateGlobal may lower it to what the
            // interface description supports.
            std::uint32_t highest;
        };

        KindInfo InfoOf(GlobalKind kind) {
            switch (kind) {
            case GlobalKind::Compositor:
                return {&wl_compositor_interface, 6};
            case GlobalKind::Shm:
                return {&wl_shm_interface, 2};
            case GlobalKind::XdgWmBase:
                return {&xdg_wm_base_interface, 6};
            case GlobalKind::Seat:
                return {&wl_seat_interface, 9};
            case GlobalKind::DecorationManager:
                return {&zxdg_decoration_manager_v1_interface, 1};
            case GlobalKind::Viewporter:
                return {&wp_viewporter_interface, 1};
            case GlobalKind::FractionalScaleManager:
                return {&wp_fractional_scale_manager_v1_interface, 1};
            case GlobalKind::CursorShapeManager:
                return {&wp_cursor_shape_manager_v1_interface, 2};
            case GlobalKind::Subcompositor:
                return {&wl_subcompositor_interface, 1};
            case GlobalKind::DataDeviceManager:
                return {&wl_data_device_manager_interface, 3};
            }
            // Reached by a kind without a case above. A new kind needs an entry here and a case in
            // BindGlobal, or it is announced but creates no object when bound.
            throw std::logic_error("unknown global kind");
        }

        // Wayland timestamps are 32-bit milliseconds without a fixed origin, so only differences
        // mean something. The cast drops the high bits, which makes the value wrap after about
        // 49.7 days of the steady clock.
        std::uint32_t NowMilliseconds() {
            using namespace std::chrono;
            return static_cast<std::uint32_t>(
                duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        }

        wl_resource* AsResource(wl_object* object) {
            // Every object of a server is the first member of its wl_resource.
            return reinterpret_cast<wl_resource*>(object);
        }

        // DispatchRequest uses this to end a resource in one place for all kinds of object. A
        // request that destroys its object under another name would have to be added here, or the
        // resource would stay alive.
        bool IsDestructor(std::string_view request) {
            return request == "destroy" || request == "release";
        }
    } // namespace

    // ---- Server-side objects -------------------------------------------------------------
    // Each resource is backed by one Object. Objects are kept until the compositor stops, so
    // cross references never dangle; a destroyed resource only clears Object::resource.
    struct Object {
        ScriptedCompositor::Impl* impl = nullptr;
        wl_resource* resource = nullptr;
        // Not cleared when the client goes away, so it may point to freed memory. Check Alive()
        // before comparing or using it.
        wl_client* client = nullptr;
        virtual ~Object() = default;
        // The arguments come as libwayland's union, without types: an override must read the
        // member that the protocol's signature gives for that position. Requests that an override
        // does not handle are still in the log.
        virtual void Request(std::string_view, const wl_argument*) {}
        // Runs after resource was cleared, for a destructor request as well as for a disconnect.
        // Overrides take the object off the lists that are expected to hold living objects only.
        virtual void Destroyed() {}
        bool Alive() const { return resource != nullptr; }
    };

    // A client's shared memory: the descriptor and its mapping. The pool object and the buffers
    // cut from it share one Pool, because a client may destroy the pool and go on using the
    // buffers; the last owner unmaps it. A pool that was refused before it was mapped still has
    // MAP_FAILED and only closes its descriptor.
    struct Pool {
        int fd = -1;
        void* data = MAP_FAILED;
        std::int32_t size = 0;
        ~Pool() {
            if (data != MAP_FAILED) {
                munmap(data, static_cast<std::size_t>(size));
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    };

    struct BufferObject : Object {
        std::shared_ptr<Pool> pool;
        std::int32_t offset = 0, width = 0, height = 0, stride = 0;
        std::uint32_t format = 0;
        // Copies stride times height bytes, starting at offset, out of the memory as it is now.
        // The end is computed in 64 bits, since the product can exceed 32: stride 16, height 2 and
        // offset 32 end at 64, which a pool of 64 bytes just holds. Gives nothing once the buffer
        // was destroyed, because Destroyed drops the pool.
        std::optional<ShmContent> Read() const {
            if (!pool) {
                return std::nullopt;
            }
            const std::int64_t end =
                std::int64_t(offset) + std::int64_t(stride) * std::int64_t(height);
            if (end > pool->size) {
                return std::nullopt;
            }
            ShmContent content{width, height, stride, format, {}};
            const auto* begin = static_cast<const std::uint8_t*>(pool->data) + offset;
            content.bytes.assign(begin, begin + (end - offset));
            return content;
        }
        void Destroyed() override { pool.reset(); }
    };

    struct Surface;
    struct CallbackObject : Object {
        Surface* surface = nullptr;
        void Destroyed() override;
    };

    struct XdgSurfaceObject;
    struct Surface : Object {
        std::uint32_t id = 0;
        BufferObject* pendingBuffer = nullptr;
        // Tells an attach without a buffer from no attach at all. Both leave pendingBuffer null,
        // but only the first makes the next commit clear the content.
        bool pendingAttach = false;
        std::vector<CallbackObject*> pendingFrames;
        // A callback waits in pendingFrames until the surface is committed and then here until it
        // is answered, so FrameDone does not answer callbacks the client has not committed yet.
        std::vector<CallbackObject*> committedFrames;
        XdgSurfaceObject* xdgSurface = nullptr;
        bool firstCommitDone = false;
        // A copy made at the commit. What the client draws into the same buffer afterwards does
        // not change it, unlike the result of BufferContent.
        std::optional<ShmContent> committed;
        // Buffers applied by commits and not yet released (autoReleaseBuffers false).
        std::vector<BufferObject*> heldBuffers;
        std::vector<Object*> fractionalScales;
        void Request(std::string_view name, const wl_argument* args) override;
        void Commit();
    };

    // Takes the callback off both lists, because it may be destroyed before or after its commit.
    // The surface pointer holds even if the client destroyed the surface first, since its Object
    // is kept.
    void CallbackObject::Destroyed() {
        std::erase(surface->pendingFrames, this);
        std::erase(surface->committedFrames, this);
    }

    struct XdgSurfaceObject : Object {
        Surface* surface = nullptr;
        Object* toplevel = nullptr;
        void Request(std::string_view name, const wl_argument* args) override;
    };

    struct SeatObject : Object {
        // Counts seats only and is not the index of the global: for Shm, Seat, Seat the second
        // seat has ordinal 1 but index 2. The seat parameters of the public methods mean this
        // number.
        std::size_t seat = 0;
        void Request(std::string_view name, const wl_argument* args) override;
    };

    struct InputObject : Object {
        std::size_t seat = 0;
    };

    // The wl_global holds its address as user data, so an entry must not move; the list therefore
    // stores pointers. Entries stay after a removal, which keeps the indices of the others valid
    // and lets a late bind still find its entry.
    struct GlobalEntry {
        ScriptedCompositor::Impl* impl = nullptr;
        GlobalKind kind{};
        std::uint32_t version = 0;
        std::size_t index = 0;
        std::size_t seat = 0; // ordinal among seat globals
        wl_global* global = nullptr;
        bool removed = false;
    };

    struct ClientEntry {
        wl_listener destroyListener; // first member: the listener leads back to the entry
        ScriptedCompositor::Impl* impl = nullptr;
        wl_client* client = nullptr;
        std::uint32_t index = 0;
        // Guards client, which dangles after the disconnect. The allocator may give a later client
        // the same address, so an entry is matched by pointer only while this is true.
        bool alive = true;
    };

    struct ScriptedCompositor::Impl {
        CompositorOptions options;
        std::string runtimeDir, socketName, socketPath;
        std::optional<std::string> savedDisplay, savedRuntimeDir;

        wl_display* display = nullptr;
        wl_event_loop* loop = nullptr;
        // An eventfd. A write from any thread wakes the event loop, which then runs OnCommand.
        int commandFd = -1;
        wl_event_source* commandSource = nullptr;
        wl_protocol_logger* logger = nullptr;
        std::thread thread;
        std::thread::id serverThread;
        // Read by the loop in Serve and cleared through Run, hence on the same thread, so it needs
        // neither a lock nor an atomic.
        bool running = true;

        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::deque<std::function<void()>> commands; // guarded by mutex
        std::vector<Message> log;                   // guarded by mutex
        std::uint64_t sequence = 0;                 // guarded by mutex

        // Server thread only:
        std::vector<std::unique_ptr<GlobalEntry>> globals;
        std::size_t seatGlobals = 0;
        std::vector<std::unique_ptr<ClientEntry>> clients;
        std::vector<std::unique_ptr<Object>> objects;
        std::vector<Bind> binds;
        std::vector<Object*> wmBases;
        std::vector<InputObject*> pointers;
        std::vector<InputObject*> keyboards;
        std::vector<InputObject*> dataDevices;
        // The surface that got a toplevel last, whichever client owns it. It keeps pointing there
        // after the surface was destroyed, so users check Alive() first.
        Surface* latestToplevel = nullptr;
        struct CreatedListener {
            wl_listener listener; // first member: the listener leads back to the impl
            Impl* impl;
        } clientCreated{{}, this};
        std::uint32_t memfdCounter = 0;

        // Runs fn on the server thread and returns its result; events it sends are flushed.
        template <typename F> auto Run(F&& fn) -> decltype(fn()) {
            using R = decltype(fn());
            // A call from the server thread has to run directly: queued, it would wait for an
            // event loop that cannot go on until this call returns.
            if (std::this_thread::get_id() == serverThread) {
                return fn();
            }
            // The packaged task catches what fn throws and the future throws it again in the
            // caller, so a failed lookup on the server thread shows up in the test that asked. It
            // sits behind a shared_ptr because std::function needs something copyable and a
            // packaged_task can only be moved.
            auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
            std::future<R> result = task->get_future();
            {
                std::lock_guard lock(mutex);
                commands.emplace_back([task] { (*task)(); });
            }
            // The command is in the queue before the wake-up is sent. In the other order the
            // server could empty the queue too early and go back to sleep, and the caller would
            // wait for ever.
            const std::uint64_t one = 1;
            if (write(commandFd, &one, sizeof one) != sizeof one) {
                throw std::runtime_error("scripted compositor: cannot wake the server thread");
            }
            // Returns only after fn has run, which is why the public methods may capture their
            // parameters and locals by reference.
            return result.get();
        }

        template <typename T>
        T* Make(wl_client* client, const wl_interface* interface, std::uint32_t version,
                std::uint32_t id) {
            auto object = std::make_unique<T>();
            wl_resource* resource =
                wl_resource_create(client, interface, static_cast<int>(version), id);
            // Callers have to check for null. The client is told that memory ran out, which is
            // fatal for its connection, so there is nothing else to undo.
            if (!resource) {
                wl_client_post_no_memory(client);
                return nullptr;
            }
            object->impl = this;
            object->resource = resource;
            object->client = client;
            // The object is passed twice, as the implementation that DispatchRequest receives and
            // as the user data that DestroyResource reads. Both cast a void pointer back to
            // Object, so Object must stay the first base of every type made here.
            wl_resource_set_dispatcher(resource, DispatchRequest, object.get(), object.get(),
                                       DestroyResource);
            T* raw = object.get();
            objects.push_back(std::move(object));
            return raw;
        }

        // A child object of the same version as its parent.
        template <typename T>
        T* MakeChild(Object* parent, const wl_interface* interface, std::uint32_t id) {
            return Make<T>(parent->client, interface,
                           static_cast<std::uint32_t>(wl_resource_get_version(parent->resource)),
                           id);
        }

        static int DispatchRequest(const void* implementation, void* target, std::uint32_t,
                                   const wl_message* message, wl_argument* args) {
            auto* object = static_cast<Object*>(const_cast<void*>(implementation));
            const std::string_view name = message->name;
            object->Request(name, args);
            // A handler may already have destroyed the resource, and DestroyResource has then
            // cleared the pointer; destroying it again would use freed memory.
            if (object->resource && IsDestructor(name)) {
                wl_resource_destroy(static_cast<wl_resource*>(target));
            }
            return 0;
        }

        // The single end of every resource, whether by a destructor request, an answered frame
        // callback or a disconnect. Only the wl_resource goes; the Object stays in the list for
        // others that still point to it.
        static void DestroyResource(wl_resource* resource) {
            auto* object = static_cast<Object*>(wl_resource_get_user_data(resource));
            object->resource = nullptr;
            object->Destroyed();
        }

        // ---- Clients ----
        ClientEntry* Newest() {
            for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
                if ((*it)->alive) {
                    return it->get();
                }
            }
            return nullptr;
        }

        wl_client* NewestClient() {
            ClientEntry* entry = Newest();
            if (!entry) {
                throw std::runtime_error("scripted compositor: no client connected");
            }
            return entry->client;
        }

        // Gives the client's place in the order of connection. It yields 0 when no living entry
        // matches, which is also the number of the first client.
        std::uint32_t IndexOf(wl_client* client) const {
            for (const auto& entry : clients) {
                if (entry->client == client && entry->alive) {
                    return entry->index;
                }
            }
            return 0;
        }

        static void OnClientCreated(wl_listener* listener, void* data) {
            Impl* self = reinterpret_cast<CreatedListener*>(listener)->impl;
            auto* client = static_cast<wl_client*>(data);
            auto entry = std::make_unique<ClientEntry>();
            entry->impl = self;
            entry->client = client;
            entry->index = static_cast<std::uint32_t>(self->clients.size());
            entry->destroyListener.notify = OnClientDestroyed;
            // Hooked up before anything else can happen to the client, so the entry is always told
            // when the client pointer becomes invalid.
            wl_client_add_destroy_listener(client, &entry->destroyListener);
            self->clients.push_back(std::move(entry));
            if (self->options.rejectClients) {
                // Destruction waits for an idle callback because this listener runs while
                // libwayland is still creating the client and goes on using it after the return.
                wl_event_loop_add_idle(self->loop, RejectClient, client);
            }
        }

        static void RejectClient(void* data) { wl_client_destroy(static_cast<wl_client*>(data)); }

        static void OnClientDestroyed(wl_listener* listener, void*) {
            auto* entry = reinterpret_cast<ClientEntry*>(listener);
            entry->alive = false;
            // The entry outlives the client, so its listener is taken out of the client's list
            // before that list disappears.
            wl_list_remove(&entry->destroyListener.link);
        }

        // ---- Recording ----
        static void LogMessage(void* data, wl_protocol_logger_type direction,
                               const wl_protocol_logger_message* message) {
            // Runs on the server thread, and libwayland logs a request before it dispatches it. A
            // waiter woken by the record may therefore be ahead of the handler; server state has
            // to be read through Run, whose command gets its turn only after the current callback.
            // Strings and arrays are copied, as they belong to the message.
            auto* self = static_cast<Impl*>(data);
            Message record;
            record.request = direction == WL_PROTOCOL_LOGGER_REQUEST;
            record.client = self->IndexOf(wl_resource_get_client(message->resource));
            record.interface = wl_resource_get_class(message->resource);
            record.object = wl_resource_get_id(message->resource);
            record.version = static_cast<std::uint32_t>(wl_resource_get_version(message->resource));
            record.name = message->message->name;
            int i = 0;
            // A signature can start with a version number and mark nullable arguments with a
            // question mark; neither stands for an argument. In "3u?o" only u and o advance i,
            // taking arguments 0 and 1.
            for (const char* c = message->message->signature; *c && i < message->arguments_count;
                 ++c) {
                if (*c == '?' || (*c >= '0' && *c <= '9')) {
                    continue;
                }
                const wl_argument& arg = message->arguments[i++];
                Argument value;
                value.type = *c;
                switch (*c) {
                case 'i':
                    value.value = arg.i;
                    break;
                case 'u':
                    value.value = arg.u;
                    break;
                case 'f':
                    // Kept as the raw 24.8 fixed-point number: 1.5 is recorded as 384, which is
                    // 1.5 times 256.
                    value.value = arg.f;
                    break;
                case 'h':
                    // Just the number of the descriptor. Its owner may have closed it by the time
                    // a test reads the record, and the number may be in use for something else.
                    value.value = arg.h;
                    break;
                case 's':
                    // The text is empty both for a null string and for an empty one; this flag
                    // tells them apart.
                    value.null = arg.s == nullptr;
                    value.text = arg.s ? arg.s : "";
                    break;
                case 'a':
                    if (arg.a) {
                        const auto* bytes = static_cast<const std::uint8_t*>(arg.a->data);
                        value.bytes.assign(bytes, bytes + arg.a->size);
                    }
                    break;
                case 'n':
                    // Both ways the logger sees the id: an event's new object (a data offer)
                    // has been marshalled to its id by then.
                    value.value = arg.n;
                    break;
                case 'o':
                    value.null = arg.o == nullptr;
                    value.value = arg.o ? wl_resource_get_id(AsResource(arg.o)) : 0;
                    break;
                default:
                    break;
                }
                record.args.push_back(std::move(value));
            }
            {
                // The sequence number is taken under the same lock as the append, so the order in
                // the log and the numbers agree.
                std::lock_guard lock(self->mutex);
                record.sequence = self->sequence++;
                self->log.push_back(std::move(record));
            }
            self->changed.notify_all();
        }

        // ---- Globals ----
        std::size_t CreateGlobal(AnnouncedGlobal global) {
            const KindInfo info = InfoOf(global.kind);
            auto entry = std::make_unique<GlobalEntry>();
            entry->impl = this;
            entry->kind = global.kind;
            // Version 0 asks for the highest that InfoOf names. The cap follows because
            // wl_global_create refuses a version above that of the interface: a seat wanted at 9
            // is announced as 7 if the interface description stops at 7.
            entry->version = global.version ? global.version : info.highest;
            entry->version = std::min<std::uint32_t>(
                entry->version, static_cast<std::uint32_t>(info.interface->version));
            // The position this entry is about to take. Entries are not erased, so it stays a
            // valid argument for RemoveGlobal.
            entry->index = globals.size();
            if (global.kind == GlobalKind::Seat) {
                entry->seat = seatGlobals++;
            }
            entry->global = wl_global_create(
                display, info.interface, static_cast<int>(entry->version), entry.get(), BindGlobal);
            if (!entry->global) {
                throw std::runtime_error("scripted compositor: wl_global_create failed");
            }
            globals.push_back(std::move(entry));
            return globals.size() - 1;
        }

        static void BindGlobal(wl_client* client, void* data, std::uint32_t version,
                               std::uint32_t id);

        // ---- Lookups for commands ----
        Surface* SurfaceById(std::uint32_t id) {
            // Id 0 stands for the latest toplevel. Other ids are searched in the newest client
            // only, since each client numbers its objects by itself and the same id can exist in
            // several.
            if (id == 0) {
                if (!latestToplevel || !latestToplevel->Alive()) {
                    throw std::runtime_error("scripted compositor: no toplevel surface");
                }
                return latestToplevel;
            }
            wl_resource* resource = wl_client_get_object(NewestClient(), id);
            // All kinds of object share one range of ids. Without the check of the class the cast
            // below would treat, say, a buffer as a Surface.
            if (!resource || std::strcmp(wl_resource_get_class(resource), "wl_surface") != 0) {
                throw std::runtime_error("scripted compositor: no wl_surface " +
                                         std::to_string(id));
            }
            return static_cast<Surface*>(wl_resource_get_user_data(resource));
        }

        XdgSurfaceObject* XdgOf(std::uint32_t surfaceId) {
            Surface* surface = SurfaceById(surfaceId);
            // Objects outlive their resources, so a pointer that is set proves little. The surface
            // role and the toplevel must both still be alive, because events are about to be sent
            // to them.
            if (!surface->xdgSurface || !surface->xdgSurface->Alive() ||
                !surface->xdgSurface->toplevel || !surface->xdgSurface->toplevel->Alive()) {
                throw std::runtime_error("scripted compositor: surface has no toplevel");
            }
            return surface->xdgSurface;
        }

        template <typename F>
        void ForInputs(std::vector<InputObject*>& list, std::size_t seat, F&& send) {
            // Calls send for each living input object of the newest client on that seat, which can
            // be several, as a client may ask for its pointer more than once. Throws without a
            // client, but does nothing if the client has no such object. send must not create or
            // destroy entries of the list it walks.
            wl_client* client = NewestClient();
            for (InputObject* input : list) {
                if (input->Alive() && input->client == client && input->seat == seat) {
                    send(input->resource);
                }
            }
        }

        void PointerFrame(wl_resource* pointer) {
            // From version 5 on a client may hold pointer events back until a frame closes the
            // group. Older pointers do not know the event and must not be sent it.
            if (wl_resource_get_version(pointer) >= WL_POINTER_FRAME_SINCE_VERSION) {
                wl_pointer_send_frame(pointer);
            }
        }

        void SendConfigure(XdgSurfaceObject* xdg, std::int32_t width, std::int32_t height,
                           const std::vector<std::uint32_t>& states, std::uint32_t serial) {
            wl_array array;
            wl_array_init(&array);
            for (std::uint32_t state : states) {
                auto* slot = static_cast<std::uint32_t*>(wl_array_add(&array, sizeof state));
                *slot = state;
            }
            // The toplevel's size and states have to come first: the configure of the xdg_surface
            // closes the sequence, and its serial is the one the client acknowledges.
            xdg_toplevel_send_configure(xdg->toplevel->resource, width, height, &array);
            wl_array_release(&array);
            xdg_surface_send_configure(xdg->resource, serial);
        }

        void Serve() {
            while (running) {
                // The dispatch below may sleep without a limit, so events that handlers have
                // queued are written out first; otherwise client and server could wait for each
                // other.
                wl_display_flush_clients(display);
                if (wl_event_loop_dispatch(loop, -1) < 0 && errno != EINTR) {
                    break;
                }
            }
            // Sends the last events, then ends the clients here on the server thread, while the
            // Objects behind their resources still exist for DestroyResource to use.
            wl_display_flush_clients(display);
            wl_display_destroy_clients(display);
        }

        static int OnCommand(int fd, std::uint32_t, void* data) {
            auto* self = static_cast<Impl*>(data);
            std::uint64_t count;
            // Reading sets the eventfd back to zero. Three quick commands can add up to a single
            // wake-up with count 3, so the whole queue is taken, not one command.
            if (read(fd, &count, sizeof count) < 0) {
                return 0;
            }
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(self->mutex);
                // The commands are moved out so that they run without the lock: the events they
                // send are recorded by LogMessage, which locks the same mutex and would deadlock.
                batch.swap(self->commands);
            }
            for (auto& command : batch) {
                command();
            }
            wl_display_flush_clients(self->display);
            return 0;
        }
    };

    // ---- Requests of each object kind ------------------------------------------------------

    struct RegionObject : Object {};
    // For objects whose requests call for no reaction. They still appear in the log, and their
    // destructor requests still end them through DispatchRequest.
    struct InertObject : Object {};

    void Surface::Request(std::string_view name, const wl_argument* args) {
        if (name == "attach") {
            pendingAttach = true;
            pendingBuffer = nullptr;
            // An attach without a buffer is valid and means that the surface is to lose its
            // content. pendingBuffer stays null then, and Commit tells the case by pendingAttach.
            if (args[0].o) {
                wl_resource* buffer = AsResource(args[0].o);
                if (std::strcmp(wl_resource_get_class(buffer), "wl_buffer") == 0) {
                    pendingBuffer = static_cast<BufferObject*>(wl_resource_get_user_data(buffer));
                }
            }
        } else if (name == "frame") {
            auto* callback =
                impl->Make<CallbackObject>(client, &wl_callback_interface, 1, args[0].n);
            if (callback) {
                callback->surface = this;
                pendingFrames.push_back(callback);
            }
        } else if (name == "commit") {
            Commit();
        }
    }

    void Surface::Commit() {
        // A commit without an attach keeps the earlier content, as only newly attached state is
        // applied. A buffer that was destroyed between attach and commit counts as none.
        if (pendingAttach) {
            committed.reset();
            if (pendingBuffer && pendingBuffer->Alive()) {
                // Must come before the release: the client may draw into the buffer again as soon
                // as it has received that event.
                committed = pendingBuffer->Read();
                if (impl->options.autoReleaseBuffers) {
                    wl_buffer_send_release(pendingBuffer->resource);
                } else if (std::find(heldBuffers.begin(), heldBuffers.end(), pendingBuffer) ==
                           heldBuffers.end()) {
                    // Entered once, however many commits use the buffer before ReleaseBuffers, so
                    // the client gets one release for it.
                    heldBuffers.push_back(pendingBuffer);
                }
            }
            pendingAttach = false;
            pendingBuffer = nullptr;
        }
        committedFrames.insert(committedFrames.end(), pendingFrames.begin(), pendingFrames.end());
        pendingFrames.clear();
        if (impl->options.autoFrameDone) {
            // The list is moved away before the loop, because each wl_resource_destroy runs
            // CallbackObject::Destroyed, which erases from committedFrames and would invalidate
            // the iteration.
            const std::vector<CallbackObject*> done = std::move(committedFrames);
            committedFrames.clear();
            for (CallbackObject* callback : done) {
                if (callback->Alive()) {
                    wl_callback_send_done(callback->resource, NowMilliseconds());
                    wl_resource_destroy(callback->resource);
                }
            }
        }
        const bool toplevel = xdgSurface && xdgSurface->Alive() && xdgSurface->toplevel &&
                              xdgSurface->toplevel->Alive();
        // Commits count only once the surface has a toplevel, so one made before get_toplevel does
        // not use up the first configure. A size of 0 x 0 leaves the choice to the client.
        if (toplevel && !firstCommitDone && impl->options.configureOnFirstCommit) {
            impl->SendConfigure(xdgSurface, 0, 0, {}, wl_display_next_serial(impl->display));
        }
        if (toplevel) {
            firstCommitDone = true;
        }
    }

    void XdgSurfaceObject::Request(std::string_view name, const wl_argument* args) {
        if (name == "get_toplevel") {
            toplevel = impl->MakeChild<InertObject>(this, &xdg_toplevel_interface, args[0].n);
            // From here on, surface id 0 in the public methods means this surface.
            impl->latestToplevel = surface;
        } else if (name == "get_popup") {
            impl->MakeChild<InertObject>(this, &xdg_popup_interface, args[0].n);
        }
    }

    struct ShmPoolObject : Object {
        std::shared_ptr<Pool> pool;
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "create_buffer") {
                const std::int32_t offset = args[1].i, width = args[2].i, height = args[3].i,
                                   stride = args[4].i;
                // Refuses sizes that Read does not check itself, a negative offset above all. The
                // end is computed in 64 bits: stride 5120 and height 720 at offset 0 need a pool
                // of at least 3,686,400 bytes.
                if (offset < 0 || width <= 0 || height <= 0 || stride < width ||
                    std::int64_t(offset) + std::int64_t(stride) * height > pool->size) {
                    wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_STRIDE,
                                           "invalid buffer geometry");
                    return;
                }
                auto* buffer = impl->Make<BufferObject>(client, &wl_buffer_interface, 1, args[0].n);
                if (buffer) {
                    // Shares the ownership, so the buffer stays readable after the client has
                    // destroyed the pool object, and it follows a later resize.
                    buffer->pool = pool;
                    buffer->offset = offset;
                    buffer->width = width;
                    buffer->height = height;
                    buffer->stride = stride;
                    buffer->format = args[5].u;
                }
            } else if (name == "resize") {
                const std::int32_t size = args[0].i;
                // A pool may only grow. Its buffers were checked against the size at their
                // creation, and a smaller mapping would leave some of them reaching past the end.
                if (size < pool->size) {
                    wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FD, "pool shrunk");
                    return;
                }
                // The new mapping is made before the old one is given up, so a failure leaves the
                // pool as it was. Buffers find the new address because they go through the same
                // Pool.
                void* data = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED,
                                  pool->fd, 0);
                if (data == MAP_FAILED) {
                    wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FD, "mmap failed");
                    return;
                }
                munmap(pool->data, static_cast<std::size_t>(pool->size));
                pool->data = data;
                pool->size = size;
            }
        }
        void Destroyed() override { pool.reset(); }
    };

    struct ShmObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name != "create_pool") {
                return;
            }
            auto pool = std::make_shared<Pool>();
            pool->fd = args[1].h; // ours now: closed with the pool
            pool->size = args[2].i;
            // Checked before the mapping, since a negative size would become an enormous length in
            // the cast. On this return and the next the destructor of Pool closes the descriptor.
            if (pool->size <= 0) {
                wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_STRIDE, "invalid pool size");
                return;
            }
            pool->data = mmap(nullptr, static_cast<std::size_t>(pool->size), PROT_READ, MAP_SHARED,
                              pool->fd, 0);
            if (pool->data == MAP_FAILED) {
                wl_resource_post_error(resource, WL_SHM_ERROR_INVALID_FD, "cannot map pool");
                return;
            }
            auto* object = impl->MakeChild<ShmPoolObject>(this, &wl_shm_pool_interface, args[0].n);
            if (object) {
                object->pool = std::move(pool);
            }
        }
    };

    struct CompositorObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "create_surface") {
                auto* surface = impl->MakeChild<Surface>(this, &wl_surface_interface, args[0].n);
                if (surface) {
                    // The client's own number for the surface, which LatestToplevelSurface hands
                    // to tests and SurfaceById takes back.
                    surface->id = args[0].n;
                }
            } else if (name == "create_region") {
                impl->MakeChild<RegionObject>(this, &wl_region_interface, args[0].n);
            }
        }
    };

    struct WmBaseObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "create_positioner") {
                impl->MakeChild<InertObject>(this, &xdg_positioner_interface, args[0].n);
            } else if (name == "get_xdg_surface") {
                auto* xdg =
                    impl->MakeChild<XdgSurfaceObject>(this, &xdg_surface_interface, args[0].n);
                if (xdg) {
                    xdg->surface =
                        static_cast<Surface*>(wl_resource_get_user_data(AsResource(args[1].o)));
                    // The link goes both ways: a commit on the surface has to find the toplevel to
                    // configure, and get_toplevel has to find the surface it belongs to.
                    xdg->surface->xdgSurface = xdg;
                }
            }
        }
        void Destroyed() override { std::erase(impl->wmBases, this); }
    };

    struct DecorationObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            // With the option off, the request is recorded but the client receives no mode.
            if (!impl->options.answerDecorationMode) {
                return;
            }
            if (name == "set_mode") {
                // Grants whatever mode was asked for. Without a preference of the client the
                // server-side mode is chosen below.
                zxdg_toplevel_decoration_v1_send_configure(resource, args[0].u);
            } else if (name == "unset_mode") {
                zxdg_toplevel_decoration_v1_send_configure(
                    resource, ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE);
            }
        }
    };

    struct DecorationManagerObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "get_toplevel_decoration") {
                impl->MakeChild<DecorationObject>(this, &zxdg_toplevel_decoration_v1_interface,
                                                  args[0].n);
            }
        }
    };

    struct ViewporterObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "get_viewport") {
                impl->MakeChild<InertObject>(this, &wp_viewport_interface, args[0].n);
            }
        }
    };

    struct FractionalScaleObject : Object {
        Surface* surface = nullptr;
        // Keeps the surface's list down to living objects, on which PreferredScale relies when it
        // sends without a check.
        void Destroyed() override { std::erase(surface->fractionalScales, this); }
    };

    struct FractionalScaleManagerObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name != "get_fractional_scale") {
                return;
            }
            auto* scale = impl->MakeChild<FractionalScaleObject>(
                this, &wp_fractional_scale_v1_interface, args[0].n);
            if (!scale) {
                return;
            }
            scale->surface =
                static_cast<Surface*>(wl_resource_get_user_data(AsResource(args[1].o)));
            scale->surface->fractionalScales.push_back(scale);
            // An optional value, so without one the client hears of no scale until PreferredScale
            // is called. The protocol counts in 120ths: 180 means a scale of 1.5.
            if (impl->options.preferredScaleOnCreate) {
                wp_fractional_scale_v1_send_preferred_scale(scale->resource,
                                                            *impl->options.preferredScaleOnCreate);
            }
        }
    };

    // Its shape devices only record their requests.
    struct CursorShapeManagerObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "get_pointer" || name == "get_tablet_tool_v2") {
                impl->MakeChild<InertObject>(this, &wp_cursor_shape_device_v1_interface, args[0].n);
            }
        }
    };

    struct SubcompositorObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "get_subsurface") {
                impl->MakeChild<InertObject>(this, &wl_subsurface_interface, args[0].n);
            }
        }
    };

    // Leaves the list when its resource ends, be it by release or by disconnect, so that ForInputs
    // does not collect dead entries. The keyboard and data device types do the same with theirs.
    struct PointerObject : InputObject {
        void Destroyed() override { std::erase(impl->pointers, this); }
    };
    struct KeyboardObject : InputObject {
        void Destroyed() override { std::erase(impl->keyboards, this); }
    };

    struct DataDeviceObject : InputObject {
        void Destroyed() override { std::erase(impl->dataDevices, this); }
    };

    // An offer of a drag: it hands its content to whoever asks.
    struct DataOfferObject : Object {
        std::string content;
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "receive") {
                // The descriptor now belongs to this handler. A pipe may take only part of the
                // content at once, so the loop goes on with the rest: of 100 bytes with 60
                // written, 40 remain. An error ends the attempt.
                const int fd = args[1].h;
                std::string_view rest = content;
                while (!rest.empty()) {
                    const ssize_t wrote = write(fd, rest.data(), rest.size());
                    if (wrote <= 0) {
                        break;
                    }
                    rest.remove_prefix(static_cast<std::size_t>(wrote));
                }
                // The reader recognises the end of the content by the end of the file, which it
                // sees only once this descriptor is closed.
                close(fd);
            }
        }
    };

    struct DataDeviceManagerObject : Object {
        void Request(std::string_view name, const wl_argument* args) override {
            if (name == "create_data_source") {
                impl->MakeChild<InertObject>(this, &wl_data_source_interface, args[0].n);
            } else if (name == "get_data_device") {
                auto* device =
                    impl->MakeChild<DataDeviceObject>(this, &wl_data_device_interface, args[0].n);
                // The seat's ordinal is copied into the device, so ForInputs can match it without
                // the seat object, which the client may release earlier.
                auto* seat = dynamic_cast<SeatObject*>(
                    static_cast<Object*>(wl_resource_get_user_data(AsResource(args[1].o))));
                if (device && seat) {
                    device->seat = seat->seat;
                    impl->dataDevices.push_back(device);
                }
            }
        }
    };

    void SeatObject::Request(std::string_view name, const wl_argument* args) {
        if (name == "get_pointer") {
            // Each request makes a new object and adds it to the list, whatever capabilities the
            // seat has announced; a client with two pointers gets every pointer event on both.
            auto* pointer = impl->MakeChild<PointerObject>(this, &wl_pointer_interface, args[0].n);
            if (pointer) {
                pointer->seat = seat;
                impl->pointers.push_back(pointer);
            }
        } else if (name == "get_keyboard") {
            auto* keyboard =
                impl->MakeChild<KeyboardObject>(this, &wl_keyboard_interface, args[0].n);
            if (keyboard) {
                keyboard->seat = seat;
                impl->keyboards.push_back(keyboard);
            }
        } else if (name == "get_touch") {
            impl->MakeChild<InertObject>(this, &wl_touch_interface, args[0].n);
        }
    }

    // Stands after the object types because it creates them. The bind is recorded before the
    // object is made, so Binds lists it even if the creation fails. version is the one the client
    // chose, which may be lower than the announced one, and decides which events the object may be
    // sent.
    void ScriptedCompositor::Impl::BindGlobal(wl_client* client, void* data, std::uint32_t version,
                                              std::uint32_t id) {
        auto* entry = static_cast<GlobalEntry*>(data);
        Impl* self = entry->impl;
        const KindInfo info = InfoOf(entry->kind);
        self->binds.push_back(Bind{wl_global_get_name(entry->global, client), entry->index,
                                   info.interface->name, version, id});
        switch (entry->kind) {
        case GlobalKind::Compositor:
            self->Make<CompositorObject>(client, info.interface, version, id);
            break;
        case GlobalKind::Shm:
            if (auto* shm = self->Make<ShmObject>(client, info.interface, version, id)) {
                // A client learns the usable pixel formats only from these events, so they are
                // sent as soon as it binds.
                for (std::uint32_t format : self->options.shmFormats) {
                    wl_shm_send_format(shm->resource, format);
                }
            }
            break;
        case GlobalKind::XdgWmBase:
            if (auto* wmBase = self->Make<WmBaseObject>(client, info.interface, version, id)) {
                self->wmBases.push_back(wmBase);
            }
            break;
        case GlobalKind::Seat:
            if (auto* seat = self->Make<SeatObject>(client, info.interface, version, id)) {
                seat->seat = entry->seat;
                wl_seat_send_capabilities(seat->resource, self->options.seatCapabilities);
                // The name event does not exist in version 1 of the seat. The names count up with
                // the ordinal, so the first seat is "seat0".
                if (version >= WL_SEAT_NAME_SINCE_VERSION) {
                    wl_seat_send_name(seat->resource,
                                      ("seat" + std::to_string(entry->seat)).c_str());
                }
            }
            break;
        case GlobalKind::DecorationManager:
            self->Make<DecorationManagerObject>(client, info.interface, version, id);
            break;
        case GlobalKind::Viewporter:
            self->Make<ViewporterObject>(client, info.interface, version, id);
            break;
        case GlobalKind::FractionalScaleManager:
            self->Make<FractionalScaleManagerObject>(client, info.interface, version, id);
            break;
        case GlobalKind::CursorShapeManager:
            self->Make<CursorShapeManagerObject>(client, info.interface, version, id);
            break;
        case GlobalKind::Subcompositor:
            self->Make<SubcompositorObject>(client, info.interface, version, id);
            break;
        case GlobalKind::DataDeviceManager:
            self->Make<DataDeviceManagerObject>(client, info.interface, version, id);
            break;
        }
    }

    // ---- Public interface --------------------------------------------------------------------

    namespace {
        // Copies the value, because the pointer from getenv may become invalid once setenv changes
        // the variable.
        std::optional<std::string> GetEnv(const char* name) {
            const char* value = std::getenv(name);
            return value ? std::optional<std::string>(value) : std::nullopt;
        }

        // A variable that was not set before is removed again; setting it to an empty value would
        // be a different state for programs that read it.
        void RestoreEnv(const char* name, const std::optional<std::string>& value) {
            if (value) {
                setenv(name, value->c_str(), 1);
            } else {
                unsetenv(name);
            }
        }

        int ListenOn(const std::string& path) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) {
                throw std::runtime_error("scripted compositor: socket failed");
            }
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // sun_path has 108 bytes on Linux including the final zero, so 107 characters are the
            // most that fit. The constructor's path, such as
            // /tmp/velmora-compositor-XXXXXX/wayland-0, has 40.
            if (path.size() >= sizeof address.sun_path) {
                close(fd);
                throw std::runtime_error("scripted compositor: socket path too long");
            }
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
                listen(fd, 16) < 0) {
                close(fd);
                throw std::runtime_error("scripted compositor: cannot listen on " + path);
            }
            return fd;
        }
    } // namespace

    // Builds everything on the calling thread and starts the server thread last, so this part may
    // use the display without Run. The listeners and the logger are in place before the socket
    // exists, so no client or message escapes them. The globals get their indices in the order of
    // the options.
    ScriptedCompositor::ScriptedCompositor(CompositorOptions options)
        : impl(std::make_unique<Impl>()) {
        impl->options = std::move(options);
        char dir[] = "/tmp/velmora-compositor-XXXXXX";
        if (!mkdtemp(dir)) {
            throw std::runtime_error("scripted compositor: mkdtemp failed");
        }
        impl->runtimeDir = dir;
        impl->socketName = "wayland-0";
        impl->socketPath = impl->runtimeDir + "/" + impl->socketName;

        impl->display = wl_display_create();
        impl->loop = wl_display_get_event_loop(impl->display);
        impl->clientCreated.listener.notify = Impl::OnClientCreated;
        wl_display_add_client_created_listener(impl->display, &impl->clientCreated.listener);
        impl->logger = wl_display_add_protocol_logger(impl->display, Impl::LogMessage, impl.get());
        for (const AnnouncedGlobal& global : impl->options.globals) {
            impl->CreateGlobal(global);
        }
        if (wl_display_add_socket_fd(impl->display, ListenOn(impl->socketPath)) != 0) {
            throw std::runtime_error("scripted compositor: wl_display_add_socket_fd failed");
        }
        // Without blocking, a read on a counter that is already zero returns an error, which
        // OnCommand ignores, instead of stopping the server thread.
        impl->commandFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        impl->commandSource = wl_event_loop_add_fd(impl->loop, impl->commandFd, WL_EVENT_READABLE,
                                                   Impl::OnCommand, impl.get());

        if (impl->options.setEnvironment) {
            impl->savedDisplay = GetEnv("WAYLAND_DISPLAY");
            impl->savedRuntimeDir = GetEnv("XDG_RUNTIME_DIR");
            // An absolute path, which wl_display_connect uses as it stands, without joining it to
            // the runtime directory.
            setenv("WAYLAND_DISPLAY", impl->socketPath.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", impl->runtimeDir.c_str(), 1);
        }
        std::promise<void> started;
        std::future<void> ready = started.get_future();
        impl->thread = std::thread([this, &started] {
            impl->serverThread = std::this_thread::get_id();
            started.set_value();
            impl->Serve();
        });
        // Run compares the caller with serverThread, so no command may be given before the new
        // thread has stored its id. The wait also keeps started alive while the thread refers to
        // it.
        ready.wait();
    }

    ScriptedCompositor::~ScriptedCompositor() {
        // Goes through the command queue, which also wakes a loop that is asleep; it then sees
        // running false and ends. After the join nothing else uses the display, and the rest can
        // be taken down on this thread.
        impl->Run([this] { impl->running = false; });
        impl->thread.join();
        impl->objects.clear(); // unmaps the pools still held
        // The event source and the logger belong to the display and its loop, so they go before
        // it. The eventfd is closed after its source no longer watches it.
        wl_event_source_remove(impl->commandSource);
        wl_protocol_logger_destroy(impl->logger);
        wl_display_destroy(impl->display);
        close(impl->commandFd);
        if (impl->options.setEnvironment) {
            RestoreEnv("WAYLAND_DISPLAY", impl->savedDisplay);
            RestoreEnv("XDG_RUNTIME_DIR", impl->savedRuntimeDir);
        }
        std::error_code ignored;
        std::filesystem::remove_all(impl->runtimeDir, ignored);
    }

    const std::string& ScriptedCompositor::RuntimeDir() const {
        return impl->runtimeDir;
    }
    const std::string& ScriptedCompositor::SocketName() const {
        return impl->socketName;
    }
    const std::string& ScriptedCompositor::SocketPath() const {
        return impl->socketPath;
    }

    // Returns a copy, so the test can go through it while the server thread keeps adding messages.
    std::vector<Message> ScriptedCompositor::Log() const {
        std::lock_guard lock(impl->mutex);
        return impl->log;
    }

    namespace {
        // An empty interface or name matches everything: with "wl_surface" and an empty name all
        // messages of surfaces are returned, in the order of the log.
        std::vector<Message> Filter(const std::vector<Message>& log, bool requests,
                                    std::string_view interface, std::string_view name) {
            std::vector<Message> result;
            for (const Message& message : log) {
                if (message.request == requests &&
                    (interface.empty() || message.interface == interface) &&
                    (name.empty() || message.name == name)) {
                    result.push_back(message);
                }
            }
            return result;
        }
    } // namespace

    std::vector<Message> ScriptedCompositor::Requests(std::string_view interface,
                                                      std::string_view name) const {
        return Filter(Log(), true, interface, name);
    }

    std::vector<Message> ScriptedCompositor::Events(std::string_view interface,
                                                    std::string_view name) const {
        return Filter(Log(), false, interface, name);
    }

    std::vector<Bind> ScriptedCompositor::Binds() const {
        // The list is not under the mutex but belongs to the server thread, so it is copied there.
        return impl->Run([this] { return impl->binds; });
    }

    // Looks at the log as it is now and again after each new message; false means that the timeout
    // passed first. pred runs with the mutex held, so it has to work on the log it is given:
    // calling Log or another command from inside would lock the same mutex again.
    bool ScriptedCompositor::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                                     std::chrono::milliseconds timeout) const {
        std::unique_lock lock(impl->mutex);
        return impl->changed.wait_for(lock, timeout, [&] { return pred(impl->log); });
    }

    // Counts all matching requests since the compositor started, not since this call. To wait for
    // a second commit after one was seen, pass 2; with 1 it returns at once.
    bool ScriptedCompositor::WaitForRequest(std::string_view interface, std::string_view name,
                                            std::size_t count,
                                            std::chrono::milliseconds timeout) const {
        return WaitFor(
            [&](const std::vector<Message>& log) {
                return static_cast<std::size_t>(
                           std::count_if(log.begin(), log.end(), [&](const Message& m) {
                               return m.request && m.interface == interface && m.name == name;
                           })) >= count;
            },
            timeout);
    }

    std::size_t ScriptedCompositor::ClientCount() const {
        return impl->Run([this] {
            return static_cast<std::size_t>(
                std::count_if(impl->clients.begin(), impl->clients.end(),
                              [](const auto& entry) { return entry->alive; }));
        });
    }

    // Gives 0 if there was no toplevel yet or its surface has been destroyed. As an argument to
    // the other methods, 0 means the latest toplevel.
    std::uint32_t ScriptedCompositor::LatestToplevelSurface() const {
        return impl->Run([this]() -> std::uint32_t {
            Surface* surface = impl->latestToplevel;
            return surface && surface->Alive() ? surface->id : 0;
        });
    }

    // Reads the buffer's memory as it is at this moment, attached or not, and possibly while the
    // client is drawing. A wrong id, a destroyed buffer or a missing client gives an empty result,
    // not an exception.
    std::optional<ShmContent> ScriptedCompositor::BufferContent(std::uint32_t bufferId) const {
        return impl->Run([this, bufferId]() -> std::optional<ShmContent> {
            ClientEntry* client = impl->Newest();
            if (!client) {
                return std::nullopt;
            }
            wl_resource* resource = wl_client_get_object(client->client, bufferId);
            if (!resource || std::strcmp(wl_resource_get_class(resource), "wl_buffer") != 0) {
                return std::nullopt;
            }
            return static_cast<BufferObject*>(wl_resource_get_user_data(resource))->Read();
        });
    }

    // Returns the copy made by the last commit that attached something. It is empty if nothing was
    // attached or the last attach removed the buffer; an unknown surface throws.
    std::optional<ShmContent> ScriptedCompositor::CommittedContent(std::uint32_t surfaceId) const {
        return impl->Run([this, surfaceId] { return impl->SurfaceById(surfaceId)->committed; });
    }

    // Sends to each shell object the newest client has bound. The answer carries the same serial
    // and can be found in the log as a pong request.
    void ScriptedCompositor::Ping(std::uint32_t serial) {
        impl->Run([this, serial] {
            wl_client* client = impl->NewestClient();
            for (Object* wmBase : impl->wmBases) {
                if (wmBase->Alive() && wmBase->client == client) {
                    xdg_wm_base_send_ping(wmBase->resource, serial);
                }
            }
        });
    }

    // Returns the serial of the closing configure event, so a test can look for the
    // acknowledgement with the same number. Throws if the surface has no living toplevel.
    std::uint32_t ScriptedCompositor::Configure(std::uint32_t surfaceId, std::int32_t width,
                                                std::int32_t height,
                                                std::vector<std::uint32_t> states) {
        return impl->Run([&] {
            XdgSurfaceObject* xdg = impl->XdgOf(surfaceId);
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->SendConfigure(xdg, width, height, states, serial);
            return serial;
        });
    }

    void ScriptedCompositor::Close(std::uint32_t surfaceId) {
        impl->Run([&] { xdg_toplevel_send_close(impl->XdgOf(surfaceId)->toplevel->resource); });
    }

    // The scale is given in 120ths, so 150 stands for 1.25. A surface without a fractional scale
    // object receives nothing.
    void ScriptedCompositor::PreferredScale(std::uint32_t surfaceId, std::uint32_t scale) {
        impl->Run([&] {
            for (Object* object : impl->SurfaceById(surfaceId)->fractionalScales) {
                wp_fractional_scale_v1_send_preferred_scale(object->resource, scale);
            }
        });
    }

    void ScriptedCompositor::FrameDone(std::uint32_t surfaceId, std::uint32_t time) {
        impl->Run([&] {
            Surface* surface = impl->SurfaceById(surfaceId);
            // Moved out for the same reason as in Commit: destroying a callback erases it from the
            // surface's list during the loop. Callbacks the client has not committed yet stay
            // pending.
            const std::vector<CallbackObject*> done = std::move(surface->committedFrames);
            surface->committedFrames.clear();
            for (CallbackObject* callback : done) {
                if (callback->Alive()) {
                    wl_callback_send_done(callback->resource, time);
                    wl_resource_destroy(callback->resource);
                }
            }
        });
    }

    // Only has something to do when autoReleaseBuffers is off, since Commit otherwise releases at
    // once. Buffers the client destroyed in the meantime are skipped, and the list starts empty
    // again.
    void ScriptedCompositor::ReleaseBuffers(std::uint32_t surfaceId) {
        impl->Run([&] {
            Surface* surface = impl->SurfaceById(surfaceId);
            for (BufferObject* buffer : surface->heldBuffers) {
                if (buffer->Alive()) {
                    wl_buffer_send_release(buffer->resource);
                }
            }
            surface->heldBuffers.clear();
        });
    }

    void ScriptedCompositor::SeatCapabilities(std::uint32_t capabilities, std::size_t seat) {
        impl->Run([&] {
            wl_client* client = impl->NewestClient();
            // Seats have no list of their own, so all objects ever made are searched; hence the
            // checks for a living resource and for the right client.
            for (const auto& object : impl->objects) {
                auto* seatObject = dynamic_cast<SeatObject*>(object.get());
                if (seatObject && seatObject->Alive() && seatObject->client == client &&
                    seatObject->seat == seat) {
                    wl_seat_send_capabilities(seatObject->resource, capabilities);
                }
            }
        });
    }

    std::string ScriptedCompositor::SendKeymapLayout(std::string_view layout, std::size_t seat) {
        return SendKeymap(WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, KeymapText(layout), seat);
    }

    // Returns the name of the memory file, for example velmora-keymap-4242-0, so that FdIsOpen can
    // tell later whether this process still holds it. The process id and the counter make each
    // name different; the counter belongs to the server thread, hence the Run.
    std::string ScriptedCompositor::SendKeymap(std::uint32_t format, std::string_view text,
                                               std::size_t seat) {
        const std::string name = impl->Run([this] {
            return "velmora-keymap-" + std::to_string(getpid()) + "-" +
                   std::to_string(impl->memfdCounter++);
        });
        const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("scripted compositor: memfd_create failed");
        }
        // The terminating zero is part of the file and of the size sent, as an XKB keymap is
        // passed as a zero-terminated string.
        const std::string payload = std::string(text) + '\0';
        if (write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
            close(fd);
            throw std::runtime_error("scripted compositor: cannot write the keymap");
        }
        SendKeymapFd(format, fd, static_cast<std::uint32_t>(payload.size()), seat);
        // libwayland duplicates the descriptor when it queues the event, so this one can be closed
        // although the client may not have received the keymap yet.
        close(fd);
        return name;
    }

    // The descriptor remains the caller's to close. format and size are sent as given and are not
    // compared with the file.
    void ScriptedCompositor::SendKeymapFd(std::uint32_t format, int fd, std::uint32_t size,
                                          std::size_t seat) {
        impl->Run([&] {
            impl->ForInputs(impl->keyboards, seat, [&](wl_resource* keyboard) {
                wl_keyboard_send_keymap(keyboard, format, fd, size);
            });
        });
    }

    namespace {
        // Initialises the array as well, so it must not be filled already; the caller releases it
        // after sending. The slot from wl_array_add is written at once because the next add may
        // move the storage.
        void FillArray(wl_array& array, const std::vector<std::uint32_t>& values) {
            wl_array_init(&array);
            for (std::uint32_t value : values) {
                *static_cast<std::uint32_t*>(wl_array_add(&array, sizeof value)) = value;
            }
        }
    } // namespace

    // keys are those already held down when the focus arrives. The serial is returned even if the
    // client has no keyboard on this seat and nothing was sent.
    std::uint32_t ScriptedCompositor::KeyboardEnter(std::uint32_t surfaceId,
                                                    std::vector<std::uint32_t> keys,
                                                    std::size_t seat) {
        return impl->Run([&] {
            Surface* surface = impl->SurfaceById(surfaceId);
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            wl_array array;
            FillArray(array, keys);
            impl->ForInputs(impl->keyboards, seat, [&](wl_resource* keyboard) {
                wl_keyboard_send_enter(keyboard, serial, surface->resource, &array);
            });
            wl_array_release(&array);
            return serial;
        });
    }

    std::uint32_t ScriptedCompositor::KeyboardLeave(std::uint32_t surfaceId, std::size_t seat) {
        return impl->Run([&] {
            Surface* surface = impl->SurfaceById(surfaceId);
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->ForInputs(impl->keyboards, seat, [&](wl_resource* keyboard) {
                wl_keyboard_send_leave(keyboard, serial, surface->resource);
            });
            return serial;
        });
    }

    // The key is sent as given. Wayland uses the kernel's key codes here, and the XKB keycode of
    // the same key is 8 higher: 30 is sent for keycode 38.
    std::uint32_t ScriptedCompositor::Key(std::uint32_t key, std::uint32_t state,
                                          std::uint32_t time, std::size_t seat) {
        return impl->Run([&] {
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->ForInputs(impl->keyboards, seat, [&](wl_resource* keyboard) {
                wl_keyboard_send_key(keyboard, serial, time, key, state);
            });
            return serial;
        });
    }

    // The values are bit masks and a layout index in terms of the keymap the client holds, so a
    // keymap should be sent before them.
    std::uint32_t ScriptedCompositor::Modifiers(std::uint32_t depressed, std::uint32_t latched,
                                                std::uint32_t locked, std::uint32_t group,
                                                std::size_t seat) {
        return impl->Run([&] {
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->ForInputs(impl->keyboards, seat, [&](wl_resource* keyboard) {
                wl_keyboard_send_modifiers(keyboard, serial, depressed, latched, locked, group);
            });
            return serial;
        });
    }

    void ScriptedCompositor::RepeatInfo(std::int32_t rate, std::int32_t delay, std::size_t seat) {
        impl->Run([&] {
            impl->ForInputs(impl->keyboards, seat, [&](wl_resource* keyboard) {
                // The event came with version 4 of the keyboard, and older objects are passed
                // over. A rate of 0 turns the repetition off.
                if (wl_resource_get_version(keyboard) >= WL_KEYBOARD_REPEAT_INFO_SINCE_VERSION) {
                    wl_keyboard_send_repeat_info(keyboard, rate, delay);
                }
            });
        });
    }

    // Coordinates are relative to the surface and are rounded to 1/256 pixel by the fixed-point
    // format: 10.5 travels as 2688. The frame event after the enter closes the group.
    std::uint32_t ScriptedCompositor::PointerEnter(std::uint32_t surfaceId, double x, double y,
                                                   std::size_t seat) {
        return impl->Run([&] {
            Surface* surface = impl->SurfaceById(surfaceId);
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->ForInputs(impl->pointers, seat, [&](wl_resource* pointer) {
                wl_pointer_send_enter(pointer, serial, surface->resource, wl_fixed_from_double(x),
                                      wl_fixed_from_double(y));
                impl->PointerFrame(pointer);
            });
            return serial;
        });
    }

    // Plays a whole drag in one command: it creates the offer, names its types, then enters the
    // surface and drops. The order matters, as the client must know the offer and its types before
    // the enter event refers to it. The content is handed over later, when the client sends a
    // receive request.
    std::uint32_t ScriptedCompositor::DropOffer(std::vector<std::string> types, std::string content,
                                                std::uint32_t surfaceId, double x, double y,
                                                std::size_t seat) {
        return impl->Run([&] {
            Surface* surface = impl->SurfaceById(surfaceId);
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->ForInputs(impl->dataDevices, seat, [&](wl_resource* device) {
                // Id 0 lets libwayland pick an id from the server's range, since this object is
                // created by the server. The new offer goes into objects, not into the list that
                // ForInputs is walking.
                auto* offer = impl->Make<DataOfferObject>(
                    wl_resource_get_client(device), &wl_data_offer_interface,
                    static_cast<std::uint32_t>(wl_resource_get_version(device)), 0);
                if (!offer) {
                    return;
                }
                offer->content = content;
                wl_data_device_send_data_offer(device, offer->resource);
                for (const std::string& type : types) {
                    wl_data_offer_send_offer(offer->resource, type.c_str());
                }
                if (wl_resource_get_version(offer->resource) >=
                    WL_DATA_OFFER_SOURCE_ACTIONS_SINCE_VERSION) {
                    wl_data_offer_send_source_actions(offer->resource,
                                                      WL_DATA_DEVICE_MANAGER_DND_ACTION_COPY);
                }
                wl_data_device_send_enter(device, serial, surface->resource,
                                          wl_fixed_from_double(x), wl_fixed_from_double(y),
                                          offer->resource);
                wl_data_device_send_drop(device);
            });
            return serial;
        });
    }

    // Sends the surface the pointer leaves, which the caller must name to match the enter; no
    // focus is remembered here.
    std::uint32_t ScriptedCompositor::PointerLeave(std::uint32_t surfaceId, std::size_t seat) {
        return impl->Run([&] {
            Surface* surface = impl->SurfaceById(surfaceId);
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->ForInputs(impl->pointers, seat, [&](wl_resource* pointer) {
                wl_pointer_send_leave(pointer, serial, surface->resource);
                impl->PointerFrame(pointer);
            });
            return serial;
        });
    }

    // Moves within the surface entered before, since a motion event names none. It carries no
    // serial, so there is nothing to return.
    void ScriptedCompositor::PointerMotion(double x, double y, std::uint32_t time,
                                           std::size_t seat) {
        impl->Run([&] {
            impl->ForInputs(impl->pointers, seat, [&](wl_resource* pointer) {
                wl_pointer_send_motion(pointer, time, wl_fixed_from_double(x),
                                       wl_fixed_from_double(y));
                impl->PointerFrame(pointer);
            });
        });
    }

    std::uint32_t ScriptedCompositor::PointerButton(std::uint32_t button, std::uint32_t state,
                                                    std::uint32_t time, std::size_t seat) {
        return impl->Run([&] {
            const std::uint32_t serial = wl_display_next_serial(impl->display);
            impl->ForInputs(impl->pointers, seat, [&](wl_resource* pointer) {
                wl_pointer_send_button(pointer, serial, time, button, state);
                impl->PointerFrame(pointer);
            });
            return serial;
        });
    }

    // A scroll without a source or steps, as a single axis event with its frame. PointerWheel adds
    // what a wheel with notches reports.
    void ScriptedCompositor::PointerAxis(std::uint32_t axis, double value, std::uint32_t time,
                                         std::size_t seat) {
        impl->Run([&] {
            impl->ForInputs(impl->pointers, seat, [&](wl_resource* pointer) {
                wl_pointer_send_axis(pointer, time, axis, wl_fixed_from_double(value));
                impl->PointerFrame(pointer);
            });
        });
    }

    void ScriptedCompositor::PointerWheel(std::uint32_t axis, double value, std::int32_t value120,
                                          std::size_t seat) {
        PointerWheel(axis, value, std::vector<std::int32_t>{value120}, seat);
    }

    // Sends the source, then the steps, one axis event and a single frame, so the client sees them
    // as one scroll. value is the total distance and is not divided among the steps.
    void ScriptedCompositor::PointerWheel(std::uint32_t axis, double value,
                                          std::vector<std::int32_t> steps, std::size_t seat) {
        impl->Run([&] {
            impl->ForInputs(impl->pointers, seat, [&](wl_resource* pointer) {
                const int version = wl_resource_get_version(pointer);
                if (version >= WL_POINTER_AXIS_SOURCE_SINCE_VERSION) {
                    wl_pointer_send_axis_source(pointer, WL_POINTER_AXIS_SOURCE_WHEEL);
                }
                // A notch counts 120. From version 8 on the number is sent as it is; versions 5 to
                // 7 get whole notches, so 120 becomes 1 and -240 becomes -2. Older pointers only
                // see the axis event.
                for (const std::int32_t value120 : steps) {
                    if (version >= WL_POINTER_AXIS_VALUE120_SINCE_VERSION) {
                        wl_pointer_send_axis_value120(pointer, axis, value120);
                    } else if (version >= WL_POINTER_AXIS_DISCRETE_SINCE_VERSION) {
                        wl_pointer_send_axis_discrete(pointer, axis, value120 / 120);
                    }
                }
                wl_pointer_send_axis(pointer, 0, axis, wl_fixed_from_double(value));
                impl->PointerFrame(pointer);
            });
        });
    }

    // Clients that are already connected hear of the new global through their registry. The
    // returned index is the one for RemoveGlobal.
    std::size_t ScriptedCompositor::AddGlobal(AnnouncedGlobal global) {
        return impl->Run([&] { return impl->CreateGlobal(global); });
    }

    // Takes the index from the options' list or from AddGlobal; an unknown one throws. The entry
    // stays and is only marked, so other indices do not shift and a second call does nothing.
    void ScriptedCompositor::RemoveGlobal(std::size_t index) {
        impl->Run([&] {
            GlobalEntry& entry = *impl->globals.at(index);
            if (!entry.removed) {
                wl_global_remove(entry.global);
                entry.removed = true;
            }
        });
    }

    void ScriptedCompositor::Disconnect() {
        impl->Run([this] {
            // wl_client_destroy calls OnClientDestroyed at once, which only marks the entry and
            // does not shorten the list, so the loop can go on.
            for (const auto& entry : impl->clients) {
                if (entry->alive) {
                    wl_client_destroy(entry->client);
                }
            }
        });
    }

    // A protocol error is fatal for the client's connection. The object has to exist in the newest
    // client, since the error names it.
    void ScriptedCompositor::PostError(std::uint32_t objectId, std::uint32_t code,
                                       std::string_view message) {
        impl->Run([&] {
            wl_resource* resource = wl_client_get_object(impl->NewestClient(), objectId);
            if (!resource) {
                throw std::runtime_error("scripted compositor: no object " +
                                         std::to_string(objectId));
            }
            // The message goes in as an argument, so a percent sign in it is not taken for a
            // format.
            wl_resource_post_error(resource, code, "%s", std::string(message).c_str());
        });
    }

    std::string ScriptedCompositor::KeymapText(std::string_view layout, std::string_view variant) {
        // Without the environment's names, XKB defaults set on the machine do not change the
        // keymap a test gets.
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
        if (!context) {
            throw std::runtime_error("scripted compositor: xkb_context_new failed");
        }
        // Copies, because a string_view need not end in a zero and the rule names are C strings.
        // They have to live until the keymap has been compiled.
        const std::string layoutName(layout), variantName(variant);
        const xkb_rule_names names{"evdev", "pc105", layoutName.c_str(), variantName.c_str(),
                                   nullptr};
        xkb_keymap* keymap =
            xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!keymap) {
            xkb_context_unref(context);
            throw std::runtime_error("scripted compositor: no keymap for layout " + layoutName);
        }
        // The text is allocated with malloc and belongs to the caller, hence the free. If it
        // cannot be produced, the result is an empty string.
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        std::string result = text ? text : "";
        std::free(text);
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return result;
    }

    // Looks through the descriptors of this process, so it also finds those of a client that runs
    // in the test itself. One that is closed during the search only sets error and is passed over.
    bool ScriptedCompositor::FdIsOpen(std::string_view memfdName) {
        // Linux shows such a descriptor as "/memfd:name (deleted)". The space at the end keeps a
        // name ending in -1 from matching one ending in -10.
        const std::string wanted = "/memfd:" + std::string(memfdName) + " ";
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error && target.starts_with(wanted)) {
                return true;
            }
        }
        return false;
    }
} // namespace VelmoraTest
