// Atomic replacement of a state file (checkpoint, reports, ...).
//
// A crash at any moment must leave either the old file or the new one, never
// a torn mix, so the new contents are written beside the target and renamed
// over it:
//
//   1. "<path>.tmp" is created afresh (a stale one, or a symbolic link of
//      that name, is removed first; the new one is opened with O_EXCL and
//      close-on-exec, mode 0664 (or the mode given) less the umask);
//   2. the data is written in full and fsync'ed;
//   3. the temp file is renamed over <path>;
//   4. the directory is fsync'ed where that is possible, so the rename
//      itself survives a power cut.
//
// On any failure the temp file is removed and the target is untouched.
//
//   MFILE mf; mf.printf("<vbox_checkpoint>...");
//   if (int rc = atomic_write_file("vbox_checkpoint.xml", mf.buf, mf.len)) ...
//
// Two writers of the same path at the same time must be serialised by the
// caller (they share the temp name).
#ifndef TQ_SUPPORT_ATOMIC_FILE_H
#define TQ_SUPPORT_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

// 0, or ERR_NULL_POINTER, ERR_OPEN, ERR_WRITE, ERR_FSYNC or ERR_RENAME.
int atomic_write_file(const char* path, const void* data, size_t len);
int atomic_write_file(const std::string& path, const std::string& data);
// The same, creating the file with `mode` (less the umask): 0600 for a file
// no other user may read.
int atomic_write_file(const char* path, const void* data, size_t len, mode_t mode);
int atomic_write_file(const std::string& path, const std::string& data, mode_t mode);

#endif  // TQ_SUPPORT_ATOMIC_FILE_H
