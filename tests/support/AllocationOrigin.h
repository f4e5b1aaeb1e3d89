// Tells allocations of the program from those the Vulkan loader, the validation layer and the
// driver make for their own bookkeeping while the program calls them: by the libraries on the
// allocation's call stack. libwayland-client counts among them: it allocates the messages it
// reads and each frame callback's new proxy.
#pragma once

#include <cstring>
#include <dlfcn.h>

namespace VelmoraTest {
    // Whether `address` (a return address) lies in one of those libraries.
    inline bool InVulkanStack(void* address) {
        Dl_info info{};
        if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
            return false;
        }
        const char* slash = std::strrchr(info.dli_fname, '/');
        const char* name = slash ? slash + 1 : info.dli_fname;
        for (const char* library :
             {"libvulkan", "libVkLayer", "libLLVM", "libgallium", "libwayland-client"}) {
            if (std::strncmp(name, library, std::strlen(library)) == 0) {
                return true;
            }
        }
        return false;
    }
} // namespace VelmoraTest
