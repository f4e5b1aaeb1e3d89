// Global operator new and delete that report every allocation to VelmoraTest::NoteAllocation.
#include "support/CountingNew.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
    // An `alignment` of 0 means the caller asked for none in particular. Failure is reported as
    // null, which lets the throwing and the nothrow operators share this function.
    void* Allocate(std::size_t size, std::size_t alignment) {
        // Runs before memory is requested, so a failed attempt is reported too. An operator new
        // used inside NoteAllocation would come back here and call it again.
        VelmoraTest::NoteAllocation();
        // malloc(0) may return null, which AllocateOrThrow would take for exhaustion.
        size = size ? size : 1;
        // malloc already satisfies alignments up to max_align_t, and 0 takes that branch, so the
        // division never sees it. Larger ones need a size that is a multiple of the alignment: 100
        // bytes at 64 become 163 / 64 * 64 = 128.
        return alignment <= alignof(std::max_align_t)
                   ? std::malloc(size)
                   : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    }

    void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
        if (void* memory = Allocate(size, alignment)) {
            return memory;
        }
        throw std::bad_alloc();
    }
} // namespace

void* operator new(std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a) {
    return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return AllocateOrThrow(size, static_cast<std::size_t>(a));
}
// Skips AllocateOrThrow so that failure reaches the caller as null. Being noexcept, it would
// terminate the program if NoteAllocation threw.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(size, static_cast<std::size_t>(a));
}
// free accepts null and takes memory from both malloc and aligned_alloc, so no form of delete
// needs its size or alignment argument.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
// The nothrow forms of delete run when a constructor throws inside a `new (std::nothrow)`
// expression.
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
