// Runs one end-to-end scenario: the wrapper under the client stand-in, with
// the hypervisor stand-in on PATH, in a fresh slot and VirtualBox home, then
// checks the expected end.
//
//   tq_e2e_runner SCENARIO_FILE
//   tq_e2e_runner MATRIX_FILE CELL      (see apply_cell)
//
// A failed scenario keeps its folder (TQ_E2E_KEEP keeps every one), with
// failed_checks.txt in it listing the checks that failed.
//
// A scenario is a text file of sections. "[job]" is the job description,
// "[guest]" the guest script, "[settings]" client settings (KEY = VALUE),
// "[schedule]" client events, "[sim]" extra sim.conf lines (faults; "[sim N]"
// adds lines for session N), "[at N]" runner events (see AtEvent),
// "[options]" runner options, "[expect]" the checks. "[schedule N]" and
// "[expect N]" apply to session N only, where a session is one
// run of the client in the same slot (a second session plays a client that
// starts the task again after the wrapper was killed). Unindexed "[expect]"
// is checked after the last session. Exit status 0 when every check held.
//
// Options (one per line, "KEY VALUE"):
//   sessions N          client sessions in the same slot (default 1)
//   restarts N          client --restarts (default 0)
//   timeout S           client --timeout per session (default 90)
//   wrapper_args ARGS   arguments for the wrapper (blank-separated)
//   client_args ARGS    further options for the client (blank-separated)
//   slot_name NAME      name of the slot directory (default "slot")
//   image_mtime_zero    the disk image has modification time 0, which fixes
//                       the wrapper's checkpoint offset (18 s)
//   no_host_features    the init data claims no hardware virtualisation
//   checkpoint E C      a checkpoint file with elapsed E and CPU time C
//   busy_port           another program listens on a local port for the whole
//                       scenario, and the checkpoint records it as the web
//                       application's host port (with "checkpoint", or 0 0)
//   env NAME=VALUE...   extra environment of the wrapper (blank-separated)
//   shared_symlink NAMES  links shared/NAME -> a secret file outside the slot
//   fetch_web / fetch_rd  connect to the announced web application or remote
//                       desktop while the task runs and keep the answer
//   qemu                run under QEMU on the real test guest (built by
//                       scripts/build-test-guest.sh when missing): the image is
//                       the guest's disk, "[guest]" is its shared/workunit.steps,
//                       the wrapper gets --hypervisor qemu. At most
//                       TQ_QEMU_GUESTS (default 2) such scenarios run at once
//                       on the machine; without QEMU the scenario is skipped
//                       (status 77)
//   fetch_web_when WHENS  fetch the announced web application once for each
//                       WHEN in turn (answers web_1, web_2, ...): a slot file
//                       that appears, or log:WORD+S, S seconds after a line of
//                       the slot's stderr.txt holds WORD
//   kill_vm FILE        SIGKILL the scenario's VM process once FILE (slot
//                       relative) appears
//   stop_vm FILE [WORD] SIGSTOP it instead, once FILE appears: a VM process
//                       that no longer answers. With WORD, at the first line
//                       of the slot's stderr.txt holding WORD that is written
//                       after FILE appeared (watched every few milliseconds,
//                       so that the stop lands inside the step that logged it)
//   cpu_window WHEN S   at WHEN (as for fetch_web_when), measure the VM
//                       process's CPU use over S seconds
//   bystander NAMES     another slot's VMs, registered from the first call on
//                       (foreign_vm); "left" checks pass over them
//
// Checks ("[expect]", one per line; TEXT takes \n, \t and \\ escapes):
//   outcome WORD, exit_status N, runs N
//   finish_file TEXT / no_finish_file, temporary_exit_file TEXT / no_temporary_exit_file
//   log TEXT / no_log TEXT            (slot's stderr.txt)
//   log_clean                         (stderr.txt is well-formed UTF-8 without a control
//                                      character but line feed and tab)
//   record TEXT / no_record TEXT      (the client's message record)
//   no_record_in_run N TEXT           (no record line of run N holds TEXT)
//   call WORDS / no_call WORDS        (VBoxManage calls; "*" matches one argument)
//   file PATH TEXT                    (slot file content)
//   same_file PATH PATH               (two slot files with equal content)
//   no_file_anywhere NAME             (no such file under the scenario's folder)
//   web TEXT / rd TEXT                (answer of the fetched port)
//   web_n N TEXT / no_web_n N TEXT    (answer of the Nth fetch_web_when)
//   monotonic PATH                    (the numbers in a slot file never decrease)
//   resumed PATH MIN                  (once one reached MIN, none is below it: a
//                                      restore went back at most to MIN, not the start)
//   floppy_guest TEXT                 (the guest's area of the slot's floppy image)
//   log_gap TEXT TEXT S               (the first stderr.txt line holding the second
//                                      TEXT (no blanks) is at least S seconds after
//                                      the first one holding the first)
//   vm_cpu_below PERCENT              (the cpu_window's measure)
//   after_vm_stop_below TEXT S        (the session's first stderr.txt line with TEXT, no
//                                      blanks, is at most S seconds after stop_vm
//                                      or an "[at]" stop)
//   no_call_in_run N WORDS            (no VBoxManage call of run N's wrapper matches)
//   exit_within S                     (the run going on at the first "[at]" sim or stop
//                                      event ended within S seconds of it)
//   twin_outcome WORD, twin_exit_status N, twin_no_call WORDS
//                                     (the "[at]" twin run's client and calls)
//   bystander_intact NAME             (a bystander VM: registered,
//                                      off, its disk in place, named by no call)
//   left none                         (no VM registered or running, no VM process;
//                                      bystanders do not count)
//   left registered                   (VM registered and stopped, with a snapshot)
//   left stopped                      (VM registered, not running, no VM process)
//   left no_process                   (no VM process, under QEMU no smbd either;
//                                      whatever is registered)
// A scenario whose task finishes and that names no "left" check is held to
// "left none".
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>
#include <wchar.h>
#include <wctype.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"

namespace {

struct Scenario {
  std::string name;
  // section name ("job", "schedule 2", ...) -> lines
  std::map<std::string, std::vector<std::string>> sections;
  std::map<std::string, std::string> options;
};

int failures = 0;
bool use_qemu = false;
// VMs of other slots that the scenario registers under other names (option
// bystander): never the task's, so "left" checks pass over them.
std::vector<std::string> bystanders;
// stop_vm stops the VM once in a scenario: FILE stays for later sessions.
bool vm_stop_done = false;
// What failed, one line each, for failed_checks.txt in the folder kept.
std::string failed_checks;

void fail(const std::string& what) {
  fprintf(stderr, "FAILED: %s\n", what.c_str());
  failed_checks += what + "\n";
  ++failures;
}

constexpr auto& read_text = tq_test::read_file;
constexpr auto& write_text = tq_test::write_file;

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> words;
  std::istringstream in(s);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

bool load_scenario(const std::string& path, Scenario& sc) {
  std::ifstream in(path);
  if (!in) return false;
  std::string base = path.substr(path.rfind('/') + 1);
  sc.name = base.substr(0, base.find('.'));
  std::string section;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.size() > 2 && t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      sc.sections[section];
      continue;
    }
    if (section.empty()) continue;  // the description before the first section
    bool raw = section == "job" || section == "guest";
    if (!raw && (t.empty() || t[0] == '#')) continue;
    sc.sections[section].push_back(raw ? line : t);
  }
  for (const std::string& o : sc.sections["options"]) {
    size_t sp = o.find(' ');
    sc.options[o.substr(0, sp)] = sp == std::string::npos ? "" : trim(o.substr(sp + 1));
  }
  return true;
}

// A matrix file is a scenario whose sections hold what its cells share, and
// one "[cell NAME]" section per cell, of lines "SECTION: LINE" that are added
// to that section ("options: KEY VALUE" sets an option). Running one cell
// runs the shared scenario with its lines added.
bool apply_cell(Scenario& sc, const std::string& cell) {
  auto it = sc.sections.find("cell " + cell);
  if (it == sc.sections.end()) return false;
  for (const std::string& line : it->second) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string section = trim(line.substr(0, colon));
    std::string text = trim(line.substr(colon + 1));
    if (section == "options") {
      size_t sp = text.find(' ');
      sc.options[text.substr(0, sp)] = sp == std::string::npos ? "" : trim(text.substr(sp + 1));
    } else {
      sc.sections[section].push_back(text);
    }
  }
  sc.name += "." + cell;
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

std::string option(const Scenario& sc, const std::string& key, const std::string& dflt = "") {
  auto it = sc.options.find(key);
  return it == sc.options.end() ? dflt : it->second;
}

bool has_option(const Scenario& sc, const std::string& key) { return sc.options.count(key) > 0; }

// Lines of a per-session section: "[name N]" for this session, else "[name]".
const std::vector<std::string>* session_section(const Scenario& sc, const std::string& name,
                                                int session) {
  auto it = sc.sections.find(name + " " + std::to_string(session));
  if (it != sc.sections.end()) return &it->second;
  it = sc.sections.find(name);
  if (it != sc.sections.end()) return &it->second;
  return nullptr;
}

// Runs a program with the given environment additions and collects its
// standard output.
std::string run_capture(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env_add) {
  int pfd[2];
  if (pipe(pfd) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pfd[1], 1);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 2);
    close(pfd[0]);
    for (const std::string& e : env_add) putenv(strdup(e.c_str()));
    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  close(pfd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pfd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pfd[0]);
  int status;
  waitpid(pid, &status, 0);
  return out;
}

// VM processes of this scenario: the stand-in's VM process whose settings
// file lies under `base`.
std::vector<pid_t> scenario_vm_processes(const std::string& base) {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (struct dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = read_text(std::string("/proc/") + e->d_name + "/cmdline");
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < cmd.size(); ++i) {
      if (cmd[i] == '\0') {
        args.push_back(cmd.substr(start, i - start));
        start = i + 1;
      }
    }
    if (args.size() < 2) continue;
    const std::string& exe = args[0];
    if (exe.size() < 12 || exe.compare(exe.size() - 12, 12, "tq_vmprocess") != 0) continue;
    if (args[1].compare(0, base.size(), base) == 0) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

// QEMU processes of this scenario (or others whose command line holds
// `program`, such as the smbd a QEMU starts): they run in its slot.
std::vector<pid_t> scenario_qemu_processes(const std::string& base,
                                           const char* program = "qemu-system") {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  if (!d) return pids;
  while (struct dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string proc = std::string("/proc/") + e->d_name;
    std::string cmd = read_text(proc + "/cmdline");
    // The program itself (argv[0]), not a command line that names it: QEMU's
    // names the smbd it starts.
    if (cmd.substr(0, cmd.find('\0')).find(program) == std::string::npos) continue;
    char cwd[4096];
    ssize_t n = readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0) continue;
    cwd[n] = 0;
    std::string stat = read_text(proc + "/stat");
    size_t rp = stat.rfind(')');
    if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') continue;
    if (std::string(cwd).compare(0, base.size(), base) == 0) pids.push_back(pid);
  }
  closedir(d);
  return pids;
}

// CPU seconds (user and system) of a process, or -1.
double process_cpu_seconds(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream in(stat.substr(rp + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; in >> f; ++i) {
    if (i == 14) ut = strtoull(f.c_str(), nullptr, 10);
    if (i == 15) {
      st = strtoull(f.c_str(), nullptr, 10);
      break;
    }
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Holds one of TQ_QEMU_GUESTS machine-wide places for a running guest: TCG
// guests are slow, and other test runs on the same machine run guests too.
// A twin run boots a second guest and holds two places, taken in their
// order and waiting for each: a runner that holds one place never waits for
// another unless it holds the lower ones, so two of them cannot block each
// other, and runners that want one place cannot starve it.
std::vector<int> take_guest_places(int n) {
  int places = getenv("TQ_QEMU_GUESTS") ? atoi(getenv("TQ_QEMU_GUESTS")) : 2;
  if (places < 1) places = 1;
  auto place = [](int i) {
    std::string path = "/tmp/tanquil-qemu-guest." + std::to_string(i) + ".lock";
    return open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  };
  std::vector<int> held;
  if (n > 1) {
    for (int i = 0; i < std::min(n, places); ++i) {
      int fd = place(i);
      if (fd >= 0 && flock(fd, LOCK_EX) == 0) held.push_back(fd);
    }
    return held;
  }
  for (;;) {
    for (int i = 0; i < places; ++i) {
      int fd = place(i);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) return {fd};
      close(fd);
    }
    usleep(500 * 1000);
  }
}

// The test guest's disk, built when missing; empty when it cannot be.
std::string test_guest_image() {
  const char* named = getenv("TQ_TEST_GUEST");
  if (named && *named) return named;
  std::string out = std::string(TQ_BINARY_DIR) + "/guest";
  std::string script = std::string(TQ_SOURCE_DIR) + "/scripts/build-test-guest.sh";
  mkdir(out.c_str(), 0755);
  std::string cmd = script + " " + out + " >" + out + ".log 2>&1";
  if (system(cmd.c_str()) != 0) {
    fprintf(stderr, "building the test guest failed, see %s.log\n", out.c_str());
    return "";
  }
  return out + "/test-guest.vdi";
}

bool on_path(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// The port after "localhost:" in the first record line holding `tag`.
int announced_port(const std::string& record, const std::string& tag) {
  size_t at = record.find(tag);
  if (at == std::string::npos) return 0;
  size_t lh = record.find("localhost:", at);
  if (lh == std::string::npos) return 0;
  return atoi(record.c_str() + lh + 10);
}

std::string fetch(int port, const char* request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    if (request && write(fd, request, strlen(request)) < 0) out = "";
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Local time of day in seconds, as the log lines give it.
double time_of_day() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  return lt.tm_hour * 3600 + lt.tm_min * 60 + lt.tm_sec;
}

struct Paths {
  std::string base, slot, vbox_home, job_dir;
};

// A listening socket on a free local port, as another program would hold it;
// 0 when none could be made.
int hold_local_port(int& fd) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    fd = -1;
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Whether a fetch_web_when point has come: a slot file exists, or S seconds
// have passed since the wrapper logged WORD (log:WORD+S). `seen_at` keeps
// when WORD was first seen (0: not yet), for one point at a time.
// With log_from, WORD counts only from that offset of stderr.txt on.
bool reached(const Paths& p, const std::string& when, double& seen_at, size_t log_from = 0) {
  if (when.compare(0, 4, "log:") != 0) return access((p.slot + "/" + when).c_str(), F_OK) == 0;
  size_t plus = when.find('+');
  std::string word = when.substr(4, plus == std::string::npos ? std::string::npos : plus - 4);
  double delay = plus == std::string::npos ? 0 : atof(when.c_str() + plus + 1);
  if (!seen_at && read_text(p.slot + "/stderr.txt").find(word, log_from) != std::string::npos)
    seen_at = now();
  if (!seen_at || now() < seen_at + delay) return false;
  seen_at = 0;
  return true;
}

struct SessionResult {
  std::string report;
  std::string record;
  std::string web, rd;
  std::vector<std::string> webs;  // fetch_web_when
  double vm_cpu_percent = -1;     // cpu_window
  std::string twin_report;        // the twin run's client ([at] twin)
  int twin_wrapper_pid = 0;
  double service_lost_at = -1;  // client time of the first [at] sim or stop event
  double vm_stopped_at = -1;    // stop_vm, local time of day in seconds
  size_t log_from = 0;          // where this session's part of stderr.txt starts
};

// The process id of the newest run's program in a client record, or 0.
int newest_run_pid(const std::string& record) {
  size_t at = record.rfind("\"event\": \"start\"");
  if (at == std::string::npos) return 0;
  size_t pid = record.find("\"pid\": ", at);
  return pid == std::string::npos ? 0 : atoi(record.c_str() + pid + 7);
}

// Runner events of a session ("[at N]": "WHEN ACTION ARGS", WHEN as for
// fetch_web_when, but a log:WORD of this session's part of stderr.txt only):
// "signal SIG" to the wrapper's newest run, "sim RULE" added to sim.conf from
// then on (a service that goes away for good), "twin" a second client running
// the same task in another slot at the same time (slot twin_slot, or
// twin_slot_N in session N > 1), "stop" SIGSTOP to the scenario's VM
// processes as stop_vm does (waiting a few seconds for one to exist, so that
// a stop at "Starting" lands as soon as QEMU is spawned).
struct AtEvent {
  std::string when, action, args;
  bool done = false;
  double seen_at = 0;
};

// The client's command line for one session of the task in `slot`.
std::vector<std::string> client_argv(const Scenario& sc, const Paths& p, int session,
                                     const std::string& slot, const std::string& report_file,
                                     const std::string& record_file,
                                     const std::string& schedule_file, bool with_job) {
  std::vector<std::string> argv = {std::string(TQ_TOOLS_BIN_DIR) + "/tq_client",
                                   "--slot",
                                   slot,
                                   "--no-live",
                                   "--quiet",
                                   "--report",
                                   report_file,
                                   "--record",
                                   record_file,
                                   "--schedule",
                                   schedule_file,
                                   "--path-prepend",
                                   TQ_SIM_BIN_DIR,
                                   "--env",
                                   "VBOX_USER_HOME=" + p.vbox_home,
                                   "--timeout",
                                   option(sc, "timeout", "90"),
                                   "--restarts",
                                   option(sc, "restarts", "0"),
                                   "--set",
                                   "checkpoint_period=1"};
  // The QEMU backend's shared base disks stay in the scenario's folder, not
  // the user's cache.
  argv.push_back("--env");
  argv.push_back("TANQUIL_QEMU_BASE_CACHE=" + p.base + "/bases");
  for (const std::string& e : split_words(option(sc, "env"))) {
    argv.push_back("--env");
    argv.push_back(e);
  }
  for (const std::string& a : split_words(option(sc, "client_args"))) argv.push_back(a);
  // A sandboxed wrapper keeps its VirtualBox home beside the project folder:
  // inside the scenario's own directory.
  argv.push_back("--set");
  argv.push_back("project_dir=" + p.base + "/project");
  if (with_job) {
    argv.push_back("--job");
    argv.push_back(p.job_dir);
  }
  if (!has_option(sc, "image_mtime_zero") && !use_qemu) {
    argv.push_back("--set");
    argv.push_back("file=vm_image.vdi 1048576");
  }
  if (!has_option(sc, "no_host_features")) {
    argv.push_back("--set");
    argv.push_back("host.p_features=fpu vmx sse2");
  }
  if (const auto* settings = session_section(sc, "settings", session)) {
    for (const std::string& s : *settings) {
      size_t eq = s.find('=');
      if (eq == std::string::npos) continue;
      argv.push_back("--set");
      argv.push_back(trim(s.substr(0, eq)) + "=" + trim(s.substr(eq + 1)));
    }
  }
  argv.push_back("--");
  argv.push_back(TQ_TANQUIL_PATH);
  if (use_qemu) {
    argv.push_back("--hypervisor");
    argv.push_back("qemu");
  }
  for (const std::string& a : split_words(option(sc, "wrapper_args"))) argv.push_back(a);

  return argv;
}

SessionResult run_session(const Scenario& sc, const Paths& p, int session) {
  SessionResult res;
  res.log_from = read_text(p.slot + "/stderr.txt").size();
  std::string sim_conf = "guest_script " + p.base +
                         "/guest.txt\n"
                         "startup_seconds 0.2\nsave_seconds 0.2\nvm_lifetime 150\n";
  // "[sim]" holds for every session, "[sim N]" adds to it for session N.
  auto shared_sim = sc.sections.find("sim");
  if (shared_sim != sc.sections.end()) sim_conf += joined(shared_sim->second);
  for (const std::string& b : bystanders) sim_conf += "foreign_vm " + b + " ../bystander_slot\n";
  auto session_sim = sc.sections.find("sim " + std::to_string(session));
  if (session_sim != sc.sections.end()) sim_conf += joined(session_sim->second);
  write_text(p.vbox_home + "/sim.conf", sim_conf);

  std::string schedule_file = p.base + "/schedule_" + std::to_string(session) + ".txt";
  const auto* schedule = session_section(sc, "schedule", session);
  write_text(schedule_file, schedule ? joined(*schedule) : "");

  std::string report_file = p.base + "/report_" + std::to_string(session) + ".json";
  std::string record_file = p.base + "/record_" + std::to_string(session) + ".jsonl";
  std::vector<std::string> argv =
      client_argv(sc, p, session, p.slot, report_file, record_file, schedule_file, session == 1);
  std::string out_file = p.base + "/client_" + std::to_string(session) + ".out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    std::vector<char*> av;
    for (const std::string& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  double deadline = now() + atof(option(sc, "timeout", "90").c_str()) + 60;
  std::vector<AtEvent> at_events;
  if (const auto* at = session_section(sc, "at", session)) {
    for (const std::string& line : *at) {
      std::vector<std::string> w = split_words(line);
      if (w.size() < 2) {
        fail("bad [at] line: " + line);
        continue;
      }
      AtEvent e;
      e.when = w[0];
      e.action = w[1];
      size_t rest = line.find(w[1], line.find(w[0]) + w[0].size()) + w[1].size();
      e.args = trim(line.substr(rest));
      at_events.push_back(e);
    }
  }
  // The sessions share stderr.txt: an event at a log line means a line of
  // this session, not one an earlier session wrote.
  const size_t log_from = res.log_from;
  pid_t twin_pid = 0;
  const double session_start = now();
  const std::string twin_suffix = session == 1 ? "" : "_" + std::to_string(session);
  std::string twin_report = p.base + "/twin_report" + twin_suffix + ".json",
              twin_record = p.base + "/twin_record" + twin_suffix + ".jsonl";
  bool want_web = has_option(sc, "fetch_web"), want_rd = has_option(sc, "fetch_rd");
  std::vector<std::string> web_when = split_words(option(sc, "fetch_web_when"));
  std::string kill_vm = option(sc, "kill_vm");
  std::vector<std::string> stop_vm = split_words(option(sc, "stop_vm"));
  std::vector<std::string> cpu_window = split_words(option(sc, "cpu_window"));
  double cpu_end = 0, cpu_start_time = 0, cpu_start = 0, seen_at = 0, cpu_seen_at = 0;
  pid_t cpu_pid = 0;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (res.webs.size() < web_when.size() && reached(p, web_when[res.webs.size()], seen_at)) {
      int port = announced_port(read_text(record_file), "web_graphics_url");
      res.webs.push_back(port ? fetch(port, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n") : "");
    }
    for (AtEvent& e : at_events) {
      if (e.done || !reached(p, e.when, e.seen_at, log_from)) continue;
      e.done = true;
      fprintf(stderr, "at %s: %s %s\n", e.when.c_str(), e.action.c_str(), e.args.c_str());
      if (e.action == "signal") {
        int sig = e.args == "KILL"   ? SIGKILL
                  : e.args == "TERM" ? SIGTERM
                  : e.args == "INT"  ? SIGINT
                  : e.args == "HUP"  ? SIGHUP
                                     : atoi(e.args.c_str());
        int target = newest_run_pid(read_text(record_file));
        if (target > 0 && sig > 0) {
          kill(target, sig);
        } else {
          fail("no wrapper to signal");
        }
      } else if (e.action == "remove") {
        unlink((p.slot + "/" + e.args).c_str());
      } else if (e.action == "sim") {
        if (res.service_lost_at < 0) res.service_lost_at = now() - session_start;
        write_text(p.vbox_home + "/sim.conf", read_text(p.vbox_home + "/sim.conf") + e.args + "\n");
      } else if (e.action == "twin") {
        std::string schedule = p.base + "/twin_schedule.txt";
        write_text(schedule, "");
        std::vector<std::string> targv =
            client_argv(sc, p, session, p.base + "/twin_slot" + twin_suffix, twin_report,
                        twin_record, schedule, true);
        // One run: the twin's client gives up on it after its first end.
        for (size_t i = 0; i + 1 < targv.size(); ++i) {
          if (targv[i] == "--timeout") targv[i + 1] = "60";
          if (targv[i] == "--restarts") targv[i + 1] = "0";
        }
        twin_pid = fork();
        if (twin_pid == 0) {
          int fd = open((p.base + "/twin_client" + twin_suffix + ".out").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC, 0644);
          dup2(fd, 1);
          dup2(fd, 2);
          std::vector<char*> av;
          for (const std::string& a : targv) av.push_back(const_cast<char*>(a.c_str()));
          av.push_back(nullptr);
          execv(av[0], av.data());
          _exit(127);
        }
      } else if (e.action == "stop") {
        std::vector<pid_t> vms = scenario_qemu_processes(p.slot);
        for (double give_up = now() + 10; vms.empty() && now() < give_up;) {
          usleep(1000);
          vms = scenario_qemu_processes(p.slot);
        }
        if (vms.empty()) fail("stop: no VM process to stop");
        for (pid_t vm : vms) kill(vm, SIGSTOP);
        res.vm_stopped_at = time_of_day();
        if (res.service_lost_at < 0) res.service_lost_at = now() - session_start;
      } else {
        fail("unknown [at] action " + e.action);
      }
    }
    if (!kill_vm.empty() && access((p.slot + "/" + kill_vm).c_str(), F_OK) == 0) {
      for (pid_t vm : scenario_qemu_processes(p.slot)) kill(vm, SIGKILL);
      kill_vm.clear();
    }
    if (!stop_vm.empty() && !vm_stop_done &&
        access((p.slot + "/" + stop_vm[0]).c_str(), F_OK) == 0) {
      vm_stop_done = true;
      if (stop_vm.size() > 1) {
        const std::string log_file = p.slot + "/stderr.txt";
        size_t from = read_text(log_file).size();
        double give_up = now() + 30;
        while (read_text(log_file).find(stop_vm[1], from) == std::string::npos) {
          if (now() > give_up) {
            fail("stop_vm: no line with " + stop_vm[1] + " after " + stop_vm[0]);
            break;
          }
          usleep(2 * 1000);
        }
      }
      for (pid_t vm : scenario_qemu_processes(p.slot)) kill(vm, SIGSTOP);
      res.vm_stopped_at = time_of_day();
      stop_vm.clear();
    }
    if (cpu_window.size() == 2 && !cpu_pid && reached(p, cpu_window[0], cpu_seen_at)) {
      std::vector<pid_t> vms = scenario_qemu_processes(p.slot);
      if (!vms.empty()) {
        cpu_pid = vms[0];
        cpu_start = process_cpu_seconds(cpu_pid);
        cpu_start_time = now();
        cpu_end = cpu_start_time + atof(cpu_window[1].c_str());
      }
    }
    if (cpu_pid > 0 && now() >= cpu_end) {
      double used = process_cpu_seconds(cpu_pid);
      if (used >= 0) res.vm_cpu_percent = (used - cpu_start) / (now() - cpu_start_time) * 100;
      fprintf(stderr, "VM CPU use over the window: %.1f %%\n", res.vm_cpu_percent);
      cpu_pid = -1;
    }
    if (now() > deadline) {
      fail("client session " + std::to_string(session) + " did not end");
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (want_web || want_rd) {
      std::string record = read_text(record_file);
      if (want_web) {
        int port = announced_port(record, "web_graphics_url");
        if (port) {
          res.web = fetch(port, "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n");
          want_web = false;
        }
      }
      if (want_rd) {
        int port = announced_port(record, "remote_desktop_addr");
        if (port) {
          res.rd = fetch(port, nullptr);
          want_rd = false;
        }
      }
    }
    // An event at a log line is meant to land inside the step that logged
    // it, which may take only milliseconds (a VM's creation).
    bool sharp = false;
    for (const AtEvent& e : at_events) sharp = sharp || (!e.done && e.when.rfind("log:", 0) == 0);
    usleep(sharp ? 2 * 1000 : 100 * 1000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("client session " + std::to_string(session) + " ended with status " +
         std::to_string(status) + ": " + read_text(out_file));
  }
  if (twin_pid > 0) {
    int twin_status = 0;
    double twin_deadline = now() + 90;
    while (waitpid(twin_pid, &twin_status, WNOHANG) != twin_pid) {
      if (now() > twin_deadline) {
        fail("the twin's client did not end");
        kill(twin_pid, SIGKILL);
        waitpid(twin_pid, &twin_status, 0);
        break;
      }
      usleep(100 * 1000);
    }
    res.twin_report = read_text(twin_report);
    res.twin_wrapper_pid = newest_run_pid(read_text(twin_record));
  }
  for (const AtEvent& e : at_events) {
    if (!e.done) fail("[at] event never came: " + e.when + " " + e.action);
  }
  res.report = read_text(report_file);
  res.record = read_text(record_file);
  // The next session's start replaces the slot's copy of the VM log: each
  // session's stays beside the scenario for a failure's reading.
  std::string vm_log = read_text(p.slot + (use_qemu ? "/qemu.log" : "/VBox.log"));
  if (!vm_log.empty()) write_text(p.base + "/vm_log_" + std::to_string(session) + ".txt", vm_log);
  return res;
}

std::string json_field(const std::string& json, const std::string& key) {
  std::string pat = "\"" + key + "\": ";
  size_t at = json.find(pat);
  if (at == std::string::npos) return "";
  at += pat.size();
  if (json[at] == '"') {
    size_t end = json.find('"', at + 1);
    return json.substr(at + 1, end - at - 1);
  }
  size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

// The offset of the first byte of `text` that is not well-formed UTF-8 or
// starts a control character other than line feed and tab; npos if none.
size_t first_unclean_byte(const std::string& text) {
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (!utf8) return 0;
  locale_t old = uselocale(utf8);
  size_t bad = std::string::npos;
  mbstate_t st{};
  for (size_t i = 0; i < text.size();) {
    wchar_t wc = 0;
    size_t n = mbrtowc(&wc, text.data() + i, text.size() - i, &st);
    if (n == 0) n = 1;  // a NUL byte: a control character
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ||
        (iswcntrl(static_cast<wint_t>(wc)) && wc != L'\n' && wc != L'\t')) {
      bad = i;
      break;
    }
    i += n;
  }
  uselocale(old);
  freelocale(utf8);
  return bad;
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Arguments of every VBoxManage call (without "-q").
// With only_ppid, the calls of that process alone (a twin run's wrapper).
std::vector<std::vector<std::string>> vbox_calls(const std::string& vbox_home, int only_ppid = 0) {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(read_text(vbox_home + "/calls.log"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      fields.push_back(
          line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() < 7) continue;
    if (only_ppid && atoi(fields[5].c_str()) != only_ppid) continue;
    std::vector<std::string> args;
    for (size_t i = 6; i < fields.size(); ++i) {
      if (i == 6 && fields[i] == "-q") continue;
      args.push_back(fields[i]);
    }
    calls.push_back(args);
  }
  return calls;
}

bool call_matches(const std::vector<std::string>& args, const std::vector<std::string>& words) {
  if (args.size() < words.size()) return false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "*" && words[i] != args[i]) return false;
  }
  return true;
}

bool file_anywhere(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n == name) found = true;
    std::string path = dir + "/" + n;
    struct stat st;
    if (!found && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      found = file_anywhere(path, name);
    }
    if (found) break;
  }
  closedir(d);
  return found;
}

// What a QEMU VM leaves in the slot: its folder with the configuration (the
// "registration") and its converted disk, whose snapshots hold checkpoints
// and a saved state.
void check_left_qemu(const std::string& what, const Paths& p) {
  std::vector<pid_t> procs = scenario_qemu_processes(p.base);
  if (!procs.empty()) fail("a QEMU process is still alive: pid " + std::to_string(procs[0]));
  std::vector<pid_t> smbds = scenario_qemu_processes(p.base, "smbd");
  if (!smbds.empty()) fail("an smbd process is still alive: pid " + std::to_string(smbds[0]));
  std::vector<std::string> configs, disks;
  DIR* d = opendir(p.slot.c_str());
  while (d) {
    struct dirent* e = readdir(d);
    if (!e) break;
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (n.size() > 6 && n.compare(n.size() - 6, 6, ".qcow2") == 0) disks.push_back(n);
    std::string cfg = p.slot + "/" + n + "/" + n + ".qemu.json";
    if (access(cfg.c_str(), F_OK) == 0) configs.push_back(cfg);
  }
  if (d) closedir(d);
  if (what == "no_process") return;  // the processes alone: a half-made VM may stay
  if (what == "none") {
    if (!configs.empty()) fail("a VM configuration is left: " + configs[0]);
    if (!disks.empty()) fail("a converted disk is left: " + disks[0]);
  } else if (what == "registered" || what == "stopped") {
    if (configs.empty()) fail("no VM configuration is left");
    if (what == "registered") {
      std::string snaps;
      for (const std::string& q : disks)
        snaps +=
            run_capture({"/bin/sh", "-c", "qemu-img snapshot -l -U \"$0\"", p.slot + "/" + q}, {});
      if (snaps.find("orvex_") == std::string::npos && snaps.find("tq_saved") == std::string::npos)
        fail("the VM's disk has no snapshot: " + snaps);
    }
  } else {
    fail("unknown left check " + what);
  }
}

// The numbers of a slot file, one per line.
std::vector<double> numbers_of(const std::string& path) {
  std::vector<double> v;
  std::istringstream in(read_text(path));
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// The time of day, in seconds, of the first log line holding `what`
// ("YYYY-MM-DD HH:MM:SS (pid): ...") from offset `from` on, or -1.
double log_time_of(const std::string& log, const std::string& what, size_t from = 0) {
  size_t at = log.find(what, from);
  if (at == std::string::npos) return -1;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  int h = 0, m = 0, sec = 0;
  if (sscanf(log.c_str() + line, "%*d-%*d-%*d %d:%d:%d", &h, &m, &sec) != 3) return -1;
  return h * 3600 + m * 60 + sec;
}

void check_left(const std::string& what, const Paths& p) {
  if (use_qemu) {
    check_left_qemu(what, p);
    return;
  }
  std::string vbm = std::string(TQ_SIM_BIN_DIR) + "/VBoxManage";
  std::vector<std::string> env = {"VBOX_USER_HOME=" + p.vbox_home};
  std::string vms = run_capture({vbm, "-q", "list", "vms"}, env);
  std::string running = run_capture({vbm, "-q", "list", "runningvms"}, env);
  std::vector<pid_t> procs = scenario_vm_processes(p.base);
  if (!trim(running).empty()) fail("a VM is still running: " + running);
  if (!procs.empty()) fail("a VM process is still alive: pid " + std::to_string(procs[0]));
  std::string ours;
  std::istringstream lines(vms);
  for (std::string line; std::getline(lines, line);) {
    bool other = false;
    for (const std::string& b : bystanders) other = other || line.rfind("\"" + b + "\"", 0) == 0;
    if (!other) ours += line + "\n";
  }
  vms = ours;
  if (what == "none") {
    if (!trim(vms).empty()) fail("a VM is still registered: " + vms);
  } else if (what == "registered") {
    if (trim(vms).empty()) {
      fail("no VM is registered");
      return;
    }
    std::string name = vms.substr(1, vms.find('"', 1) - 1);
    std::string snaps = run_capture({vbm, "-q", "snapshot", name, "list"}, env);
    if (trim(snaps).empty() || snaps.find("does not have any snapshots") != std::string::npos) {
      fail("the registered VM has no snapshot: " + snaps);
    }
  } else if (what == "stopped") {
    if (trim(vms).empty()) fail("no VM is registered");
  } else if (what != "no_process") {
    fail("unknown left check " + what);
  }
}

void check_expectations(const std::vector<std::string>& checks, const Paths& p,
                        const SessionResult& res) {
  std::string log = read_text(p.slot + "/stderr.txt");
  // Under QEMU no line may speak of the other hypervisor.
  if (use_qemu) {
    for (const char* word : {"VirtualBox", "vboxheadless", "VBox.log"}) {
      if (log.find(word) != std::string::npos) fail(std::string("log under QEMU names ") + word);
    }
  }
  for (const std::string& c : checks) {
    size_t sp = c.find(' ');
    std::string key = c.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : c.substr(sp + 1);
    std::string text = unescape(arg);
    if (key == "outcome") {
      if (json_field(res.report, "outcome") != arg)
        fail("outcome " + json_field(res.report, "outcome") + ", expected " + arg);
    } else if (key == "exit_status") {
      if (json_field(res.report, "exit_status") != arg)
        fail("exit status " + json_field(res.report, "exit_status") + ", expected " + arg);
    } else if (key == "runs") {
      size_t n = count_of(res.record, "\"event\": \"start\"");
      if (std::to_string(n) != arg) fail("runs " + std::to_string(n) + ", expected " + arg);
    } else if (key == "finish_file" || key == "temporary_exit_file") {
      std::string path =
          p.slot + (key == "finish_file" ? "/orvex_finish_called" : "/orvex_temporary_exit");
      struct stat st;
      if (stat(path.c_str(), &st) != 0) {
        fail(key + " missing");
      } else if (read_text(path) != text) {
        fail(key + " holds '" + read_text(path) + "', expected '" + text + "'");
      }
    } else if (key == "no_finish_file" || key == "no_temporary_exit_file") {
      std::string path =
          p.slot + (key == "no_finish_file" ? "/orvex_finish_called" : "/orvex_temporary_exit");
      if (access(path.c_str(), F_OK) == 0) fail(key + ": it exists: " + read_text(path));
    } else if (key == "log") {
      if (log.find(text) == std::string::npos) fail("log lacks: " + arg);
    } else if (key == "no_log") {
      if (log.find(text) != std::string::npos) fail("log has: " + arg);
    } else if (key == "log_clean") {
      size_t bad = first_unclean_byte(log);
      if (bad != std::string::npos) {
        size_t bol = log.rfind('\n', bad);
        bol = bol == std::string::npos ? 0 : bol + 1;
        fail("log has a raw byte " + std::to_string(static_cast<unsigned char>(log[bad])) +
             " in the line: " + log.substr(bol, log.find('\n', bad) - bol));
      }
    } else if (key == "record") {
      if (res.record.find(text) == std::string::npos) fail("record lacks: " + arg);
    } else if (key == "no_record") {
      if (res.record.find(text) != std::string::npos) fail("record has: " + arg);
    } else if (key == "no_record_in_run") {
      // No message of run N carries TEXT.
      size_t sp2 = arg.find(' ');
      std::string run = "\"run\": " + arg.substr(0, sp2) + ",";
      std::string want = sp2 == std::string::npos ? "" : unescape(arg.substr(sp2 + 1));
      std::istringstream in(res.record);
      std::string line;
      bool any_run_line = false;
      while (std::getline(in, line)) {
        if (line.find(run) == std::string::npos) continue;
        any_run_line = true;
        if (line.find(want) != std::string::npos) fail("record of run has: " + line);
      }
      if (!any_run_line) fail("no record lines of run " + arg.substr(0, sp2));
    } else if (key == "call" || key == "no_call") {
      std::vector<std::string> words = split_words(arg);
      bool seen = false;
      for (const auto& call : vbox_calls(p.vbox_home)) seen = seen || call_matches(call, words);
      if (key == "call" && !seen) fail("no VBoxManage call: " + arg);
      if (key == "no_call" && seen) fail("unwanted VBoxManage call: " + arg);
    } else if (key == "file") {
      size_t sp2 = arg.find(' ');
      std::string path = p.slot + "/" + arg.substr(0, sp2);
      std::string want = sp2 == std::string::npos ? "" : unescape(arg.substr(sp2 + 1));
      if (access(path.c_str(), F_OK) != 0) {
        fail("file missing: " + path);
      } else if (read_text(path) != want) {
        fail("file " + path + " holds '" + read_text(path) + "'");
      }
    } else if (key == "same_file") {
      std::vector<std::string> two = split_words(arg);
      if (two.size() != 2) {
        fail("same_file needs two paths");
        continue;
      }
      std::string a = p.slot + "/" + two[0], b = p.slot + "/" + two[1];
      if (access(a.c_str(), F_OK) != 0 || access(b.c_str(), F_OK) != 0) {
        fail("same_file: missing " + two[0] + " or " + two[1]);
      } else if (read_text(a) != read_text(b)) {
        fail("files differ: " + two[0] + " '" + read_text(a) + "' and " + two[1] + " '" +
             read_text(b) + "'");
      }
    } else if (key == "no_file_anywhere") {
      if (file_anywhere(p.base, arg)) fail("file exists: " + arg);
      if (access(arg.c_str(), F_OK) == 0) fail("file exists in the runner's directory: " + arg);
    } else if (key == "web" || key == "rd") {
      const std::string& got = key == "web" ? res.web : res.rd;
      if (got.find(text) == std::string::npos) fail(key + " answer lacks '" + arg + "': " + got);
    } else if (key == "web_n" || key == "no_web_n") {
      size_t sp2 = arg.find(' ');
      size_t n = static_cast<size_t>(atoi(arg.c_str()));
      std::string want = sp2 == std::string::npos ? "" : unescape(arg.substr(sp2 + 1));
      if (n < 1 || n > res.webs.size()) {
        fail("no web fetch " + arg.substr(0, sp2));
      } else if ((res.webs[n - 1].find(want) != std::string::npos) != (key == "web_n")) {
        fail(key + " " + arg + ": the answer was '" + res.webs[n - 1] + "'");
      }
    } else if (key == "monotonic" || key == "resumed") {
      std::vector<std::string> w = split_words(arg);
      std::vector<double> v = numbers_of(p.slot + "/" + w.at(0));
      if (v.size() < 2) {
        fail(key + ": " + w[0] + " has " + std::to_string(v.size()) + " numbers");
        continue;
      }
      size_t drops = 0;
      for (size_t i = 1; i < v.size(); ++i) drops += v[i] < v[i - 1];
      if (key == "monotonic" && drops) fail(w[0] + " decreases: " + read_text(p.slot + "/" + w[0]));
      if (key == "resumed") {
        double min = atof(w.at(1).c_str());
        bool reached = false;
        for (double x : v) {
          if (reached && x < min) {
            fail(w[0] + " went back to " + std::to_string(x) + ", below " + w[1]);
            break;
          }
          reached = reached || x >= min;
        }
        if (!reached) fail(w[0] + " never reached " + w[1]);
        fprintf(stderr, "%s: %zu values, %zu drops\n", w[0].c_str(), v.size(), drops);
      }
    } else if (key == "log_gap") {
      std::vector<std::string> w = split_words(arg);
      double a = log_time_of(log, w.at(0)), b = log_time_of(log, w.at(1));
      double want = atof(w.at(2).c_str());
      if (a < 0 || b < 0) {
        fail("log_gap: no line with " + w[0] + " or " + w[1]);
      } else {
        fprintf(stderr, "log_gap %s -> %s: %.0f s\n", w[0].c_str(), w[1].c_str(), b - a);
        if (b - a < want)
          fail("log_gap " + w[0] + " -> " + w[1] + " only " + std::to_string(b - a));
      }
    } else if (key == "floppy_guest") {
      // The guest's area starts at byte 14335 of the 28672-byte image.
      std::string image;
      DIR* d = opendir(p.slot.c_str());
      while (struct dirent* e = d ? readdir(d) : nullptr) {
        if (strncmp(e->d_name, "vm_floppy", 9) == 0) image = p.slot + "/" + e->d_name;
      }
      if (d) closedir(d);
      std::string bytes = image.empty() ? "" : read_text(image);
      std::string area = bytes.size() > 14335 ? bytes.substr(14335) : "";
      if (area.find(text) == std::string::npos) fail("the floppy's guest area lacks '" + arg + "'");
    } else if (key == "vm_cpu_below") {
      if (res.vm_cpu_percent < 0) {
        fail("no CPU measure of the VM");
      } else if (res.vm_cpu_percent >= atof(arg.c_str())) {
        fail("VM CPU use " + std::to_string(res.vm_cpu_percent) + " %, expected below " + arg);
      }
    } else if (key == "after_vm_stop_below") {
      std::vector<std::string> w = split_words(arg);
      double at = log_time_of(log, w.at(0), res.log_from);
      if (res.vm_stopped_at < 0 || at < 0) {
        fail("after_vm_stop_below: the VM was not stopped, or no line with " + w[0]);
      } else {
        double gap = at - res.vm_stopped_at;
        if (gap < -43200) gap += 86400;  // past midnight
        fprintf(stderr, "VM stopped -> %s: %.0f s\n", w[0].c_str(), gap);
        if (gap > atof(w.at(1).c_str()))
          fail("after_vm_stop_below " + arg + ": took " + std::to_string(gap) + " s");
      }
    } else if (key == "left") {
      check_left(arg, p);
    } else if (key == "no_call_in_run") {
      // No VBoxManage call made by run N's wrapper matches.
      std::vector<std::string> words = split_words(arg);
      int n = words.empty() ? 0 : atoi(words[0].c_str());
      words.erase(words.begin());
      int pid = 0;
      size_t at = 0;
      for (int i = 0; i < n && at != std::string::npos; ++i) {
        at = res.record.find("\"event\": \"start\"", i ? at + 1 : 0);
      }
      if (at != std::string::npos) {
        size_t pp = res.record.find("\"pid\": ", at);
        if (pp != std::string::npos) pid = atoi(res.record.c_str() + pp + 7);
      }
      if (!pid) {
        fail("no run " + std::to_string(n));
        continue;
      }
      for (const auto& call : vbox_calls(p.vbox_home, pid)) {
        if (call_matches(call, words))
          fail("run " + arg.substr(0, arg.find(' ')) + " called:" + arg.substr(arg.find(' ')));
      }
    } else if (key == "exit_within") {
      // The run going on when the service went away ended within S seconds.
      if (res.service_lost_at < 0) {
        fail("exit_within: the service was never lost");
        continue;
      }
      double end = -1;
      std::istringstream in(res.record);
      for (std::string line; std::getline(in, line);) {
        if (line.find("\"event\": \"exit\"") == std::string::npos) continue;
        double t = atof(line.c_str() + line.find("\"t\": ") + 5);
        if (t >= res.service_lost_at) {
          end = t;
          break;
        }
      }
      if (end < 0) {
        fail("exit_within: no run ended after the service went away");
        continue;
      }
      fprintf(stderr, "service lost at %.1f s, the run ended at %.1f s: %.1f s later\n",
              res.service_lost_at, end, end - res.service_lost_at);
      if (end - res.service_lost_at > atof(arg.c_str()))
        fail("the run ended " + std::to_string(end - res.service_lost_at) +
             " s after the service went away");
    } else if (key == "twin_exit_status") {
      if (json_field(res.twin_report, "exit_status") != arg)
        fail("twin exit status '" + json_field(res.twin_report, "exit_status") + "', expected " +
             arg);
    } else if (key == "twin_outcome") {
      if (json_field(res.twin_report, "outcome") != arg)
        fail("twin outcome '" + json_field(res.twin_report, "outcome") + "', expected " + arg);
    } else if (key == "twin_no_call") {
      std::vector<std::string> words = split_words(arg);
      if (!res.twin_wrapper_pid) fail("no twin run");
      for (const auto& call : vbox_calls(p.vbox_home, res.twin_wrapper_pid)) {
        if (call_matches(call, words)) fail("the twin called: " + arg);
      }
    } else if (key == "bystander_intact") {
      // Another slot's VM: still registered, its disk in place, and no call
      // of any run ever named it.
      for (const std::string& log : {std::string("/calls.log"), std::string("/calls_1.log"),
                                     std::string("/calls_2.log"), std::string("/calls_3.log")}) {
        if (read_text(p.vbox_home + log).find(arg) != std::string::npos)
          fail("a call named the bystander VM " + arg + " (" + log + ")");
      }
      std::string vbm = std::string(TQ_SIM_BIN_DIR) + "/VBoxManage";
      std::string info = run_capture({vbm, "-q", "showvminfo", arg, "--machinereadable"},
                                     {"VBOX_USER_HOME=" + p.vbox_home});
      if (info.find("VMState=\"poweroff\"") == std::string::npos)
        fail("the bystander VM " + arg + " is not registered and off: " + info);
      if (!file_anywhere(p.base, arg + ".vdi")) fail("the bystander's disk is gone");
    } else {
      fail("unknown check " + key);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s SCENARIO_FILE [CELL]\n", argv[0]);
    return 2;
  }
  Scenario sc;
  if (!load_scenario(argv[1], sc)) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  if (argc == 3 && !apply_cell(sc, argv[2])) {
    fprintf(stderr, "%s has no cell %s\n", argv[1], argv[2]);
    return 2;
  }
  bystanders = split_words(option(sc, "bystander"));
  double t0 = now();
  static const char* const known[] = {
      "sessions",         "restarts",         "timeout",     "wrapper_args",   "slot_name",
      "image_mtime_zero", "no_host_features", "checkpoint",  "shared_symlink", "fetch_web",
      "fetch_rd",         "busy_port",        "env",         "qemu",           "fetch_web_when",
      "kill_vm",          "cpu_window",       "client_args", "bystander",      "stop_vm"};
  for (const auto& o : sc.options) {
    bool ok = false;
    for (const char* k : known) ok = ok || o.first == k;
    if (!ok) fail("unknown option " + o.first);
  }

  Paths p;
  tq_test::ScratchDir scratch("e2e_" + sc.name);
  if (!scratch.ok()) {
    perror("mkdtemp");
    return 2;
  }
  p.base = scratch.path();
  p.slot = p.base + "/" + option(sc, "slot_name", "slot");
  p.vbox_home = p.base + "/vbox";
  p.job_dir = p.base + "/job";
  mkdir(p.vbox_home.c_str(), 0700);
  mkdir(p.job_dir.c_str(), 0755);
  mkdir((p.base + "/project").c_str(), 0755);
  write_text(p.job_dir + "/vbox_job.xml", joined(sc.sections["job"]));
  write_text(p.base + "/guest.txt", joined(sc.sections["guest"]));
  use_qemu = has_option(sc, "qemu");
  std::vector<int> guest_places;
  double waited = 0;
  if (use_qemu) {
    if (!on_path("qemu-system-x86_64") || !on_path("qemu-img")) {
      fprintf(stderr, "scenario %s: skipped, QEMU is not installed\n", sc.name.c_str());
      return 77;
    }
    std::string image = test_guest_image();
    if (image.empty()) return 2;
    // A link to a copy dated at the epoch, as image_mtime_zero: the first
    // periodic checkpoint comes at a known time.
    std::string copy = p.base + "/test-guest.vdi";
    std::string cp = "cp '" + image + "' '" + copy + "'";
    if (system(cp.c_str()) != 0) fail("cannot copy the test guest");
    utimbuf times{0, 0};
    utime(copy.c_str(), &times);
    if (symlink(copy.c_str(), (p.job_dir + "/vm_image.vdi").c_str()) != 0) fail("symlink");
    mkdir((p.job_dir + "/shared").c_str(), 0755);
    write_text(p.job_dir + "/shared/workunit.steps", joined(sc.sections["guest"]));
    bool twin = false;
    for (const auto& section : sc.sections) {
      if (section.first.rfind("at", 0) != 0) continue;
      for (const std::string& line : section.second) {
        std::vector<std::string> w = split_words(line);
        twin = twin || (w.size() >= 2 && w[1] == "twin");
      }
    }
    guest_places = take_guest_places(twin ? 2 : 1);
    waited = now() - t0;
    t0 = now();
  }

  if (has_option(sc, "image_mtime_zero")) {
    // A link in the slot to an image dated at the epoch.
    std::string image = p.base + "/image_epoch.vdi";
    write_text(image, std::string(4096, '\0'));
    utimbuf times{0, 0};
    utime(image.c_str(), &times);
    if (symlink(image.c_str(), (p.job_dir + "/vm_image.vdi").c_str()) != 0) fail("symlink");
  }
  int busy_fd = -1;
  int busy_port = has_option(sc, "busy_port") ? hold_local_port(busy_fd) : 0;
  if (has_option(sc, "busy_port") && !busy_port) fail("cannot hold a local port");
  if (has_option(sc, "checkpoint") || busy_port) {
    std::vector<std::string> ec = split_words(option(sc, "checkpoint", "0 0"));
    std::string ports =
        busy_port ? "<webapi_port>" + std::to_string(busy_port) + "</webapi_port>\n" : "";
    write_text(p.job_dir + "/vbox_checkpoint.xml",
               "<vbox_checkpoint>\n<elapsed_time>" + ec.at(0) + "</elapsed_time>\n<cpu_time>" +
                   ec.at(1) + "</cpu_time>\n" + ports + "</vbox_checkpoint>\n");
  }
  if (has_option(sc, "shared_symlink")) {
    std::string secret = p.base + "/host_secret.txt";
    write_text(secret, "HOST-SECRET-CONTENT\n");
    mkdir((p.job_dir + "/shared").c_str(), 0755);
    for (const std::string& name : split_words(option(sc, "shared_symlink"))) {
      if (symlink(secret.c_str(), (p.job_dir + "/shared/" + name).c_str())) fail("symlink");
    }
  }

  int sessions = atoi(option(sc, "sessions", "1").c_str());
  for (int s = 1; s <= sessions; ++s) {
    SessionResult res = run_session(sc, p, s);
    auto it = sc.sections.find("expect " + std::to_string(s));
    if (it != sc.sections.end()) check_expectations(it->second, p, res);
    if (s == sessions) {
      check_expectations(sc.sections["expect"], p, res);
      // A finished task leaves no VM behind unless the scenario says what
      // it leaves.
      bool says_left = false;
      for (const std::string& c : sc.sections["expect"])
        says_left = says_left || c.rfind("left ", 0) == 0;
      if (!says_left && json_field(res.report, "outcome") == "finished") check_left("none", p);
    }
    // Each session's checks see only its own VBoxManage calls.
    rename((p.vbox_home + "/calls.log").c_str(),
           (p.vbox_home + "/calls_" + std::to_string(s) + ".log").c_str());
  }

  if (busy_fd >= 0) close(busy_fd);
  // Whatever a failed scenario left running goes now; it is ours by its path.
  for (pid_t pid : scenario_vm_processes(p.base)) kill(pid, SIGKILL);
  for (pid_t pid : scenario_qemu_processes(p.base)) {
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
  }
  for (pid_t pid : scenario_qemu_processes(p.base, "smbd")) kill(pid, SIGKILL);
  for (int fd : guest_places) close(fd);

  fprintf(stderr, "scenario %s: %s in %.1f s (%s)\n", sc.name.c_str(),
          failures ? "FAILED" : "passed", now() - t0, p.base.c_str());
  if (use_qemu) fprintf(stderr, "waited %.1f s for a guest place\n", waited);
  if (failures != 0 || getenv("TQ_E2E_KEEP")) scratch.keep();
  // The folder kept for a look says itself what went wrong.
  if (failures != 0) write_text(p.base + "/failed_checks.txt", failed_checks);
  return failures ? 1 : 0;
}
