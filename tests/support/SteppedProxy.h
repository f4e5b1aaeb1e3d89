#pragma once
// A Wayland socket between one short-lived client (wlrctl) and a compositor that passes the
// client's requests on one message at a time: after each message it waits until the test
// says it may go on (or a bound passes, for messages nothing waits for). wlrctl creates its
// virtual pointer, acts and goes within one flush, so the compositor adds and withdraws its
// pointer before any other client could create a wl_pointer of its own; held back, the
// actions reach the pointer the window has meanwhile. Events go back unchanged, descriptors
// included.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace VelmoraTest {
    class SteppedProxy {
    public:
        // Listens on listenPath; connects each client that comes, one after the other, to
        // upstreamPath.
        SteppedProxy(std::string listenPath, std::string upstreamPath);
        ~SteppedProxy();
        SteppedProxy(const SteppedProxy&) = delete;
        SteppedProxy& operator=(const SteppedProxy&) = delete;

        // Set by the test when the client's requests may pass without waiting.
        std::atomic<bool> open{false};
        // How long a message waits for open before it passes anyway.
        std::chrono::milliseconds bound{2000};

    private:
        void Serve();
        void Pass(int client);
        std::string listenPath, upstreamPath;
        int listener = -1;
        std::atomic<bool> stopping{false};
        std::thread thread;
    };
} // namespace VelmoraTest
