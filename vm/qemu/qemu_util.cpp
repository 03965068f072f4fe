// Small helpers the QEMU backend's files share: files, paths, tools and the
// clock the backend's log times count from.
#include "vm/qemu/qemu_util.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/monotonic_clock.h"
#include "support/proc_util.h"
#include "support/subprocess.h"
#include "support/wrapper_log.h"

namespace qemu {

double mono_now() { return monotonic_seconds(); }

void nap(double seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

// The first line of a text, for log lines that quote a tool's error.
std::string first_line(const std::string& text) {
  std::string s = text.substr(0, text.find('\n'));
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs argv (argv[0] a path) with stdout and stderr merged into `output`,
// stdin on /dev/null; the exit status as from waitpid, or -1 when it could
// not run; killed at the deadline (ERR_TIMEOUT).
int run_tool(const std::vector<std::string>& argv, std::string& output, double timeout) {
  if (argv.empty()) return -1;
  SUBPROCESS_OPTIONS options;
  options.timeout = timeout;
  // A wrapper killed while a disk tool runs takes it along: the client's
  // restart opens the same image next. The calling thread waits for the
  // tool, so it cannot end first.
  options.kill_with_parent = true;
  SUBPROCESS_RESULT run = subprocess_run(argv, options);
  output = std::move(run.output);
  if (run.start_error != 0) {
    output = std::string("cannot run ") + argv[0] + ": " + strerror(run.start_error);
    return -1;
  }
  return run.timed_out ? ERR_TIMEOUT : run.wait_status;
}

bool exited_ok(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

static int remove_tree_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// Removes a directory and everything in it without following links.
void remove_tree(const std::string& path) {
  nftw(path.c_str(), remove_tree_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void mkdir_p(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    if (!cur.empty()) mkdir(cur.c_str(), mode);
    pos = next;
  }
}

bool write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Appends to the VM log; QEMU appends to the same file, both with O_APPEND.
void make_private_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  fchmod(fd, 0600);
  close(fd);
}

bool has_user_xattrs(const std::string& dir) {
  static const char kName[] = "user.tanquil.probe";
  if (lsetxattr(dir.c_str(), kName, "1", 1, 0) != 0) return false;
  lremovexattr(dir.c_str(), kName);
  return true;
}

void append_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

// The name smbd acts as for the guest. Read from /etc/passwd rather than
// through the name service, which a static binary cannot load.
std::string effective_user_name() {
  std::string passwd;
  read_text("/etc/passwd", passwd);
  std::istringstream lines(passwd);
  std::string line;
  const std::string uid = std::to_string(geteuid());
  while (std::getline(lines, line)) {
    size_t a = line.find(':');
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    size_t c = b == std::string::npos ? b : line.find(':', b + 1);
    if (c != std::string::npos && line.compare(b + 1, c - b - 1, uid) == 0) {
      return line.substr(0, a);
    }
  }
  const char* env = getenv("USER");
  return env && *env ? env : "nobody";
}

bool port_is_free(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The absolute path of a directory with every link resolved, or empty.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The arguments a process was started with, or none when it is gone.
std::vector<std::string> process_argv(long pid) {
  std::string cmdline;
  std::vector<std::string> argv;
  if (!read_text("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return argv;
  size_t start = 0;
  for (size_t i = 0; i < cmdline.size(); ++i) {
    if (cmdline[i] == '\0') {
      argv.push_back(cmdline.substr(start, i - start));
      start = i + 1;
    }
  }
  return argv;
}

// Fields of /proc/PID/stat after the command name: state, then parent.
bool process_state(long pid, char& state, long& parent) {
  std::string stat;
  if (!read_text("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos || rp + 2 >= stat.size()) return false;
  state = stat[rp + 2];
  parent = strtol(stat.c_str() + rp + 3, nullptr, 10);
  return true;
}

// Gone, or a zombie (which holds no files any more).
bool process_gone(long pid) {
  char state = 0;
  long parent = 0;
  return !process_state(pid, state, parent) || state == 'Z' || state == 'X';
}

// Whether a process named `comm` runs below `ancestor` in the process tree.
// Asked every second while a share comes up: only the tree below `ancestor`
// is read, never the whole process table.
bool descendant_named(pid_t ancestor, const char* comm) {
  std::vector<int> pids;
  get_descendants(ancestor, pids);
  for (int pid : pids) {
    std::string name;
    if (read_text("/proc/" + std::to_string(pid) + "/comm", name) && first_line(name) == comm)
      return true;
  }
  return false;
}

// A tool's message that says the disk is full.
bool says_disk_full(const std::string& text) {
  return text.find("No space left on device") != std::string::npos ||
         text.find("Disk quota exceeded") != std::string::npos;
}

// smbd, where distributions and local installations put it.
std::string find_smbd() {
  std::string found = find_program("smbd");
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin", "/usr/local/samba/sbin"}) {
    if (!found.empty()) break;
    std::string candidate = std::string(dir) + "/smbd";
    if (access(candidate.c_str(), X_OK) == 0) found = candidate;
  }
  return found;
}

// The share's smbd configuration. smbd's state, lock, cache and private
// directories (which hold its unix sockets, at most 108 bytes a path) are in
// `run`, a short directory outside the slot; its log stays in `smb`.
std::string smb_conf_text(const std::string& smb, const std::string& run, const std::string& shared,
                          const std::string& user) {
  return "[global]\n"
         "private dir = " +
         run +
         "/private\n"
         "interfaces = 127.0.0.1\n"
         "bind interfaces only = yes\n"
         "pid directory = " +
         run +
         "\n"
         "lock directory = " +
         run +
         "\n"
         "state directory = " +
         run +
         "\n"
         "cache directory = " +
         run +
         "\n"
         "ncalrpc dir = " +
         run +
         "/ncalrpc\n"
         "log file = " +
         smb +
         "/log.smbd\n"
         "max log size = 1000\n"
         "smb passwd file = " +
         run +
         "/private/smbpasswd\n"
         "security = user\n"
         "map to guest = Bad User\n"
         "guest account = " +
         user +
         "\n"
         "load printers = no\n"
         "printing = bsd\n"
         "disable spoolss = yes\n"
         "usershare max shares = 0\n"
         "server min protocol = SMB2\n"
         "[shared]\n"
         "path = " +
         shared +
         "\n"
         "read only = no\n"
         "guest ok = yes\n"
         "create mask = 0600\n"
         "force create mode = 0600\n"
         "directory mask = 0700\n"
         "force directory mode = 0700\n";
}

long snapshot_seconds(const std::string& tag) {
  if (tag.compare(0, 6, "orvex_") != 0) return -1;
  char* end = nullptr;
  long v = strtol(tag.c_str() + 6, &end, 10);
  return end && *end == '\0' ? v : -1;
}

// Milliseconds since `epoch` as VirtualBox's "HH:MM:SS.ffffff" log time.
std::string log_time(double epoch) {
  double t = mono_now() - epoch;
  if (t < 0) t = 0;
  long long us = static_cast<long long>(t * 1e6);
  char buf[48];
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL, us / 60000000LL % 60,
           us / 1000000LL % 60, us % 1000000LL);
  return buf;
}

}  // namespace qemu
