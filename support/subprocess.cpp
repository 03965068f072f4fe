// Starting, reading and reaping child programs: posix_spawn where it can do
// the whole set-up, fork and exec where the child must do something itself
// (bind itself to our life, keep descriptors handed over).
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/monotonic_clock.h"
#include "support/os_handles.h"

extern char** environ;

namespace {

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The child's descriptors: standard input from /dev/null, output and errors
// to `out_fd` (-1: ours), nothing else. The C library checks each descriptor
// of an action against the descriptor limit as it is added (one getrlimit
// each), so the actions are made once per output descriptor and kept: a
// hypervisor command starts every second, and its pipe gets the same number
// nearly every time.
const posix_spawn_file_actions_t* child_file_actions(int out_fd) {
  struct CACHED {
    posix_spawn_file_actions_t actions;
    bool made = false;
    int out_fd = -1;
    // A thread that started children gives its actions back when it ends.
    ~CACHED() {
      if (made) posix_spawn_file_actions_destroy(&actions);
    }
  };
  thread_local CACHED cached;
  if (!cached.made || cached.out_fd != out_fd) {
    if (cached.made) posix_spawn_file_actions_destroy(&cached.actions);
    posix_spawn_file_actions_init(&cached.actions);
    posix_spawn_file_actions_addopen(&cached.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&cached.actions, out_fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&cached.actions, out_fd, STDERR_FILENO);
    }
    // Descriptors someone opened without close-on-exec stay ours all the same.
    posix_spawn_file_actions_addclosefrom_np(&cached.actions, STDERR_FILENO + 1);
    cached.out_fd = out_fd;
    cached.made = true;
  }
  return &cached.actions;
}

int spawn_directly(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& o, int out_fd,
                   pid_t& pid) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.group == SUBPROCESS_OPTIONS::GROUP::OWN_GROUP) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (o.group == SUBPROCESS_OPTIONS::GROUP::OWN_SESSION) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> env;
  if (o.environment) env = c_strings(*o.environment);
  char* const* envp = o.environment ? env.data() : environ;
  const posix_spawn_file_actions_t* actions = child_file_actions(out_fd);
  int rc = o.search_path ? posix_spawnp(&pid, args[0], actions, &attr, args.data(), envp)
                         : posix_spawn(&pid, args[0], actions, &attr, args.data(), envp);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// In the forked child: `fd` becomes descriptor `target`, open across exec.
void place_fd(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, target);
  }
}

// In the forked child: closes descriptors lo to hi. A kernel without
// close_range gets them closed one by one up to `limit`.
void close_fds(unsigned lo, unsigned hi, unsigned limit) {
  if (lo > hi || close_range(lo, hi, 0) == 0) return;
  for (unsigned fd = lo; fd <= hi && fd < limit; ++fd) close(static_cast<int>(fd));
}

// In the forked child: closes every descriptor above standard error but
// those in `keep` (ascending); `limit` is the descriptor limit.
void close_all_but(const std::vector<int>& keep, unsigned limit) {
  unsigned lo = STDERR_FILENO + 1;
  for (int k : keep) {
    if (k < static_cast<int>(lo)) continue;
    if (static_cast<unsigned>(k) > lo) close_fds(lo, static_cast<unsigned>(k) - 1, limit);
    lo = static_cast<unsigned>(k) + 1;
  }
  close_fds(lo, ~0u, limit);
}

// The child does its own set-up between fork and exec, so everything it
// needs is made before the fork: after it, only async-signal-safe calls.
int spawn_by_fork(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& o, int out_fd,
                  pid_t& pid) {
  unique_fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_fd) return errno;
  int errpipe[2];
  if (pipe2(errpipe, O_CLOEXEC) != 0) return errno;
  unique_fd err_read(errpipe[0]), err_write(errpipe[1]);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> env;
  if (o.environment) env = c_strings(*o.environment);
  char* const* envp = o.environment ? env.data() : environ;
  std::vector<int> keep = o.pass_fds;
  keep.push_back(errpipe[1]);  // close-on-exec: it tells the parent of a failed exec
  std::sort(keep.begin(), keep.end());
  const long open_max = sysconf(_SC_OPEN_MAX);
  const unsigned fd_limit =
      open_max > 0 && open_max < 1048576 ? static_cast<unsigned>(open_max) : 1048576;
  const pid_t parent = getpid();

  pid_t child = fork();
  if (child == 0) {
    if (o.group == SUBPROCESS_OPTIONS::GROUP::OWN_SESSION) setsid();
    if (o.group == SUBPROCESS_OPTIONS::GROUP::OWN_GROUP) setpgid(0, 0);
    if (o.kill_with_parent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have ended between the fork and the prctl.
      if (getppid() != parent) _exit(127);
    }
    // Signals we block or ignore are not inherited.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    place_fd(null_fd.get(), STDIN_FILENO);
    if (out_fd >= 0) {
      place_fd(out_fd, STDOUT_FILENO);
      place_fd(out_fd, STDERR_FILENO);
    }
    close_all_but(keep, fd_limit);
    for (int fd : o.pass_fds) {
      if (fd > STDERR_FILENO) fcntl(fd, F_SETFD, 0);
    }
    if (o.search_path) {
      execvpe(args[0], args.data(), envp);
    } else {
      execve(args[0], args.data(), envp);
    }
    int e = errno;
    ssize_t ignored = write(errpipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  if (child < 0) return errno;
  err_write.reset();
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(err_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return exec_errno;
  }
  pid = child;
  return 0;
}

int start_child(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& o, int out_fd,
                pid_t& pid) {
  if (argv.empty()) return EINVAL;
  if (o.kill_with_parent || !o.pass_fds.empty()) return spawn_by_fork(argv, o, out_fd, pid);
  return spawn_directly(argv, o, out_fd, pid);
}

// Reaps pid unless it is still running at the deadline (a child that closed
// its output but did not end). Returns false then.
bool reap_by(pid_t pid, double deadline, int& status) {
  useconds_t pause_us = 500;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) status = st;
    if (r == pid || (r < 0 && errno != EINTR)) return true;
    if (monotonic_seconds() >= deadline) return false;
    usleep(pause_us);
    if (pause_us < 50000) pause_us *= 2;
  }
}

bool reap(pid_t pid, double deadline, int& status) {
  if (deadline > 0) return reap_by(pid, deadline, status);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

// Reads fd to its end into output unless the deadline (0: none) passes
// first. Returns false on expiry.
bool read_until_eof(int fd, std::string& output, double deadline) {
  char buf[8192];
  for (;;) {
    int ms = -1;
    if (deadline > 0) {
      double left = deadline - monotonic_seconds();
      if (left <= 0) return false;
      ms = left > 1e6 ? 1000000000 : static_cast<int>(left * 1000) + 1;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // cannot wait on it any more; take what we have
    }
    if (n == 0) continue;
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return true;
    }
    if (got == 0) return true;
    output.append(buf, static_cast<size_t>(got));
  }
}

}  // namespace

std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  const char* path = getenv("PATH");
  const std::string p = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find(':', pos);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(pos, end - pos);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    pos = end + 1;
  }
  return std::string();
}

int subprocess_start(const std::vector<std::string>& argv, const SUBPROCESS_OPTIONS& options,
                     pid_t& pid) {
  if (options.output == SUBPROCESS_OPTIONS::OUTPUT::CAPTURE) return EINVAL;
  int out_fd = options.output == SUBPROCESS_OPTIONS::OUTPUT::FILE ? options.output_fd : -1;
  return start_child(argv, options, out_fd, pid);
}

SUBPROCESS_RESULT subprocess_run(const std::vector<std::string>& argv,
                                 const SUBPROCESS_OPTIONS& options) {
  SUBPROCESS_RESULT r;
  unique_fd read_end, write_end;
  int out_fd = -1;
  if (options.output == SUBPROCESS_OPTIONS::OUTPUT::CAPTURE) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      r.start_error = errno;
      return r;
    }
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    out_fd = fds[1];
  } else if (options.output == SUBPROCESS_OPTIONS::OUTPUT::FILE) {
    out_fd = options.output_fd;
  }
  pid_t pid = 0;
  r.start_error = start_child(argv, options, out_fd, pid);
  write_end.reset();
  if (r.start_error != 0) return r;

  const double deadline = options.timeout > 0 ? monotonic_seconds() + options.timeout : 0;
  int status = 0;
  bool in_time = !read_end || read_until_eof(read_end.get(), r.output, deadline);
  in_time = in_time && reap(pid, deadline, status);
  if (!in_time) {
    // A hung child would otherwise hold the wrapper for good; its own
    // children go with it when it has a group of its own.
    if (options.group != SUBPROCESS_OPTIONS::GROUP::SAME) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // A process stuck inside the kernel (a hung host driver) dies only when
    // it leaves it; do not wait for that forever either.
    reap_by(pid, monotonic_seconds() + 5, status);
    r.timed_out = true;
  }
  r.wait_status = status;
  if (!r.timed_out && WIFEXITED(status)) {
    r.exited = true;
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signaled = true;
    r.term_signal = WTERMSIG(status);
  }
  return r;
}
