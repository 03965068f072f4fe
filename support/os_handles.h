// Owners for the operating-system handles the wrapper opens, and the one
// loop that writes a whole buffer to a descriptor.
//
// Every early return must close what was opened, and a descriptor left open
// by mistake is inherited by nothing (all are close-on-exec) but still holds
// a file of the slot open for the life of the process, so each handle has an
// owner that closes it when it goes out of scope:
//
//   unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
//   if (!fd) return ERR_FOPEN;
//   ...
//   if (close(fd.release()) != 0) ...   // when the result of close matters
//
// unique_file and unique_dir do the same for a stdio stream and a directory
// stream. The holders move but do not copy.
//
// write_all writes every byte, resuming after short writes and signals. It
// uses write(2) alone, so it may be called from a signal handler or a thread
// that must not take a stdio lock.
#ifndef TQ_SUPPORT_OS_HANDLES_H
#define TQ_SUPPORT_OS_HANDLES_H

#include <dirent.h>
#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

// A handle of type T, closed by Close when the holder ends. `Empty` is the
// value that means "nothing held".
template <typename T, T Empty, int (*Close)(T)>
class unique_handle {
 public:
  unique_handle() = default;
  explicit unique_handle(T h) : h_(h) {}
  ~unique_handle() { reset(); }
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  unique_handle(unique_handle&& o) noexcept : h_(o.release()) {}
  unique_handle& operator=(unique_handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }

  T get() const { return h_; }
  explicit operator bool() const { return h_ != Empty; }
  // Gives the handle up without closing it.
  T release() {
    T h = h_;
    h_ = Empty;
    return h;
  }
  // Closes what is held (if anything) and holds h instead.
  void reset(T h = Empty) {
    if (h_ != Empty) Close(h_);
    h_ = h;
  }

 private:
  T h_ = Empty;
};

namespace os_handles_internal {
inline int close_fd(int fd) { return fd >= 0 ? close(fd) : 0; }
inline int close_file(FILE* f) { return fclose(f); }
inline int close_dir(DIR* d) { return closedir(d); }
}  // namespace os_handles_internal

using unique_fd = unique_handle<int, -1, os_handles_internal::close_fd>;
using unique_file = unique_handle<FILE*, nullptr, os_handles_internal::close_file>;
using unique_dir = unique_handle<DIR*, nullptr, os_handles_internal::close_dir>;

// Writes all of [data, data + len) to fd. False (errno set) when a write
// fails for another reason than a signal or writes nothing; how much went
// out is then unknown.
bool write_all(int fd, const void* data, size_t len);

#endif  // TQ_SUPPORT_OS_HANDLES_H
