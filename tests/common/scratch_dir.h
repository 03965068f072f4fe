// Scratch space for tests: a fresh directory per test under $TMPDIR (or
// /tmp), so that tests running in parallel never share a path and a run
// confined to a private temporary folder leaves nothing elsewhere. The
// directory and everything in it, even what a test made read-only, is
// removed when the object goes.
//
//   tq_test::ScratchDir dir("job");   // $TMPDIR/tq_job_XXXXXX
//   ASSERT_TRUE(dir.enter());         // optional: current directory until the end
//   write_file(dir.file("a.xml"), ...);
#ifndef TQ_TESTS_COMMON_SCRATCH_DIR_H
#define TQ_TESTS_COMMON_SCRATCH_DIR_H

#include <sys/types.h>

#include <string>

namespace tq_test {

// Where tests put temporary files: $TMPDIR when it is set and not empty,
// else /tmp.
std::string temp_root();

// Removes path and everything below it without following links; directories
// get their owner's permissions back first. Quiet when path does not exist.
void remove_tree(const std::string& path);

class ScratchDir {
 public:
  // Makes <temp root>/tq_<tag>_XXXXXX. path() is its real path (the product
  // names files by the real current directory); empty, and ok() false, when
  // it cannot be made.
  explicit ScratchDir(const std::string& tag = "test");
  // Goes back to the directory that was current before enter(), then removes
  // the tree unless keep() was called. Only the process that made the
  // directory removes it, so a forked child that unwinds cannot take it away
  // from its parent.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Makes the directory the current one until destruction; false (and the
  // current directory unchanged) when that fails.
  bool enter();
  // Leaves the tree in place at destruction, for a look after a failure.
  void keep() { keep_ = true; }

 private:
  std::string path_;
  std::string old_cwd_;
  pid_t owner_ = -1;
  bool keep_ = false;
};

}  // namespace tq_test

#endif  // TQ_TESTS_COMMON_SCRATCH_DIR_H
