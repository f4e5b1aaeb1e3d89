// Processes the start-up benchmark starts: their logs, and the moment a program committed its
// first buffer to the compositor, read from outside in its WAYLAND_DEBUG=client log.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace VelmoraBench {
    // The end of a log, for an error message.
    std::string LogTail(const std::string& log);

    // The realtime clock, in nanoseconds.
    std::int64_t RealtimeNow();

    // Follows the WAYLAND_DEBUG=client log of program `pid` until a surface is committed with a
    // buffer attached, then kills the program; returns the commit's time after the program's
    // start, which was `spawnedRealtime` on the realtime clock.
    std::int64_t WaitForFirstCommit(pid_t pid, const std::string& log,
                                    std::int64_t spawnedRealtime);
} // namespace VelmoraBench
