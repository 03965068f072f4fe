// Atomic state-file replacement: write "<path>.tmp", fsync, rename.
#include "support/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "support/error_numbers.h"
#include "support/os_handles.h"

namespace {

// Makes the rename durable. Some file systems refuse fsync on a directory;
// the data itself is already safe then, so that is not a failure.
void sync_parent_dir(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int atomic_write_file(const char* path, const void* data, size_t len) {
  return atomic_write_file(path, data, len, 0664);
}

int atomic_write_file(const char* path, const void* data, size_t len, mode_t mode) {
  if (!path || !path[0] || (!data && len)) return ERR_NULL_POINTER;
  std::string tmp = std::string(path) + ".tmp";
  // A stale temp file (or a link planted under its name) is removed, and the
  // fresh one is created exclusively, so the write can never be redirected.
  if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return ERR_OPEN;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return ERR_OPEN;

  int retval = 0;
  if (!write_all(fd, data, len)) {
    retval = ERR_WRITE;
  } else if (fsync(fd) != 0) {
    retval = ERR_FSYNC;
  }
  if (close(fd) != 0 && !retval) retval = ERR_WRITE;
  if (!retval && rename(tmp.c_str(), path) != 0) retval = ERR_RENAME;
  if (retval) {
    int saved = errno;
    unlink(tmp.c_str());
    errno = saved;
    return retval;
  }
  sync_parent_dir(path);
  return 0;
}

int atomic_write_file(const std::string& path, const std::string& data) {
  return atomic_write_file(path.c_str(), data.data(), data.size());
}

int atomic_write_file(const std::string& path, const std::string& data, mode_t mode) {
  return atomic_write_file(path.c_str(), data.data(), data.size(), mode);
}
