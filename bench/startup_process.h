// Processes the benchmarks start: their logs, and what a program committed to the compositor,
// read from outside in its WAYLAND_DEBUG=client log.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>
#include <sys/types.h>

namespace VelmoraBench {
    // The end of a log, for an error message.
    std::string LogTail(const std::string& log);

    // The realtime clock, in nanoseconds.
    std::int64_t RealtimeNow();

    // Follows the WAYLAND_DEBUG=client log of a running program as it grows: the commits of a
    // surface with a buffer attached (except while its title begins with "Loading "), and the
    // size of the buffer it created last.
    class CommitLog {
    public:
        // `spawnedRealtime`: the program's start on the realtime clock.
        CommitLog(pid_t pid, std::string log, std::int64_t spawnedRealtime);
        // Reads what the log gained; returns the new commits' times after the program's start,
        // in seconds. Raises when the program has ended.
        std::vector<double> NewCommits();
        // The log line's time of a moment on the realtime clock, after the program's start.
        double SinceStart(std::int64_t realtime) const;
        int BufferWidth() const { return width; }
        int BufferHeight() const { return height; }

    private:
        pid_t pid;
        std::string log;
        double startSeconds; // of day, local time, as the log stamps its lines
        std::ifstream file;
        std::string pending; // "wl_surface#N." of a surface with a buffer attached
        // While a program's title says it is loading, its commits show a placeholder, not
        // frames of what it was asked to show, and are not counted.
        bool loading = false;
        int width = 0;
        int height = 0;

        void ReadLine(const std::string& line, std::vector<double>& commits);
    };

    // Follows the WAYLAND_DEBUG=client log of program `pid` until a surface is committed with a
    // buffer attached, then kills the program; returns the commit's time after the program's
    // start, which was `spawnedRealtime` on the realtime clock.
    std::int64_t WaitForFirstCommit(pid_t pid, const std::string& log,
                                    std::int64_t spawnedRealtime);
} // namespace VelmoraBench
