// Creates an anonymous shared memory file of a given size by opening a randomly named object,
// unlinking the name at once and keeping only the descriptor, which the caller must close.
module;
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
module Velmora.Graphics:SharedMemoryFile_impl;
import :SharedMemoryFile;

namespace Velmora {
    void randname_from(std::int64_t r, char* buf) {
        for (int i = 0; i < 6; ++i) {
            // Five bits give one of A-P or a-p: r = 17 yields 'A' + 1 + 32, which is 'b'.
            buf[i] = static_cast<char>('A' + (r & 15) + (r & 16) * 2);
            r >>= 5;
        }
    }

    void randname(char* buf) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        randname_from(ts.tv_nsec, buf);
    }

    int anonymous_shm_open(ShmNameSource nameSource) {
        char name[] = "/hello-wayland-XXXXXX";
        constexpr int nameLength = sizeof(name) - 1;
        int retries = 100;
        // Only a name collision is retried, up to 100 attempts; other errors end the loop.
        do {
            nameSource(name + nameLength - 6);
            --retries;
            int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                shm_unlink(name);
                return fd;
            }
        } while (retries > 0 && errno == EEXIST);
        return -1;
    }

    int create_shm_file(long size, ShmNameSource nameSource) {
        int fd = anonymous_shm_open(nameSource);
        if (fd < 0) {
            return fd;
        }
        if (ftruncate(fd, size) < 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
} // namespace Velmora
