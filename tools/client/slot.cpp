/*
 * Handles a slot's files and the shared memory segment that holds its message channels. Files are
 * replaced whole through a temporary name and read back without following a link. Segment keeps at
 * most one mapping, either a file in the slot or a System V segment; channels_ is non-null exactly
 * while it is attached, and sysv_ tells the cleanup methods which kind to undo.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/shmem.h"
#include "tools/client/client.h"

namespace tq_client {

// Works on the text alone: "./a" becomes cwd plus "/a", while ".." and links are not resolved. An
// empty path means the current directory, and if getcwd fails the path comes back unchanged.
std::string absolute_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string p = path;
  while (p.compare(0, 2, "./") == 0) p.erase(0, 2);
  if (p.empty() || p == ".") return cwd;
  return std::string(cwd) + "/" + p;
}

bool write_file_atomically(const std::string& dir, const std::string& name, const std::string& data,
                           std::string* error) {
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // The process id keeps two clients from sharing it.
  const std::string tmp = dir + "/.tq_client." + std::to_string(getpid()) + ".tmp";
  const std::string target = dir + "/" + name;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = "cannot create " + tmp + ": " + strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "cannot write " + tmp + ": " + strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      return false;
    }
    // write may accept only part of the data, so the loop continues from what was stored.
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete contents.
  if (fsync(fd) != 0 || close(fd) != 0) {
    *error = "cannot sync " + tmp + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    *error = "cannot rename " + tmp + " to " + target + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool read_slot_file(const std::string& path, std::string* out) {
  // The slot's files are written by the task; never follow a link it left.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    // The limit is 16 MiB. Past it reading stops and the call still succeeds with what was
    // gathered.
    if (out->size() > (16u << 20)) break;  // nothing we read is that large
  }
  close(fd);
  return true;
}

Segment::~Segment() { destroy(); }

bool Segment::create(const std::string& slot_dir, int key, std::string* error) {
  // Drops any segment already held, so create can be called again for a new session.
  destroy();
  void* p = nullptr;
  if (key == -1) {
    const std::string path = slot_dir + "/orvex_mmap_file";
    // A leftover file from an earlier session may be shorter or longer; start
    // from exactly one segment.
    unlink(path.c_str());
    if (mmap_file_create(path.c_str(), SHARED_CHANNELS_SIZE, &p) != 0 || p == nullptr) {
      *error = "cannot create the mapped file " + path;
      return false;
    }
    sysv_ = false;
    key_ = -1;
  } else {
    if (key == 0) {
      // Pick a key nobody uses. Creating it exclusively claims it, so two
      // sessions that happen to try the same key never share a segment.
      int base = 0x7a000000 | ((static_cast<int>(getpid()) & 0xffff) << 8);
      for (int i = 0; i < 256 && key == 0; ++i) {
        int candidate = base | i;
        if (shmget(candidate, SHARED_CHANNELS_SIZE, IPC_CREAT | IPC_EXCL | 0660) >= 0)
          key = candidate;
      }
      if (key == 0) {
        *error = "no free System V key";
        return false;
      }
    }
    if (shmem_create(key, static_cast<int>(SHARED_CHANNELS_SIZE), 0, &p) != 0 || p == nullptr) {
      *error = "cannot create the System V segment with key " + std::to_string(key);
      return false;
    }
    sysv_ = true;
    key_ = key;
  }
  channels_ = static_cast<SHARED_CHANNELS*>(p);
  // Starts the session with cleared channels, whatever the memory held.
  clear();
  return true;
}

void Segment::clear() {
  if (channels_) channels_->clear_channels();
}

// Detaches but leaves the segment in existence. As channels_ is then null, the destructor will not
// remove it either.
void Segment::release() {
  if (channels_ == nullptr) return;
  if (sysv_) {
    shmem_detach(channels_);
  } else {
    mmap_file_detach(channels_, SHARED_CHANNELS_SIZE);
  }
  channels_ = nullptr;
}

void Segment::destroy() {
  if (channels_ == nullptr) return;
  if (sysv_) {
    shmem_detach(channels_);
    // Removal by key is needed for System V memory, which outlives its processes. A mapped file is
    // only detached, and stays until the next create unlinks it.
    shmem_destroy(key_);
  } else {
    mmap_file_detach(channels_, SHARED_CHANNELS_SIZE);
  }
  channels_ = nullptr;
}

}  // namespace tq_client
