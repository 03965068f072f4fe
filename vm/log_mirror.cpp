#include "vm/log_mirror.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "support/error_numbers.h"
#include "support/log_bounds.h"
#include "support/os_handles.h"

namespace vm_internal {
namespace {

// Bytes of the source's start remembered to notice a log rewritten in place.
constexpr size_t kHeadBytes = 64;
constexpr size_t kChunk = 65536;

ssize_t pread_full(int fd, char* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool pwrite_full(int fd, const char* buf, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, buf + done, len - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Copies src from `from` to its end into dst from `to` on; the number of
// bytes copied goes to `copied`.
bool copy_range(int src, int dst, off_t from, off_t to, off_t& copied) {
  std::vector<char> buf(kChunk);
  off_t off = from;
  for (;;) {
    ssize_t n = pread_full(src, buf.data(), buf.size(), off);
    if (n < 0) return false;
    if (n == 0) break;
    if (!pwrite_full(dst, buf.data(), static_cast<size_t>(n), to + (off - from))) return false;
    off += n;
  }
  copied = off - from;
  return true;
}

bool bounded(off_t head, off_t tail) { return head > 0 && tail > 0; }

}  // namespace

namespace {

// The source is looked up by name at every refresh, since a new log takes
// the old one's place by renaming; the descriptor of the previous refresh is
// used again while the name still leads to that same file. sst receives the
// source's status.
int open_source(const std::string& src, LOG_MIRROR& mirror, struct stat& sst) {
  if (stat(src.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode)) {
    mirror.valid = false;
    mirror.src_fd.reset();
    return ERR_FOPEN;
  }
  if (!mirror.src_fd || mirror.src_fd_dev != sst.st_dev || mirror.src_fd_ino != sst.st_ino) {
    unique_fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in || fstat(in.get(), &sst) != 0 || !S_ISREG(sst.st_mode)) {
      mirror.valid = false;
      mirror.src_fd.reset();
      return ERR_FOPEN;
    }
    mirror.src_fd = std::move(in);
    mirror.src_fd_dev = sst.st_dev;
    mirror.src_fd_ino = sst.st_ino;
  }
  return 0;
}

// Whether the source is the log the mirror copied, grown or as it was: only
// then may the copy take just the appended bytes. A different file, or one
// whose first bytes changed, is a new log and counted as one.
bool same_source_as_copied(LOG_MIRROR& mirror, const struct stat& sst, const char* head,
                           size_t head_len) {
  bool same_log = mirror.generation != 0 && mirror.src_dev == sst.st_dev &&
                  mirror.src_ino == sst.st_ino && head_len >= mirror.head.size() &&
                  memcmp(head, mirror.head.data(), mirror.head.size()) == 0;
  // The same log, shorter but with its first bytes unchanged, was cut back
  // to its bounds by its writer: copied afresh, but not a new log.
  bool same_source = same_log && sst.st_size >= mirror.copied;
  if (same_log && !same_source) {
    mirror.valid = false;
    mirror.copied = 0;
  }
  if (!same_log) {
    // A new log. Its identity is kept at once, so that a copy that fails
    // now is retried without counting the same log as new again.
    ++mirror.generation;
    mirror.valid = false;
    mirror.src_dev = sst.st_dev;
    mirror.src_ino = sst.st_ino;
    mirror.copied = 0;
    mirror.head.assign(head, head_len);
  }
  return same_source;
}

// Appends what the source gained to the copy. The copy is never followed
// through a symbolic link: the name must still lead to the very file written
// last time, at the length it was left. Returns 0, ERR_FWRITE, or 1 when the
// copy is not that file any more and must be made whole.
int append_to_copy(int in, const struct stat& sst, const std::string& dst, LOG_MIRROR& mirror,
                   off_t head_bound, off_t tail_bound) {
  struct stat dstat;
  if (!mirror.dst_fd || lstat(dst.c_str(), &dstat) != 0 || !S_ISREG(dstat.st_mode) ||
      dstat.st_dev != mirror.dst_dev || dstat.st_ino != mirror.dst_ino ||
      dstat.st_size != mirror.dst_size) {
    return 1;
  }
  if (sst.st_size <= mirror.copied) return 0;
  off_t copied = 0;
  if (!copy_range(in, mirror.dst_fd.get(), mirror.copied, mirror.dst_size, copied)) {
    mirror.valid = false;
    return ERR_FWRITE;
  }
  mirror.copied += copied;
  mirror.dst_size += copied;
  if (bounded(head_bound, tail_bound)) {
    long long cut = bound_log_file(mirror.dst_fd.get(), head_bound, tail_bound);
    struct stat cst;
    if (cut < 0 || (cut > 0 && fstat(mirror.dst_fd.get(), &cst) != 0)) {
      mirror.valid = false;
      return ERR_FWRITE;
    }
    if (cut > 0) mirror.dst_size = cst.st_size;
  }
  return 0;
}

// Makes the copy afresh from the whole source (or its head and tail).
int copy_whole(int in, const struct stat& sst, const std::string& dst, LOG_MIRROR& mirror,
               const char* head, size_t head_len, off_t head_bound, off_t tail_bound) {
  mirror.valid = false;
  mirror.dst_fd.reset();
  // The guest's text is in it: for the wrapper's user only.
  unique_fd out(open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return ERR_FOPEN;
  fchmod(out.get(), 0600);
  struct stat dstat;
  off_t copied = 0;
  if (bounded(head_bound, tail_bound) && sst.st_size > head_bound + tail_bound) {
    if (write_bounded_copy(in, sst.st_size, out.get(), head_bound, tail_bound) < 0)
      return ERR_FWRITE;
    copied = sst.st_size;
  } else if (!copy_range(in, out.get(), 0, 0, copied)) {
    return ERR_FWRITE;
  }
  if (fstat(out.get(), &dstat) != 0) return ERR_FOPEN;
  mirror.valid = true;
  mirror.src_dev = sst.st_dev;
  mirror.src_ino = sst.st_ino;
  mirror.dst_dev = dstat.st_dev;
  mirror.dst_ino = dstat.st_ino;
  mirror.copied = copied;
  mirror.dst_size = dstat.st_size;
  mirror.head.assign(head, head_len);
  mirror.dst_fd = std::move(out);
  return 0;
}

}  // namespace

int refresh_log_mirror(const std::string& src, const std::string& dst, LOG_MIRROR& mirror,
                       off_t head_bound, off_t tail_bound) {
  struct stat sst;
  if (int rc = open_source(src, mirror, sst)) return rc;
  const int in = mirror.src_fd.get();
  char head[kHeadBytes];
  ssize_t head_len = pread_full(in, head, sizeof head, 0);
  if (head_len < 0) {
    mirror.valid = false;
    return ERR_FOPEN;
  }
  const size_t head_size = static_cast<size_t>(head_len);
  bool same_source = same_source_as_copied(mirror, sst, head, head_size);
  if (mirror.valid && same_source) {
    int rc = append_to_copy(in, sst, dst, mirror, head_bound, tail_bound);
    if (rc != 1) {
      // A source that was shorter than the head at the first copy grows
      // into the bytes that tell a rewrite.
      if (rc == 0 && mirror.head.size() < kHeadBytes && head_size > mirror.head.size()) {
        mirror.head.assign(head, head_size);
      }
      return rc;
    }
  }
  return copy_whole(in, sst, dst, mirror, head, head_size, head_bound, tail_bound);
}

namespace {

// The first `size` bytes of fd, or with tail their last `max`, as text that
// ends at its first NUL byte. 0, or ERR_FOPEN (out empty).
int read_text_range(int fd, off_t size, std::string& out, bool tail, unsigned int max) {
  out.clear();
  off_t from = 0;
  off_t len = size;
  if (tail && max > 0 && size > static_cast<off_t>(max)) {
    from = size - static_cast<off_t>(max);
    len = static_cast<off_t>(max);
  }
  std::string buf(static_cast<size_t>(len), '\0');
  ssize_t n = pread_full(fd, &buf[0], buf.size(), from);
  if (n < 0) return ERR_FOPEN;
  buf.resize(static_cast<size_t>(n));
  size_t nul = buf.find('\0');
  if (nul != std::string::npos) buf.resize(nul);
  out.swap(buf);
  return 0;
}

}  // namespace

int read_mirror_text(const LOG_MIRROR& mirror, const std::string& path, std::string& out, bool tail,
                     unsigned int max) {
  if (!mirror.valid || !mirror.dst_fd) return read_text_file(path, out, tail, max);
  return read_text_range(mirror.dst_fd.get(), mirror.dst_size, out, tail, max);
}

int read_text_file(const std::string& path, std::string& out, bool tail, unsigned int max) {
  out.clear();
  unique_fd in(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return errno == ENOENT ? ERR_NOT_FOUND : ERR_FOPEN;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return ERR_FOPEN;
  return read_text_range(in.get(), st.st_size, out, tail, max);
}

}  // namespace vm_internal
