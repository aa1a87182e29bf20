// The memory ngtcp2 holds for one connection, counted through the allocator hooks the library takes. It lets
// tests bound what a hostile peer can make the library keep (ngtcp2 0.12 never releases the state of a stream
// the peer opened for sending only, so such streams are bounded above it).
#pragma once

#include <atomic>
#include <cstddef>

#include <ngtcp2/ngtcp2.h>

namespace vask::common::quic::detail {

class LibraryMemory {
public:
    LibraryMemory();
    LibraryMemory(const LibraryMemory&) = delete;
    LibraryMemory& operator=(const LibraryMemory&) = delete;

    // The allocator to hand to ngtcp2; valid as long as this object.
    const ngtcp2_mem* allocator() const { return &mem_; }
    // Bytes currently allocated by the library (usable sizes).
    std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

private:
    static void* do_malloc(std::size_t size, void* user);
    static void do_free(void* ptr, void* user);
    static void* do_calloc(std::size_t n, std::size_t size, void* user);
    static void* do_realloc(void* ptr, std::size_t size, void* user);

    ngtcp2_mem mem_{};
    std::atomic<std::size_t> bytes_{0};
};

}  // namespace vask::common::quic::detail
