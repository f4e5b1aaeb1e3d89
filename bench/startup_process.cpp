/*
 * Follows a program's Wayland debug log while it runs and turns its buffer commits into seconds
 * after the program's start. CommitLog keeps the read position and what earlier lines said about
 * title, buffer size and surface, so one object has to see the log in order. Each poll through
 * NewCommits hands complete lines to ReadLine, and WaitForFirstCommit polls until a commit turns
 * up, then ends the program.
 */
#include "startup_process.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace VelmoraBench {
    namespace {
        // The time stamp of a WAYLAND_DEBUG line, "[HH:MM:SS.micro] ...": the local wall-clock
        // time of day, in seconds.
        std::optional<double> DebugLineSeconds(const std::string& line) {
            // All three fields must parse or the line has no time; "[01:02:03.5] ..." gives 3600 +
            // 120 + 3.5 = 3723.5.
            int hours = 0;
            int minutes = 0;
            double seconds = 0;
            if (std::sscanf(line.c_str(), "[%d:%d:%lf]", &hours, &minutes, &seconds) != 3) {
                return std::nullopt;
            }
            return hours * 3600.0 + minutes * 60.0 + seconds;
        }

        double SecondsOfDay(std::int64_t realtime) {
            const time_t whole = static_cast<time_t>(realtime / 1000000000);
            tm local{};
            localtime_r(&whole, &local);
            return local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                   static_cast<double>(realtime % 1000000000) / 1e9;
        }

        // Seconds from `from` to `to`, both of day, across a midnight between them.
        double SecondsBetween(double from, double to) {
            // Adding a day keeps the sum positive before the remainder is taken: 86399.5 to 0.5
            // gives 1, and 100 to 103 gives 86403 mod 86400 = 3. Spans of a day or more wrap
            // around.
            return std::fmod(to - from + 86400.0, 86400.0);
        }
    } // namespace

    std::string LogTail(const std::string& log) {
        std::ifstream file(log);
        std::string text((std::istreambuf_iterator<char>(file)), {});
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }

    std::int64_t RealtimeNow() {
        timespec time{};
        clock_gettime(CLOCK_REALTIME, &time);
        return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
    }

    CommitLog::CommitLog(pid_t pid, std::string log, std::int64_t spawnedRealtime)
        : pid(pid), log(std::move(log)), startSeconds(SecondsOfDay(spawnedRealtime)) {}

    double CommitLog::SinceStart(std::int64_t realtime) const {
        return SecondsBetween(startSeconds, SecondsOfDay(realtime));
    }

    std::vector<double> CommitLog::NewCommits() {
        std::vector<double> commits;
        if (!file.is_open()) {
            file.open(log);
        }
        std::string line;
        while (std::getline(file, line)) {
            // getline met the end of the file before a newline, so the line may be cut short.
            // Stepping back by its length lets the next poll start at its beginning.
            if (file.eof()) { // a line still being written: read it again in full
                file.clear();
                file.seekg(-static_cast<std::streamoff>(line.size()), std::ios::cur);
                break;
            }
            ReadLine(line, commits);
        }
        // Without this the stream would stay at end of file and refuse to read what the program
        // appends before the next poll.
        file.clear();
        int status = 0;
        // Asked only when nothing new was read, so commits logged just before an exit are still
        // returned first. A match also reaps the child, after which its pid must not be signalled.
        if (commits.empty() && waitpid(pid, &status, WNOHANG) == pid) {
            throw std::runtime_error("the program ended (status " + std::to_string(status) +
                                     "):\n" + LogTail(log));
        }
        return commits;
    }

    void CommitLog::ReadLine(const std::string& line, std::vector<double>& commits) {
        const std::size_t request = line.find(" -> ");
        if (request == std::string::npos) {
            return;
        }
        const std::string call = line.substr(request + 4);
        if (const std::size_t title = call.find(".set_title(\""); title != std::string::npos) {
            // 12 is the length of the text searched for, so the comparison starts at the title's
            // first character.
            loading = call.compare(title + 12, 8, "Loading ") == 0;
        }
        // Buffers of shared memory or of dma-bufs: "...create_buffer(new id wl_buffer#N, offset,
        // width, height, ...)" and "...create_immed(new id wl_buffer#N, width, height, ...)".
        const std::size_t shm = call.find(".create_buffer(new id wl_buffer#");
        const std::size_t dmabuf = call.find(".create_immed(new id wl_buffer#");
        if (shm != std::string::npos) {
            std::sscanf(call.c_str() + shm, ".create_buffer(new id wl_buffer#%*u, %*d, %d, %d",
                        &width, &height);
        } else if (dmabuf != std::string::npos) {
            std::sscanf(call.c_str() + dmabuf, ".create_immed(new id wl_buffer#%*u, %d, %d", &width,
                        &height);
        }
        if (call.rfind("wl_surface#", 0) != 0) {
            return;
        }
        // Keeps the dot: "wl_surface#3.attach(...)" gives "wl_surface#3.", to which "commit()" is
        // added below for an exact match.
        const std::string surface = call.substr(0, call.find('.') + 1);
        if (call.find(".attach(wl_buffer#") != std::string::npos) {
            pending = surface;
        } else if (!pending.empty() && !loading && call == pending + "commit()") {
            if (const std::optional<double> seconds = DebugLineSeconds(line)) {
                commits.push_back(SecondsBetween(startSeconds, *seconds));
            }
        }
    }

    std::int64_t WaitForFirstCommit(pid_t pid, const std::string& log,
                                    std::int64_t spawnedRealtime) {
        CommitLog commits(pid, log, spawnedRealtime);
        std::optional<double> first;
        try {
            // 60000 attempts with a sleep of 1 ms make about a minute.
            for (int attempt = 0; attempt < 60000 && !first; attempt++) {
                const std::vector<double> seen = commits.NewCommits();
                if (!seen.empty()) {
                    first = seen.front();
                } else {
                    usleep(1000);
                }
            }
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("before its first frame: ") + error.what());
        }
        // Reached with or without a commit, so the child is killed and reaped before a timeout is
        // raised. An exit noticed by NewCommits leaves through the exception above instead, with
        // the child already reaped.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!first) {
            throw std::runtime_error("the program committed no buffer within a minute");
        }
        return static_cast<std::int64_t>(*first * 1e9);
    }
} // namespace VelmoraBench
