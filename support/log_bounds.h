// Keeping a log file that a guest can make grow within a few megabytes: its
// head (how the VM came up) and a rolling tail (what it did last) are kept,
// with one line between them that says how much was left out.
//
//   int fd = open(path, O_RDWR | O_APPEND | O_CLOEXEC);
//   ... append ...
//   bound_log_file(fd, 1 << 20, 3 << 20);
//   -> once the file is over 4 MiB: its whole lines within the first MiB,
//      "--- 5242880 bytes left out here ---", and its whole lines within the
//      last 1.5 MiB (half the tail, so the next rewrite comes only after
//      another 1.5 MiB)
//
// The rewrite is done in place (truncate after the head, then append), so a
// process that appends to the same file through O_APPEND (QEMU to its log)
// goes on writing to it; what such a writer appends in the instant between
// reading the tail and truncating is lost. A crash in the middle of a rewrite
// leaves the head and part of the tail. The left-out count adds up over every
// rewrite of the file, also by another process: it is read back from the
// line.
#ifndef TQ_SUPPORT_LOG_BOUNDS_H
#define TQ_SUPPORT_LOG_BOUNDS_H

#include <sys/types.h>

#include <string>

// The line that stands for `bytes` left out, with its line feed.
std::string log_left_out_line(long long bytes);

// Rewrites the log of fd (read-write) as described above when it is longer
// than head + tail bytes. Returns the bytes left out by this call (0 when
// the file was within its bounds), or -1 when a read or write failed.
long long bound_log_file(int fd, off_t head, off_t tail);

// Writes into dst (an empty file, written from its start) what
// bound_log_file would leave of the first `size` bytes of src, reading only
// those parts: for the copy of a log whose source is far past the bounds.
// Returns the bytes left out, or -1 when a read or write failed.
long long write_bounded_copy(int src, off_t size, int dst, off_t head, off_t tail);

#endif  // TQ_SUPPORT_LOG_BOUNDS_H
