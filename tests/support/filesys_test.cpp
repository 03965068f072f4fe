// File system utilities: retrying open and delete, directory creation,
// copies, whole-file and tail reads, the lock file, the directory scanner
// and MD5.
#include "support/filesys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_dir.h"
#include "fd_probe.h"
#include "support/error_numbers.h"
#include "support/proc_util.h"

namespace {

using tq_test::ScratchDir;

// The ASSERTs return from this helper alone, so a failure is recorded but the calling test runs
// on. The mode counts just when the file is created, and the umask trims it; an existing file is
// truncated and keeps its mode, which is why tests that need an exact mode call chmod afterwards.
void write_bytes(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// A file that cannot be opened gives the text "<missing>", so a test can expect contents or
// absence with one comparison. An empty file gives "".
std::string read_bytes(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// A deterministic pattern that shows any shifted or repeated chunk.
std::string pattern(size_t n) {
  std::string s(n, 0);
  // The i / 26 term moves each run of 26 letters on by one: i = 0 gives 'a', i = 25 gives 't', i =
  // 26 gives 'b'. The pattern repeats after 676 bytes, and 65536 is not a multiple of that, so a
  // lost or doubled 64 KiB chunk changes the text.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// Sets the process umask for one test and restores it.
class UmaskGuard {
 public:
  // umask() returns the mask it replaces, which is the value the destructor puts back. The mask
  // belongs to the whole process, so it also applies to files made by other threads while the
  // guard lives.
  explicit UmaskGuard(mode_t m) : old_(umask(m)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

// The mask can be read through umask() only by setting it, so it is 0 for a moment between the two
// calls. A file created by another thread in that moment would get its mode untrimmed.
mode_t current_umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// ------------------------------------------------------------- orvex_fopen

TEST(OrvexFopen, MissingFileForReadingFailsAtOnceAndWriteCreates) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // These modes all need an existing file; "r+" writes but does not create.
  for (const char* mode : {"r", "rb", "r+"}) {
    double t0 = dtime();
    EXPECT_EQ(orvex_fopen(dir.file("missing").c_str(), mode), nullptr) << mode;
    EXPECT_LT(dtime() - t0, 0.1) << mode << ": a missing file is not retried";
  }
  FILE* f = orvex_fopen(dir.file("new").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  EXPECT_EQ(read_bytes(dir.file("new")), "x");
}

TEST(OrvexFopen, DescriptorIsNotInheritedAcrossExec) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  write_bytes(dir.file("f"), "data");
  // The probe must be able to see an inherited descriptor at all.
  int plain = open(dir.file("f").c_str(), O_RDONLY);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(fd_inherited_across_exec(plain), 1);
  close(plain);
  // "we" asks for close-on-exec itself, while the other modes leave it to orvex_fopen. "w" empties
  // the file but leaves it in place, so the later "r+" and "rb" can still open it. The probe
  // answers -1 when it could not run, so comparing with 0 does not take a broken probe for a
  // closed descriptor.
  for (const char* mode : {"r", "w", "a", "r+", "rb", "we"}) {
    FILE* f = orvex_fopen(dir.file("f").c_str(), mode);
    ASSERT_NE(f, nullptr) << mode;
    EXPECT_EQ(fd_inherited_across_exec(fileno(f)), 0) << mode;
    fclose(f);
  }
}

// --------------------------------------------------------- predicates, size

TEST(FileKinds, ExistsDirSymlinkAndSize) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  write_bytes(dir.file("file"), "12345");
  ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
  // Relative link targets are resolved from the directory that holds the link, so these point
  // inside the scratch directory whatever the current directory is.
  ASSERT_EQ(symlink("dir", dir.file("link_to_dir").c_str()), 0);
  ASSERT_EQ(symlink("file", dir.file("link_to_file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool exists, dir, link;
    int size_rc;
    double size;
  };
  // Existence and size follow a link to its target, but is_dir does not: link_to_dir exists and is
  // still no directory. A size of -1 means the value is not compared, either because a directory's
  // size depends on the file system or because the call fails.
  const std::vector<Case> cases = {
      {"file", true, false, false, 0, 5},
      {"dir", true, true, false, 0, -1},
      {"link_to_dir", true, false, true, 0, -1},
      {"link_to_file", true, false, true, 0, 5},
      {"dangling", false, false, true, ERR_NOT_FOUND, -1},
      {"missing", false, false, false, ERR_NOT_FOUND, -1},
  };
  for (const auto& c : cases) {
    std::string p = dir.file(c.name);
    EXPECT_EQ(orvex_file_exists(p.c_str()), c.exists) << c.name;
    EXPECT_EQ(is_dir(p.c_str()), c.dir) << c.name;
    EXPECT_EQ(is_symlink(p.c_str()), c.link) << c.name;
    // No row expects -7, so a call that returns 0 without setting the size is caught where a size
    // is compared.
    double size = -7;
    EXPECT_EQ(file_size(p.c_str(), size), c.size_rc) << c.name;
    if (c.size >= 0) {
      EXPECT_EQ(size, c.size) << c.name;
    }
  }
}

// ------------------------------------------------------------- orvex_mkdir

TEST(OrvexMkdir, ModeIsExactWhateverTheUmask) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // A plain mkdir with mode 0771 would give 0700 under 077, 0751 under 022 and 0 under 0777, so
  // the mode has to be set in a way the mask cannot trim. The guard is destroyed at the end of
  // each round, before the next mask is set.
  for (mode_t mask : {mode_t(077), mode_t(0), mode_t(0777), mode_t(022)}) {
    UmaskGuard guard(mask);
    std::string p = dir.file("d" + std::to_string(mask));
    ASSERT_EQ(orvex_mkdir(p.c_str()), 0);
    struct stat sb;
    ASSERT_EQ(stat(p.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0771u) << "umask " << std::oct << mask;
    EXPECT_EQ(current_umask(), mask) << "the process umask was changed";
  }
}

TEST(OrvexMkdir, ExistingDirectorySymlinkAndMissingParent) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // 0700 differs from the 0771 given to new directories, so the check at the end would notice if
  // orvex_mkdir changed the mode of a directory it merely found.
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
  write_bytes(dir.file("file"), "");
  struct Case {
    const char* name;
    int rc;
  };
  const std::vector<Case> cases = {
      {"real", 0},                    // exists: left as it is
      {"link", ERR_MKDIR},            // a link to a directory is not one
      {"file", ERR_MKDIR},            // a file is in the way
      {"no/such/parent", ERR_MKDIR},  // intermediate directories are not made
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvex_mkdir(dir.file(c.name).c_str()), c.rc) << c.name;
  }
  struct stat sb;
  ASSERT_EQ(stat(dir.file("real").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u) << "an existing directory keeps its mode";
}

TEST(OrvexMkdir, ModeIsExactWithoutProc) {
  // Where /proc is not mounted the C library cannot change a mode without
  // following links; a new directory must still get exactly 0771. The child
  // unmounts /proc in a mount namespace of its own.
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string p = dir.file("d");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: first a mount namespace of its own, then every mount made private, and
    // only then the unmount, which could otherwise spread to the parent's namespace. MNT_DETACH
    // works even while /proc is in use. The last check catches another /proc still visible beneath
    // the one removed. Exit code 77 tells the parent to skip.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        umount2("/proc", MNT_DETACH) != 0 || access("/proc/self", F_OK) == 0) {
      _exit(77);
    }
    // This changes the forked child's mask alone, so no UmaskGuard is needed.
    umask(077);
    struct stat sb;
    bool ok =
        orvex_mkdir(p.c_str()) == 0 && stat(p.c_str(), &sb) == 0 && (sb.st_mode & 07777) == 0771;
    // _exit ends the child here; returning would run the parent's destructors and the remaining
    // tests a second time. The result travels back as the exit status, because an EXPECT failing
    // in the child would not reach the parent's report.
    _exit(ok ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "orvex_mkdir failed or left the wrong mode";
}

// -------------------------------------------------------- orvex_delete_file

TEST(OrvexDeleteFile, MissingAndPresentFiles) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // The time covers both deletions. Deleting a missing file counts as success, and neither case
  // may enter the retries, which last about five seconds.
  double t0 = dtime();
  EXPECT_EQ(orvex_delete_file(dir.file("missing").c_str()), 0);
  write_bytes(dir.file("f"), "x");
  EXPECT_EQ(orvex_delete_file(dir.file("f").c_str()), 0);
  EXPECT_FALSE(orvex_file_exists(dir.file("f").c_str()));
  EXPECT_LT(dtime() - t0, 0.5);
}

// Makes a directory refuse deletions of its entries: without write permission
// for an ordinary user, immutable for root (who ignores permissions).
class Undeletable {
 public:
  // ok_ stays false when the directory cannot be protected, for example on a file system without
  // inode flags or for a root without the needed capability. Tests must check ok() and skip, since
  // a deletion would then simply succeed.
  explicit Undeletable(const std::string& d) : dir_(d) {
    if (geteuid() != 0) {
      ok_ = chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // The current flags are read first and just this bit is added, so the directory's other
      // flags survive; release() clears the same bit in the same way.
      flags |= FS_IMMUTABLE_FL;
      ok_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) close(fd);
  }
  ~Undeletable() { release(); }
  // Clearing ok_ at the end makes a second call do nothing, so a test can release early and the
  // destructor can still run. For an ordinary user the mode becomes 0755, the one the tests create
  // the directory with.
  void release() {
    if (!ok_) return;
    if (geteuid() != 0) {
      chmod(dir_.c_str(), 0755);
    } else {
      int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) close(fd);
    }
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(OrvexDeleteFile, GivesUpAfterFiveSecondsAndNamesTheFile) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0755), 0);
  const std::string victim = dir.file("locked/victim");
  write_bytes(victim, "x");
  // Declared after dir and so destroyed before it: the directory accepts deletions again by the
  // time the ScratchDir goes away.
  Undeletable lock(dir.file("locked"));
  if (!lock.ok())
    GTEST_SKIP() << "cannot make a directory refuse deletions here (" << strerror(errno) << ")";
  // A known marker shows whether the call wrote the name: here it must be replaced by the victim's
  // path, and in the next test it must survive.
  strcpy(orvex_failed_file, "before");
  double t0 = dtime();
  EXPECT_EQ(orvex_delete_file(victim.c_str()), ERR_UNLINK);
  double took = dtime() - t0;
  EXPECT_GE(took, 5.0);
  // This leaves 2.5 seconds of slack for a slow machine.
  EXPECT_LT(took, 7.5);
  EXPECT_STREQ(orvex_failed_file, victim.c_str());
  EXPECT_TRUE(orvex_file_exists(victim.c_str()));
}

TEST(OrvexDeleteFile, SucceedsWhenTheObstacleGoesAwayDuringRetries) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir(dir.file("locked").c_str(), 0755), 0);
  const std::string victim = dir.file("locked/victim");
  write_bytes(victim, "x");
  Undeletable lock(dir.file("locked"));
  if (!lock.ok())
    GTEST_SKIP() << "cannot make a directory refuse deletions here (" << strerror(errno) << ")";
  // The obstacle goes after one second, well inside the five seconds of retries. No ASSERT may
  // stand between here and join(): its early return would destroy a running std::thread, which
  // terminates the program. So rc is stored and checked later. The join also ensures that
  // release() has finished before the lock's destructor reads ok_.
  std::thread releaser([&] {
    orvex_sleep(1.0);
    lock.release();
  });
  strcpy(orvex_failed_file, "before");
  int rc = orvex_delete_file(victim.c_str());
  releaser.join();
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(orvex_file_exists(victim.c_str()));
  EXPECT_STREQ(orvex_failed_file, "before") << "only a final failure is recorded";
}

// --------------------------------------------------------------- orvex_copy

TEST(OrvexCopy, ContentsAndPermissions) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* what;
    size_t size;
    mode_t mode;
  };
  // The sizes must differ, because the file names are built from them. 3 * 65536 + 17 leaves a
  // last chunk of 17 bytes, and the empty source shows that the old destination is truncated.
  const std::vector<Case> cases = {
      {"empty", 0, 0600},
      {"one chunk", 1000, 0640},
      {"exactly one chunk", 65536, 0644},
      {"several chunks", 3 * 65536 + 17, 0751},
  };
  for (const auto& c : cases) {
    std::string src = dir.file(std::string("src_") + std::to_string(c.size));
    std::string dst = dir.file(std::string("dst_") + std::to_string(c.size));
    write_bytes(src, pattern(c.size));
    // chmod ignores the umask, so the source has exactly the listed mode. The destination already
    // exists with a mode of its own, which the copy must replace as well.
    ASSERT_EQ(chmod(src.c_str(), c.mode), 0);
    write_bytes(dst, "old contents that are longer than the empty file");
    EXPECT_EQ(orvex_copy(src.c_str(), dst.c_str()), 0) << c.what;
    EXPECT_EQ(read_bytes(dst), pattern(c.size)) << c.what;
    struct stat sb;
    ASSERT_EQ(stat(dst.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, c.mode) << c.what;
  }
}

TEST(OrvexCopy, SymlinkSourceGivesTheTargetsModeNotTheLinks) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  write_bytes(dir.file("real"), "payload");
  ASSERT_EQ(chmod(dir.file("real").c_str(), 0640), 0);
  // On Linux a link's own mode reads as 0777, so a mode taken from lstat on the source would open
  // the copy to everybody; the target's 0640 is expected.
  ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
  ASSERT_EQ(orvex_copy(dir.file("link").c_str(), dir.file("copy").c_str()), 0);
  EXPECT_EQ(read_bytes(dir.file("copy")), "payload");
  struct stat sb;
  // lstat, because stat would follow a link and could not tell a real file from a copied link.
  ASSERT_EQ(lstat(dir.file("copy").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 07777, 0640u) << "a copy must never become world-writable";
}

TEST(OrvexCopy, LinkInTheDestinationsPlaceIsNotFollowed) {
  // Copies go into a directory the guest can write: a link it planted there
  // must not lead the copy to a file elsewhere, existing or not.
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir(dir.file("outside").c_str(), 0755), 0);
  write_bytes(dir.file("src"), "payload");
  write_bytes(dir.file("outside/existing"), "keep me");
  struct Case {
    const char* link;
    const char* target;
    const char* target_after;  // contents, or "<missing>"
  };
  const std::vector<Case> cases = {
      {"to_existing", "outside/existing", "keep me"},
      {"dangling", "outside/created", "<missing>"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(symlink(dir.file(c.target).c_str(), dir.file(c.link).c_str()), 0);
    EXPECT_EQ(orvex_copy(dir.file("src").c_str(), dir.file(c.link).c_str()), ERR_FOPEN) << c.link;
    // The target is read by its own path rather than through the link. In the dangling case
    // "<missing>" proves that the refused copy created nothing there.
    EXPECT_EQ(read_bytes(dir.file(c.target)), c.target_after) << c.link;
    EXPECT_TRUE(is_symlink(dir.file(c.link).c_str())) << c.link;
  }
}

TEST(OrvexCopy, OpenFailures) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  write_bytes(dir.file("src"), "x");
  EXPECT_EQ(orvex_copy(dir.file("missing").c_str(), dir.file("dst").c_str()), ERR_FOPEN);
  // A source that cannot be opened must leave no empty destination behind.
  EXPECT_FALSE(orvex_file_exists(dir.file("dst").c_str()));
  EXPECT_EQ(orvex_copy(dir.file("src").c_str(), dir.file("no/dir/dst").c_str()), ERR_FOPEN);
}

TEST(OrvexCopy, FullDeviceIsAWriteError) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  write_bytes(dir.file("src"), pattern(200000));
  // /dev/full opens normally but fails writes with ENOSPC, so this reaches the write error and not
  // ERR_FOPEN.
  EXPECT_EQ(orvex_copy(dir.file("src").c_str(), "/dev/full"), ERR_FWRITE);
}

// -------------------------------------------------------- read_file(_string)

TEST(ReadFile, HeadTailAndWhole) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string body = pattern(10000);
  write_bytes(dir.file("f"), body);
  struct Case {
    size_t max_len;
    bool tail;
    std::string want;
  };
  // A max_len of 0 means no limit, with or without tail, and a limit at or above the 10000 bytes
  // gives the whole file. The 4096-byte tail starts at offset 5904, which is not a multiple of the
  // pattern's 676-byte period, so head and tail cannot be mistaken for each other.
  const std::vector<Case> cases = {
      {4096, true, body.substr(10000 - 4096)},
      {4096, false, body.substr(0, 4096)},
      {0, false, body},
      {0, true, body},
      {10000, true, body},
      {20000, true, body},
      {1, true, body.substr(9999)},
  };
  for (const auto& c : cases) {
    // Old text shows that the result replaces the string instead of being appended to it.
    std::string s = "stale";
    EXPECT_EQ(read_file_string(dir.file("f").c_str(), s, c.max_len, c.tail), 0);
    EXPECT_EQ(s, c.want) << "max " << c.max_len << " tail " << c.tail;
    char* buf = nullptr;
    ASSERT_EQ(read_file(dir.file("f").c_str(), buf, c.max_len, c.tail), 0);
    ASSERT_NE(buf, nullptr);
    // The pattern holds no NUL, so this comparison relies on read_file ending the buffer with one.
    // The buffer belongs to the caller and is released with free().
    EXPECT_EQ(std::string(buf), c.want);
    free(buf);
  }
}

TEST(ReadFile, EmptyEmbeddedNulAndMissing) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  write_bytes(dir.file("empty"), "");
  // The explicit length is needed: built from the bare literal, the string would stop at the NUL
  // and hold just "ab".
  write_bytes(dir.file("nul"), std::string("ab\0cd", 5));
  std::string s = "stale";
  EXPECT_EQ(read_file_string(dir.file("empty").c_str(), s), 0);
  EXPECT_EQ(s, "");
  EXPECT_EQ(read_file_string(dir.file("nul").c_str(), s), 0);
  EXPECT_EQ(s, "ab") << "the text ends at the first NUL";
  char* buf = nullptr;
  ASSERT_EQ(read_file(dir.file("nul").c_str(), buf), 0);
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0cd", 5)) << "the buffer holds every byte";
  free(buf);
  // A failed read must clear the string too, so a caller cannot take old text for the file's
  // contents.
  s = "stale";
  EXPECT_EQ(read_file_string(dir.file("missing").c_str(), s), ERR_NOT_FOUND);
  EXPECT_EQ(s, "");
}

TEST(ReadFile, UnreadableFileIsAnOpenError) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // The mode 0000 applies to later opens; the descriptor that creates the file can still write to
  // it.
  write_bytes(dir.file("secret"), "x", 0000);
  std::string s;
  EXPECT_EQ(read_file_string(dir.file("secret").c_str(), s), ERR_FOPEN);
}

// ------------------------------------------------------ relative_to_absolute

TEST(RelativeToAbsolute, JoinsTheCurrentDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[4096];
  relative_to_absolute("slot/file.txt", out);
  EXPECT_EQ(std::string(out), std::string(cwd) + "/slot/file.txt");
  // An empty path gives the directory itself, with no slash at the end.
  relative_to_absolute("", out);
  EXPECT_STREQ(out, cwd);
  const std::string huge(5000, 'h');
  relative_to_absolute(huge.c_str(), out);
  // 4095 characters and the closing NUL fill the 4096-byte buffer exactly.
  EXPECT_EQ(strlen(out), 4095u) << "cut to the buffer";
}

// ---------------------------------------------------------------- LOCK_FILE

// Holds a lock in a child process until told to let go.
class LockHolder {
 public:
  // A separate process is needed because fcntl locks belong to a process: a second handle in this
  // one would not be refused. The constructor returns only after the child has reported 'y' or 'n'
  // through the ready pipe, so locked() is settled from then on.
  explicit LockHolder(const std::string& path) {
    int ready[2], go[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(go[1]);  // or the wait below never sees the parent let go
      close(ready[0]);
      LOCK_FILE lf;
      char r = lf.lock(path.c_str()) == 0 ? 'y' : 'n';
      if (write(ready[1], &r, 1) != 1) _exit(2);
      char c;
      // Nothing is ever written to this pipe; the read returns 0 once the parent closes its end.
      // The lock is held until then and goes when the process exits.
      if (read(go[0], &c, 1) < 0) _exit(3);
      _exit(0);
    }
    // With the parent's copy closed, a child that dies before reporting gives end of file here, so
    // the read returns 0 and locked_ stays false instead of the test hanging.
    close(ready[1]);
    close(go[0]);
    go_ = go[1];
    char r = 0;
    locked_ = read(ready[0], &r, 1) == 1 && r == 'y';
    close(ready[0]);
  }
  ~LockHolder() { release(); }
  // Closing the pipe ends the child's wait, and waitpid returns after it has exited, so the lock
  // is free when this returns. Setting pid_ to -1 makes later calls, including the destructor's,
  // do nothing.
  void release() {
    if (pid_ <= 0) return;
    close(go_);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool locked_ = false;
};

TEST(LockFile, ExcludesAnotherProcessUntilItLetsGo) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("orvex_lockfile");
  LockHolder other(path);
  ASSERT_TRUE(other.locked());

  LOCK_FILE lf;
  EXPECT_EQ(lf.lock(path.c_str()), ERR_FCNTL);
  EXPECT_FALSE(lf.locked);
  EXPECT_GE(lf.fd, 0) << "the descriptor stays open for the next attempt";
  // Kept to show that the retry below reuses this descriptor instead of opening the file again.
  int fd = lf.fd;

  other.release();
  EXPECT_EQ(lf.lock(path.c_str()), 0);
  EXPECT_TRUE(lf.locked);
  EXPECT_EQ(lf.fd, fd) << "the retry used the same descriptor";
  EXPECT_EQ(fd_inherited_across_exec(lf.fd), 0);

  // Now this process holds it: another one is refused.
  LockHolder third(path);
  EXPECT_FALSE(third.locked());
  third.release();

  // unlock() does more than drop the lock: it closes the descriptor and deletes the file, which is
  // why it needs the path.
  EXPECT_EQ(lf.unlock(path.c_str()), 0);
  EXPECT_EQ(lf.fd, -1);
  EXPECT_FALSE(lf.locked);
  EXPECT_FALSE(orvex_file_exists(path.c_str()));
}

TEST(LockFile, DestructionReleasesAndUnopenableFileFails) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("lock");
  {
    // No unlock() here: leaving the scope must be enough for the other process to get the lock.
    LOCK_FILE lf;
    ASSERT_EQ(lf.lock(path.c_str()), 0);
  }
  LockHolder other(path);
  EXPECT_TRUE(other.locked()) << "the destroyed handle released its lock";
  LOCK_FILE lf;
  // A file that cannot be opened gives ERR_OPEN and leaves no descriptor, unlike a refused lock,
  // which gives ERR_FCNTL and keeps it open.
  EXPECT_EQ(lf.lock(dir.file("no/dir/lock").c_str()), ERR_OPEN);
  EXPECT_EQ(lf.fd, -1);
}

// -------------------------------------------------------------- DIR_SCANNER

TEST(DirScanner, SkipsHiddenEntries) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  for (const char* n : {".hidden", "a", "b"}) write_bytes(dir.file(n), "");
  ASSERT_EQ(mkdir(dir.file(".hidden_dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  DIR_SCANNER scanner(dir.path());
  // The loop stops at ten names, so a scanner that never reports the end fails the comparison
  // instead of hanging. The names are sorted because a directory is read in no fixed order.
  std::vector<std::string> names;
  std::string name;
  while (names.size() < 10 && scanner.scan(name)) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "sub"}));
  EXPECT_FALSE(scanner.scan(name)) << "stays at the end";

  // Construction on a missing directory reports nothing itself; the null dirp and a scan() that
  // returns false at once are the signs.
  DIR_SCANNER missing(dir.file("missing"));
  EXPECT_EQ(missing.dirp, nullptr);
  EXPECT_FALSE(missing.scan(name));
}

// ---------------------------------------------------------------------- MD5

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* in;
    const char* digest;
  };
  const std::vector<Case> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5_string(c.in), c.digest) << c.in;
    // 32 hex digits and the closing NUL. The '#' fill keeps leftover bytes from passing for
    // either.
    char out[33];
    memset(out, '#', sizeof out);
    EXPECT_EQ(md5_block(reinterpret_cast<const unsigned char*>(c.in), strlen(c.in), out), 0);
    EXPECT_STREQ(out, c.digest);
  }
}

// Every length around the 64-byte block and the 56-byte padding boundary,
// checked against the system's md5sum.
TEST(Md5, PaddingBoundariesAgreeWithMd5sum) {
  if (access("/usr/bin/md5sum", X_OK) != 0) GTEST_SKIP() << "no md5sum";
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // Running inside the directory makes md5sum print bare names. It prints one line per argument in
  // the order given, so output line i belongs to mine[i].
  std::string cmd = "cd " + dir.path() + " && md5sum";
  std::vector<std::string> mine;
  // Padding adds one byte and an 8-byte length, so 55 bytes still fit one 64-byte block and 56
  // need a second. The same step comes at 119 to 120 and at 183 to 184, all within this range.
  for (size_t n = 0; n <= 200; n++) {
    std::string data = pattern(n);
    if (n > 0) data[n / 2] = '\xff';  // a byte with the top bit set
    std::string name = "m" + std::to_string(n);
    write_bytes(dir.file(name), data);
    cmd += " " + name;
    // md5sum separates digest and name with two spaces.
    mine.push_back(md5_string(data) + "  " + name);
  }
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256];
  size_t i = 0;
  while (fgets(line, sizeof line, p)) {
    std::string l(line);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    // Must come before mine[i] is read, in case the command prints more lines than expected. Too
    // few lines are caught by the final count.
    ASSERT_LT(i, mine.size());
    EXPECT_EQ(mine[i], l);
    i++;
  }
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(i, mine.size());
}

// 1000000 is 15625 * 64, so the data ends exactly on a block boundary and the padding takes a
// whole block of its own.
TEST(Md5, MillionAs) {
  EXPECT_EQ(md5_string(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

}  // namespace
