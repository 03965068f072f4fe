// Stream redirection and the crash handler, each in a child process (they
// change the process's standard streams and signal handlers for good).
#include "support/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "support/error_numbers.h"

namespace {

class DiagDir : public tq_test::ScratchDir {
 public:
  DiagDir() : ScratchDir("diag") {}
  std::string read(const std::string& name) const { return tq_test::read_file(file(name)); }
};

// Runs body in a child inside the directory; its wait status. Assertion
// failures in the child give exit status 1.
int run_child(const DiagDir& dir, const std::function<void()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(120);
    body();
    // exit, not _exit: sanitizer reports in the child then change its status.
    exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int ws = 0;
  waitpid(pid, &ws, 0);
  return ws;
}

int exit_code(int ws) { return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1000 - WTERMSIG(ws); }

TEST(Diagnostics, AppendsToTheSlotsStderrAndRecordsItsSize) {
  DiagDir dir;
  { std::ofstream(dir.file("stderr.txt")) << std::string(1000, 'o'); }
  int ws = run_child(dir, [] {
    EXPECT_FALSE(diagnostics_started());
    ASSERT_EQ(orvex_init_diagnostics(0x227), 0);
    EXPECT_TRUE(diagnostics_started());
    EXPECT_EQ(diagnostics_stderr_size(), 1000);
    fprintf(stderr, "first\n");
    // A second start changes nothing.
    EXPECT_EQ(orvex_init_diagnostics(DIAG_OVERWRITE_STDERR), ERR_INVALID_PARAM);
    fprintf(stderr, "second\n");
    fprintf(stdout, "to stdout\n");
    end_diagnostics();
    EXPECT_FALSE(diagnostics_started());
  });
  EXPECT_EQ(exit_code(ws), 0);
  EXPECT_EQ(dir.read("stderr.txt"), std::string(1000, 'o') + "first\nsecond\n");
  EXPECT_FALSE(std::ifstream(dir.file("stdout.txt")).good());
}

// Trace lines count towards the log size; a log over its maximum is moved
// to its archive and started afresh.
TEST(Diagnostics, TraceLinesAndLogRollOver) {
  DiagDir dir;
  const std::string big(2097152, 'o');
  { std::ofstream(dir.file("stderr.txt")) << big; }
  int ws = run_child(dir, [] {
    ASSERT_EQ(orvex_init_diagnostics(0x227), 0);
    diagnostics_cycle_logs();  // exactly at the maximum: kept
    int n = diagnostics_trace("step %d", 1);
    EXPECT_GT(n, 0);
    EXPECT_EQ(diagnostics_stderr_size(), 2097152.0 + n);
    diagnostics_cycle_logs();
    EXPECT_EQ(diagnostics_stderr_size(), 0);
    fprintf(stderr, "after\n");
    EXPECT_EQ(diagnostics_stdout_size(), 0);  // trace bits name stderr only
  });
  EXPECT_EQ(exit_code(ws), 0);
  std::string archived = dir.read("stderr.old");
  ASSERT_GT(archived.size(), big.size());
  EXPECT_EQ(archived.compare(0, big.size(), big), 0);
  std::string line = archived.substr(big.size());
  EXPECT_EQ(line.front(), '[');
  EXPECT_NE(line.find("] TRACE: step 1\n"), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, date without its newline
  EXPECT_EQ(dir.read("stderr.txt"), "after\n");
}

// Lines written straight to the descriptor (as every log line is) count
// too: a long run keeps stderr.txt near its maximum.
TEST(Diagnostics, LogLinesWrittenToTheDescriptorAlsoRollTheLogOver) {
  DiagDir dir;
  int ws = run_child(dir, [] {
    ASSERT_EQ(orvex_init_diagnostics(0x227), 0);
    const std::string line(999, 'l');
    for (int i = 0; i < 3000; i++) write_stderr((line + "\n").c_str());
    diagnostics_cycle_logs();
    write_stderr("after\n");
    diagnostics_cycle_logs();  // small again: kept
  });
  EXPECT_EQ(exit_code(ws), 0);
  EXPECT_EQ(dir.read("stderr.old").size(), 3000000u);
  EXPECT_EQ(dir.read("stderr.txt"), "after\n");
}

TEST(Diagnostics, FlagCombinations) {
  struct {
    const char* name;
    int flags;
    int rc;
    const char* stderr_text;  // expected in stderr.txt afterwards (null: no file)
    const char* stdout_text;
    const char* stderr_archive;
  } cases[] = {
      {"conflicting stderr bits", DIAG_REDIRECT_STDERR | DIAG_OVERWRITE_STDERR, ERR_INVALID_PARAM,
       "old\n", nullptr, nullptr},
      {"conflicting stdout bits", DIAG_REDIRECT_STDOUT | DIAG_OVERWRITE_STDOUT, ERR_INVALID_PARAM,
       "old\n", nullptr, nullptr},
      {"overwrite stderr", DIAG_OVERWRITE_STDERR, 0, "err\n", nullptr, nullptr},
      {"archive and append", DIAG_ARCHIVE_STDERR | DIAG_REDIRECT_STDERR | DIAG_REDIRECT_STDOUT, 0,
       "old\nerr\n", "out\n", "old\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagDir dir;
    { std::ofstream(dir.file("stderr.txt")) << "old\n"; }
    int flags = c.flags, rc = c.rc;
    int ws = run_child(dir, [flags, rc] {
      int got = orvex_init_diagnostics(flags);
      EXPECT_TRUE(diagnostics_started());  // set even when the start fails
      fprintf(stderr, "err\n");
      fprintf(stdout, "out\n");
      fflush(stdout);
      if (got != rc) _exit(50);
    });
    EXPECT_EQ(exit_code(ws), 0);
    EXPECT_EQ(dir.read("stderr.txt"), c.stderr_text);
    if (c.stdout_text) {
      EXPECT_EQ(dir.read("stdout.txt"), c.stdout_text);
    }
    if (c.stderr_archive) {
      EXPECT_EQ(dir.read("stderr.old"), c.stderr_archive);
    }
  }
}

TEST(Diagnostics, PerUserLogsGoUnderHome) {
  DiagDir dir;
  int ws = run_child(dir, [&dir] {
    setenv("HOME", dir.path().c_str(), 1);
    ASSERT_EQ(setup_diagnostics(DIAG_PER_USER_LOGS | DIAG_OVERWRITE_STDERR, "out", "err"), 0);
    fprintf(stderr, "here\n");
  });
  EXPECT_EQ(exit_code(ws), 0);
  EXPECT_EQ(dir.read(".ORVEX/err.txt"), "here\n");
}

// A crash writes its line, a stack trace and "Exiting..." into stderr.txt and
// ends the process with the signal exit code.
TEST(Diagnostics, FatalSignalsEndWithTheSignalExitCode) {
  struct {
    const char* name;
    int signum;
    int exit_code_set;  // -1: leave the default
    bool on_thread;
    int exit_status;
    const char* line;
  } cases[] = {
      {"segfault", SIGSEGV, -1, false, 193, "SIGSEGV: segmentation violation\n"},
      {"segfault after the exit path set 0", SIGSEGV, 0, false, 0,
       "SIGSEGV: segmentation violation\n"},
      {"abort", SIGABRT, -1, false, 193, "SIGABRT: abort called\n"},
      {"bus error on another thread", SIGBUS, -1, true, 193, "SIGBUS: bus error\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagDir dir;
    int signum = c.signum, code = c.exit_code_set;
    bool on_thread = c.on_thread;
    int ws = run_child(dir, [signum, code, on_thread] {
      ASSERT_EQ(orvex_init_diagnostics(0x227), 0);
      if (code >= 0) set_signal_exit_code(code);
      if (signum == SIGSEGV) {
        // A real invalid access, not a raised signal.
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        *static_cast<volatile int*>(page) = 1;
      }
      if (on_thread) {
        int sig = signum;
        pthread_t t;
        pthread_create(
            &t, nullptr,
            [](void* s) -> void* {
              raise(*static_cast<int*>(s));
              return nullptr;
            },
            &sig);
        pthread_join(t, nullptr);
      } else {
        raise(signum);
      }
      _exit(77);
    });
    EXPECT_EQ(exit_code(ws), c.exit_status);
    std::string err = dir.read("stderr.txt");
    EXPECT_EQ(err.find(c.line), 0u) << err;
    EXPECT_NE(err.find("Stack trace ("), std::string::npos) << err;
    EXPECT_NE(err.find(" frames):\n"), std::string::npos) << err;
    EXPECT_EQ(err.size() - err.rfind("\nExiting...\n"), 12u) << err;
  }
}

// SIGPIPE only writes its line: the write fails with EPIPE and the process
// goes on. One that was ignored before the start stays ignored.
TEST(Diagnostics, BrokenPipeWritesAreReportedNotFatal) {
  for (bool ignored_before : {false, true}) {
    SCOPED_TRACE(ignored_before);
    DiagDir dir;
    int ws = run_child(dir, [ignored_before] {
      if (ignored_before) signal(SIGPIPE, SIG_IGN);
      ASSERT_EQ(orvex_init_diagnostics(0x227), 0);
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      close(fds[0]);
      for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(write(fds[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
      }
      fprintf(stderr, "still running\n");
    });
    EXPECT_EQ(exit_code(ws), 0);
    std::string err = dir.read("stderr.txt");
    std::string line = "SIGPIPE: write on a pipe with no reader\n";
    int count = 0;
    for (size_t p = err.find(line); p != std::string::npos; p = err.find(line, p + 1)) ++count;
    EXPECT_EQ(count, ignored_before ? 0 : 2) << err;
    EXPECT_NE(err.find("still running\n"), std::string::npos);
  }
}

TEST(Diagnostics, UnknownSignalLine) {
  DiagDir dir;
  int ws = run_child(dir, [] {
    ASSERT_EQ(orvex_init_diagnostics(0x227), 0);
    orvex_catch_signal(SIGHUP);  // returns: the process goes on
    orvex_catch_signal(SIGUSR2);
  });
  EXPECT_EQ(exit_code(ws), 193);
  std::string err = dir.read("stderr.txt");
  EXPECT_EQ(err.find("SIGHUP: terminal line hangup\nunknown signal " + std::to_string(SIGUSR2) +
                     "\nStack trace ("),
            0u)
      << err;
}

}  // namespace
