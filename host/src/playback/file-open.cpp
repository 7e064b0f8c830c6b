/*
 * Opens the files that are played and recorded, giving a descriptor or a negative errno with the
 * reason put in `why`. Both openers look at the path with stat first and at the opened descriptor
 * with fstat afterwards, as the path may come to name something else in between. A recording
 * empties an existing file only once no other descriptor or loaded object of this process is found
 * to be that file.
 */
#include "playback/file-open.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include "playback/source.h"

namespace {

int fail(int err, char *why, size_t why_size) {
    playback_set_why(why, why_size, "%s", strerror(err));
    return -err;
}

// Refuses what is not a regular file, with what it is instead.
int refuse_kind(mode_t mode, char *why, size_t why_size) {
    const char *kind = ox_file_kind(mode);
    if (kind == nullptr) return 0;
    if (S_ISDIR(mode)) return fail(EISDIR, why, why_size);
    playback_set_why(why, why_size, "%s, not a regular file", kind);
    return -EINVAL;
}

// Opens without waiting for a FIFO's other end, checks what was opened, and
// leaves the descriptor blocking again for its readers and writers.
int open_checked(const char *path, int flags, mode_t perm, struct stat *st, char *why,
                 size_t why_size) {
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, perm);
    if (fd < 0) return fail(errno, why, why_size);
    int res = 0;
    if (fstat(fd, st) != 0)
        res = fail(errno, why, why_size);
    else
        res = refuse_kind(st->st_mode, why, why_size);
    // F_SETFL replaces the status flags as a whole, so the current ones are read and only
    // O_NONBLOCK is taken out.
    if (res == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        res = fail(errno, why, why_size);
    if (res < 0) {
        close(fd);
        return res;
    }
    return fd;
}

struct object_search {
    dev_t dev;
    ino_t ino;
    bool found;
};

// Compares device and inode, so another path or a link to the same file matches too. An object
// whose name cannot be stat'ed is passed over; returning 1 ends the walk.
int check_object(dl_phdr_info *info, size_t, void *data) {
    auto *s = static_cast<object_search *>(data);
    // the program itself has no name here
    const char *name =
        info->dlpi_name != nullptr && *info->dlpi_name != '\0' ? info->dlpi_name : "/proc/self/exe";
    struct stat st {};
    if (stat(name, &st) == 0 && st.st_dev == s->dev && st.st_ino == s->ino) s->found = true;
    return s->found ? 1 : 0;
}

} // namespace

const char *ox_file_kind(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// Descriptors alone are not enough: a loaded library stays mapped after its descriptor is closed,
// so the loaded objects are searched as well.
bool ox_process_uses_file(dev_t dev, ino_t ino, int except_fd) {
    bool found = false;
    if (DIR *d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (dirent *e = readdir(d)) {
            char *end = nullptr;
            long n = strtol(e->d_name, &end, 10);
            // "." and ".." give no number, and the walk's own directory descriptor is in the list
            // too.
            if (end == e->d_name || *end != '\0' || n == own || n == except_fd) continue;
            struct stat st {};
            if (fstat(int(n), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
                found = true;
                break;
            }
        }
        closedir(d);
    }
    if (found) return true;
    object_search s{dev, ino, false};
    dl_iterate_phdr(check_object, &s);
    return s.found;
}

int ox_open_read_file(const char *path, char *why, size_t why_size) {
    struct stat st {};
    // Checked before opening, since merely opening a device can act on it.
    if (stat(path, &st) != 0) return fail(errno, why, why_size);
    if (int res = refuse_kind(st.st_mode, why, why_size); res < 0) return res;
    return open_checked(path, O_RDONLY, 0, &st, why, why_size);
}

int ox_open_record_file(const char *path, bool *created, char *why, size_t why_size) {
    *created = false;
    struct stat st {};
    if (stat(path, &st) == 0) {
        if (int res = refuse_kind(st.st_mode, why, why_size); res < 0) return res;
    } else if (errno != ENOENT) {
        return fail(errno, why, why_size);
    } else {
        // With O_EXCL, success means that this call made the file, so `created` is true only then.
        int fd = open_checked(path, O_WRONLY | O_CREAT | O_EXCL, 0666, &st, why, why_size);
        if (fd >= 0) {
            *created = true;
            return fd;
        }
        // made meanwhile by someone else: then it is an existing file
        if (fd != -EEXIST) return fd;
    }
    // Without O_CREAT a dangling link fails here with ENOENT, after stat gave ENOENT and O_EXCL
    // gave EEXIST.
    int fd = open_checked(path, O_WRONLY, 0, &st, why, why_size);
    if (fd < 0) return fd;
    // Must come before ftruncate, or a file being played would lose its contents; `fd` is left out
    // because it would match itself.
    if (ox_process_uses_file(st.st_dev, st.st_ino, fd)) {
        close(fd);
        playback_set_why(why, why_size, "a file this run reads or records to already");
        return -EBUSY;
    }
    if (ftruncate(fd, 0) != 0) {
        // Saved because close may change errno.
        int err = errno;
        close(fd);
        return fail(err, why, why_size);
    }
    return fd;
}
