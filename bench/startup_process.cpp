#include "startup_process.h"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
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

    std::int64_t WaitForFirstCommit(pid_t pid, const std::string& log,
                                    std::int64_t spawnedRealtime) {
        std::ifstream file;
        std::string pending; // "wl_surface#N." of a surface with a buffer attached
        std::string line;
        std::optional<double> commitSeconds;
        for (int attempt = 0; attempt < 60000 && !commitSeconds; attempt++) {
            if (!file.is_open()) {
                file.open(log);
            }
            while (!commitSeconds && std::getline(file, line)) {
                if (file.eof()) { // a line still being written: read it again in full
                    file.clear();
                    file.seekg(-static_cast<std::streamoff>(line.size()), std::ios::cur);
                    break;
                }
                const std::size_t request = line.find(" -> wl_surface#");
                if (request == std::string::npos) {
                    continue;
                }
                const std::string call = line.substr(request + 4);
                const std::string surface = call.substr(0, call.find('.') + 1);
                if (call.find(".attach(wl_buffer#") != std::string::npos) {
                    pending = surface;
                } else if (!pending.empty() && call == pending + "commit()") {
                    commitSeconds = DebugLineSeconds(line);
                }
            }
            file.clear();
            int status = 0;
            if (!commitSeconds && waitpid(pid, &status, WNOHANG) == pid) {
                throw std::runtime_error("the program ended before its first frame (status " +
                                         std::to_string(status) + "):\n" + LogTail(log));
            }
            if (!commitSeconds) {
                usleep(1000);
            }
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        if (!commitSeconds) {
            throw std::runtime_error("the program committed no buffer within a minute");
        }
        const double delta =
            std::fmod(*commitSeconds - SecondsOfDay(spawnedRealtime) + 86400.0, 86400.0);
        return static_cast<std::int64_t>(delta * 1e9);
    }
} // namespace VelmoraBench
