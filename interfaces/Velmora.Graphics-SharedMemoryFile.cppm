module;
#include <cstdint>
export module Velmora.Graphics:SharedMemoryFile;

// Unlinked POSIX shared-memory objects for buffers the compositor reads.
export namespace Velmora {
    // Six letters from the nanoseconds of a clock reading, 5 bits each, lowest bits first.
    void randname_from(std::int64_t nanoseconds, char* buf);
    // Overwrites buf[0..5] with letters from the realtime clock.
    void randname(char* buf);

    using ShmNameSource = void (*)(char* buf);
    // An unlinked shared-memory object named after "/hello-wayland-XXXXXX"; -1 when 100
    // names were taken or another error occurred. The name source is replaceable so that
    // collisions can be provoked.
    int anonymous_shm_open(ShmNameSource nameSource = randname);
    // The same, sized to size bytes.
    int create_shm_file(long size, ShmNameSource nameSource = randname);
} // namespace Velmora
