// A file system that really runs out of space: a tmpfs of a few pages mounted
// on a fresh directory for one test and unmounted afterwards. fill() takes
// every free block, so that the next write of data fails with ENOSPC while
// files can still be created, opened and renamed (tmpfs counts inodes apart
// from blocks), as on a full disk.
//
//   tq_test::FullFs fs;
//   if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
//   ... chdir(fs.path().c_str()), write what must fit first ...
//   ASSERT_TRUE(fs.fill());
//
// Mounting needs root; a test skips itself where that is not allowed.
#ifndef TQ_TESTS_COMMON_FULL_FS_H
#define TQ_TESTS_COMMON_FULL_FS_H

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "common/scratch_dir.h"

namespace tq_test {

class FullFs {
 public:
  FullFs() {
    if (geteuid() != 0) {
      why_not_ = "mounting a small tmpfs needs root";
      return;
    }
    std::string tmpl = tq_test::temp_root() + "/tq_fullfs_XXXXXX";
    if (!mkdtemp(&tmpl[0])) {
      why_not_ = std::string("mkdtemp: ") + strerror(errno);
      return;
    }
    dir_ = tmpl;
    if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0755") != 0) {
      why_not_ = std::string("mount tmpfs: ") + strerror(errno);
      rmdir(dir_.c_str());
      dir_.clear();
      return;
    }
    mounted_ = true;
  }
  ~FullFs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  FullFs(const FullFs&) = delete;
  FullFs& operator=(const FullFs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Writes a filler file until the file system refuses more; true when it
  // ended on ENOSPC.
  bool fill() {
    int fd = open(file(".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[1024] = {};
    ssize_t n;
    while ((n = write(fd, block, sizeof block)) > 0) {
    }
    bool full = n < 0 && errno == ENOSPC;
    close(fd);
    return full;
  }
  // Gives the space back.
  void free_space() { unlink(file(".filler").c_str()); }

 private:
  std::string dir_;
  std::string why_not_;
  bool mounted_ = false;
};

}  // namespace tq_test

#endif  // TQ_TESTS_COMMON_FULL_FS_H
