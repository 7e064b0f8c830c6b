// Opening the files a run reads and records to. Internal to the host library.
//
// Neither open blocks on what is not a regular file (a FIFO without its other
// end, a device): the name is looked at before the open, the open does not
// wait, and the open file is looked at again, so that a name swapped in
// between is refused as well. A recording truncates an existing file only
// once it is known to be none of the files this process has open or has
// loaded (the played file, a module, another recording).
//
// Threads: [main]. Errors: a negative errno value, and in `why` (when not
// null) a short reason without the path:
//   EISDIR  a directory (the system's text); EINVAL  another kind of file that
//           is not regular ("a FIFO, not a regular file")
//   EBUSY   (recording) a file this process reads or writes already
//   ENOENT, EACCES, ...  the system's own reason
#pragma once

#include <cstddef>
#include <sys/types.h>

// Opens `path` for reading. The descriptor (close-on-exec), or a negative
// errno value.
int ox_open_read_file(const char *path, char *why, size_t why_size);

// Opens `path` for writing a recording into: a new file (`*created` true), or
// an existing regular file, then emptied. The descriptor (close-on-exec), or
// a negative errno value; nothing is created or emptied on failure.
int ox_open_record_file(const char *path, bool *created, char *why, size_t why_size);

// The kind of a file that is not regular ("a FIFO", "a directory", ...), or
// null for a regular file.
const char *ox_file_kind(mode_t mode);

// Whether this process has the file `dev`/`ino` open on a descriptor other
// than `except_fd`, or has loaded it as a shared object.
bool ox_process_uses_file(dev_t dev, ino_t ino, int except_fd);
