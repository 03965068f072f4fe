// VBoxManage stand-in: commands on a VM's session (startvm, controlvm,
// snapshot, debugvm). Live operations are requests that the VM process
// answers through the settings file (see vm_request).
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/hypervisor/guest_script.h"
#include "tools/hypervisor/vbm_commands.h"
#include "tools/hypervisor/vbm_output.h"

namespace tqsim {

namespace {

constexpr double kPollSeconds = 0.02;
// One limit for a whole vm_request, in seconds: the wait for an earlier request and the wait for
// the answer share one deadline.
constexpr double kRequestTimeout = 120;

[[noreturn]] void not_running(const Machine& m) {
  vbox_fail(kInvalidVmState, "Machine '" + m.name + "' is not currently running", "ConsoleWrap",
            "IConsole");
}

// Reads the settings again, since the VM process may change them while the lock is free, and lets
// reap_dead_session act on m before callers test m.state. The path is copied first because
// load_machine fills the object that holds it. False means the settings could not be loaded.
bool reload(const SimPaths& paths, Machine& m) {
  std::string cfg = m.cfgfile;
  if (!load_machine(cfg, m)) return false;
  reap_dead_session(paths, m);
  return true;
}

// Hands a request to the VM process and waits for its answer: "ok [data]",
// "error <code> <message>", or "gone" when the VM process ended first.
// Called and returns with the lock held.
std::string vm_request(Ctx& c, SimLock& lock, Machine& m, const std::string& text) {
  // Requests are numbered, and equal request_seq and ack_seq mean that none is open. With both at
  // 4, this call writes request 5 and waits until ack_seq reaches 5. The lock is given up around
  // each sleep so that the VM process gets its turn at the settings.
  double deadline = now() + kRequestTimeout;
  while (m.request_seq != m.ack_seq) {  // an earlier request is still being served
    lock.release();
    sleep_seconds(kPollSeconds);
    lock.acquire();
    if (!reload(c.paths, m) || !is_session_state(m.state)) return "gone";
    if (now() > deadline)
      vbox_fail(kInvalidObjectState, "The machine '" + m.name + "' is busy", "SessionWrap",
                "ISession");
  }
  int seq = ++m.request_seq;
  m.request = text;
  save_machine(m);
  while (true) {
    lock.release();
    sleep_seconds(kPollSeconds);
    lock.acquire();
    if (!reload(c.paths, m)) return "gone";
    // The answer is tested before the state: a poweroff may be answered and end the session
    // between two polls, and it still has to count as answered.
    if (m.ack_seq >= seq) return m.ack;
    if (!is_session_state(m.state)) return "gone";
    if (now() > deadline)
      vbox_fail(kVmError, "Timed out waiting for the VM process of '" + m.name + "'", "ConsoleWrap",
                "IConsole");
  }
}

// "error <hex> <message>" from the VM process becomes the command's error.
void check_ack(const std::string& ack) {
  // Other answers return quietly, "gone" among them, so callers have to test for that first. For
  // "error 5 disk full" the code is 5 and the message "disk full"; with no text after the code the
  // message is "failed".
  if (ack.compare(0, 6, "error ") != 0) return;
  std::string rest = ack.substr(6);
  size_t sp = rest.find(' ');
  long long code = kFail;
  parse_int(rest.substr(0, sp), code);
  vbox_fail(static_cast<uint32_t>(code), sp == std::string::npos ? "failed" : rest.substr(sp + 1),
            "ConsoleWrap", "IConsole");
}

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return dir_name(buf);
}

// Starts the VM process so that it belongs to no one who started us: the
// intermediate child starts a new session and forks again, hands back the
// grandchild's pid and exits at once.
pid_t launch_detached(const std::vector<std::string>& argv) {
  // The pipe carries the grandchild's pid back, since fork tells it to the intermediate child
  // alone. The result is -1 if the pipe or one of the forks fails. A failed execv still yields a
  // pid, so the caller has to watch whether the VM process comes up.
  int pfd[2];
  if (pipe2(pfd, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child < 0) {
    close(pfd[0]);
    close(pfd[1]);
    return -1;
  }
  if (child == 0) {
    setsid();
    pid_t g = fork();
    if (g == 0) {
      // A blocked signal mask and an ignored SIGPIPE would survive execv, so both are reset for
      // the new program.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      // The VM process outlives this command. With the inherited streams it would hold the
      // caller's pipes open, and a reader would wait for an end of output that does not come.
      // Closing descriptors 3 to 1023 does the same for the rest.
      int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::vector<char*> av;
      for (const auto& s : argv) av.push_back(const_cast<char*>(s.c_str()));
      av.push_back(nullptr);
      execv(av[0], av.data());
      _exit(127);
    }
    ssize_t w = write(pfd[1], &g, sizeof g);
    _exit(w == static_cast<ssize_t>(sizeof g) ? 0 : 1);
  }
  // With its own write end open, this process would not see end of file if the child died before
  // writing.
  close(pfd[1]);
  pid_t g = -1;
  ssize_t n;
  while ((n = read(pfd[0], &g, sizeof g)) < 0 && errno == EINTR) {
  }
  close(pfd[0]);
  int status;
  // Collects the intermediate child so that it leaves no zombie. The VM process is not a direct
  // child and is not waited for.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof g) ? g : -1;
}

// A UUID match, with or without braces, beats a name match anywhere in the list. Among equal names
// the first stored one wins. The pointer goes into m.snapshots and is invalid after m is reloaded.
const Snapshot* find_snapshot(const Machine& m, const std::string& key) {
  for (const auto& s : m.snapshots)
    if (s.uuid == key || "{" + s.uuid + "}" == key) return &s;
  for (const auto& s : m.snapshots)
    if (s.name == key) return &s;
  return nullptr;
}

// Appends the snapshots whose parent is given, each followed by its own children; an empty parent
// selects the roots. The indent is 3 spaces at depth 0 and 9 at depth 2. Parent links must not
// form a loop, or the recursion would not end.
void list_snapshots(const Machine& m, const std::string& parent, int depth, bool details,
                    std::string& t) {
  for (const auto& s : m.snapshots) {
    if (s.parent != parent) continue;
    std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
    t += indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
         (s.uuid == m.current_snapshot ? " *" : "") + "\n";
    if (details && !s.description.empty()) t += indent + "Description:\n" + s.description + "\n";
    list_snapshots(m, s.uuid, depth + 1, details, t);
  }
}

}  // namespace

// Marks the VM as starting in its settings, launches the VM process on that file and polls until
// it has powered up or ended. Arguments, guest script and executable are checked before the lock
// is taken, and session and media before the first save, so a failure there does not mark the VM
// as starting.
int cmd_startvm(Ctx& c, const Args& a) {
  if (a.empty()) syntax_fail("VM name required");
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--type" || a[i] == "-type") {
      if (i + 1 >= a.size()) syntax_fail("Missing argument to '--type'");
      const std::string& t = a[++i];
      if (t != "headless" && t != "gui" && t != "sdl" && t != "separate")
        syntax_fail("Invalid session type '" + t + "'");
    } else if (a[i] == "--putenv" || a[i] == "-E") {
      if (i + 1 >= a.size()) syntax_fail("Missing argument to '--putenv'");
      ++i;
    } else {
      syntax_fail("Invalid parameter '" + a[i] + "'");
    }
  }
  std::string script;
  const char* env_script = getenv("TQ_VBOXSIM_GUEST_SCRIPT");
  script = env_script && *env_script ? absolute_path(env_script) : c.conf.guest_script;
  if (!script.empty()) {
    std::string text, err;
    std::vector<GuestAction> actions;
    if (!read_text_file(script, text))
      vbox_fail(kInvalidArg, "Cannot read the guest script '" + script + "'", "ConsoleWrap",
                "IConsole");
    // Parsed here to reject a bad script before the launch. The actions are dropped, and the
    // script's path goes into m.script instead.
    if (!parse_guest_script(text, actions, err))
      vbox_fail(kInvalidArg, "Guest script '" + script + "' " + err, "ConsoleWrap", "IConsole");
  }
  std::string exe = self_dir() + "/tq_vmprocess";
  if (access(exe.c_str(), X_OK) != 0)
    vbox_fail(kFail, "The VM process '" + exe + "' cannot be started", "MachineWrap", "IMachine",
              "LaunchVMProcess(...)");
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  if (is_session_state(m.state))
    vbox_fail(
        kInvalidObjectState,
        "The machine '" + m.name + "' is already locked by a session (or being locked or unlocked)",
        "MachineWrap", "IMachine", "LaunchVMProcess(session, type)");
  // A VM cannot power up without its media: an attached image whose file
  // is gone fails the start and leaves the VM as it was.
  for (const auto& at : m.attachments)
    if (!at.medium.empty() && !path_exists(at.medium))
      vbox_fail(kFileError,
                "Could not open the medium '" + at.medium +
                    "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + at.medium +
                    "' (VERR_FILE_NOT_FOUND)",
                "ProgressWrap", "IProgress", "LaunchVMProcess(...)");
  // A VM that died into aborted-saved kept its saved state (7.0 and later).
  bool restoring = m.state == "saved" || m.state == "aborted-saved";
  // A fresh start begins at guest time 0 and script position 0; a restore goes on from the stored
  // values.
  if (!restoring) {
    m.guest_time = 0;
    m.script_pos = 0;
  }
  set_state(m, restoring ? "restoring" : "starting");
  // Results of an earlier session have to go, because the loop below takes powered_up and
  // start_error as the answer to this start.
  m.start_error.clear();
  m.shown_state.clear();
  m.powered_up = false;
  m.pid = 0;
  m.pid_start = 0;
  m.launch_time = now();
  m.script = script;
  m.ack_seq = m.request_seq;  // no request from an earlier session survives
  // Has to be on disk before the launch, as the VM process is given the file's path and not these
  // values.
  if (!save_machine(m))
    vbox_fail(kFileError, "Could not write the settings file '" + m.cfgfile + "'", "MachineWrap",
              "IMachine");
  std::vector<std::string> argv = {exe, m.cfgfile};
  if (c.fault && c.fault->action == "no-pid") argv.push_back("--no-pid");
  if (c.fault && c.fault->action == "powerup-fail") {
    argv.push_back("--powerup-fail");
    argv.push_back(c.fault->arg);
  }
  pid_t pid = launch_detached(argv);
  if (pid <= 0) {
    // A state of "starting" left in the settings would make the next startvm see an open session
    // and refuse.
    set_state(m, restoring ? "saved" : "poweroff");
    save_machine(m);
    vbox_fail(kFail, "Failed to start the VM process", "MachineWrap", "IMachine",
              "LaunchVMProcess(...)");
  }
  // Saved while the lock is still held, before the wait begins, so this write does not overwrite
  // what the VM process stores during the polling. The start time goes with the pid because the
  // system may later reuse the number for another process.
  m.pid = pid;
  m.pid_start = process_start_time(pid);
  save_machine(m);
  svc_log(c.paths, "Machine '" + m.name + "' {" + m.uuid + "}: VM process " + std::to_string(pid) +
                       " launched");
  out("Waiting for VM \"" + m.name + "\" to power on...\n");
  fflush(stdout);
  if (c.fault && c.fault->action == "start-hang") {
    // The VM process runs; the answer never comes.
    lock.release();
    double secs = 3600;
    if (!c.fault->arg.empty()) parse_double(c.fault->arg, secs);
    hang_call(c, secs);
  }
  double deadline = now() + 60 + c.conf.startup_seconds;
  while (true) {
    lock.release();
    sleep_seconds(kPollSeconds);
    lock.acquire();
    if (!reload(c.paths, m))
      vbox_fail(kFail, "The settings file of '" + a[0] + "' disappeared", "MachineWrap",
                "IMachine");
    // Powered up: whatever the guest did since (paused, a live snapshot,
    // guru meditation or even a shutdown at once) the start itself succeeded.
    if (m.powered_up ||
        (is_session_state(m.state) && m.state != "starting" && m.state != "restoring"))
      break;
    if (!is_session_state(m.state)) {
      if (!m.start_error.empty()) vbox_fail(kFail, m.start_error, "ConsoleWrap", "IConsole");
      vbox_fail(kFail,
                "The virtual machine '" + m.name + "' has terminated unexpectedly during startup",
                "MachineWrap", "IMachine");
    }
    if (now() > deadline)
      vbox_fail(kFail, "The virtual machine '" + m.name + "' did not power on in time",
                "MachineWrap", "IMachine");
  }
  out("VM \"" + m.name + "\" has been successfully started.\n");
  return 0;
}

// Verbs that act on the live VM go through vm_request, while cpuexecutioncap and setlinkstate edit
// the settings directly. Both kinds need an open session.
int cmd_controlvm(Ctx& c, const Args& a) {
  if (a.size() < 2) syntax_fail("Not enough parameters");
  const std::string& verb = a[1];
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  if (verb == "pause" || verb == "resume" || verb == "poweroff" || verb == "savestate" ||
      verb == "acpipowerbutton") {
    if (a.size() != 2) syntax_fail("Too many parameters");
    if (!is_session_state(m.state)) not_running(m);
    bool stops = verb == "poweroff" || verb == "savestate";
    if (stops && c.fault && c.fault->action == "ignore") {
      progress();  // the VM does not react, but the command looks fine
      return 0;
    }
    std::string ack = vm_request(c, lock, m, verb);
    // For poweroff, a session that ended before it answered is what was asked for, so it counts as
    // success. For the other verbs it is an error.
    if (ack == "gone") {
      if (verb == "poweroff") {
        progress();
        return 0;
      }
      not_running(m);
    }
    check_ack(ack);
    if (stops) progress();
    return 0;
  }
  if (verb == "cpuexecutioncap") {
    if (a.size() != 3) syntax_fail("Incorrect number of parameters");
    long long cap;
    if (!parse_int(a[2], cap) || cap < 1 || cap > 100)
      vbox_fail(kInvalidArg, "Invalid CPU execution cap value '" + a[2] + "'", "MachineWrap",
                "IMachine", "set CPUExecutionCap");
    if (!is_session_state(m.state)) not_running(m);
    m.settings["cpuexecutioncap"] = std::to_string(cap);
    save_machine(m);
    return 0;
  }
  if (verb.compare(0, 12, "setlinkstate") == 0) {
    // The NIC number is part of the verb: "setlinkstate2" leaves "2" after its first 12 letters
    // and sets cableconnected2. Numbers 1 to 8 are accepted.
    long long n;
    if (!parse_int(verb.substr(12), n) || n < 1 || n > 8) syntax_fail("Invalid NIC number");
    if (a.size() != 3 || (a[2] != "on" && a[2] != "off")) syntax_fail("Invalid link state");
    if (!is_session_state(m.state)) not_running(m);
    m.settings["cableconnected" + std::to_string(n)] = a[2];
    save_machine(m);
    return 0;
  }
  syntax_fail("Invalid parameter '" + verb + "'");
}

// With an open session, take and delete are sent to the VM process and allowed just while it is
// running or paused; without one, the settings are edited here. Restoring is done here in either
// form.
int cmd_snapshot(Ctx& c, const Args& a) {
  if (a.size() < 2) syntax_fail("Not enough parameters");
  const std::string& verb = a[1];
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  if (verb == "list") {
    bool details = false;
    for (size_t i = 2; i < a.size(); ++i) {
      if (a[i] == "--details")
        details = true;
      else if (a[i] != "--machinereadable")
        syntax_fail("Invalid parameter '" + a[i] + "'");
    }
    lock.release();
    if (m.snapshots.empty()) {
      out("This machine does not have any snapshots\n");
      return 0;
    }
    std::string t;
    list_snapshots(m, "", 0, details, t);
    out(t);
    return 0;
  }
  if (verb == "take") {
    if (a.size() < 3) syntax_fail("Missing snapshot name");
    std::string name = a[2], desc;
    for (size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "--description" && i + 1 < a.size())
        desc = a[++i];
      else if (a[i] == "--live" || a[i] == "--pause") {
      } else if (a[i] == "--uniquename" && i + 1 < a.size())
        ++i;
      else
        syntax_fail("Invalid parameter '" + a[i] + "'");
    }
    // Made on this side and sent along with the request, so the command can print it without
    // reading it from the answer.
    std::string uuid = new_uuid();
    if (is_session_state(m.state)) {
      if (m.state != "running" && m.state != "paused")
        vbox_fail(kInvalidVmState,
                  "Cannot take a snapshot of the machine '" + m.name + "' while it is " + m.state,
                  "MachineWrap", "IMachine", "TakeSnapshot(...)");
      std::string ack = vm_request(
          c, lock, m,
          "take\t" + escape_field(uuid) + "\t" + escape_field(name) + "\t" + escape_field(desc));
      if (ack == "gone") not_running(m);
      check_ack(ack);
    } else {
      Snapshot s;
      s.uuid = uuid;
      s.name = name;
      s.description = desc;
      s.parent = m.current_snapshot;
      // online, guest_time and script_pos belong together: a snapshot of a saved VM keeps its
      // progress, and one taken in another state without a session goes back to a powered-off VM
      // at time 0.
      s.online = m.state == "saved";
      s.guest_time = s.online ? m.guest_time : 0;
      s.script_pos = s.online ? m.script_pos : 0;
      s.taken = now();
      m.snapshots.push_back(s);
      m.current_snapshot = uuid;
      save_machine(m);
    }
    progress();
    out("Snapshot taken. UUID: " + uuid + "\n");
    return 0;
  }
  if (verb == "delete") {
    if (a.size() != 3) syntax_fail("Incorrect number of parameters");
    const Snapshot* s = find_snapshot(m, a[2]);
    if (!s)
      vbox_fail(kObjectNotFound, "Could not find a snapshot named '" + a[2] + "'", "MachineWrap",
                "IMachine", "FindSnapshot(name)");
    // Copied because s points into m.snapshots, which vm_request reloads and delete_snapshot may
    // change.
    std::string uuid = s->uuid;
    if (is_session_state(m.state)) {
      if (m.state != "running" && m.state != "paused")
        vbox_fail(kInvalidVmState,
                  "Cannot delete a snapshot of the machine '" + m.name + "' while it is " + m.state,
                  "MachineWrap", "IMachine", "DeleteSnapshot(...)");
      std::string ack = vm_request(c, lock, m, "delete\t" + escape_field(uuid));
      if (ack == "gone") not_running(m);
      check_ack(ack);
    } else {
      std::string err;
      if (!delete_snapshot(m, uuid, err))
        vbox_fail(kInvalidObjectState, err, "MachineWrap", "IMachine", "DeleteSnapshot(...)");
      save_machine(m);
    }
    progress();
    return 0;
  }
  if (verb == "restorecurrent" || verb == "restore") {
    const Snapshot* s = nullptr;
    if (verb == "restore") {
      if (a.size() != 3) syntax_fail("Incorrect number of parameters");
      s = find_snapshot(m, a[2]);
      if (!s)
        vbox_fail(kObjectNotFound, "Could not find a snapshot named '" + a[2] + "'", "MachineWrap",
                  "IMachine", "FindSnapshot(name)");
    } else {
      if (a.size() != 2) syntax_fail("Too many parameters");
      s = find_snapshot(m, m.current_snapshot);
      // The second test matters because an empty key would also match a snapshot with an empty
      // name.
      if (!s || m.current_snapshot.empty()) {
        out("This machine does not have any current snapshots\n");
        return 1;
      }
    }
    need_write_lock(m);
    out("Restoring snapshot '" + s->name + "' (" + s->uuid + ")\n");
    // An online snapshot ends in "saved", so the next startvm takes the restoring path and keeps
    // guest_time and script_pos. Later snapshots stay in the list; the restored one becomes
    // current and thus the parent of the next one taken without a session.
    set_state(m, s->online ? "saved" : "poweroff");
    m.guest_time = s->guest_time;
    m.script_pos = s->script_pos;
    m.current_snapshot = s->uuid;
    save_machine(m);
    progress();
    return 0;
  }
  syntax_fail("Invalid parameter '" + verb + "'");
}

// Prints counters as XML from the settings read under the lock, without a request to the VM
// process. Traffic is reported on NIC 1, and other adapters show 0.
int cmd_debugvm(Ctx& c, const Args& a) {
  if (a.size() < 2) syntax_fail("Not enough parameters");
  if (a[1] != "statistics") syntax_fail("Invalid parameter '" + a[1] + "'");
  std::string pattern;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--pattern" && i + 1 < a.size())
      pattern = a[++i];
    else if (a[i] == "--reset" || a[i] == "--descriptions") {
    } else
      syntax_fail("Invalid parameter '" + a[i] + "'");
  }
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  lock.release();
  if (!is_session_state(m.state)) not_running(m);
  struct Counter {
    std::string name, unit;
    double value;
  };
  std::vector<Counter> counters = {
      {"/TM/VirtualSync/CurrentOffset", "ns", 0},
      {"/PDM/Queue/Count", "count", 3},
  };
  int e1000 = 0, pcnet = 0, virtio = 0;
  for (int i = 1; i <= 8; ++i) {
    std::string n = std::to_string(i);
    if (m.setting("nic" + n, "none") == "none") continue;
    std::string type = m.setting("nictype" + n, "82540EM");
    // Instances are numbered per device kind, and just the chosen branch runs its increment: NICs
    // of type 82540EM, virtio and 82540EM become E1000#0, VirtioNet#0 and E1000#1.
    std::string dev = type == "virtio"                ? "VirtioNet#" + std::to_string(virtio++)
                      : type.compare(0, 2, "Am") == 0 ? "PCNet#" + std::to_string(pcnet++)
                                                      : "E1000#" + std::to_string(e1000++);
    double rx = i == 1 ? m.rx_bytes : 0, tx = i == 1 ? m.tx_bytes : 0;
    counters.push_back({"/Devices/" + dev + "/ReceiveBytes", "bytes", rx});
    counters.push_back({"/Devices/" + dev + "/TransmitBytes", "bytes", tx});
  }
  std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
  for (const auto& ct : counters) {
    bool match = pattern.empty();
    size_t pos = 0;
    while (!match && pos <= pattern.size()) {
      size_t bar = pattern.find('|', pos);
      std::string p = pattern.substr(pos, bar == std::string::npos ? bar : bar - pos);
      match = fnmatch(p.c_str(), ct.name.c_str(), 0) == 0;
      if (bar == std::string::npos) break;
      pos = bar + 1;
    }
    if (!match) continue;
    char buf[64];
    snprintf(buf, sizeof buf, "%.0f", ct.value);
    t += "<Counter c=\"" + std::string(buf) + "\" unit=\"" + ct.unit + "\" name=\"" + ct.name +
         "\"/>\n";
  }
  t += "</Statistics>\n";
  out(t);
  return 0;
}

}  // namespace tqsim
