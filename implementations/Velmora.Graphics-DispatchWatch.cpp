// Keeps a list of file descriptors that each have an action, polls them without blocking and runs
// the actions of those that are ready. A watch is listed from its constructor to its destructor.
// ServeReady polls the listed descriptors and hands the ready ones to Serve, which calls their
// actions and parks exceptions with Device instead of letting them leave the loop. The directory
// watch builds on this: its action drains an inotify queue and reports the changed names in one
// call.
module;
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
module Velmora.Graphics:DispatchWatch_impl;
import :DispatchWatch;
import :Device;

namespace Velmora {
    namespace {
        // Borrowed pointers in order of construction. No lock guards the list, so watches are
        // created, served and ended on one thread.
        std::vector<DescriptorWatch*> watches;
    } // namespace

    DescriptorWatch::DescriptorWatch(int descriptor, std::function<void()> ready)
        : descriptor(descriptor), ready(std::move(ready)) {
        watches.push_back(this);
    }

    DescriptorWatch::~DescriptorWatch() {
        std::erase(watches, this);
    }

    const std::vector<DescriptorWatch*>& DescriptorWatch::All() {
        return watches;
    }

    // Returns how many actions were started. While Device::callbackFailure is set the remaining
    // watches are skipped, so with three ready and a failure parked by the second, the result is
    // 2.
    int DescriptorWatch::Serve(const std::vector<DescriptorWatch*>& readyOnes) {
        int served = 0;
        for (DescriptorWatch* watch : readyOnes) {
            // An earlier watch's action may have ended this one.
            if (Device::callbackFailure || std::ranges::find(watches, watch) == watches.end()) {
                continue;
            }
            try {
                // A copy: the action may end its own watch.
                const std::function<void()> action = watch->ready;
                action();
            } catch (...) {
                Device::ParkCallbackFailure(std::current_exception());
            }
            served++;
        }
        return served;
    }

    int DescriptorWatch::ServeReady() {
        std::vector<pollfd> descriptors;
        for (const DescriptorWatch* watch : watches) {
            descriptors.push_back({watch->descriptor, POLLIN, 0});
        }
        int ready;
        do {
            // The timeout of 0 makes this a check, not a wait. Only an interruption by a signal is
            // retried; after another error `ready` stays -1, the loop below is skipped and nothing
            // is served.
            ready = poll(descriptors.data(), descriptors.size(), 0);
        } while (ready == -1 && errno == EINTR);
        std::vector<DescriptorWatch*> readyOnes;
        for (std::size_t i = 0; ready > 0 && i < descriptors.size(); i++) {
            // poll also reports errors and hang-ups that were not asked for, and those run the
            // action too.
            if (descriptors[i].revents != 0) {
                // Index i means the same watch in both lists, because no action runs between
                // filling `descriptors` and this loop.
                readyOnes.push_back(watches[i]);
            }
        }
        return Serve(readyOnes);
    }

    // IN_NONBLOCK is what ends the loop in ReadChanges: on an empty queue read fails at once
    // instead of blocking.
    DirectoryWatch::DirectoryWatch(const std::filesystem::path& directory, Changed changed)
        : inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), changed(std::move(changed)) {
        if (inotify < 0) {
            throw std::runtime_error(std::string("Could not start watching files: ") +
                                     std::strerror(errno));
        }
        // Closing after a write, not each write: a save is seen once, when it is complete.
        constexpr std::uint32_t events = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
        if (inotify_add_watch(inotify, directory.c_str(), events) < 0) {
            // Saved first, since close may overwrite errno. The close is done by hand because a
            // constructor that throws gets no destructor call.
            const int error = errno;
            close(inotify);
            throw std::runtime_error("Could not watch \"" + directory.string() +
                                     "\": " + std::strerror(error));
        }
        // The action captures `this`, so the object must stay at its address while the watch
        // exists.
        watch = std::make_unique<DescriptorWatch>(inotify, [this] { ReadChanges(); });
    }

    DirectoryWatch::~DirectoryWatch() {
        // Unlisted before the close, so that the list never holds a closed descriptor whose number
        // the system may hand out again.
        watch.reset();
        close(inotify);
    }

    // Reads until the queue is empty before reporting, so a file that is created and then closed
    // after writing appears once when both events are waiting.
    void DirectoryWatch::ReadChanges() {
        std::vector<std::string> names;
        alignas(inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t length = read(inotify, buffer.data(), buffer.size());
            if (length <= 0) {
                break;
            }
            for (ssize_t offset = 0; offset < length;) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                const char* name = buffer.data() + offset + sizeof event;
                // Events about the queue or the watch itself carry no name and are passed over.
                // The length includes null padding, which strnlen cuts off.
                if (event.len > 0) {
                    std::string changedName(name, strnlen(name, event.len));
                    if (std::ranges::find(names, changedName) == names.end()) {
                        names.push_back(std::move(changedName));
                    }
                }
                // Events vary in size: a 16-byte header with a name field of 16 bytes moves the
                // offset by 32.
                offset += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        if (!names.empty()) {
            changed(names);
        }
    }
} // namespace Velmora
