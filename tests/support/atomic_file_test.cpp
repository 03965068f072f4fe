// Atomic state-file replacement: contents, the temp file, failures, and a
// writer killed at an arbitrary moment.
#include "support/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "support/error_numbers.h"

namespace {

using tq_test::ScratchDir;

std::string read_bytes(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

bool exists(const std::string& path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

void put(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

TEST(AtomicWriteFile, ReplacesTheTargetAndLeavesNoTempFile) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    const char* what;
    const char* before;  // null: no file yet
    std::string data;
  };
  const std::vector<Case> cases = {
      {"new file", nullptr, "<vbox_checkpoint>\n</vbox_checkpoint>\n"},
      {"shorter than before", "a much longer previous content\n", "short"},
      {"empty", "previous", ""},
      {"binary with NUL", "x", std::string("a\0b\xff", 4)},
      {"large", "x", std::string(3 * 1024 * 1024, 'L')},
  };
  mode_t old_mask = umask(022);
  int i = 0;
  for (const auto& c : cases) {
    std::string path = dir.file("state" + std::to_string(i++) + ".xml");
    if (c.before) put(path, c.before);
    EXPECT_EQ(atomic_write_file(path, c.data), 0) << c.what;
    EXPECT_EQ(read_bytes(path), c.data) << c.what;
    EXPECT_FALSE(exists(path + ".tmp")) << c.what;
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    if (!c.before) {
      EXPECT_EQ(sb.st_mode & 07777, 0644u) << "0664 less the umask";
    }
  }
  umask(old_mask);
  // The pointer form writes exactly len bytes.
  std::string path = dir.file("raw");
  EXPECT_EQ(atomic_write_file(path.c_str(), "abcdef", 3), 0);
  EXPECT_EQ(read_bytes(path), "abc");
}

TEST(AtomicWriteFile, NeverWritesThroughSymbolicLinks) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string outside = dir.file("outside");
  put(outside, "precious");
  // A link planted under the temp name is removed, not followed.
  const std::string path = dir.file("state.xml");
  ASSERT_EQ(symlink(outside.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_EQ(atomic_write_file(path, "new"), 0);
  EXPECT_EQ(read_bytes(path), "new");
  EXPECT_EQ(read_bytes(outside), "precious");
  // A target that is a link is replaced as an entry; its target is untouched.
  const std::string linked = dir.file("linked.xml");
  ASSERT_EQ(symlink(outside.c_str(), linked.c_str()), 0);
  EXPECT_EQ(atomic_write_file(linked, "replaced"), 0);
  EXPECT_EQ(read_bytes(outside), "precious");
  struct stat sb;
  ASSERT_EQ(lstat(linked.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(read_bytes(linked), "replaced");
}

TEST(AtomicWriteFile, FailuresLeaveTheTargetAndNoTempFile) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(mkdir(dir.file("busy").c_str(), 0755), 0);
  put(dir.file("busy/inside"), "keeps the directory non-empty");
  struct Case {
    const char* what;
    std::string path;
    int rc;
  };
  const std::vector<Case> cases = {
      {"missing directory", dir.file("no/such/state.xml"), ERR_OPEN},
      {"target is a non-empty directory", dir.file("busy"), ERR_RENAME},
      {"empty path", "", ERR_NULL_POINTER},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(atomic_write_file(c.path, "data"), c.rc) << c.what;
    if (!c.path.empty()) {
      EXPECT_FALSE(exists(c.path + ".tmp")) << c.what;
    }
  }
  EXPECT_EQ(read_bytes(dir.file("busy/inside")), "keeps the directory non-empty");
  EXPECT_EQ(atomic_write_file(nullptr, "x", 1), ERR_NULL_POINTER);
  EXPECT_EQ(atomic_write_file(dir.file("p").c_str(), nullptr, 1), ERR_NULL_POINTER);
}

// A writer that is SIGKILLed at any moment (while writing the temp file,
// between writing and renaming, or just after) leaves the old or the new
// contents in full, never a torn or empty file.
TEST(AtomicWriteFile, KilledWriterLeavesOldOrNewContents) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("vbox_checkpoint.xml");
  const size_t kSize = 1024 * 1024;
  const std::string a(kSize, 'A'), b(kSize, 'B');
  ASSERT_EQ(atomic_write_file(path, a), 0);
  std::mt19937 rng(7);
  int saw_a = 0, saw_b = 0;
  for (int round = 0; round < 12; round++) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (bool flip = true;; flip = !flip) atomic_write_file(path, flip ? b : a);
    }
    usleep(2000 + rng() % 40000);
    kill(pid, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string got = read_bytes(path);
    ASSERT_EQ(got.size(), kSize) << "round " << round;
    if (got == a) {
      saw_a++;
    } else if (got == b) {
      saw_b++;
    } else {
      FAIL() << "round " << round << ": torn contents";
    }
  }
  // The next writer recovers from whatever temp file the killed one left.
  EXPECT_EQ(atomic_write_file(path, "final"), 0);
  EXPECT_EQ(read_bytes(path), "final");
  EXPECT_FALSE(exists(path + ".tmp"));
  // Both contents turned up, so the kills did land while the writer was
  // replacing the file, not before it got going.
  EXPECT_GT(saw_a, 0);
  EXPECT_GT(saw_b, 0);
}

}  // namespace

TEST(AtomicWriteFile, AGivenModeHoldsForANewFileAndAReplacedOne) {
  tq_test::ScratchDir dir("atomic_mode");
  std::string path = dir.file("VM.qemu.json");
  tq_test::write_file(path, "old");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(atomic_write_file(path, "{}\n", 0600), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << round;
    EXPECT_EQ(tq_test::read_file(path), "{}\n");
  }
}
