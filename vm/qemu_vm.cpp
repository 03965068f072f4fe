/*
 * Runs a virtual machine as a QEMU process and reports on it in the state names VirtualBox uses.
 * create_vm turns the job's settings into a full command line and stores it as JSON; start reads
 * that back, spawns QEMU with its CPUs held, connects over QMP, loads a saved state if one is due
 * and lets the guest run. From then on poll combines the run state, the queued events and the exit
 * status into one state and copies console lines into the VM log. Snapshots go through QMP while
 * QEMU runs and through qemu-img otherwise. A network relay and a CPU throttling thread live
 * beside the process and have to be stopped with it.
 */
#include "vm/qemu_vm.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "floppy/floppyio.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
#include "vm/vbox_vm.h"

// Handed to both posix_spawn calls below, so qemu-img and QEMU inherit the wrapper's environment.
extern char** environ;

namespace qemu {

using json = nlohmann::json;

namespace {

// Seconds on the monotonic clock, which a change of the host's date does not move. Only
// differences between two readings mean anything.
double mono_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// nanosleep writes the time still left back into ts, so after a signal the loop sleeps the rest
// and not the whole span again. 0.01 becomes 0 s and 10000000 ns.
void nap(double seconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Reads to the end of the stream and not by file size, so it also works for /proc files, whose
// reported size is 0. When the file cannot be opened `out` is left as it was; callers that ignore
// the result pass in an empty string.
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
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string s = text.substr(0, text.find('\n'));
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// A program found on PATH, or empty.
std::string find_on_path(const std::string& name) {
  // A name with a slash is a path already and is not searched for, as in a shell.
  if (name.find('/') != std::string::npos) {
    return access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t pos = 0;
  // `<=` and not `<`: a PATH that ends in a colon has one more, empty entry at pos == size.
  // "/bin:" gives "/bin" and then the current directory.
  while (pos <= p.size()) {
    size_t end = p.find(':', pos);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(pos, end - pos);
    // An empty PATH entry stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // A directory can pass the X_OK test too, so the candidate must also be a regular file.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    pos = end + 1;
  }
  return std::string();
}

// Runs argv (argv[0] a path) with stdout and stderr merged into `output`,
// stdin on /dev/null; the exit status as from waitpid, or -1 when it could
// not run; killed at the deadline (ERR_TIMEOUT).
int run_tool(const std::vector<std::string>& argv, std::string& output, double timeout) {
  output.clear();
  int pipefd[2];
  // Close-on-exec keeps the pipe's own two descriptors out of the tool; the copies that dup2 makes
  // on 1 and 2 do not carry the flag and stay open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With group 0 the tool leads a new process group whose id is its pid, so the kill at the
  // deadline reaches the helpers it started as well.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must stay unchanged until posix_spawn has
  // returned.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write end has to go before the loop below: while it is open, read would never
  // report the end of the output.
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    output = std::string("cannot run ") + argv[0] + ": " + strerror(rc);
    return -1;
  }
  double deadline = mono_now() + timeout;
  bool timed_out = false;
  for (;;) {
    double left = deadline - mono_now();
    if (left <= 0) {
      timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    struct pollfd p = {pipefd[0], POLLIN, 0};
    // Rounded up by one millisecond, so that a remainder such as 0.0004 s waits 1 ms and does not
    // spin with a timeout of 0.
    int n = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (n < 0 && errno == EINTR) continue;
    // Nothing to read yet: back to the top, where the deadline is tested.
    if (n <= 0) continue;
    char buf[8192];
    ssize_t got = read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of output: the last process holding the write end has closed it. The status is collected
    // after the loop.
    if (got <= 0) break;
    output.append(buf, static_cast<size_t>(got));
  }
  close(pipefd[0]);
  int status = 0;
  // The child is waited for after a kill at the deadline as well, so no zombie stays behind.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return timed_out ? ERR_TIMEOUT : status;
}

// The sign test sorts out run_tool's -1 before the wait macros look at the value. A tool that died
// by a signal is not a success either.
bool exited_ok(int status) { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Called by nftw for each entry. remove takes files and empty directories alike; a failure returns
// non-zero, which ends the walk and leaves the remaining entries in place.
int remove_tree_entry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// Removes a directory and everything in it without following links.
void remove_tree(const std::string& path) {
  // FTW_DEPTH reports a directory after its contents, so it is empty when its turn comes; FTW_PHYS
  // reports a link itself and not its target. 16 bounds the directories held open at once.
  nftw(path.c_str(), remove_tree_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Makes each level in turn: "/a/b" gives mkdir "/a" and then "/a/b". Results are ignored because a
// level that exists already is the usual case, so a real failure shows up when something is first
// written there.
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

// For the control files of a cgroup. There is no O_CREAT, so a file the kernel does not offer is a
// failure and not a new plain file. The value goes out in one write, since the kernel acts on each
// write by itself; a short one counts as failed.
bool write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Appends to the VM log; QEMU appends to the same file, both with O_APPEND.
void append_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  // Continues after a short write. On an error the rest of the text is dropped: a log line is not
  // worth failing a VM operation for.
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fd);
}

// QEMU option values separate their parts with commas: a comma in a path is
// written twice.
std::string opt_escape(const std::string& s) {
  // "a,b.iso" becomes "a,,b.iso". Without this QEMU would read "b.iso" as the next option of the
  // same argument.
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// The name smbd acts as for the guest. Read from /etc/passwd rather than
// through the name service, which a static binary cannot load.
std::string effective_user_name() {
  std::string passwd;
  read_text("/etc/passwd", passwd);
  std::istringstream lines(passwd);
  std::string line;
  // The third field of a passwd line is compared as text. In "user:x:1000:" the colons a, b and c
  // are at 4, 6 and 11, so four characters from 7 are the uid and the first four are the name.
  const std::string uid = std::to_string(geteuid());
  while (std::getline(lines, line)) {
    size_t a = line.find(':');
    // A missing colon is passed on as npos through b to c, so the one test of c below also rejects
    // lines with too few fields.
    size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    size_t c = b == std::string::npos ? b : line.find(':', b + 1);
    if (c != std::string::npos && line.compare(b + 1, c - b - 1, uid) == 0) {
      return line.substr(0, a);
    }
  }
  // Reached when no passwd line has this uid, which is common in containers.
  const char* env = getenv("USER");
  return env && *env ? env : "nobody";
}

// A port counts as free when a bind to it on loopback succeeds. The socket is closed again at
// once, so the port is not held for the caller.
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

// The number in a checkpoint's tag, by which checkpoints are ordered: "orvex_3600" gives 3600.
// Another prefix or trailing text, as in "orvex_12a", gives -1, which ranks below each real
// checkpoint.
long snapshot_seconds(const std::string& tag) {
  if (tag.compare(0, 6, "orvex_") != 0) return -1;
  char* end = nullptr;
  long v = strtol(tag.c_str() + 6, &end, 10);
  return end && *end == '\0' ? v : -1;
}

// Milliseconds since `epoch` as VirtualBox's "HH:MM:SS.ffffff" log time.
std::string log_time(double epoch) {
  double t = mono_now() - epoch;
  // A negative span would print minus signs inside the fields, so it is shown as zero.
  if (t < 0) t = 0;
  long long us = static_cast<long long>(t * 1e6);
  char buf[48];
  // 3661.5 seconds are 3661500000 us: 1 hour, 61 % 60 = 1 minute, 3661 % 60 = 1 second and 500000
  // us, printed as "01:01:01.500000".
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%06lld", us / 3600000000LL, us / 60000000LL % 60,
           us / 1000000LL % 60, us % 1000000LL);
  return buf;
}

}  // namespace

// Translates QEMU's run states for code that knows VirtualBox's. "gurumeditation" gathers the
// states in which QEMU still answers but the guest will not go on by itself; stop_or_poweroff
// treats such a VM as stuck and saves no state. An unlisted state passes through unchanged.
std::string vbox_state_for_qemu_status(const std::string& s) {
  if (s == "running" || s == "colo") return "running";
  if (s == "paused" || s == "suspended" || s == "debug" || s == "io-error") return "paused";
  if (s == "prelaunch" || s == "inmigrate" || s == "restore-vm") return "restoring";
  if (s == "save-vm" || s == "finish-migrate" || s == "postmigrate") return "saving";
  if (s == "guest-panicked" || s == "internal-error" || s == "watchdog" || s == "shutdown") {
    return "gurumeditation";
  }
  return s;
}

// Tests from the cheapest to the real thing: processor flags, KVM variant, opening the device,
// creating a VM. The first test that fails decides both result and reason. The result kinds matter
// later, because the log_shows_hwaccel methods answer from them.
ACCEL_PROBE probe_kvm(const std::string& cpuinfo_path, const std::string& kvm_path,
                      const std::string& pvm_module_path) {
  ACCEL_PROBE p;
  std::string cpuinfo;
  read_text(cpuinfo_path, cpuinfo);
  bool vmx = false;
  std::istringstream lines(cpuinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // The first processor's flags line is enough, so the loop ends after it. A line without a
    // colon yields no words and so no match.
    if (line.compare(0, 5, "flags") != 0) continue;
    std::istringstream words(
        line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    std::string w;
    while (words >> w) {
      // vmx is the flag of Intel's processors, svm that of AMD's.
      if (w == "vmx" || w == "svm") vmx = true;
    }
    break;
  }
  if (!vmx) {
    p.result = ACCEL_PROBE::UNSUPPORTED;
    p.reason = "the processor reports neither vmx nor svm";
    return p;
  }
  struct stat st;
  // The mere presence of the module's path decides here; nothing is read from it.
  if (stat(pvm_module_path.c_str(), &st) == 0) {
    p.result = ACCEL_PROBE::UNSUPPORTED;
    p.reason = "KVM is the kvm_pvm variant, which does not run stock guests";
    return p;
  }
  int fd = open(kvm_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    p.result = ACCEL_PROBE::DISABLED;
    p.reason = kvm_path + ": " + strerror(errno);
    return p;
  }
  // KVM_CREATE_VM = _IO(0xAE, 0x01); the VM is closed again at once.
  int vmfd = ioctl(fd, _IO(0xAE, 0x01), 0);
  // Saved before close, which may overwrite errno.
  int e = errno;
  close(fd);
  if (vmfd < 0) {
    // KVM gives EBUSY when another hypervisor already holds the processor's virtualization. That
    // is kept apart from the other errors, as it can pass when the other program ends.
    p.result = e == EBUSY ? ACCEL_PROBE::IN_USE : ACCEL_PROBE::DISABLED;
    p.reason = std::string("KVM cannot create a VM: ") + strerror(e);
    return p;
  }
  close(vmfd);
  p.result = ACCEL_PROBE::AVAILABLE;
  return p;
}

QEMU_VM::QEMU_VM() {}

// Ends the helpers but not QEMU, which has a session of its own and may outlive this object;
// find_leftover can pick it up in a later run. The duty cycle goes first and leaves the VM
// continued. Destroying a joinable std::thread would end the program.
QEMU_VM::~QEMU_VM() {
  stop_duty_cycle();
  stop_relay();
}

// A line in the VM log from the backend itself.
void QEMU_VM::note(const char* fmt, ...) {
  // Longer messages are cut to the buffer's size by vsnprintf.
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  append_file(log_path(), log_time(log_epoch) + " " + buf + "\n");
}

// ---------------------------------------------------------------------------
// Environment

int QEMU_VM::initialize() {
  // TANQUIL_QEMU may hold a bare name or a path, as find_on_path accepts both. An empty value
  // counts as unset.
  const char* named = getenv("TANQUIL_QEMU");
  std::string emulator = named && *named ? named : "qemu-system-x86_64";
  qemu_path = find_on_path(emulator);
  qemu_img_path = find_on_path("qemu-img");
  if (qemu_path.empty()) {
    wrapper_log("ERROR: QEMU emulator '%s' not found%s.", emulator.c_str(),
                named && *named ? " (TANQUIL_QEMU)" : " on PATH");
    return ERR_NOT_FOUND;
  }
  if (qemu_img_path.empty()) {
    wrapper_log("ERROR: QEMU disk tool 'qemu-img' not found on PATH.");
    return ERR_NOT_FOUND;
  }
  std::string out;
  // Running the emulator proves more than finding it: a binary with missing libraries passes the
  // search but fails here.
  int status = run_tool({qemu_path, "--version"}, out, 30);
  const std::string key = "version ";
  size_t at = out.find(key);
  if (!exited_ok(status) || at == std::string::npos) {
    wrapper_log("ERROR: QEMU emulator '%s' does not run: %s", qemu_path.c_str(),
                first_line(out).c_str());
    return ERR_EXEC;
  }
  std::string version = out.substr(at + key.size());
  // Cuts the text at the first blank or line end, which drops a distributor's suffix in brackets.
  version = version.substr(0, version.find_first_of(" \r\n"));
  vbox_version_text = "QEMU QMP Interface (Version: " + version + ")";
  vbox_user_home.clear();
  guest_additions_iso.clear();

  if (access("/usr/sbin/smbd", X_OK) == 0) smbd_path = "/usr/sbin/smbd";

  accel = probe_kvm();
  // "kvm" overrides a failed probe. "tcg" takes effect only when the probe succeeded; otherwise
  // software emulation is used anyway, and the probe's own result and reason are kept for the log.
  const char* forced = getenv("TQ_QEMU_ACCEL");
  if (forced && !strcmp(forced, "kvm")) {
    accel.result = ACCEL_PROBE::AVAILABLE;
    accel.reason.clear();
  } else if (forced && !strcmp(forced, "tcg") && accel.result == ACCEL_PROBE::AVAILABLE) {
    accel.result = ACCEL_PROBE::UNSUPPORTED;
    accel.reason = "TQ_QEMU_ACCEL=tcg";
  }
  use_kvm = accel.result == ACCEL_PROBE::AVAILABLE;
  if (!use_kvm) {
    wrapper_log(
        "NOTE: hardware acceleration not available (%s); running the VM under software "
        "emulation (slower).",
        accel.reason.c_str());
  }
  return 0;
}

// `message` is filled on failure only; true means that qemu-img runs and the current directory can
// be written to, which the VM's relative paths need.
bool QEMU_VM::check_host_ready(std::string& message) {
  std::string out;
  if (!exited_ok(run_tool({qemu_img_path, "--version"}, out, 30))) {
    wrapper_log("WARNING: Communication with VM Hypervisor failed.");
    wrapper_log("WARNING: qemu-img does not run: %s", first_line(out).c_str());
    message = "Communication with VM Hypervisor failed.";
    return false;
  }
  if (access(".", W_OK) != 0) {
    wrapper_log("WARNING: The slot directory is not writable.");
    message = "The slot directory is not writable.";
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Creation and registration

int QEMU_VM::convert_disk(const std::string& vdi, std::string& qcow2) {
  // Swaps the extension: "disk.vdi" gives "disk.qcow2", and a name without a dot gets it appended.
  // The source image itself is only read.
  size_t dot = vdi.rfind('.');
  qcow2 = (dot == std::string::npos ? vdi : vdi.substr(0, dot)) + ".qcow2";
  std::string out;
  // A converted image is used again and not rebuilt, because it holds what the guest has written
  // since, its snapshots included. -U lets qemu-img read an image that a running QEMU has locked.
  if (orvex_file_exists(qcow2.c_str()) &&
      exited_ok(run_tool({qemu_img_path, "info", "-U", qcow2}, out, 60))) {
    wrapper_log("Using the converted disk image '%s'.", qcow2.c_str());
    return 0;
  }
  int status = run_tool({qemu_img_path, "info", "-U", "--output=json", vdi}, out, 60);
  if (!exited_ok(status)) {
    wrapper_log("ERROR: QEMU cannot read the disk image '%s': %s", vdi.c_str(),
                first_line(out).c_str());
    return ERR_BAD_FORMAT;
  }
  // Any file reads as a raw disk; a job's image is a disk image format.
  json info = json::parse(out, nullptr, false);
  // The parser is told not to throw, so broken output gives a value that is no object; format then
  // stays empty and the image is refused like a raw one.
  std::string format = info.is_object() && info.contains("format") && info["format"].is_string()
                           ? info["format"].get<std::string>()
                           : "";
  if (format.empty() || format == "raw") {
    wrapper_log("ERROR: QEMU cannot read the disk image '%s': not a disk image format it knows.",
                vdi.c_str());
    return ERR_BAD_FORMAT;
  }
  // Converted to a temporary name and renamed: a conversion cut short leaves
  // nothing a later run would take for a finished one.
  std::string tmp = qcow2 + ".part";
  wrapper_log("Converting disk image '%s' to '%s'.", vdi.c_str(), qcow2.c_str());
  double t0 = mono_now();
  status = run_tool({qemu_img_path, "convert", "-O", "qcow2", vdi, tmp}, out, 7200);
  // The temporary file lies in the same directory as the result, so the rename replaces the name
  // in one step. Either failure removes the partial file.
  if (!exited_ok(status) || rename(tmp.c_str(), qcow2.c_str()) != 0) {
    unlink(tmp.c_str());
    wrapper_log("ERROR: QEMU cannot convert the disk image '%s': %s", vdi.c_str(),
                first_line(out).c_str());
    return ERR_BAD_FORMAT;
  }
  wrapper_log("Disk image converted in %.2f seconds.", mono_now() - t0);
  return 0;
}

// Builds the argument list piece by piece and stores it; no VM process is started here. The
// configuration is written last, so a step that fails earlier does not write one, and
// is_vm_registered goes by that file alone.
int QEMU_VM::create_vm() {
  std::string slot;
  slot_directory(slot);
  int rc;
  wrapper_log("Create VM. (%s, slot#%d)", vm_name.c_str(), task.slot);
  vm_target = vm_name;

  if (require_hardware_acceleration && !use_kvm) {
    wrapper_log("ERROR: the job requires hardware acceleration, which is not available (%s).",
                accel.reason.c_str());
    return ERR_EXEC;
  }

  // Results are ignored on purpose: after a restart both directories are there already.
  mkdir(vm_dir().c_str(), 0700);
  mkdir((vm_dir() + "/Logs").c_str(), 0755);

  int memory = static_cast<int>(memory_size_mb);
  if (memory <= 0) memory = 512;
  wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
  wrapper_log("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());

  // find_leftover recognizes this VM in /proc by the text "NAME,process=" and by the QMP socket's
  // path. Changing the form of either argument means changing that search as well.
  std::vector<std::string> a = {qemu_path,
                                "-name",
                                vm_name + ",process=" + vm_name,
                                "-machine",
                                "pc",
                                "-m",
                                std::to_string(memory),
                                "-smp",
                                vm_cpu_count.empty() ? "1" : vm_cpu_count};
  if (use_kvm) {
    a.insert(a.end(), {"-accel", "kvm", "-cpu", "host"});
  } else {
    // Job binaries built for x86-64-v2 die on the default model's missing
    // instructions.
    a.insert(a.end(), {"-accel", "tcg", "-cpu", "max"});
  }
  // A window needs both a job that wants one and an X display. -no-reboot makes a guest's reset
  // end QEMU, which poll reports as a power-off; -nodefaults leaves out each device not named
  // here.
  bool window = !headless && getenv("DISPLAY");
  a.insert(a.end(), {"-display", window ? "gtk" : "none", "-no-reboot", "-nodefaults"});
  // The guest's serial console goes to a plain file, which bridge_serial reads piece by piece.
  a.insert(a.end(), {"-chardev", "file,id=ser0,path=" + opt_escape(serial_path()), "-serial",
                     "chardev:ser0"});
  // wait=off lets QEMU start without waiting for a client on the socket.
  a.insert(a.end(), {"-qmp", "unix:" + opt_escape(qmp_socket_path()) + ",server=on,wait=off",
                     "-pidfile", pid_file_path()});

  // Storage: the controller the job names, its first port the boot medium.
  std::string ctl = vm_disk_controller_type;
  std::vector<std::string> nodes;
  // Connects a block node to a numbered port of the chosen controller. On IDE two ports share a
  // bus: port 0 is bus 0 unit 0, port 1 is bus 0 unit 1, port 2 is bus 1 unit 0. A controller name
  // that is not listed falls into the IDE case, whose buses the "pc" machine brings along.
  auto attach = [&](const std::string& node, int port, bool cd) {
    if (ctl == "sata" || ctl == "sas") {
      a.insert(a.end(), {"-device", std::string(cd ? "ide-cd" : "ide-hd") + ",bus=ahci0." +
                                        std::to_string(port) + ",drive=" + node});
    } else if (ctl == "scsi") {
      a.insert(a.end(),
               {"-device", std::string(cd ? "scsi-cd" : "scsi-hd") +
                               ",bus=scsi0.0,scsi-id=" + std::to_string(port) + ",drive=" + node});
    } else {
      a.insert(a.end(), {"-device", std::string(cd ? "ide-cd" : "ide-hd") + ",bus=ide." +
                                        std::to_string(port / 2) +
                                        ",unit=" + std::to_string(port % 2) + ",drive=" + node});
    }
  };
  // The controller has to come before the drives: QEMU creates devices in the order of the command
  // line, and a drive cannot name a bus that is not there yet.
  if (ctl == "sata" || ctl == "sas") a.insert(a.end(), {"-device", "ahci,id=ahci0"});
  if (ctl == "scsi") a.insert(a.end(), {"-device", "lsi53c895a,id=scsi0"});
  // Two layers per disk: a node for the file and the qcow2 node on top of it. Only the upper one
  // goes into `nodes`, because that is the layer that can hold internal snapshots.
  auto add_qcow2 = [&](const std::string& node, const std::string& file, int port) {
    a.insert(a.end(), {"-blockdev",
                       "driver=file,filename=" + opt_escape(file) + ",node-name=" + node + "-file",
                       "-blockdev", "driver=qcow2,file=" + node + "-file,node-name=" + node});
    attach(node, port, false);
    nodes.push_back(node);
  };
  std::vector<std::string> qcow2s;
  if (enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
    if (!orvex_file_exists(iso_image_filename.c_str())) {
      wrapper_log("ERROR: the ISO image '%s' does not exist.", iso_image_filename.c_str());
      return ERR_FOPEN;
    }
    a.insert(a.end(), {"-blockdev",
                       "driver=file,filename=" + opt_escape(iso_image_filename) +
                           ",node-name=cd0-file,read-only=on",
                       "-blockdev", "driver=raw,file=cd0-file,node-name=cd0,read-only=on"});
    // The ISO takes port 0 as the boot medium, and the cache disk, if there is one, port 1.
    attach("cd0", 0, true);
    if (enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
      std::string q;
      rc = convert_disk(cache_disk_filename, q);
      if (rc) return rc;
      add_qcow2("hd0", q, 1);
      qcow2s.push_back(q);
    }
    a.insert(a.end(), {"-boot", "d"});
  } else {
    wrapper_log("Adding virtual disk drive to VM. (%s)", image_filename.c_str());
    std::string q;
    rc = convert_disk(image_filename, q);
    if (rc) return rc;
    add_qcow2("hd0", q, 0);
    // The files are listed in the same order as `nodes`: code that talks to a running QEMU uses
    // the node names, code that works offline uses these paths, and the first entry of both must
    // be the same disk.
    qcow2s.push_back(q);
    a.insert(a.end(), {"-boot", "c"});
  }

  if (enable_floppyio) {
    // The image is created by its full path but named relative in QEMU's arguments; spawn does not
    // change the directory, so QEMU resolves it from the wrapper's. The names fd0 and fdd0 return
    // in floppy_media_change.
    std::string floppy_path = slot + "/" + floppy_image_filename;
    rc = create_floppy_channel(floppy_path);
    if (rc) return rc;
    wrapper_log("Adding virtual floppy disk drive to VM.");
    a.insert(a.end(),
             {"-blockdev",
              "driver=file,filename=" + opt_escape(floppy_image_filename) + ",node-name=fd0-file",
              "-blockdev", "driver=raw,file=fd0-file,node-name=fd0", "-device",
              "floppy,unit=0,drive=fd0,id=fdd0"});
  }

  if (enable_network) {
    if (network_bridged_mode) {
      wrapper_log("NOTE: bridged networking is not available under QEMU; using NAT instead.");
    }
    wrapper_log("Setting Network Configuration for NAT.");
    wrapper_log("Enabling VM Network Access.");
    if (pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      rule.guest_port = pf_guest_port;
      rule.host_port = pf_host_port;
      rule.is_remote = false;
      // Host port 0 asks for a free one. The choice is written back to pf_host_port, so that the
      // rest of the program sees the port in use.
      if (!pf_host_port) {
        int port = 0;
        rc = orvex_get_port(false, port);
        if (rc) return rc;
        rule.host_port = port;
        pf_host_port = port;
      }
      port_forwards.push_back(rule);
    }
    std::string net = "user,id=net0";
    for (const VBOX_PORT_FORWARD& rule : port_forwards) {
      wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
      net += ",hostfwd=tcp:" + std::string(rule.is_remote ? "" : "127.0.0.1") + ":" +
             std::to_string(rule.host_port) + "-:" + std::to_string(rule.guest_port);
    }
    // The card and the user-mode network are joined by the wrapper's relay,
    // which limits and counts their frames: QEMU connects both stream
    // netdevs to it as it starts.
    a.insert(
        a.end(),
        {"-netdev", net, "-netdev", "hubport,id=hpu,hubid=0,netdev=net0", "-netdev",
         "stream,id=rlo,server=off,addr.type=unix,addr.path=" + opt_escape(relay_outside_path()),
         "-netdev", "hubport,id=hpo,hubid=0,netdev=rlo", "-netdev",
         "stream,id=rln,server=off,addr.type=unix,addr.path=" + opt_escape(relay_nic_path()),
         "-device", "e1000,netdev=rln,id=nic0"});
  }

  if (enable_remotedesktop) {
    wrapper_log("Enabling remote desktop for VM.");
    // A port the job asks for is taken when it lies in 5900 to 15899; otherwise the first free one
    // of the 1000 ports from 5900 on is used.
    int port = rd_host_port >= 5900 && rd_host_port < 5900 + 10000 ? rd_host_port : 0;
    for (int p = 5900; !port && p < 5900 + 1000; p++) {
      if (port_is_free(p)) port = p;
    }
    if (!port) {
      wrapper_log("No free VNC port found, remote desktop not enabled.");
    } else {
      rd_host_port = port;
      wrapper_log("Remote desktop is a VNC server on 127.0.0.1:%d (no RDP under QEMU).", port);
      a.insert(a.end(), {"-vnc", "127.0.0.1:" + std::to_string(port - 5900)});
    }
  }

  // Decides more than the transport: "9p" also switches checkpoints to disk only, through
  // memory_checkpoints in the configuration.
  std::string share = "none";
  if (enable_shared_directory) {
    wrapper_log("Enabling shared directory for VM.");
    std::string shared = slot + "/shared";
    if (!smbd_path.empty()) {
      share = "smb";
      std::string smb = slot + "/" + vm_dir() + "/smb";
      // mkdir_p creates the directories above as well; both must exist before smbd first starts.
      mkdir_p(smb + "/private", 0700);
      mkdir_p(smb + "/state", 0700);
      std::string user = effective_user_name();
      // The guest logs on without an account: unknown names become the guest account. "force user"
      // runs the file operations as the wrapper's own user, so what the guest writes belongs to
      // the wrapper and can be read and removed by it.
      std::string conf =
          "[global]\n"
          "private dir = " +
          smb +
          "/private\n"
          "interfaces = 127.0.0.1\n"
          "bind interfaces only = yes\n"
          "pid directory = " +
          smb +
          "/state\n"
          "lock directory = " +
          smb +
          "/state\n"
          "state directory = " +
          smb +
          "/state\n"
          "cache directory = " +
          smb +
          "/state\n"
          "ncalrpc dir = " +
          smb +
          "/state/ncalrpc\n"
          "log file = " +
          smb +
          "/log.smbd\n"
          "max log size = 1000\n"
          "smb passwd file = " +
          smb +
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
          "force user = " +
          user +
          "\n"
          "create mask = 0666\n"
          "force create mode = 0666\n"
          "directory mask = 0777\n"
          "force directory mode = 0777\n";
      if (atomic_write_file(smb + "/smb.conf", conf)) {
        wrapper_log("ERROR: cannot write the share's smb.conf.");
        return ERR_FWRITE;
      }
      // The share's card reaches nothing but smbd: restricted user-mode
      // networking on a subnet of its own, with smbd started on demand.
      a.insert(a.end(),
               {"-netdev",
                "user,id=share0,restrict=on,net=10.0.3.0/24,guestfwd=tcp:10.0.3.4:445-cmd:" +
                    opt_escape(smbd_path + " -l " + smb + " -s " + smb + "/smb.conf"),
                "-device", "virtio-net-pci,netdev=share0,id=nic1"});
    } else {
      share = "9p";
      wrapper_log(
          "NOTE: smbd is not installed: the shared directory is served over 9p, so checkpoints "
          "keep the disk only and a restore boots the guest afresh.");
      a.insert(a.end(),
               {"-fsdev", "local,id=fs0,path=" + opt_escape(shared) + ",security_model=none",
                "-device", "virtio-9p-pci,fsdev=fs0,mount_tag=shared"});
    }
  }

  // pvpanic lets the guest kernel report a panic. With panic=pause QEMU then stays up with the
  // guest stopped, so that poll can still ask for the state and report it as a guru meditation.
  a.insert(a.end(), {"-device", "pvpanic", "-action", "panic=pause"});

  // The record the other methods work from, in this process or a later one: start takes argv,
  // relay and floppy, the snapshot methods disk_nodes and qcow2, and deregister_vm the files to
  // delete.
  json cfg = {{"argv", a},
              {"disk_nodes", nodes},
              {"qcow2", qcow2s},
              {"share", share},
              {"memory_checkpoints", share != "9p"},
              {"floppy", enable_floppyio},
              {"relay", enable_network},
              {"accel", use_kvm ? "kvm" : "tcg"}};
  if (atomic_write_file(config_path(), cfg.dump(2) + "\n")) {
    wrapper_log("ERROR: cannot write the VM configuration '%s'.", config_path().c_str());
    return ERR_FWRITE;
  }
  return 0;
}

// A file that cannot be read and a file without a usable argv give different errors. Of the
// contents only argv is checked here; readers of the other keys test them or use a default.
int QEMU_VM::load_config(json& cfg) {
  std::string text;
  if (!read_text(config_path(), text)) return ERR_FOPEN;
  cfg = json::parse(text, nullptr, false);
  if (!cfg.is_object() || !cfg.contains("argv") || !cfg["argv"].is_array()) return ERR_XML_PARSE;
  return 0;
}

// Gives an empty list for a null `cfg` too, so a caller that did not check load_config ends up
// with no nodes.
std::vector<std::string> QEMU_VM::disk_nodes(const json& cfg) {
  std::vector<std::string> out;
  if (cfg.contains("disk_nodes") && cfg["disk_nodes"].is_array()) {
    for (const json& n : cfg["disk_nodes"]) {
      if (n.is_string()) out.push_back(n.get<std::string>());
    }
  }
  return out;
}

// True unless the configuration plainly says false: an unreadable file or a missing key counts as
// full checkpoints.
bool QEMU_VM::memory_checkpoints() {
  json cfg;
  if (load_config(cfg)) return true;
  return !cfg.contains("memory_checkpoints") || !cfg["memory_checkpoints"].is_boolean() ||
         cfg["memory_checkpoints"].get<bool>();
}

// QEMU keeps no registry of machines; the configuration file written by create_vm takes its place,
// so only the target name is set.
int QEMU_VM::register_vm() {
  wrapper_log("Register VM. (%s, slot#%d)", vm_name.c_str(), task.slot);
  vm_target = vm_name;
  return 0;
}

int QEMU_VM::is_vm_registered() {
  return orvex_file_exists(config_path().c_str()) ? 0 : ERR_NOT_FOUND;
}

bool QEMU_VM::is_vm_configuration_available() { return is_vm_registered() == 0; }

bool QEMU_VM::is_disk_registered() { return false; }

int QEMU_VM::remove_stale_registration() { return 0; }

// The order matters: the configuration names the disks and nodes, so it is loaded, and the
// snapshots of a kept disk are deleted, before remove_tree takes the directory away.
int QEMU_VM::deregister_vm(bool delete_media) {
  wrapper_log("Deregistering VM. (%s, slot#%d)", vm_target.c_str(), task.slot);
  json cfg;
  bool have_cfg = load_config(cfg) == 0;
  if (!delete_media) delete_stale_snapshots(true);
  stop_duty_cycle();
  stop_relay();
  if (!cgroup_dir.empty()) {
    // rmdir removes a cgroup only when no process is left in it.
    rmdir(cgroup_dir.c_str());
    cgroup_dir.clear();
  }
  wrapper_log("Removing VM configuration and folder.");
  remove_tree(vm_dir());
  if (delete_media) {
    if (have_cfg && cfg.contains("qcow2") && cfg["qcow2"].is_array()) {
      wrapper_log("Removing converted virtual disk(s).");
      for (const json& q : cfg["qcow2"]) {
        if (q.is_string()) unlink(q.get<std::string>().c_str());
      }
    }
    if (enable_floppyio && !floppy_image_filename.empty()) {
      wrapper_log("Removing virtual floppy disk.");
      floppy.reset();
      unlink(floppy_image_filename.c_str());
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Processes

int QEMU_VM::spawn(const std::vector<std::string>& argv) {
  // QEMU's standard output and errors go to the VM log, which is where start looks for the reason
  // of a failed start.
  int logfd = open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (logfd < 0) return ERR_FOPEN;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, logfd, 1);
  posix_spawn_file_actions_adddup2(&fa, logfd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: a client ending the wrapper's process group must
  // not take the VM with it. Signals the wrapper blocks are not inherited.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t deflt;
  // Signals the wrapper ignores would stay ignored in QEMU, so each is set back to its default.
  // SIGKILL and SIGSTOP are left out because their handling cannot be changed.
  sigfillset(&deflt);
  sigdelset(&deflt, SIGKILL);
  sigdelset(&deflt, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(logfd);
  if (rc) {
    note("cannot run %s: %s", argv[0].c_str(), strerror(rc));
    return ERR_EXEC;
  }
  // The record of the previous process is wiped together with setting the new pid; otherwise
  // process_alive and poll would judge the new one by the old exit status.
  child = pid;
  exited = false;
  reaped_status_valid = false;
  exit_status = 0;
  return 0;
}

// Collects the exit status without blocking. `child` is cleared after that, so no later wait or
// kill can hit a pid the system has given to another process; vm_pid stays and tells poll that
// there was a VM.
void QEMU_VM::reap() {
  if (child <= 0) return;
  int status = 0;
  pid_t r = waitpid(child, &status, WNOHANG);
  if (r == child) {
    exited = true;
    exit_status = status;
    reaped_status_valid = true;
    child = 0;
  } else if (r < 0 && errno == ECHILD) {
    // Something else has already collected the child: it is gone, but reaped_status_valid stays
    // false, as its exit status is unknown.
    exited = true;
    child = 0;
  }
}

bool QEMU_VM::process_alive() {
  if (child > 0) {
    reap();
    return !exited;
  }
  if (leftover && vm_pid > 0) {
    // Not our child: a zombie passes kill(pid, 0), so its state decides.
    std::string stat;
    if (!read_text("/proc/" + std::to_string(vm_pid) + "/stat", stat)) return false;
    // The name in brackets may itself contain ')', so the last one counts. In "42 (vm) S 1" it is
    // at 6, and the state letter follows at 8.
    size_t rp = stat.rfind(')');
    return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
  }
  return false;
}

// A QEMU of an earlier wrapper of this slot: its pid file names a process
// that runs this VM, and its QMP socket answers.
void QEMU_VM::find_leftover() {
  // Set before any of the returns, so the search is made once and not at each poll.
  leftover_checked = true;
  std::string text;
  if (!read_text(pid_file_path(), text)) return;
  long pid = strtol(text.c_str(), nullptr, 10);
  if (pid <= 0 || pid == getpid()) return;
  std::string cmdline;
  if (!read_text("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return;
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  // A pid file can outlast its process and the number can be in use again. Both the VM's name and
  // its socket path must appear before the process is taken for ours.
  if (cmdline.find(vm_name + ",process=") == std::string::npos ||
      cmdline.find(qmp_socket_path()) == std::string::npos) {
    return;
  }
  // process_alive reads these two fields for a process that is not our child, so they are set
  // first and taken back if it turns out to be dead.
  vm_pid = static_cast<int>(pid);
  leftover = true;
  if (!process_alive()) {
    vm_pid = 0;
    leftover = false;
    return;
  }
  // A process whose socket does not answer still counts as a leftover: poll tries to connect
  // again, and stopping can fall back on killing it.
  if (qmp.connect(qmp_socket_path(), qmp_timeout) == 0) {
    wrapper_log("Found QEMU of an earlier run still running (PID = '%d').", vm_pid);
  } else {
    wrapper_log("Found QEMU of an earlier run (PID = '%d'), its QMP socket does not answer: %s",
                vm_pid, qmp.last_error.c_str());
  }
}

void QEMU_VM::handle_events() {
  if (!qmp.is_connected()) return;
  qmp.poll_events();
  for (const json& ev : qmp.take_events()) {
    std::string name =
        ev.contains("event") && ev["event"].is_string() ? ev["event"].get<std::string>() : "";
    const json data = ev.contains("data") && ev["data"].is_object() ? ev["data"] : json::object();
    if (name == "SHUTDOWN") {
      // Kept after the process has ended: poll needs the reason to tell a power-off from an abort.
      shutdown_reason = data.contains("reason") && data["reason"].is_string()
                            ? data["reason"].get<std::string>()
                            : "unknown";
      note("QEMU: shutdown (%s)", shutdown_reason.c_str());
    } else if (name == "GUEST_PANICKED") {
      note("QEMU: guest panicked");
    } else if (name == "BLOCK_IO_ERROR") {
      // poll sets the same flag when it sees the io-error state, so one of the two messages
      // appears and not a line for each failing block.
      if (!io_error_logged) {
        wrapper_log("VM disk I/O error: %s", data.dump().c_str());
        io_error_logged = true;
      }
    } else if (name == "RESET") {
      note("QEMU: reset");
    }
  }
}

// New complete lines of the serial console into the VM log as guest log
// entries, so the guest-log and out-of-memory checks see them.
void QEMU_VM::bridge_serial() {
  // O_NOFOLLOW refuses a link in place of the console file.
  int fd = open(serial_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size < serial_offset) {
    serial_offset = 0;  // a new console file
    serial_partial.clear();
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  // serial_offset advances by what was read, so each poll continues where the last one ended.
  // After about 4 MiB the loop stops, and the rest waits for the next poll.
  while ((n = pread(fd, buf, sizeof buf, serial_offset)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    serial_offset += n;
    if (text.size() > (4u << 20)) break;
  }
  close(fd);
  if (text.empty()) return;
  // The end of the last read may be half a line. "ab\ncd" gives the entry "ab" now, and "cd" stays
  // in serial_partial until its newline arrives.
  serial_partial += text;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t nl = serial_partial.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = serial_partial.substr(start, nl - start);
    start = nl + 1;
    std::string clean;
    for (char c : line) {
      if (c == '\r' || c == '\0') continue;
      clean += c;
    }
    out += log_time(log_epoch) + " Guest Log: " + clean + "\n";
  }
  serial_partial.erase(0, start);
  // Bounds what is kept for a guest that never ends its line: beyond 8192 bytes the text is logged
  // as it stands.
  if (serial_partial.size() > 8192) {
    out += log_time(log_epoch) + " Guest Log: " + serial_partial + "\n";
    serial_partial.clear();
  }
  if (!out.empty()) append_file(log_path(), out);
}

// Finds out whether the process lives, takes the events, derives the state, then brings the logs
// up to date. ERR_EXEC means that QEMU lives but gave no usable status; the last known state is
// then kept.
int QEMU_VM::poll(bool log_state) {
  int result = ERR_EXEC;
  // Looks for a QEMU of an earlier run only as long as this object has neither started nor seen
  // one end.
  if (!child && !leftover && !leftover_checked && !exited) find_leftover();
  bool alive = process_alive();
  handle_events();
  if (vm_pid && !alive) {
    wrapper_log("Status Report: virtualbox/vboxheadless is no longer running.");
  }
  std::string state;
  if (alive) {
    // A short timeout, so that a QEMU that hangs does not hold up the wrapper's main loop.
    if (!qmp.is_connected()) qmp.connect(qmp_socket_path(), 1.0);
    json ret;
    if (qmp.is_connected() && qmp.execute("query-status", json(), ret, qmp_timeout) == 0 &&
        ret.is_object() && ret.contains("status") && ret["status"].is_string()) {
      std::string s = ret["status"].get<std::string>();
      if (s == "io-error" && !io_error_logged) {
        wrapper_log("VM stopped on a disk I/O error.");
        io_error_logged = true;
      }
      state = vbox_state_for_qemu_status(s);
    }
    // More events may have arrived while the reply was awaited.
    handle_events();
  } else if (vm_pid || exited) {
    // Gone: the events it sent before it ended tell how.
    bool by_signal = reaped_status_valid && WIFSIGNALED(exit_status);
    // Both tests need a collected status. For a leftover process there is none, so the shutdown
    // reason alone decides.
    bool failed = reaped_status_valid && WIFEXITED(exit_status) && WEXITSTATUS(exit_status) != 0;
    // Asked first: a VM that saved its state counts as saved however the process ended.
    if (saved_written) {
      state = "saved";
    } else if (!by_signal && !failed &&
               (own_quit || shutdown_reason == "guest-shutdown" ||
                shutdown_reason == "guest-reset" || shutdown_reason == "host-qmp-quit")) {
      state = "poweroff";
    } else {
      state = "aborted";
    }
    qmp.disconnect();
  } else {
    // Nothing was ever started and no leftover was found.
    state = "poweroff";
  }
  if (!state.empty()) {
    take_polled_state(state, log_state);
    result = 0;
  }
  // Runs for a VM that has ended too, so its last console lines get into the log, and before
  // read_vm_log, so that the checks on the log see them in the same poll.
  bridge_serial();
  if (online) read_vm_log(vm_log, true, 8192);
  report_guest_log_entries();
  return result;
}

// ---------------------------------------------------------------------------
// Lifecycle

int QEMU_VM::qmp_cmd(const std::string& cmd, const json& args) {
  json ret;
  int rc = qmp.execute(cmd, args, ret, qmp_timeout);
  if (rc) note("QMP %s failed: %s", cmd.c_str(), qmp.last_error.c_str());
  return rc;
}

// The order is that of a real drive: open the tray, take the medium out, put the same node in,
// close the tray. `force` opens it even if the guest has locked it. The first step that fails ends
// the chain and gives the result.
int QEMU_VM::floppy_media_change() {
  // The guest's drive caches what it read: a media change on the same node
  // makes it read the image again.
  int rc = qmp_cmd("blockdev-open-tray", {{"id", "fdd0"}, {"force", true}});
  if (!rc) rc = qmp_cmd("blockdev-remove-medium", {{"id", "fdd0"}});
  if (!rc) rc = qmp_cmd("blockdev-insert-medium", {{"id", "fdd0"}, {"node-name", "fd0"}});
  if (!rc) rc = qmp_cmd("blockdev-close-tray", {{"id", "fdd0"}});
  return rc;
}

// Prepares the files, chooses the state to load, then starts relay and process and waits for QMP.
// Each step from the relay on runs only while rc is 0, and one block near the end cleans up for
// all of them.
int QEMU_VM::start() {
  wrapper_log("Starting VM. (%s, slot#%d)", vm_target.c_str(), task.slot);
  json cfg;
  int rc = load_config(cfg);
  if (rc) {
    wrapper_log("VM configuration '%s' cannot be read.", config_path().c_str());
    wrapper_log("VM failed to start.");
    return rc;
  }
  std::vector<std::string> argv;
  for (const json& s : cfg["argv"]) {
    if (s.is_string()) argv.push_back(s.get<std::string>());
  }
  // The emulator found in this run replaces the stored one, which may have moved since the
  // configuration was written.
  if (!qemu_path.empty() && !argv.empty()) argv[0] = qemu_path;
  // QEMU starts with the guest's CPUs stopped, so a state can be loaded before the guest executes
  // anything; `cont` below sets it going.
  argv.push_back("-S");
  std::vector<std::string> nodes = disk_nodes(cfg);
  bool memory = memory_checkpoints();

  mkdir((vm_dir() + "/Logs").c_str(), 0755);
  // The previous run's log is kept under ".1". The console offset and the time origin start over
  // together with the new log.
  rename(log_path().c_str(), (log_path() + ".1").c_str());
  unlink(serial_path().c_str());
  serial_offset = 0;
  serial_partial.clear();
  log_epoch = mono_now();
  // The wait below takes the socket's existence as a sign of the new QEMU, so one left by the last
  // run must go first.
  unlink(qmp_socket_path().c_str());
  unlink(pid_file_path().c_str());

  std::string load_tag = pending_load_tag;
  bool saved = orvex_file_exists(saved_marker_path().c_str());
  // A saved state wins over a checkpoint chosen by restore_snapshot, because it was written later.
  if (saved) load_tag = SAVED_STATE_TAG;
  if (!load_tag.empty() && !memory) {
    // Disk-only state: the disk goes back, the guest boots from it.
    json qcow2 = cfg.value("qcow2", json::array());
    for (const json& q : qcow2) {
      std::string out;
      if (!q.is_string()) continue;
      if (!exited_ok(run_tool({qemu_img_path, "snapshot", "-a", load_tag, q.get<std::string>()},
                              out, 600))) {
        wrapper_log("ERROR: restoring disk snapshot '%s' failed: %s", load_tag.c_str(),
                    first_line(out).c_str());
        wrapper_log("VM failed to start.");
        return ERR_EXEC;
      }
    }
    wrapper_log("NOTE: the disk was restored from '%s'; the guest boots afresh (no memory state).",
                load_tag.c_str());
    // Emptied so that the snapshot-load job further down is skipped: this snapshot holds no memory
    // state.
    load_tag.clear();
  }

  // These flags describe how the last process ended. Left set, they would make poll report a crash
  // of the new one as a power-off or a saved state.
  own_quit = false;
  saved_written = false;
  shutdown_reason.clear();
  powerup_failed = false;
  leftover = false;
  double t0 = mono_now();
  // QEMU connects to the relay's sockets while it starts, so the relay has to be listening before
  // the spawn.
  rc = cfg.value("relay", false) ? start_relay() : 0;
  if (rc == 0) rc = spawn(argv);
  if (rc == 0) {
    // The socket appears within milliseconds; QEMU ending first is a failed
    // power-up whose reason is in its output.
    double deadline = mono_now() + connect_timeout;
    rc = ERR_TIMEOUT;
    // Three ways out: QEMU has ended, QMP answers, or the deadline passes. Only the first sets
    // powerup_failed, which log_shows_powerup_failure reports.
    while (mono_now() < deadline) {
      reap();
      if (exited) {
        rc = ERR_EXEC;
        powerup_failed = true;
        break;
      }
      if (access(qmp_socket_path().c_str(), F_OK) == 0 &&
          qmp.connect(qmp_socket_path(), qmp_timeout) == 0) {
        // From here on only the wrapper's user can open the control socket.
        chmod(qmp_socket_path().c_str(), 0600);
        rc = 0;
        break;
      }
      nap(0.01);
    }
  }
  if (rc == 0 && !load_tag.empty()) {
    // `vmstate` must name the node save_snapshot wrote the machine state to, which is the first
    // disk.
    json args = {{"job-id", "tq-load"},
                 {"tag", load_tag},
                 {"vmstate", nodes.empty() ? "hd0" : nodes[0]},
                 {"devices", nodes}};
    rc = qmp.run_job("snapshot-load", args, "tq-load", job_timeout);
    if (rc) {
      wrapper_log("ERROR: loading the VM state '%s' failed: %s", load_tag.c_str(),
                  qmp.last_error.c_str());
    } else {
      // A saved state is no checkpoint: current_tag keeps naming the checkpoint that
      // delete_stale_snapshots must spare.
      current_tag = load_tag == SAVED_STATE_TAG ? current_tag : load_tag;
    }
  }
  // A loaded state brings back what the guest's drive had cached, while the image may have changed
  // since. The start does not depend on the result.
  if (rc == 0 && enable_floppyio && cfg.value("floppy", false)) floppy_media_change();
  if (rc == 0) rc = qmp_cmd("cont", json());
  if (rc) {
    // A failed start must not leave a stopped QEMU behind: it is killed and waited for here, since
    // no later poll would end it.
    if (child > 0) {
      kill(child, SIGKILL);
      while (waitpid(child, &exit_status, 0) < 0 && errno == EINTR) {
      }
      child = 0;
      exited = true;
    }
    qmp.disconnect();
    stop_relay();
    std::string log;
    read_text(log_path(), log);
    // Quotes the last 4096 bytes of the log, where QEMU's reason for giving up stands.
    if (!log.empty())
      wrapper_log("QEMU output:\n%s",
                  log.substr(log.size() > 4096 ? log.size() - 4096 : 0).c_str());
    wrapper_log("VM failed to start.");
    vm_pid = 0;
    return rc;
  }
  vm_pid = child;
  note("Process ID: %d", vm_pid);
  // The marker and the pending tag are dropped only after the guest runs, so that a failed start
  // can be tried again from the same state.
  if (saved) unlink(saved_marker_path().c_str());
  pending_load_tag.clear();
  if (!load_tag.empty()) {
    wrapper_log("VM state '%s' loaded; the VM ran %.3f seconds after the start.", load_tag.c_str(),
                mono_now() - t0);
  }
  wrapper_log("Successfully started VM. (PID = '%d')", vm_pid);
  polled_state = "running";
  online = true;
  // The limit is kept from one process to the next, but the means is bound to the old pid.
  // Clearing the method makes set_cpu_limit choose again and apply it to the new process.
  if (duty_percent < 100 || !cpu_cap_method.empty()) {
    int p = duty_percent;
    cpu_cap_method.clear();
    set_cpu_limit(p);
  }
  return 0;
}

// The caller has to stop the guest first, as take_snapshot and stop_or_poweroff do. With `memory`
// one job covers all disks and the machine state; without it each disk is done by itself, and the
// first failure ends the loop.
int QEMU_VM::save_snapshot(const std::string& tag, bool memory) {
  json cfg;
  load_config(cfg);
  std::vector<std::string> nodes = disk_nodes(cfg);
  // Without a qcow2 disk there is nowhere to store a snapshot, which is not treated as an error.
  if (nodes.empty()) return 0;
  if (memory) {
    // Only the qcow2 nodes: the writable raw floppy cannot hold a snapshot.
    json args = {{"job-id", "tq-save"}, {"tag", tag}, {"vmstate", nodes[0]}, {"devices", nodes}};
    int rc = qmp.run_job("snapshot-save", args, "tq-save", job_timeout);
    if (rc) wrapper_log("ERROR: snapshot '%s' failed: %s", tag.c_str(), qmp.last_error.c_str());
    return rc;
  }
  for (const std::string& n : nodes) {
    int rc = qmp_cmd("blockdev-snapshot-internal-sync", {{"device", n}, {"name", tag}});
    if (rc) {
      wrapper_log("ERROR: disk snapshot '%s' failed: %s", tag.c_str(), qmp.last_error.c_str());
      return rc;
    }
  }
  return 0;
}

// A snapshot of the same name would make the save fail: it goes first, while
// the guest still runs.
void QEMU_VM::drop_snapshot_named(const std::string& tag) {
  std::vector<std::string> have;
  list_snapshots(have);
  // The result is ignored: if the old snapshot stays, the save that follows fails and reports it.
  if (std::find(have.begin(), have.end(), tag) != have.end()) delete_snapshot(tag);
}

// Three ways to the same end: one job for full snapshots, one command per node for disk-only ones,
// and qemu-img on the files when no QEMU is connected. A live QEMU has to do it itself, as it
// holds the images open.
int QEMU_VM::delete_snapshot(const std::string& tag) {
  json cfg;
  load_config(cfg);
  std::vector<std::string> nodes = disk_nodes(cfg);
  if (process_alive() && qmp.is_connected()) {
    if (memory_checkpoints()) {
      json args = {{"job-id", "tq-delete"}, {"tag", tag}, {"devices", nodes}};
      int rc = qmp.run_job("snapshot-delete", args, "tq-delete", job_timeout);
      if (rc) note("deleting snapshot %s failed: %s", tag.c_str(), qmp.last_error.c_str());
      return rc;
    }
    for (const std::string& n : nodes) {
      int rc = qmp_cmd("blockdev-snapshot-delete-internal-sync", {{"device", n}, {"name", tag}});
      if (rc) return rc;
    }
    return 0;
  }
  for (const json& q : cfg.value("qcow2", json::array())) {
    std::string out;
    if (!q.is_string()) continue;
    if (!exited_ok(
            run_tool({qemu_img_path, "snapshot", "-d", tag, q.get<std::string>()}, out, 600))) {
      note("deleting snapshot %s failed: %s", tag.c_str(), first_line(out).c_str());
      return ERR_EXEC;
    }
  }
  return 0;
}

// Reads the names from the first disk only. save_snapshot puts each tag on all disks, so one of
// them can speak for the rest.
int QEMU_VM::list_snapshots(std::vector<std::string>& names) {
  names.clear();
  json cfg;
  if (load_config(cfg)) return ERR_FOPEN;
  std::vector<std::string> nodes = disk_nodes(cfg);
  if (nodes.empty()) return 0;
  if (process_alive() && qmp.is_connected()) {
    json ret;
    int rc = qmp.execute("query-named-block-nodes", {{"flat", true}}, ret, qmp_timeout);
    if (rc) return rc;
    for (const json& n : ret) {
      // The reply lists each node, file layers included; only the first disk's qcow2 node is of
      // interest.
      if (!n.is_object() || n.value("node-name", json()) != nodes[0]) continue;
      if (!n.contains("image") || !n["image"].is_object()) continue;
      const json& img = n["image"];
      if (!img.contains("snapshots") || !img["snapshots"].is_array()) continue;
      for (const json& s : img["snapshots"]) {
        if (s.is_object() && s.contains("name") && s["name"].is_string()) {
          names.push_back(s["name"].get<std::string>());
        }
      }
    }
    return 0;
  }
  json qcow2 = cfg.value("qcow2", json::array());
  if (qcow2.empty() || !qcow2[0].is_string()) return 0;
  std::string out;
  int status = run_tool({qemu_img_path, "info", "-U", "--output=json", qcow2[0].get<std::string>()},
                        out, 60);
  if (!exited_ok(status)) return ERR_EXEC;
  json info = json::parse(out, nullptr, false);
  if (info.is_object() && info.contains("snapshots") && info["snapshots"].is_array()) {
    for (const json& s : info["snapshots"]) {
      if (s.is_object() && s.contains("name") && s["name"].is_string()) {
        names.push_back(s["name"].get<std::string>());
      }
    }
  }
  return 0;
}

// Repeats poll until the VM is neither online, nor saving, nor stuck in a guru meditation, or
// until stop_timeout has passed.
int QEMU_VM::wait_offline() {
  // QEMU is gone within a fraction of a second of quit: short pauses, so a
  // quit or an abort is not held up for a whole second.
  double deadline = clock().now() + stop_timeout;
  for (;;) {
    poll(false);
    if (!online && !saving && polled_state != "gurumeditation") return 0;
    if (clock().now() > deadline) return ERR_TIMEOUT;
    clock().sleep(0.02);
  }
}

// Common path of stop and poweroff: save if asked, send quit, wait for the end, and kill when any
// of that fails. A stuck VM is ended without saving, since its guest is broken.
int QEMU_VM::stop_or_poweroff(bool save_state) {
  wrapper_log(save_state ? "Stopping VM." : "Powering off VM.");
  bool stuck = polled_state == "gurumeditation" && process_alive();
  if (!online && !stuck) return 0;
  stop_duty_cycle();
  // The duty cycle or a pause by signal may have left the process stopped, and a stopped QEMU
  // answers no QMP command.
  if (vm_pid > 0) kill(vm_pid, SIGCONT);
  int rc = 0;
  if (save_state && !stuck) {
    bool memory = memory_checkpoints();
    // Done before the guest is stopped, so that deleting an old saved state does not add to its
    // standstill.
    drop_snapshot_named(SAVED_STATE_TAG);
    qmp_cmd("stop", json());
    saving = true;
    rc = save_snapshot(SAVED_STATE_TAG, memory);
    saving = false;
    if (rc == 0) {
      // Written only after the snapshot is complete. start takes the file as proof that there is a
      // state to load.
      if (atomic_write_file(saved_marker_path(), std::string(SAVED_STATE_TAG) + "\n"))
        rc = ERR_FWRITE;
      if (!memory) {
        wrapper_log(
            "NOTE: the saved state holds the disk only (shared directory over 9p); the guest "
            "boots afresh at the next start.");
      }
    }
  }
  if (rc == 0) {
    // Set before the command: the process may be gone by the next poll, which needs the flag to
    // report a power-off and not an abort.
    own_quit = true;
    json ret;
    int q = qmp.execute("quit", json(), ret, qmp_timeout);
    // ERR_READ is accepted because QEMU may close the connection before it answers quit.
    if (q != 0 && q != ERR_READ) rc = q;
    if (rc == 0) {
      // Has to be set before wait_offline, whose polls turn it into the state "saved".
      saved_written = save_state && !stuck;
      rc = wait_offline();
    }
  }
  if (rc == 0 && !online && polled_state != "gurumeditation") {
    stop_relay();
    wrapper_log("Successfully stopped VM.");
    return 0;
  }
  // The earlier error is replaced by the result of the kill: a VM that is gone in the end counts
  // as stopped.
  rc = kill_after_failed_stop(save_state);
  if (rc == 0) {
    // Waits up to 100 times 0.01 s, about one second, so that the poll after it finds the process
    // ended.
    for (int i = 0; i < 100 && process_alive(); i++) clock().sleep(0.01);
    poll(false);
    stop_relay();
  }
  return rc;
}

int QEMU_VM::stop() { return stop_or_poweroff(true); }

int QEMU_VM::poweroff() { return stop_or_poweroff(false); }

// `suspended` changes only when QEMU has accepted the command; resume does the same the other way
// round.
int QEMU_VM::pause() {
  restore_vm_priority();
  int rc = qmp_cmd("stop", json());
  if (rc == 0) suspended = true;
  return rc;
}

int QEMU_VM::resume() {
  lower_vm_priority();
  int rc = qmp_cmd("cont", json());
  if (rc == 0) suspended = false;
  return rc;
}

// The order keeps the guest's standstill short: an old snapshot of the same name goes before the
// pause, and stale ones go after the resume.
int QEMU_VM::take_snapshot(double elapsed_time) {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Creating new snapshot for VM.");
  long long seconds =
      elapsed_time >= 0 && elapsed_time < 9.2e18 ? static_cast<long long>(elapsed_time) : 0;
  std::string tag = "orvex_" + std::to_string(seconds);
  bool memory = memory_checkpoints();
  drop_snapshot_named(tag);
  double t0 = mono_now();
  pause();
  double t_stopped = mono_now();
  int rc = save_snapshot(tag, memory);
  if (rc) return rc;
  double t_saved = mono_now();
  resume();
  last_checkpoint_pause = mono_now() - t0;
  note("checkpoint %s: guest stood still %.1f ms (stop %.1f, save %.1f, resume %.1f)", tag.c_str(),
       last_checkpoint_pause * 1000, (t_stopped - t0) * 1000, (t_saved - t_stopped) * 1000,
       (t0 + last_checkpoint_pause - t_saved) * 1000);
  // Set before delete_stale_snapshots, which spares the snapshot named here and deletes the older
  // ones.
  current_tag = tag;
  poll(false);
  rc = delete_stale_snapshots(false);
  if (rc) return rc;
  wrapper_log("Checkpoint completed.");
  return 0;
}

// Keeps the current checkpoint, and the saved state as long as its marker exists, unless
// `delete_all` is set. The first deletion that fails ends the loop.
int QEMU_VM::delete_stale_snapshots(bool delete_all) {
  std::vector<std::string> names;
  int rc = list_snapshots(names);
  if (rc) return rc;
  std::string keep = current_tag;
  // After a restart of the wrapper no tag is known yet, so the checkpoint with the highest number
  // is kept.
  if (keep.empty()) {
    long best = -1;
    for (const std::string& n : names) {
      if (snapshot_seconds(n) > best) {
        best = snapshot_seconds(n);
        keep = n;
      }
    }
  }
  bool saved_pending = orvex_file_exists(saved_marker_path().c_str());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!delete_all && (*it == keep || (saved_pending && *it == SAVED_STATE_TAG))) continue;
    wrapper_log("Deleting stale snapshot.");
    rc = delete_snapshot(*it);
    if (rc) return rc;
  }
  return 0;
}

// Only chooses the checkpoint and notes it in pending_load_tag; the loading happens in the next
// start.
int QEMU_VM::restore_snapshot() {
  if (disable_automatic_checkpoints) return 0;
  wrapper_log("Restore from previously saved snapshot.");
  if (orvex_file_exists(saved_marker_path().c_str())) {
    // The saved state is newer than any checkpoint; start loads it.
    wrapper_log("Restore completed.");
    return 0;
  }
  std::vector<std::string> names;
  int rc = list_snapshots(names);
  if (rc) {
    wrapper_log("ERROR: the VM's snapshots cannot be listed.");
    return rc;
  }
  std::string newest;
  long best = -1;
  for (const std::string& n : names) {
    // Compared as numbers: of "orvex_300" and "orvex_1200" the second is newer, though it sorts
    // first as text. Names without such a number give -1, which is not greater than the initial
    // value, so they are never chosen.
    if (snapshot_seconds(n) > best) {
      best = snapshot_seconds(n);
      newest = n;
    }
  }
  if (newest.empty()) {
    wrapper_log("ERROR: the VM has no snapshot to restore.");
    return ERR_NOT_FOUND;
  }
  current_tag = newest;
  pending_load_tag = newest;
  wrapper_log("Restore completed.");
  return 0;
}

// ---------------------------------------------------------------------------
// Queries and throttles

void QEMU_VM::on_status_report() {}

bool QEMU_VM::has_remote_desktop_extpack() { return true; }

// This and the next two methods answer from the probe in initialize and not from a log. They are
// true only for a job that insists on acceleration; other jobs fall back to software emulation.
bool QEMU_VM::log_shows_hwaccel_disabled() {
  return require_hardware_acceleration && !use_kvm && accel.result == ACCEL_PROBE::DISABLED;
}

bool QEMU_VM::log_shows_hwaccel_in_use() {
  return require_hardware_acceleration && !use_kvm && accel.result == ACCEL_PROBE::IN_USE;
}

bool QEMU_VM::log_shows_hwaccel_unsupported() {
  return require_hardware_acceleration && !use_kvm && accel.result == ACCEL_PROBE::UNSUPPORTED;
}

bool QEMU_VM::log_shows_powerup_failure() { return powerup_failed; }

bool QEMU_VM::log_shows_host_out_of_memory() {
  // QEMU's message appears in the VM log, to which spawn sends its output.
  return host_oom || vm_log.find("Cannot allocate memory") != std::string::npos ||
         VBOX_BASE::log_shows_host_out_of_memory();
}

int QEMU_VM::query_guest_additions_iso(std::string& path) {
  path.clear();
  return ERR_NOT_FOUND;
}

int QEMU_VM::query_default_bridge_interface(std::string& name) {
  name.clear();
  return ERR_NOT_FOUND;
}

int QEMU_VM::query_network_bytes_sent(double& bytes) {
  bytes = 0;
  if (!enable_network) return ERR_NOT_FOUND;
  // The running relay counts from zero, so the totals of the relays before it are added.
  bytes = net_sent_before + (relay ? static_cast<double>(relay->bytes_from_guest()) : 0);
  return 0;
}

int QEMU_VM::query_network_bytes_received(double& bytes) {
  bytes = 0;
  if (!enable_network) return ERR_NOT_FOUND;
  bytes = net_received_before + (relay ? static_cast<double>(relay->bytes_to_guest()) : 0);
  return 0;
}

// The relay listens before QEMU starts (its stream netdevs connect once, at
// start-up) and takes over the limit in force.
int QEMU_VM::start_relay() {
  // The relay sits between the card and the user-mode network: frames pass from nic0 through its
  // inner socket to the relay, and through the outer one and hub 0 to net0. Both sockets must
  // exist before QEMU starts.
  stop_relay();
  for (const std::string& p : {relay_outside_path(), relay_nic_path()}) {
    // A Unix socket address holds 108 bytes with its closing zero, so 107 characters are the
    // longest usable path.
    if (p.size() > 107) {
      wrapper_log("ERROR: the network relay's socket path is too long: '%s'", p.c_str());
      return ERR_FOPEN;
    }
  }
  int outside = NET_RELAY::listen_unix(relay_outside_path());
  if (outside < 0) {
    wrapper_log("ERROR: cannot open the network relay's socket '%s': %s",
                relay_outside_path().c_str(), strerror(errno));
    return ERR_FOPEN;
  }
  int nic = NET_RELAY::listen_unix(relay_nic_path());
  if (nic < 0) {
    wrapper_log("ERROR: cannot open the network relay's socket '%s': %s", relay_nic_path().c_str(),
                strerror(errno));
    // The relay object does not exist yet, so the first socket has to be closed here.
    close(outside);
    return ERR_FOPEN;
  }
  relay.reset(new NET_RELAY);
  relay->set_limits(net_limit, net_limit);
  if (relay->start(outside, nic)) {
    wrapper_log("ERROR: cannot start the network relay.");
    relay.reset();
    return ERR_THREAD;
  }
  return 0;
}

// The counters of a relay that ends are kept for the next VM process.
void QEMU_VM::stop_relay() {
  // Does nothing without a relay, so callers need not check. The counters are read after stop,
  // when no more frames can be added, and before the object is released.
  if (!relay) return;
  std::string why = relay->last_error();
  relay->stop();
  if (!why.empty()) note("network relay ended: %s", why.c_str());
  net_sent_before += static_cast<double>(relay->bytes_from_guest());
  net_received_before += static_cast<double>(relay->bytes_to_guest());
  relay.reset();
}

int QEMU_VM::query_vm_process_id() { return vm_pid ? 0 : ERR_NOT_FOUND; }

// Gives the status in the form waitpid uses, not the bare exit code: an exit with 1 reads 256. It
// stays 0 when no status was collected.
int QEMU_VM::query_vm_exit_code(int& code) {
  code = 0;
  reap();
  if (reaped_status_valid) code = exit_status;
  return 0;
}

double QEMU_VM::query_vm_cpu_time() {
  double t = vm_pid > 0 ? process_tree_cpu_time(vm_pid) : 0;
  // The sum falls when the process ends, so the highest figure seen is kept and the reported time
  // never runs backwards.
  if (t > current_cpu_time) current_cpu_time = t;
  return current_cpu_time;
}

// Works by setting the card's link down, which the guest sees as a pulled cable. The wish is
// recorded even for a VM without a network.
int QEMU_VM::set_network_enabled(bool enabled) {
  network_suspended = !enabled;
  wrapper_log(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  if (!enable_network) return 0;
  return qmp_cmd("set_link", {{"name", "nic0"}, {"up", enabled}});
}

int QEMU_VM::set_network_limit(int kilobytes) {
  if (kilobytes) {
    wrapper_log("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    wrapper_log("Setting network throttle for VM. (1024GB)");
  }
  // 10 KB become 10240 bytes, and 0 stands for no limit. The value is widened before the
  // multiplication so that it cannot overflow an int. start_relay passes it to a relay created
  // later.
  net_limit = kilobytes > 0 ? static_cast<uint64_t>(kilobytes) * 1024 : 0;
  if (relay) relay->set_limits(net_limit, net_limit);
  return 0;
}

// Finds the wrapper's own cgroup, makes a child group for the VM, sets its quota and moves QEMU
// in. False means that this way is not open here, and the caller tries the next one.
bool QEMU_VM::cap_with_cgroup2(int percent) {
  std::string self;
  if (!read_text("/proc/self/cgroup", self)) return false;
  size_t at = self.find("0::");
  if (at == std::string::npos) return false;
  // The entry of the unified hierarchy begins with "0::": the line "0::/user.slice" gives
  // "/user.slice".
  std::string rel = self.substr(at + 3, self.find('\n', at) - at - 3);
  std::string mountinfo, root;
  read_text("/proc/self/mountinfo", mountinfo);
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream f(line);
    std::string id, parent, dev, r, mnt;
    // The fifth field of a mountinfo line is the mount point.
    f >> id >> parent >> dev >> r >> mnt;
    root = mnt;
    break;
  }
  if (root.empty()) return false;
  // At the root of the hierarchy `rel` is "/", which would only double the slash.
  std::string base = root + (rel == "/" ? "" : rel);
  std::string controllers;
  if (!read_text(base + "/cgroup.controllers", controllers)) return false;
  std::istringstream words(controllers);
  std::string w;
  bool cpu = false;
  while (words >> w) cpu = cpu || w == "cpu";
  if (!cpu) return false;
  std::string dir = base + "/tanquil_" + vm_name;
  // A group left by an earlier run is used again.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The result is not checked: if the controller cannot be enabled, the write to cpu.max below
  // fails and decides.
  write_text(base + "/cgroup.subtree_control", "+cpu");
  int ncpu = atoi(vm_cpu_count.c_str());
  if (ncpu < 1) ncpu = 1;
  // Time allowed per period of 100000 us, over all virtual CPUs: 50 percent of 2 CPUs is 50 * 1000
  // * 2 = 100000 us, which is one full CPU.
  std::string max =
      percent >= 100 ? "max 100000" : std::to_string(percent * 1000 * ncpu) + " 100000";
  // The quota is written before the process is moved in, so QEMU is never in the group without a
  // limit.
  if (!write_text(dir + "/cpu.max", max) ||
      !write_text(dir + "/cgroup.procs", std::to_string(vm_pid))) {
    rmdir(dir.c_str());
    return false;
  }
  cgroup_dir = dir;
  return true;
}

// The same quota in the older layout, where period and quota are separate files and -1 stands for
// no limit: 25 percent of 4 CPUs is 100000 us.
bool QEMU_VM::cap_with_cgroup1(int percent) {
  std::string root = "/sys/fs/cgroup/cpu";
  if (access((root + "/cpu.cfs_quota_us").c_str(), W_OK) != 0) return false;
  std::string dir = root + "/tanquil_" + vm_name;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  int ncpu = atoi(vm_cpu_count.c_str());
  if (ncpu < 1) ncpu = 1;
  std::string quota = percent >= 100 ? "-1" : std::to_string(percent * 1000 * ncpu);
  if (!write_text(dir + "/cpu.cfs_period_us", "100000") ||
      !write_text(dir + "/cpu.cfs_quota_us", quota) ||
      !write_text(dir + "/cgroup.procs", std::to_string(vm_pid))) {
    rmdir(dir.c_str());
    return false;
  }
  cgroup_dir = dir;
  return true;
}

namespace {

// CPU seconds used by all threads of a process, from /proc/PID/stat.
double process_cpu_seconds(pid_t pid) {
  std::string stat;
  if (!read_text("/proc/" + std::to_string(pid) + "/stat", stat)) return -1;
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return -1;
  // Begins behind the bracket and the blank, at field 3, so that blanks in the process name cannot
  // shift the count.
  std::istringstream fields(stat.substr(rp + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. follow the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; i++) {
    if (i == 14) utime = strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(f.c_str(), nullptr, 10);
  }
  // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// Body of the throttling thread. duty_mutex is held except inside the waits on duty_cv, so the
// percentage, the pid and the quit flag can change only there, and they are compared again after
// the running phase.
void QEMU_VM::duty_loop() {
  // A 100 ms period: the VM runs for `run_us`, then stands still. QEMU uses
  // a little more than its virtual CPUs while it runs (its I/O thread), and
  // the wake-ups of a loaded host come late, so the run time is corrected
  // once a second from what the VM really used.
  std::unique_lock<std::mutex> lock(duty_mutex);
  int ncpu = atoi(vm_cpu_count.c_str());
  if (ncpu < 1) ncpu = 1;
  int applied = -1;
  pid_t applied_pid = 0;
  double run_us = 0;
  double window_cpu = -1, window_start = 0;
  int periods = 0;
  while (!duty_quit) {
    int p = duty_percent;
    pid_t pid = duty_pid;
    // Nothing to throttle: sleeps until set_cpu_limit or stop_duty_cycle notifies. The VM is not
    // left stopped here, as the standing phase below ends with SIGCONT.
    if (pid <= 0 || p >= 100 || p <= 0) {
      applied = -1;
      duty_cv.wait(lock);
      continue;
    }
    if (p != applied || pid != applied_pid) {
      applied = p;
      applied_pid = pid;
      // The share of 100 ms in microseconds: 40 percent starts with 40000. A new limit or pid also
      // restarts the measurement.
      run_us = p * 1000.0;
      window_cpu = process_cpu_seconds(pid);
      window_start = mono_now();
      periods = 0;
    }
    kill(pid, SIGCONT);
    duty_cv.wait_for(lock, std::chrono::microseconds(static_cast<long>(run_us)));
    // Something changed during the running phase: start over before SIGSTOP is sent, since the pid
    // may no longer be the VM's.
    if (duty_quit || duty_percent != p || duty_pid != pid) continue;
    kill(pid, SIGSTOP);
    duty_cv.wait_for(lock, std::chrono::microseconds(100000 - static_cast<long>(run_us)));
    kill(pid, SIGCONT);
    // Ten periods make up the window of about one second over which the use is measured.
    if (++periods < 10) continue;
    double cpu = process_cpu_seconds(pid);
    double now = mono_now();
    if (cpu >= 0 && window_cpu >= 0 && now > window_start) {
      double used = (cpu - window_cpu) / (now - window_start);  // CPUs
      double target = p / 100.0 * ncpu;
      // Half the error per second; bounded so that an idle guest (which
      // uses less than it may) does not wind the run time up to no cap.
      run_us += (target - used) * 100000.0 * 0.5;
      // For 50 percent of one CPU with 0.6 used, the run time falls by 0.1 * 50000 = 5000 us, from
      // 50000 to 45000. It stays between half and one and a half times the nominal value, here
      // 25000 and 75000, and never above 99000, which leaves at least 1 ms of standstill.
      run_us = std::max(p * 500.0, std::min(run_us, std::min(p * 1500.0, 99000.0)));
    }
    window_cpu = cpu;
    window_start = now;
    periods = 0;
  }
}

// The mutex is released before join, because the thread needs it to return from its wait. SIGCONT
// comes after the join, when nothing can stop the VM again. duty_percent is kept, so the next
// start applies the same limit.
void QEMU_VM::stop_duty_cycle() {
  if (!duty_thread.joinable()) return;
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(duty_mutex);
    duty_quit = true;
    pid = duty_pid;
  }
  duty_cv.notify_all();
  duty_thread.join();
  if (pid > 0) kill(pid, SIGCONT);
  std::lock_guard<std::mutex> g(duty_mutex);
  // Reset so that set_cpu_limit can start a new thread later.
  duty_quit = false;
  duty_pid = 0;
  if (cpu_cap_method == "signals") cpu_cap_method.clear();
}

// Zero or less lifts the limit. The value is stored in any case; a method once chosen is kept for
// the life of the process and only gets the new figure.
int QEMU_VM::set_cpu_limit(int percent) {
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  if (percent <= 0) percent = 100;
  if (percent > 100) percent = 100;
  {
    std::lock_guard<std::mutex> g(duty_mutex);
    duty_percent = percent;
  }
  if (vm_pid <= 0) return 0;  // applied when the VM starts
  if (cpu_cap_method == "signals") {
    {
      std::lock_guard<std::mutex> g(duty_mutex);
      duty_pid = vm_pid;
    }
    duty_cv.notify_all();
    return 0;
  }
  if (cpu_cap_method == "cgroup2" || cpu_cap_method == "cgroup1") {
    int ncpu = atoi(vm_cpu_count.c_str());
    if (ncpu < 1) ncpu = 1;
    bool ok = cpu_cap_method == "cgroup2"
                  ? write_text(cgroup_dir + "/cpu.max",
                               percent >= 100 ? "max 100000"
                                              : std::to_string(percent * 1000 * ncpu) + " 100000")
                  : write_text(cgroup_dir + "/cpu.cfs_quota_us",
                               percent >= 100 ? "-1" : std::to_string(percent * 1000 * ncpu));
    return ok ? 0 : ERR_FWRITE;
  }
  // No method is in use and no limit is asked for, so no cgroup or thread is set up.
  if (percent >= 100) return 0;
  // TQ_QEMU_CPU_CAP narrows the choice to one method. With any value other than the two cgroup
  // names, or when the named group cannot be used, the signals remain.
  const char* forced = getenv("TQ_QEMU_CPU_CAP");
  std::string only = forced ? forced : "";
  if ((only.empty() || only == "cgroup2") && cap_with_cgroup2(percent)) {
    cpu_cap_method = "cgroup2";
  } else if ((only.empty() || only == "cgroup1") && cap_with_cgroup1(percent)) {
    cpu_cap_method = "cgroup1";
  } else {
    cpu_cap_method = "signals";
    {
      std::lock_guard<std::mutex> g(duty_mutex);
      duty_pid = vm_pid;
    }
    // The thread is started once; with one already waiting, the notification below is enough to
    // make it look at the new pid.
    if (!duty_thread.joinable()) duty_thread = std::thread([this] { duty_loop(); });
    duty_cv.notify_all();
  }
  wrapper_log("CPU throttle applied through %s.", cpu_cap_method == "cgroup2" ? "cgroup v2 cpu.max"
                                                  : cpu_cap_method == "cgroup1"
                                                      ? "cgroup v1 cpu.cfs_quota_us"
                                                      : "a SIGSTOP/SIGCONT duty cycle of 100 ms");
  return 0;
}

// New data on the image is of no use until the guest's drive drops its cache, hence the media
// change after a successful send. The result is that of the send alone.
int QEMU_VM::floppy_send(const std::string& data) {
  int rc = VBOX_BASE::floppy_send(data);
  if (rc == 0 && qmp.is_connected()) floppy_media_change();
  return rc;
}

}  // namespace qemu
