#pragma once
// A Wayland socket between one short-lived client (wtype, wlrctl) and a compositor that passes the
// client's requests on one message at a time, each only once the test allows it: the test
// serves its own connection between two messages, so that whatever one message makes the
// compositor announce (a new pointer on the seat) has reached the test and been answered
// before the next message goes. wlrctl creates its virtual pointer, acts and goes within one
// flush, so the compositor would add and withdraw its pointer before any other client could
// create a wl_pointer of its own; held back, the actions reach the pointer the window has
// meanwhile, however slow the machine. Events go back unchanged, descriptors included.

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

        // Messages passed on so far (of every client), and how many the test allows: a
        // message waits until allowed exceeds passed, or a bound meant only to end a hang
        // passes.
        std::atomic<int> passed{0};
        std::atomic<int> allowed{0};
        std::chrono::milliseconds bound{60000};

    private:
        void Serve();
        void Pass(int client);
        std::string listenPath, upstreamPath;
        int listener = -1;
        std::atomic<bool> stopping{false};
        std::thread thread;
    };
} // namespace VelmoraTest
