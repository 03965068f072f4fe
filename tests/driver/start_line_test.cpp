// The wrapper, started in an empty slot, appends its start line to the slot's
// stderr.txt (and keeps what was there).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "support/log_line_match.h"

namespace {

int run_wrapper_in(const std::string& dir, mode_t mask = 022) {
  pid_t pid = fork();
  if (pid == 0) {
    umask(mask);
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // No VBoxManage anywhere: the start line comes before any VM work.
    setenv("PATH", dir.c_str(), 1);
    alarm(60);
    execl(TQ_TANQUIL_PATH, "tanquil", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(StartLineTest, AppendsStartLineToStderrTxt) {
  tq_test::ScratchDir scratch("start");
  ASSERT_TRUE(scratch.ok());
  const std::string& dir = scratch.path();
  { std::ofstream(dir + "/stderr.txt") << "earlier run\n"; }
  int status = run_wrapper_in(dir);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  std::ifstream in(dir + "/stderr.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  EXPECT_EQ(s.rfind("earlier run\n", 0), 0u) << s;
  // A line of its own after what was there, with the log prefix.
  const std::string line = "tanquil (7.5.26163): starting\n";
  size_t at = s.find(line);
  ASSERT_NE(at, std::string::npos) << s;
  size_t line_start = s.rfind('\n', at);
  ASSERT_NE(line_start, std::string::npos) << s;
  line_start++;
  EXPECT_EQ(log_prefix_length(s, line_start), at - line_start) << s;
}

// Under umask 000 (a client may leave it so) the files and directories the
// wrapper makes in the slot still keep others from writing to them.
TEST(StartLineTest, NothingInTheSlotIsWritableByOthersUnderUmask000) {
  tq_test::ScratchDir scratch("umask");
  ASSERT_TRUE(scratch.ok());
  const std::string& dir = scratch.path();
  int status = run_wrapper_in(dir, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  std::vector<std::string> entries;
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    DIR* h = opendir(d.c_str());
    ASSERT_NE(h, nullptr) << d;
    while (struct dirent* e = readdir(h)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = d + "/" + name;
      struct stat st;
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
      entries.push_back(path);
      if (!S_ISLNK(st.st_mode)) {
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u) << path;
      }
      if (S_ISDIR(st.st_mode)) walk(path);
    }
    closedir(h);
  };
  walk(dir);
  // At least the log and the finish record were made.
  EXPECT_NE(std::find(entries.begin(), entries.end(), dir + "/stderr.txt"), entries.end());
  EXPECT_GE(entries.size(), 2u);
}

}  // namespace
