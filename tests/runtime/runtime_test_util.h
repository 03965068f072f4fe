// Fixtures for the runtime tests: a fresh slot directory, the init data the
// client would write, the client's mapped segment, and a child process in
// which the application side runs (the runtime's state is process-wide and
// its exits end the process, so every scenario gets its own process).
#ifndef TQ_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H
#define TQ_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "common/wait_until.h"
#include "initdata/app_init_data.h"
#include "runtime/shmem.h"
#include "support/proc_util.h"

namespace tqtest {

inline constexpr auto& read_text = tq_test::read_file;
inline constexpr auto& write_text = tq_test::write_file;

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// A slot directory of its own, removed afterwards.
class SlotDir : public tq_test::ScratchDir {
 public:
  SlotDir() : ScratchDir("runtime") {}
};

// init_data.xml as the client writes it; adjust the record before writing.
inline APP_INIT_DATA default_init_data() {
  APP_INIT_DATA aid;
  aid.shm_key = -1;
  aid.client_pid = 0;
  aid.checkpoint_period = 60;
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;
  aid.slot = 3;
  return aid;
}

inline void write_init_data_file(const SlotDir& slot, const APP_INIT_DATA& aid) {
  FILE* f = fopen(slot.file("init_data.xml").c_str(), "w");
  ASSERT_NE(f, nullptr);
  write_init_data(f, aid);
  fclose(f);
}

// The client's side of the mapped segment.
inline SHARED_CHANNELS* create_mmap_segment(const SlotDir& slot, size_t size = 8192) {
  void* p = nullptr;
  if (mmap_file_create(slot.file("orvex_mmap_file").c_str(), size, &p)) return nullptr;
  auto* sc = static_cast<SHARED_CHANNELS*>(p);
  if (size >= sizeof(SHARED_CHANNELS)) sc->clear_channels();
  return sc;
}

// A running child process that plays the application in the slot.
class AppProcess {
 public:
  // The body runs in the child after chdir to the slot; gtest assertions
  // there fail the child (exit status 1), which the parent reports.
  AppProcess(const SlotDir& slot, const std::function<void()>& body)
      : stderr_path_(slot.file("stderr.txt")) {
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(slot.path().c_str()) != 0) _exit(120);
      body();
      // exit, not _exit: sanitizer reports in the child then change its status.
      exit(::testing::Test::HasFailure() ? 1 : 0);
    }
  }
  ~AppProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Waits up to timeout seconds; the wait status, or -1 on timeout (the
  // child is then killed).
  int wait(double timeout) {
    double deadline = dtime() + timeout;
    while (dtime() < deadline) {
      int ws;
      pid_t r = waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        check_sanitizer_reports();
        return ws;
      }
      usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    return -1;
  }
  // true when the child is still running.
  bool running() {
    if (reaped_) return false;
    int ws;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      reaped_ = true;
      check_sanitizer_reports();
      return false;
    }
    return true;
  }

 private:
  // The child's standard error is the slot's stderr.txt once the runtime has
  // started; a process that ends with _exit would hide a sanitizer report
  // from its exit status, so look for one there.
  void check_sanitizer_reports() {
    std::string err = read_text(stderr_path_);
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:"}) {
      if (err.find(mark) != std::string::npos) ADD_FAILURE() << err;
    }
  }

  std::string stderr_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

inline int exit_code(int ws) { return ws >= 0 && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1; }

// Polls the channel for up to timeout seconds; "" when nothing came.
inline std::string take_within(MESSAGE_CHANNEL& ch, double timeout) {
  char buf[MSG_CHANNEL_SIZE];
  double deadline = dtime() + timeout;
  while (dtime() < deadline) {
    if (ch.take(buf)) return buf;
    usleep(10000);
  }
  return "";
}

// Waits until the file exists (up to timeout seconds).
inline bool wait_for_file(const std::string& path, double timeout) {
  return tq_test::wait_until([&] { return exists(path); }, timeout, 0.01);
}

}  // namespace tqtest

#endif  // TQ_TESTS_RUNTIME_RUNTIME_TEST_UTIL_H
