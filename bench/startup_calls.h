// The Vulkan and Wayland calls a start-up makes, timed where they are made.
//
// The start-up benchmark's child defines the Vulkan commands it wants to time (and
// vkGetInstanceProcAddr / vkGetDeviceProcAddr, to time extension commands) and a few
// libwayland-client functions in its own executable, so that every caller in the process (the
// framework, the driver's window-system code) reaches these first; each forwards to the next
// definition (RTLD_NEXT). Nothing is recorded until Start().
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace VelmoraBench {
    class StartupCalls {
    public:
        // From here on calls are recorded; `now` gives the time stamps.
        static void Start();
        // Stops recording; one line per recorded call: "call NAME N THREAD BEGIN END CPU", with N
        // the call's position among calls of that name (1 for the first) and THREAD 0 for the
        // thread that called Start(), and CPU the CPU time all threads of the process spent
        // meanwhile.
        static void Write(std::ostream& out);
        // Time on the steady clock, in nanoseconds.
        static std::int64_t Now();
    };
} // namespace VelmoraBench
