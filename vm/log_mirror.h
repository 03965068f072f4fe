// Internal to vm/: the incremental copy of a growing log file into the slot
// directory, and reading a file or its tail.
//
// poll refreshes the local copy of the VM log every second for the whole
// task, and VirtualBox's logs grow to tens of megabytes, so the copy moves only
// the bytes appended since the last refresh and the tail is read from the end
// of the file: the cost of one refresh does not grow with the log.
#ifndef TQ_VM_LOG_MIRROR_H
#define TQ_VM_LOG_MIRROR_H

#include <sys/types.h>

#include <string>

#include "support/os_handles.h"

namespace vm_internal {

// Where the copy of one log stands: the identities of the source and of the
// copy, how much of the source is copied and the source's first bytes.
struct LOG_MIRROR {
  bool valid = false;
  dev_t src_dev = 0;
  ino_t src_ino = 0;
  dev_t dst_dev = 0;
  ino_t dst_ino = 0;
  off_t copied = 0;    // bytes of the source taken into the copy
  off_t dst_size = 0;  // bytes of the copy: fewer once its bounds cut it
  std::string head;    // first bytes of the source, to detect a rewrite
  // Counts the source files seen: a different file, or one that was
  // rewritten (its first bytes changed), is a new log.
  unsigned int generation = 0;
  // Kept open between refreshes (close-on-exec) rather than opened and
  // closed every second: the source as last found under its name, and the
  // copy while it is valid.
  unique_fd src_fd;
  dev_t src_fd_dev = 0;
  ino_t src_fd_ino = 0;
  unique_fd dst_fd;
};

// Brings `dst` up to date with `src`. The source is copied whole when the
// mirror is not valid, the source is a different file (identity) or has
// shrunk or been rewritten (its first bytes changed), or the copy was touched
// by someone else; otherwise only the appended bytes are copied. A different
// file, or one whose first bytes changed, is a new log (`generation`); one
// that only shrank was cut back to its bounds and is the same log. With bounds
// (head and tail above 0) the copy keeps the source's head and a rolling
// tail (support/log_bounds.h), and a whole copy of a long source reads only
// those parts. The copy is made with mode 0600. Returns 0, ERR_FOPEN when a
// file cannot be opened (the mirror is then invalid) or ERR_FWRITE when
// writing fails.
int refresh_log_mirror(const std::string& src, const std::string& dst, LOG_MIRROR& mirror,
                       off_t head = 0, off_t tail = 0);

// Like read_text_file of the copy `path`, read through the mirror's own
// descriptor of it while the mirror is valid (the refresh just checked that
// `path` still names that file).
int read_mirror_text(const LOG_MIRROR& mirror, const std::string& path, std::string& out, bool tail,
                     unsigned int max);

// Reads `path` into `out`: whole with tail false, else at most `max` bytes
// from its end, reading only those bytes. The text ends at its first NUL byte.
// 0, or ERR_NOT_FOUND / ERR_FOPEN (out empty).
int read_text_file(const std::string& path, std::string& out, bool tail, unsigned int max);

}  // namespace vm_internal

#endif  // TQ_VM_LOG_MIRROR_H
