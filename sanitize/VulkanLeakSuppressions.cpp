// Leak-check suppressions for executables that bring the Vulkan device up (the samples, the
// tests): link Velmora::LeakSuppressions into the executable. The instance and device live until
// the process ends and are never destroyed, so what the loader, the validation layer, lavapipe and
// its LLVM JIT allocated for them is still held at exit. Allocations made by the project's own
// code are not covered. libdecor's cairo plugin draws its titles through pango, whose fontconfig
// keeps its font caches for the life of the process by design: those are left out too. Outside a
// build with AddressSanitizer this file defines nothing.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_LEAK_CHECKED 1
#endif
#endif

#ifdef VELMORA_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libvulkan.so\n"
           "leak:libVkLayer_khronos_validation.so\n"
           "leak:libvulkan_lvp.so\n"
           "leak:libLLVM.so\n"
           "leak:libfontconfig.so\n";
}

// The list of suppressions used is not a finding: it is left out of the exit report.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}
#endif
