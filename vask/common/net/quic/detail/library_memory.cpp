// Counting allocator hooks for ngtcp2.
#include "vask/common/net/quic/detail/library_memory.h"

#include <malloc.h>

#include <cstdlib>

namespace vask::common::quic::detail {

namespace {
// The user pointer is the address the constructor stored in mem_.user_data, so every hook adds to
// or takes from this object's bytes_.
std::atomic<std::size_t>& counter(void* user) { return *static_cast<std::atomic<std::size_t>*>(user); }
}  // namespace

LibraryMemory::LibraryMemory() {
    mem_.user_data = &bytes_;
    mem_.malloc = do_malloc;
    mem_.free = do_free;
    mem_.calloc = do_calloc;
    mem_.realloc = do_realloc;
}

void* LibraryMemory::do_malloc(std::size_t size, void* user) {
    void* p = std::malloc(size);
    // Counting the usable size instead of the requested size lets do_free subtract the same amount
    // without knowing the request; a 10-byte request may count as more.
    if (p) counter(user).fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
    return p;
}

void LibraryMemory::do_free(void* ptr, void* user) {
    // A null pointer was never counted, so it changes nothing.
    if (!ptr) return;
    counter(user).fetch_sub(malloc_usable_size(ptr), std::memory_order_relaxed);
    std::free(ptr);
}

void* LibraryMemory::do_calloc(std::size_t n, std::size_t size, void* user) {
    void* p = std::calloc(n, size);
    if (p) counter(user).fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
    return p;
}

void* LibraryMemory::do_realloc(void* ptr, std::size_t size, void* user) {
    // A zero size acts as a free and gives null, so no zero-size block is ever counted.
    if (size == 0) {
        do_free(ptr, user);
        return nullptr;
    }
    // The old block's counted size, taken now because realloc may move or release it.
    std::size_t before = ptr ? malloc_usable_size(ptr) : 0;
    void* p = std::realloc(ptr, size);
    if (!p) return nullptr;  // the old block is untouched
    // The counter changes only after realloc succeeds, so a failed call leaves it matching the
    // blocks still held.
    counter(user).fetch_sub(before, std::memory_order_relaxed);
    counter(user).fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
    return p;
}

}  // namespace vask::common::quic::detail
