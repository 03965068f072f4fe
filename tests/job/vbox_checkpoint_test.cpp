// The checkpoint and port-report files: exact format, write-once port files,
// parse results, and a checkpoint that survives being killed mid-write.
#include "job/vbox_checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "common/files.h"
#include "common/full_fs.h"
#include "common/scratch_dir.h"
#include "support/error_numbers.h"

namespace {

class Checkpoint : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.enter()); }

  static std::string read(const char* name) { return tq_test::read_file(name); }
  static void write_file(const char* name, const std::string& text) {
    tq_test::write_file(name, text);
  }

  int parse(VBOX_CHECKPOINT& c) {
    testing::internal::CaptureStderr();
    int rc = c.parse();
    log = testing::internal::GetCapturedStderr();
    return rc;
  }

  static std::string checkpoint_text(const char* elapsed, const char* cpu, int web, int rd) {
    char buf[512];
    snprintf(buf, sizeof buf,
             "<vbox_checkpoint>\n    <elapsed_time>%s</elapsed_time>\n"
             "    <cpu_time>%s</cpu_time>\n    <webapi_port>%d</webapi_port>\n"
             "    <remote_desktop_port>%d</remote_desktop_port>\n</vbox_checkpoint>\n",
             elapsed, cpu, web, rd);
    return buf;
  }

  std::string log;
  tq_test::ScratchDir dir_{"ckpt"};
};

}  // namespace

TEST_F(Checkpoint, UpdateWritesExactTextAndPortFilesOnce) {
  VBOX_CHECKPOINT c;
  EXPECT_EQ(0, c.update(90.5, 45.25));
  EXPECT_EQ(checkpoint_text("90.5", "45.25", 0, 0), read("vbox_checkpoint.xml"));
  EXPECT_EQ("<webapi>\n  <host_port>0</host_port>\n</webapi>\n", read("vbox_webapi.xml"));
  EXPECT_EQ("<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n",
            read("vbox_remote_desktop.xml"));

  c.webapi_port = 8080;
  c.remote_desktop_port = 3390;
  EXPECT_EQ(0, c.update(100, 50));
  EXPECT_EQ(checkpoint_text("100", "50", 8080, 3390), read("vbox_checkpoint.xml"));
  EXPECT_EQ("<webapi>\n  <host_port>0</host_port>\n</webapi>\n", read("vbox_webapi.xml"));
  EXPECT_EQ("<remote_desktop>\n  <host_port>0</host_port>\n</remote_desktop>\n",
            read("vbox_remote_desktop.xml"));

  // Each time is the shortest text that reads back equal.
  EXPECT_EQ(0, c.update(0.2, 1.0 / 3));
  EXPECT_EQ(checkpoint_text("0.2", "0.3333333333333333", 8080, 3390), read("vbox_checkpoint.xml"));
  EXPECT_EQ(0, c.update(100, 50));

  // No temporary file is left beside them.
  struct stat st;
  EXPECT_NE(0, stat("vbox_checkpoint.xml.tmp", &st));

  // A new task's first write creates them with its ports.
  unlink("vbox_webapi.xml");
  EXPECT_EQ(0, c.write());
  EXPECT_EQ("<webapi>\n  <host_port>8080</host_port>\n</webapi>\n", read("vbox_webapi.xml"));

  VBOX_CHECKPOINT back;
  ASSERT_EQ(0, parse(back));
  EXPECT_DOUBLE_EQ(100, back.elapsed_time);
  EXPECT_DOUBLE_EQ(50, back.cpu_time);
  EXPECT_EQ(8080, back.webapi_port);
  EXPECT_EQ(3390, back.remote_desktop_port);
  EXPECT_EQ("", log);
}

TEST_F(Checkpoint, EveryValueWrittenReadsBackEqual) {
  // Times that are not round numbers, and ones so large that a fixed-point
  // text no longer fits a token of the reader.
  struct Case {
    double elapsed, cpu;
  } cases[] = {{0.1, 1.0 / 3}, {1e200, 2e200},    {1e240, 1e100},
               {1e249, 1e300}, {DBL_MAX, 5e-324}, {86400.123456789, 12345.6789012345}};
  for (const Case& v : cases) {
    SCOPED_TRACE(v.elapsed);
    VBOX_CHECKPOINT c;
    c.webapi_port = 8080;
    c.remote_desktop_port = 3390;
    ASSERT_EQ(0, c.update(v.elapsed, v.cpu));
    const std::string text = read("vbox_checkpoint.xml");
    VBOX_CHECKPOINT back;
    ASSERT_EQ(0, parse(back)) << text;
    EXPECT_EQ(v.elapsed, back.elapsed_time) << text;
    EXPECT_EQ(v.cpu, back.cpu_time) << text;
    EXPECT_EQ(8080, back.webapi_port);
    EXPECT_EQ(3390, back.remote_desktop_port);
    EXPECT_EQ("", log);
  }
}

TEST_F(Checkpoint, ValuesThatCannotBeRightReadAsZero) {
  struct Case {
    const char *elapsed, *cpu;
    int web, rd;
    const char* field;  // named in the log
  } cases[] = {
      {"nan", "5", 81, 82, "elapsed_time"}, {"5", "inf", 81, 82, "cpu_time"},
      {"-30", "5", 81, 82, "elapsed_time"}, {"5", "-inf", 81, 82, "cpu_time"},
      {"5", "5", 70000, 82, "webapi_port"}, {"5", "5", 81, -1, "remote_desktop_port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    write_file("vbox_checkpoint.xml", checkpoint_text(c.elapsed, c.cpu, c.web, c.rd));
    VBOX_CHECKPOINT ck;
    ASSERT_EQ(0, parse(ck));
    for (double t : {ck.elapsed_time, ck.cpu_time}) EXPECT_TRUE(t == 0 || t == 5) << t;
    EXPECT_TRUE(ck.webapi_port == 0 || ck.webapi_port == 81);
    EXPECT_TRUE(ck.remote_desktop_port == 0 || ck.remote_desktop_port == 82);
    EXPECT_NE(std::string::npos, log.find(std::string("ERROR: checkpoint: ") + c.field)) << log;
    EXPECT_EQ(1u, std::count(log.begin(), log.end(), '\n')) << log;
  }
  // A writer handed such a time writes 0, so the file reads back as written.
  VBOX_CHECKPOINT w;
  testing::internal::CaptureStderr();
  w.update(NAN, -1);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(checkpoint_text("0", "0", 0, 0), read("vbox_checkpoint.xml"));
}

TEST_F(Checkpoint, ParseResults) {
  struct Case {
    const char* what;
    const char* text;
    int rc;
    double elapsed, cpu;
    int web, rd;
    int messages;
  } cases[] = {
      {"cpu_time missing",
       "<vbox_checkpoint>\n<elapsed_time>12.5</elapsed_time>\n<webapi_port>81</webapi_port>\n"
       "<remote_desktop_port>82</remote_desktop_port>\n</vbox_checkpoint>\n",
       0, 12.5, 0, 81, 82, 0},
      // The cut element is reported as an unexpected token.
      {"truncated", "<vbox_checkpoint>\n<elapsed_time>7</elapsed_time>\n<cpu_time>3", ERR_XML_PARSE,
       7, 0, 0, 0, 1},
      {"other document", "<checkpoint><elapsed_time>7</elapsed_time></checkpoint>", ERR_XML_PARSE,
       0, 0, 0, 0, 0},
      {"stray tokens",
       "<?xml version=\"1.0\"?><vbox_checkpoint>junk<extra/><cpu_time>4</cpu_time>"
       "</vbox_checkpoint>",
       0, 0, 4, 0, 0, 2},
      {"empty file", "", ERR_XML_PARSE, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("vbox_checkpoint.xml", c.text);
    VBOX_CHECKPOINT ck;
    EXPECT_EQ(c.rc, parse(ck));
    EXPECT_DOUBLE_EQ(c.elapsed, ck.elapsed_time);
    EXPECT_DOUBLE_EQ(c.cpu, ck.cpu_time);
    EXPECT_EQ(c.web, ck.webapi_port);
    EXPECT_EQ(c.rd, ck.remote_desktop_port);
    int n = 0;
    for (size_t p = log.find("VBOX_CHECKPOINT::parse(): unexpected text "); p != std::string::npos;
         p = log.find("VBOX_CHECKPOINT::parse(): unexpected", p + 1)) {
      n++;
    }
    EXPECT_EQ(c.messages, n) << log;
  }

  unlink("vbox_checkpoint.xml");
  VBOX_CHECKPOINT none;
  EXPECT_EQ(ERR_FOPEN, parse(none));
  EXPECT_DOUBLE_EQ(0, none.elapsed_time);
  EXPECT_DOUBLE_EQ(0, none.cpu_time);
  EXPECT_EQ(0, none.webapi_port);
  EXPECT_EQ(0, none.remote_desktop_port);
}

TEST_F(Checkpoint, FileThatCannotBeReplacedIsReportedAndTheOthersStillWritten) {
  // A directory in the file's place cannot be replaced: the failure is the
  // result and is logged, the directory stays, the port files are written.
  ASSERT_EQ(0, mkdir("vbox_checkpoint.xml", 0755));
  VBOX_CHECKPOINT c;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ERR_RENAME, c.update(1, 2));
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ERROR: Cannot write vbox_checkpoint.xml: Is a directory"), std::string::npos)
      << log;
  struct stat st;
  ASSERT_EQ(0, stat("vbox_checkpoint.xml", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ("<webapi>\n  <host_port>0</host_port>\n</webapi>\n", read("vbox_webapi.xml"));
}

TEST_F(Checkpoint, FullDiskKeepsThePreviousCheckpointAndSaysWhy) {
  tq_test::FullFs fs;
  if (!fs.mounted()) GTEST_SKIP() << fs.why_not();
  ASSERT_EQ(0, chdir(fs.path().c_str()));
  VBOX_CHECKPOINT c;
  c.webapi_port = 8080;
  ASSERT_EQ(0, c.update(10, 5));
  ASSERT_TRUE(fs.fill());

  testing::internal::CaptureStderr();
  int rc = c.update(20, 15);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ERR_WRITE, rc);
  EXPECT_NE(log.find("ERROR: Cannot write vbox_checkpoint.xml: No space left on device"),
            std::string::npos)
      << log;
  // Old or new, never torn, and no temporary file left taking space.
  EXPECT_EQ(checkpoint_text("10", "5", 8080, 0), read("vbox_checkpoint.xml"));
  EXPECT_NE(0, access("vbox_checkpoint.xml.tmp", F_OK));

  fs.free_space();
  EXPECT_EQ(0, c.update(20, 15));
  EXPECT_EQ(checkpoint_text("20", "15", 8080, 0), read("vbox_checkpoint.xml"));
  EXPECT_EQ(0, chdir(dir_.path().c_str()));
}

TEST_F(Checkpoint, KilledWriterNeverLeavesATornFile) {
  // A child rewrites the checkpoint as fast as it can with values that tie
  // together (cpu = elapsed / 2, elapsed a whole number growing by one); it
  // is killed at a random moment, and the file must always parse to such a
  // pair, never older than what the last survivor saw.
  VBOX_CHECKPOINT start;
  ASSERT_EQ(0, start.update(1, 0.5));
  std::mt19937 rng(static_cast<unsigned>(time(nullptr)));
  std::uniform_int_distribution<int> delay_us(0, 4000);
  double last_seen = 1;
  int changed = 0;
  for (int i = 0; i < 300; i++) {
    // The child says when its first rewrite is done, so that the kill always
    // lands among rewrites however slowly a loaded machine starts it.
    int ready[2];
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Quiet, and without a capture file that a killed child would leave.
      int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) dup2(null_fd, 2);
      close(ready[0]);
      VBOX_CHECKPOINT c;
      c.parse();
      c.webapi_port = 8000;
      c.remote_desktop_port = 9000;
      for (double e = c.elapsed_time + 1;; e += 1) {
        c.update(e, e / 2);
        if (ready[1] >= 0) {
          (void)!write(ready[1], "x", 1);
          close(ready[1]);
          ready[1] = -1;
        }
      }
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "iteration " << i;
    close(ready[0]);
    usleep(static_cast<useconds_t>(delay_us(rng)));
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));

    VBOX_CHECKPOINT c;
    ASSERT_EQ(0, parse(c)) << "iteration " << i << ":\n" << read("vbox_checkpoint.xml");
    ASSERT_EQ("", log);
    ASSERT_DOUBLE_EQ(c.elapsed_time / 2, c.cpu_time) << "iteration " << i;
    ASSERT_EQ(c.elapsed_time, static_cast<double>(static_cast<long>(c.elapsed_time)));
    ASSERT_GE(c.elapsed_time, last_seen) << "iteration " << i;
    if (c.elapsed_time > last_seen) changed++;
    last_seen = c.elapsed_time;
  }
  // The children did get to rewrite the file, so the kills hit writes.
  EXPECT_GT(changed, 10);
}
