// A fresh directory per test (tests run in parallel and must not share
// paths), removed with everything in it when the test ends.
#ifndef TQ_TESTS_SUPPORT_SCRATCH_DIR_H
#define TQ_TESTS_SUPPORT_SCRATCH_DIR_H

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/tq_support_XXXXXX";
    if (mkdtemp(tmpl)) path_ = tmpl;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    // Restore write permission first so that nothing a test locked down
    // survives it.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat* sb, int type, struct FTW*) {
          if (type == FTW_D || type == FTW_DP) chmod(p, sb->st_mode | 0700);
          return 0;
        },
        16, FTW_PHYS);
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

#endif  // TQ_TESTS_SUPPORT_SCRATCH_DIR_H
