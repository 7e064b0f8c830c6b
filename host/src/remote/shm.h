// The memory a daemon shares with a client for one node: a header (each
// buffer's chunk and sizes, and the two lock-free rings of buffer ids) and
// the buffers' planes after it, in one memfd sealed so that neither side can
// shrink it under the other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kel/buffer/buffer.h"
#include "ring.h"

namespace ox::remote {

constexpr uint32_t shm_magic = 0x4f584d32; // "OXM2"
constexpr uint32_t shm_max_buffers = 4;

struct shm_buffer {
    kel_chunk chunk;
    uint64_t size;      // frames of valid audio
    uint64_t requested; // frames the cycle asked for
    uint64_t time;
    // A monitor's buffer: the sink's frame index of its first frame, and the
    // frames the sink had been handed by the end of the cycle that filled it.
    uint64_t position;
    uint64_t handed;
};

struct shm_header {
    uint32_t magic;
    uint32_t n_buffers;
    uint32_t header_size;
    uint32_t plane_size;
    uint32_t max_size;
    uint32_t reserved;
    uint64_t region_size;
    shm_buffer buffers[shm_max_buffers];
    // Ids of buffers the daemon hands the client, and those handed back.
    // Either side may find nonsense in what the other wrote: every id is
    // checked before use.
    ox::spsc_ring<uint32_t, 8> to_client;
    ox::spsc_ring<uint32_t, 8> to_daemon;
};

// The header's room: a whole page, so the planes start page-aligned.
constexpr size_t shm_header_size = (sizeof(shm_header) + 4095) & ~size_t(4095);

// [main] A sealed region of the header and `n_buffers` planes of
// `plane_size` bytes: its descriptor, mapping and size. 0 or a negative
// errno value.
int shm_create(uint32_t n_buffers, uint32_t plane_size, uint32_t max_size, int *fd, void **mem,
               size_t *size);
// [main] Maps a region a daemon sent, after checking that it is a sealed
// memfd of `size` bytes whose header agrees with the numbers of the
// message. 0, or a negative errno value with the reason in `*why`.
int shm_map(int fd, size_t size, uint32_t n_buffers, uint32_t plane_size, uint32_t max_size,
            void **mem, const char **why);
// [main] Whether `fd` is an eventfd.
bool is_eventfd(int fd);

} // namespace ox::remote
