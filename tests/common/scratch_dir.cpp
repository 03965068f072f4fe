/*
 * Makes a uniquely named directory, can make it the current one, and undoes both on destruction.
 * The constructor stores the path and the owning process, enter() stores where to go back to, and
 * the destructor leaves the tree before it deletes it.
 */
#include "common/scratch_dir.h"

#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace tq_test {

std::string temp_root() {
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

void remove_tree(const std::string& path) {
  if (path.empty()) return;
  // Restore write permission first so that nothing a test locked down
  // survives it.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* sb, int type, struct FTW*) {
        if (type == FTW_D || type == FTW_DP || type == FTW_DNR) chmod(p, sb->st_mode | 0700);
        return 0;
      },
      16, FTW_PHYS);
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

ScratchDir::ScratchDir(const std::string& tag) {
  std::string tmpl = temp_root() + "/tq_" + tag + "_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return;
  owner_ = getpid();
  char real[PATH_MAX];
  // Falls back to the name mkdtemp() made when links in it cannot be resolved.
  path_ = realpath(buf.data(), real) ? real : buf.data();
}

ScratchDir::~ScratchDir() {
  // After a failed constructor owner_ is still -1, which no process id equals, so nothing is
  // removed.
  if (getpid() != owner_) return;
  if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) return;
  if (!keep_) remove_tree(path_);
}

bool ScratchDir::enter() {
  if (path_.empty()) return false;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return false;
  if (chdir(path_.c_str()) != 0) return false;
  // A second enter() must not record the scratch directory itself as the way back.
  if (old_cwd_.empty()) old_cwd_ = cwd;
  return true;
}

}  // namespace tq_test
