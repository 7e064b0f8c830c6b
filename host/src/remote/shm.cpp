// Creating, checking and mapping the shared region of a node.
#include "remote/shm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ox::remote {

// Lays out one memory file as a header page area followed by equal-sized planes, and lets a second
// process map the same pages. The creating side sizes, seals and maps the file, then writes the
// header. The mapping side checks the descriptor first and the header last, because the header can
// be read only once mapped. Outputs are set only on success, and shm_map leaves its descriptor
// open either way.
int shm_create(uint32_t n_buffers, uint32_t plane_size, uint32_t max_size, int *fd, void **mem,
               size_t *size) {
    if (n_buffers == 0 || n_buffers > shm_max_buffers || max_size > plane_size) return -EINVAL;
    // Widening before the multiplication matters: 4 planes of 0x40000000 bytes would wrap to 0 in
    // 32 bits.
    size_t total = shm_header_size + size_t(plane_size) * n_buffers;
    int f = memfd_create("ombrix-node", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (f < 0) return -errno;
    int err = 0;
    void *m = MAP_FAILED;
    // The size must be set first, since the grow seal makes a later ftruncate fail; writing stays
    // allowed.
    if (ftruncate(f, off_t(total)) != 0 ||
        fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
        err = errno;
    if (err == 0) {
        m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
        if (m == MAP_FAILED) err = errno;
    }
    if (err != 0) {
        close(f);
        return -err;
    }
    auto *h = new (m) shm_header();
    h->magic = shm_magic;
    h->n_buffers = n_buffers;
    h->header_size = uint32_t(shm_header_size);
    h->plane_size = plane_size;
    h->max_size = max_size;
    h->region_size = total;
    *fd = f;
    *mem = m;
    *size = total;
    return 0;
}

int shm_map(int fd, size_t size, uint32_t n_buffers, uint32_t plane_size, uint32_t max_size,
            void **mem, const char **why) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "the buffer memory is not a memory file";
        return -EBADMSG;
    }
    // An ordinary disk file passes the S_ISREG test but has no seals to report, so the call
    // returns -1. Without the shrink seal, touching truncated pages would raise SIGBUS.
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0 || !(seals & F_SEAL_SHRINK)) {
        *why = "the buffer memory is not sealed against shrinking";
        return -EBADMSG;
    }
    // Passing this guarantees the mapping covers the whole header read below.
    if (n_buffers == 0 || n_buffers > shm_max_buffers || max_size > plane_size ||
        size != shm_header_size + size_t(plane_size) * n_buffers || off_t(size) != st.st_size) {
        *why = "the buffer memory's size does not match its buffers";
        return -EBADMSG;
    }
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        *why = "the buffer memory can't be mapped";
        return -errno;
    }
    const auto *h = static_cast<const shm_header *>(m);
    if (h->magic != shm_magic || h->n_buffers != n_buffers || h->plane_size != plane_size ||
        h->max_size != max_size || h->region_size != size || h->header_size != shm_header_size) {
        munmap(m, size);
        *why = "the buffer memory's header does not match the message";
        return -EBADMSG;
    }
    *mem = m;
    return 0;
}

bool is_eventfd(int fd) {
    char link[64], target[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return false;
    // readlink adds no terminator, hence the byte held back above; a longer target is cut to 63
    // characters and cannot match.
    target[n] = '\0';
    return strcmp(target, "anon_inode:[eventfd]") == 0;
}

} // namespace ox::remote
