// The VM process of the hypervisor stand-in (tq_vmprocess), started by
// "VBoxManage startvm" detached from its caller. It plays the running VM:
// writes Logs/VBox.log, keeps the machine's state in its settings file,
// answers the requests that controlvm and snapshot leave there, plays the
// guest script against the guest's running time, burns CPU, and serves the
// forwarded ports. It ends on poweroff, savestate, abort, when its machine
// is unregistered or its VBOX_USER_HOME disappears, or after vm_lifetime.
//
// Usage: tq_vmprocess <settings file> [--no-pid] [--powerup-fail STRING]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "floppy/floppyio.h"
#include "tools/hypervisor/guest_script.h"
#include "tools/hypervisor/sim_config.h"
#include "tools/hypervisor/sim_state.h"

namespace tqsim {

namespace {

// Runs one simulated virtual machine as its own process: main() builds a VmProcess, whose run()
// loads the machine, starts a CPU thread and a network thread, and then loops with kTick seconds
// of sleep between rounds. Each round reloads the settings file under the lock, finishes a timed
// phase that is due, takes up a waiting request and saves if something changed; script actions are
// played after the lock is released. The settings file is the channel to other processes, and the
// process may write it only while the file carries its pid. The helper threads share only atomics
// and the list of listening sockets with the main loop.
constexpr double kTick = 0.02;
constexpr int kFloppyHostCtrl = 28670;  // set to 1 by the host when it sends

// Deadlines and elapsed times use this clock, so setting the system time does not disturb them.
// Times stored in the settings file come from now() instead.
double mono() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// VBox.log: every line starts with the time since the process started.
class VmLog {
 public:
  void open_rotated(const std::string& logs_dir) {
    mkdir(logs_dir.c_str(), 0755);
    std::string base = logs_dir + "/VBox.log";
    // Goes from the oldest file down: .2 becomes .3, then .1 becomes .2, and last VBox.log becomes
    // .1. The other order would overwrite files not yet moved. A rename of a missing file fails
    // harmlessly, and the former .3 is replaced.
    for (int i = 2; i >= 1; --i)
      rename((base + "." + std::to_string(i)).c_str(),
             (base + "." + std::to_string(i + 1)).c_str());
    rename(base.c_str(), (base + ".1").c_str());
    // If this fails, fd_ stays negative and line() drops its text; the VM runs on without a log.
    fd_ = open(base.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  // Writes the text in one write() under the mutex, so lines of one call stay together. Every line
  // of a multi-line text gets the same time stamp.
  void line(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    if (fd_ < 0) return;
    double t = mono() - t0_;
    // Example: 3661.5 seconds are 3661500000 microseconds, which gives the stamp 01:01:01.500000.
    long long us = static_cast<long long>(t * 1e6);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%06lld ", us / 3600000000LL,
             us / 60000000LL % 60, us / 1000000LL % 60, us % 1000000LL);
    std::string out;
    size_t pos = 0;
    // The test is <=, so an empty text still yields one stamped line. A newline at the very end
    // adds no extra line, while an empty line in the middle is kept.
    while (pos <= text.size()) {
      size_t nl = text.find('\n', pos);
      out += stamp + text.substr(pos, nl == std::string::npos ? nl : nl - pos) + "\n";
      if (nl == std::string::npos || nl + 1 == text.size()) break;
      pos = nl + 1;
    }
    ssize_t w = write(fd_, out.data(), out.size());
    (void)w;
  }
  ~VmLog() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
  double t0_ = mono();
  std::mutex mu_;
};

// The descriptor is owned by the entry in listeners_ and is closed by stop_threads() or, before
// the threads exist, by power_up_failed().
struct Listener {
  int fd;
  int guest_port;  // 0 for the remote desktop port
};

// The main thread owns all plain members. What the helper threads read or count while running is
// atomic, except listeners_, which does not change during their lifetime.
class VmProcess {
 public:
  VmProcess(std::string cfg, bool no_pid, std::string powerup_fail)
      : cfg_(std::move(cfg)), no_pid_(no_pid), powerup_fail_(std::move(powerup_fail)) {}
  int run();

 private:
  // The pid is the proof of ownership: when it is no longer ours, another session has the machine
  // and callers must not save. Nothing here writes our pid, so it has to be in the file before
  // run() first loads it. Call it with the lock held.
  bool load(Machine& m) { return load_machine(cfg_, m) && m.pid == getpid(); }
  // Final state into the settings file, then exit. The _locked form is for
  // callers that hold the lock and have m loaded.
  [[noreturn]] void end_session(const std::string& state, bool keep_progress,
                                const std::string& ack = "");
  [[noreturn]] void end_session_locked(Machine& m, const std::string& state, bool keep_progress,
                                       const std::string& ack);
  [[noreturn]] void leave();  // without touching the settings file
  // Returns the VBox status of a forwarded port that could not be set up
  // when that fails the power-up, else "".
  std::string start_threads(const Machine& m);
  // Logs the failed power-up, leaves the VM powered off for startvm to report.
  int power_up_failed(const std::string& vrc, const std::string& detail);
  void stop_threads();
  void burn_cpu();
  void serve_network();
  void handle_request(Machine& m, bool& changed);
  void finish_phase(Machine& m, bool& changed);
  // false when the script has to wait (floppy-read)
  bool play(const GuestAction& a);
  int open_shared(const std::string& rel, int flags, int* dir_fd);
  void set_phase(Machine& m, const std::string& phase, bool& changed);

  std::string cfg_;
  bool no_pid_;
  std::string powerup_fail_;
  SimPaths paths_;
  SimConfig conf_;
  VmLog log_;
  std::string name_, uuid_;
  // Changed through set_phase() once run() has set the first value, so that the file and
  // guest_running_ follow it.
  std::string phase_;  // the state this process is in
  // The mono() time at which a starting, restoring, saving or snapshot phase may end.
  double phase_end_ = 0;
  // Either running or paused: the phase to return to after a snapshot is taken or deleted.
  std::string resume_to_;
  // Zero means none; otherwise handle_request() leaves newer requests waiting.
  int pending_seq_ = 0;  // request served by a timed phase
  std::string pending_;
  // Advances only in the running phase, scaled by time_scale. Script times are compared with it.
  double guest_time_ = 0;
  // Index of the next script action to play, so the actions before it are done.
  int script_pos_ = 0;
  std::vector<GuestAction> script_;
  std::string shared_dir_;
  std::string floppy_path_;
  bool floppy_waiting_ = false;
  double floppy_deadline_ = 0;
  bool ignore_poweroff_ = false;
  bool ignore_savestate_ = false;
  std::atomic<double> cpu_fraction_{0};
  std::atomic<int> cpu_cap_{100};
  // Copy of phase_ == "running" for the helper threads, which must not read the string while the
  // main thread changes it.
  std::atomic<bool> guest_running_{false};
  std::atomic<bool> cable_{true};
  std::atomic<long long> rx_{0}, tx_{0};
  std::atomic<bool> stop_{false};
  // Filled before the network thread starts and cleared after it is joined; it has no lock of its
  // own.
  std::vector<Listener> listeners_;
  std::thread burner_, net_;
};

void VmProcess::leave() {
  stop_threads();
  _exit(0);
}

// Takes the lock itself, so it must not be called with the lock held. If the machine is no longer
// ours, the process ends without writing to the settings file.
void VmProcess::end_session(const std::string& state, bool keep_progress, const std::string& ack) {
  SimLock lock(paths_);
  Machine m;
  if (!load(m)) leave();
  end_session_locked(m, state, keep_progress, ack);
}

void VmProcess::end_session_locked(Machine& m, const std::string& state, bool keep_progress,
                                   const std::string& ack) {
  // The threads stop first, so the ports are closed and the traffic counters are final before they
  // are saved and the new state becomes visible.
  stop_threads();
  set_state(m, state);
  m.pid = 0;
  m.pid_start = 0;
  // A saved machine keeps its guest time and script position for the next start; after a power-off
  // or a plain abort both begin again at 0.
  m.guest_time = keep_progress ? guest_time_ : 0;
  m.script_pos = keep_progress ? script_pos_ : 0;
  m.rx_bytes = static_cast<double>(rx_.load());
  m.tx_bytes = static_cast<double>(tx_.load());
  // The answer goes into the same save as the final state, so whoever waits for it finds the pid
  // cleared and the state set as soon as the answer appears.
  if (!ack.empty()) {
    m.ack_seq = m.request_seq;
    m.ack = ack;
  }
  save_machine(m);
  svc_log(paths_, "Machine '" + name_ + "' {" + uuid_ + "}: " + state);
  log_.line("Changing the VM state from '" + phase_ + "' to '" + state + "'");
  // Skips destructors and stdio flushing. The log loses nothing by it, because VmLog hands each
  // text straight to write().
  _exit(0);
}

// Changes m in memory only: the caller must hold the lock and save m, which is what changed
// reports. The log line is left out if the phase stays the same.
void VmProcess::set_phase(Machine& m, const std::string& phase, bool& changed) {
  if (phase_ != phase) log_.line("Changing the VM state from '" + phase_ + "' to '" + phase + "'");
  phase_ = phase;
  guest_running_ = phase == "running";
  set_state(m, phase);
  changed = true;
}

// Produces load by dividing time into slots of 20 ms, spinning for part of each and sleeping for
// the rest.
void VmProcess::burn_cpu() {
  const double slot = 0.02;
  while (!stop_) {
    // The execution cap limits what the script asks for: a fraction of 0.8 under a cap of 50 gives
    // 0.5, so 10 ms of spinning and 10 ms of sleep. Outside the running phase there is no load.
    double f = guest_running_ ? std::min(cpu_fraction_.load(), cpu_cap_.load() / 100.0) : 0;
    if (f <= 0) {
      sleep_seconds(slot);
      continue;
    }
    double until = mono() + f * slot;
    volatile unsigned long spin = 0;
    while (mono() < until) spin = spin + 1;
    sleep_seconds((1 - f) * slot);
  }
}

// Serves one connection at a time, over all ports. The poll entries are built once in the order of
// listeners_, so the same index finds the guest port.
void VmProcess::serve_network() {
  std::vector<pollfd> fds;
  for (const auto& l : listeners_) fds.push_back({l.fd, POLLIN, 0});
  while (!stop_) {
    // The timeout bounds how long an idle thread takes to notice stop_. With no listeners the call
    // merely waits 100 ms.
    int n = poll(fds.data(), fds.size(), 100);
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      int c = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!guest_running_ || !cable_) {  // nothing in the guest answers
        close(c);
        continue;
      }
      // Limits each recv and send to one second, because a silent client would otherwise hold up
      // the other ports and the join in stop_threads().
      timeval tv{1, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string reply;
      if (listeners_[i].guest_port == 0) {
        reply = "RFB tq-remote-desktop\r\n";
      } else {
        std::string req;
        char buf[2048];
        // Reads until a blank line ends the request header, with CRLF or bare LF line ends. The
        // size is tested before each read, so up to 2047 bytes beyond 16384 can arrive. On a
        // timeout or an early close the same page is still sent, whatever was asked.
        while (req.find("\r\n\r\n") == std::string::npos && req.find("\n\n") == std::string::npos &&
               req.size() < 16384) {
          ssize_t r = recv(c, buf, sizeof buf, 0);
          if (r <= 0) break;
          req.append(buf, static_cast<size_t>(r));
        }
        rx_ += static_cast<long long>(req.size());
        std::string body = "<html><body>tq guest port " + std::to_string(listeners_[i].guest_port) +
                           "</body></html>\n";
        reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      }
      ssize_t w = send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      if (w > 0) tx_ += w;
      close(c);
    }
  }
}

// Opens the listening sockets first and starts the threads last. When a fatal port conflict is
// returned no thread is running yet, which power_up_failed() relies on.
std::string VmProcess::start_threads(const Machine& m) {
  std::string failure;
  // Forwarded ports listen on this machine only: a host address outside
  // 127.0.0.0/8 (empty, the wildcard, or an interface that others can reach)
  // is served on 127.0.0.1 instead.
  auto listen_on = [&](const std::string& ip, int port, int guest_port, const std::string& what) {
    std::string addr = ip;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
      if (!addr.empty() && addr != "0.0.0.0")
        log_.line(what + ": host address " + addr + " is served on 127.0.0.1 only");
      addr = "127.0.0.1";
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a machine that was just stopped bind its port again while old connections linger in
    // TIME_WAIT. On Linux a port with another active listener still fails to bind.
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, 16) != 0) {
      // Read errno before close(), which may change it.
      bool in_use = errno == EADDRINUSE;
      if (fd >= 0) close(fd);
      // From 7.1 a forwarded port that is taken stops the power-up.
      bool fatal = in_use && guest_port != 0 && busy_port_fails_start(conf_);
      const char* vrc = fatal ? "VERR_NET_ADDRESS_IN_USE" : "VERR_NAT_REDIR_SETUP";
      log_.line(what + ": configuration error: failed to set up redirection of " +
                std::to_string(port) + " to " + std::to_string(guest_port) +
                ". Probably a conflict with existing services or other rules (" + vrc + ")");
      // Only the first fatal conflict is reported to the caller. The remaining rules are still
      // tried, so the log shows every one that fails.
      if (fatal && failure.empty()) failure = vrc;
      return;
    }
    log_.line(what + ": set redirection host port " + addr + ":" + std::to_string(port) +
              " -> guest port " + std::to_string(guest_port));
    listeners_.push_back({fd, guest_port});
  };
  // Only NAT on the first adapter forwards ports, and only tcp rules get a listener.
  if (m.setting("nic1", "none") == "nat")
    for (const auto& r : m.nat_rules)
      if (r.proto == "tcp") listen_on(r.host_ip, r.host_port, r.guest_port, "NAT#0");
  long long vport;
  bool vrde = m.setting("vrde", "off") == "on";
  if (vrde && conf_.extpack == "absent") {
    // The remote desktop server comes with the extension pack: without it
    // the VM runs, but nobody answers on the port.
    log_.line(
        "VRDE: no VRDE module is installed (extension pack missing); the server is not "
        "started");
  } else if (vrde && conf_.extpack == "unusable") {
    log_.line(
        "VRDE: the extension pack is not usable (its version does not match VirtualBox's); "
        "the server is not started");
  } else if (vrde && parse_int(m.setting("vrdeport", "3389"), vport) && vport > 0 &&
             vport < 65536) {
    listen_on(m.setting("vrdeaddress", ""), static_cast<int>(vport), 0, "VRDE");
  }
  if (!failure.empty()) return failure;
  burner_ = std::thread([this] { burn_cpu(); });
  net_ = std::thread([this] { serve_network(); });
  return "";
}

// May be called only before the helper threads start, since it closes the listeners without
// joining anything. The failure travels in start_error in the settings file, and the return value
// of 0 becomes the exit code.
int VmProcess::power_up_failed(const std::string& vrc, const std::string& detail) {
  log_.line(detail);
  log_.line("ERROR [COM]: aRC=E_FAIL (0x80004005) aComponent={ConsoleWrap} aText={" + vrc + "}");
  log_.line("Power up failed (vrc=" + vrc + ", rc=E_FAIL (0X80004005))");
  for (const auto& l : listeners_) close(l.fd);
  listeners_.clear();
  SimLock lock(paths_);
  Machine cur;
  // If the file no longer carries our pid, nothing is written and the new owner's state stays as
  // it is.
  if (load(cur)) {
    cur.start_error = "Failed to power up the virtual machine '" + name_ + "' (" + vrc + ")";
    set_state(cur, "poweroff");
    cur.pid = 0;
    cur.pid_start = 0;
    save_machine(cur);
  }
  return 0;
}

// Sets the flag before either join, so both threads wind down at the same time. The sockets are
// closed after the join, so the network thread cannot poll or accept on a closed or reused
// descriptor. A second call finds nothing to do.
void VmProcess::stop_threads() {
  stop_ = true;
  if (burner_.joinable()) burner_.join();
  if (net_.joinable()) net_.join();
  for (const auto& l : listeners_) close(l.fd);
  listeners_.clear();
}

// Opens rel inside the shared folder without following a symlink anywhere
// on the way; creates missing directories when creating the file.
int VmProcess::open_shared(const std::string& rel, int flags, int* dir_fd) {
  // Has two uses. With dir_fd null it returns a descriptor of the opened file. With dir_fd set it
  // opens no file, returns 0 and hands over the descriptor of the parent directory, which the
  // caller must close. Both return -1 on failure.
  if (shared_dir_.empty() || !safe_relative_path(rel)) return -1;
  int dfd = open(shared_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t pos = 0;
  // Walks one component per pass: for out/logs/a.txt it opens out, then logs inside it, and the
  // last pass finds no slash and handles a.txt. Each step starts from a held directory descriptor,
  // so renaming a parent meanwhile does not redirect the walk.
  while (dfd >= 0) {
    size_t slash = rel.find('/', pos);
    std::string comp = rel.substr(pos, slash == std::string::npos ? slash : slash - pos);
    if (slash == std::string::npos) {
      if (dir_fd) {
        *dir_fd = dfd;
        return 0;
      }
      int fd = openat(dfd, comp.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
      close(dfd);
      return fd;
    }
    // The result is ignored because the directory may well exist; the openat() below decides. If
    // that fails, dfd becomes -1 and the loop ends.
    if (flags & O_CREAT) mkdirat(dfd, comp.c_str(), 0755);
    int next = openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dfd);
    dfd = next;
    pos = slash + 1;
  }
  return -1;
}

// Must be called without the lock, because several verbs take it themselves. The caller advances
// script_pos_ when this returns true; verbs that end the process do not return. A failed file or
// floppy action is logged and counts as played.
bool VmProcess::play(const GuestAction& a) {
  const std::string& v = a.verb;
  if (v == "write" || v == "append") {
    int fd = open_shared(a.path, O_WRONLY | O_CREAT | (v == "write" ? O_TRUNC : O_APPEND), nullptr);
    bool ok =
        fd >= 0 && write(fd, a.text.data(), a.text.size()) == static_cast<ssize_t>(a.text.size());
    if (fd >= 0) close(fd);
    if (!ok)
      log_.line("GuestScript: line " + std::to_string(a.line) + ": cannot " + v + " '" + a.path +
                "' in the shared folder");
  } else if (v == "remove") {
    int dfd = -1;
    if (open_shared(a.path, 0, &dfd) == 0) {
      // For a/b.txt this removes b.txt in the opened directory. Without a slash rfind() gives
      // npos, and adding 1 wraps to 0, so the whole name is used. With flags 0 directories are not
      // removed, and a missing file is passed over silently.
      unlinkat(dfd, a.path.substr(a.path.rfind('/') + 1).c_str(), 0);
      close(dfd);
    }
  } else if (v == "log") {
    log_.line("VMMDev: Guest Log: " + a.text);
  } else if (v == "vmlog") {
    log_.line(a.text);
  } else if (v == "floppy-read") {
    if (floppy_path_.empty()) {
      log_.line("Floppy: the guest found no floppy drive");
      return true;
    }
    // The same action is played again every tick while it waits, so the deadline is set on the
    // first try only. It is in host seconds and not affected by time_scale.
    if (!floppy_waiting_) {
      floppy_waiting_ = true;
      floppy_deadline_ = mono() + a.a;
    }
    char ctrl = 0;
    int fd = open(floppy_path_.c_str(), O_RDONLY | O_CLOEXEC);
    // A timeout of 0 reads the area as it is, like an asynchronous receive.
    bool there = a.a == 0 || (fd >= 0 && pread(fd, &ctrl, 1, kFloppyHostCtrl) == 1 && ctrl == 1);
    if (fd >= 0) close(fd);
    if (!there) {
      // Returning false keeps script_pos_ where it is, so later actions wait behind this one even
      // when their time has come.
      if (mono() < floppy_deadline_) return false;
      floppy_waiting_ = false;
      log_.line("VMMDev: Guest Log: floppy-read timed out");
      return true;
    }
    floppy_waiting_ = false;
    FloppyIONS::FloppyIO io(floppy_path_.c_str(), FloppyIONS::F_PEER_LAYOUT |
                                                      FloppyIONS::F_NOCREATE |
                                                      FloppyIONS::F_KEEP_CONTENTS);
    std::string msg;
    // The -4 merely marks a drive that is not ready; any negative value takes the error path
    // below.
    int n = io.ready() ? io.receive(msg) : -4;
    if (n < 0) {
      log_.line("Floppy: guest read failed: " + io.error_text);
      return true;
    }
    int out = open_shared(a.path, O_WRONLY | O_CREAT | O_TRUNC, nullptr);
    bool ok = out >= 0 && write(out, msg.data(), msg.size()) == static_cast<ssize_t>(msg.size());
    if (out >= 0) close(out);
    log_.line("Floppy: guest received " + std::to_string(msg.size()) + " bytes" +
              (ok ? "" : ", cannot write '" + a.path + "'"));
  } else if (v == "floppy-send") {
    if (floppy_path_.empty()) {
      log_.line("Floppy: the guest found no floppy drive");
      return true;
    }
    FloppyIONS::FloppyIO io(floppy_path_.c_str(), FloppyIONS::F_PEER_LAYOUT |
                                                      FloppyIONS::F_NOCREATE |
                                                      FloppyIONS::F_KEEP_CONTENTS);
    int n = io.ready() ? io.send(a.text) : -4;
    log_.line(n < 0 ? "Floppy: guest send failed: " + io.error_text
                    : "Floppy: guest sent " + std::to_string(n) + " bytes");
  } else if (v == "cpu") {
    // Holds until the next cpu action; the burner thread picks it up in its next slot.
    cpu_fraction_ = a.a;
  } else if (v == "traffic") {
    if (cable_) {
      rx_ += static_cast<long long>(a.a);
      tx_ += static_cast<long long>(a.b);
    }
  } else if (v == "ignore") {
    // Each ignore action sets both flags afresh: savestate alone ends an earlier ignoring of
    // poweroff, and a text that matches none of the three words clears both.
    ignore_poweroff_ = a.text == "poweroff" || a.text == "all";
    ignore_savestate_ = a.text == "savestate" || a.text == "all";
  } else if (v == "poweroff") {
    log_.line("VMMDev: Guest Log: the guest is powering off");
    ++script_pos_;
    end_session("poweroff", false);
  } else if (v == "abort") {
    if (!a.text.empty()) log_.line(a.text);
    ++script_pos_;
    end_session("aborted", false);
  } else if (v == "abort-saved") {
    // The VM process dies, but the state it had saved is kept (7.0+).
    if (!a.text.empty()) log_.line(a.text);
    // Counted before the call because end_session() does not return and here saves the position.
    // Otherwise the resumed guest would play this same action again.
    ++script_pos_;
    end_session("aborted-saved", true);
  } else if (v == "guru") {
    if (!a.text.empty()) log_.line(a.text);
    log_.line("!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    log_.line("!!");
    log_.line("!!         VCPU0: Guru Meditation -2701 (VERR_PATM_IPE_TRAP_IN_PATCH_CODE)");
    log_.line("!!");
    SimLock lock(paths_);
    Machine m;
    if (!load(m)) leave();
    bool changed = false;
    // The process stays alive in this phase: the script stops, because run() plays it only while
    // running, and a poweroff request can still end the session.
    set_phase(m, "gurumeditation", changed);
    save_machine(m);
  } else if (v == "crash") {
    log_.line("VM process crashing");
    // SIGKILL cannot be caught, so no clean-up runs: the settings file keeps the last saved state
    // and our pid, as after a real crash.
    kill(getpid(), SIGKILL);
  }
  return true;
}

// A request is new when its number is above the last acknowledged one. Short requests are answered
// at once; savestate, take and delete only start a timed phase and are answered when
// finish_phase() completes it. The caller holds the lock and saves m if changed is set.
void VmProcess::handle_request(Machine& m, bool& changed) {
  if (m.request_seq <= m.ack_seq || pending_seq_ != 0) return;
  int seq = m.request_seq;
  std::string req = m.request;
  auto ack = [&](const std::string& text) {
    m.ack_seq = seq;
    m.ack = text;
    changed = true;
  };
  auto bad_state = [&]() {
    std::string p = phase_;
    // The message shows the phase with a capital, so paused becomes Paused.
    if (!p.empty()) p[0] = static_cast<char>(toupper(static_cast<unsigned char>(p[0])));
    ack("error 0x80bb0002 Invalid machine state: " + p);
  };
  std::vector<std::string> f;
  size_t pos = 0;
  while (true) {
    size_t tab = req.find('\t', pos);
    // Splits at tabs before unescaping, so a tab produced by unescaping cannot split a field. Even
    // an empty request yields one field, which makes f[0] valid.
    f.push_back(unescape_field(req.substr(pos, tab == std::string::npos ? tab : tab - pos)));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  const std::string& verb = f[0];
  bool live = phase_ == "running" || phase_ == "paused";
  if (verb == "pause") {
    if (phase_ != "running") return bad_state();
    set_phase(m, "paused", changed);
    log_.line("Console: VM paused");
    ack("ok");
  } else if (verb == "resume") {
    if (phase_ != "paused") return bad_state();
    set_phase(m, "running", changed);
    log_.line("Console: VM resumed");
    ack("ok");
  } else if (verb == "poweroff" || verb == "acpipowerbutton") {
    // The requester gets ok although the VM runs on, as with a guest that does not react. In the
    // gurumeditation phase the script's wish no longer counts.
    if (ignore_poweroff_ && phase_ != "gurumeditation") {
      log_.line("GuestScript: ignoring " + verb);
      return ack("ok");
    }
    if (verb == "acpipowerbutton" && phase_ == "gurumeditation") return bad_state();
    log_.line("Console: powering off (" + verb + ")");
    end_session_locked(m, "poweroff", false, "ok");
  } else if (verb == "savestate") {
    if (!live) return bad_state();
    if (ignore_savestate_) {
      log_.line("GuestScript: ignoring savestate");
      return ack("ok");
    }
    log_.line("Console: saving the VM state");
    pending_seq_ = seq;
    // The request is copied because the one in the settings file may be replaced before the phase
    // ends.
    pending_ = req;
    phase_end_ = mono() + conf_.save_seconds;
    set_phase(m, "saving", changed);
  } else if (verb == "take" || verb == "delete") {
    if (!live) return bad_state();
    pending_seq_ = seq;
    pending_ = req;
    resume_to_ = phase_;
    phase_end_ = mono() + conf_.snapshot_seconds;
    set_phase(m,
              verb == "take"       ? conf_.snapshot_state
              : phase_ == "paused" ? "deletingsnapshotlivepaused"
                                   : "deletingsnapshotlive",
              changed);
  } else {
    ack("error 0x80070057 Unknown request '" + verb + "'");
  }
}

// Runs before handle_request() in each tick, so a waiting request can be taken up in the same tick
// in which a phase ends.
void VmProcess::finish_phase(Machine& m, bool& changed) {
  if (mono() < phase_end_) return;
  if (phase_ == "starting" || phase_ == "restoring") {
    set_phase(m, "running", changed);
    m.powered_up = true;
    return;
  }
  // In the running and paused phases an old phase_end_ has long passed; without a pending request
  // there is nothing to finish.
  if (pending_seq_ == 0) return;
  std::vector<std::string> f;
  size_t pos = 0;
  while (true) {
    size_t tab = pending_.find('\t', pos);
    f.push_back(unescape_field(pending_.substr(pos, tab == std::string::npos ? tab : tab - pos)));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  int seq = pending_seq_;
  pending_seq_ = 0;
  std::string answer = "ok";
  if (phase_ == "saving") {
    log_.line("Console: the VM state was saved");
    // Does not return, so everything below concerns snapshots only.
    end_session_locked(m, "saved", true, "ok");
  } else if (f[0] == "take" && f.size() >= 4) {
    Snapshot s;
    s.uuid = f[1];
    s.name = f[2];
    s.description = f[3];
    // The new snapshot becomes a child of the current one and then takes its place as current.
    s.parent = m.current_snapshot;
    s.online = true;
    s.guest_time = guest_time_;
    s.script_pos = script_pos_;
    s.taken = now();
    m.snapshots.push_back(s);
    m.current_snapshot = s.uuid;
    log_.line("Snapshot: took '" + s.name + "' {" + s.uuid + "}");
    answer = "ok " + s.uuid;
  } else if (f[0] == "delete" && f.size() >= 2) {
    std::string err;
    // A failed deletion only changes the answer; the VM still returns to its earlier phase.
    if (delete_snapshot(m, f[1], err))
      log_.line("Snapshot: deleted {" + f[1] + "}");
    else
      answer = "error 0x80bb0007 " + err;
  }
  m.ack_seq = seq;
  m.ack = answer;
  set_phase(m, resume_to_, changed);
  if (f[0] == "take" && conf_.snapshot_linger > 0) {
    // The snapshot is done and the VM runs on, but pollers are still told
    // it is being taken for a while.
    m.shown_state = conf_.snapshot_state;
    m.shown_until = now() + conf_.snapshot_linger;
  }
}

// Returns only if the machine cannot be started. Otherwise the loop runs until leave() or one of
// the end_session functions exits the process.
int VmProcess::run() {
  paths_ = sim_paths();
  conf_ = load_config(paths_);
  // The settings file is first opened after this, so its path has to be absolute; a relative one
  // would be looked up from the root directory.
  if (chdir("/") != 0) return 1;
  Machine m;
  {
    SimLock lock(paths_);
    if (!load(m)) return 1;  // startvm gave up on us, or the machine is gone
    name_ = m.name;
    uuid_ = m.uuid;
    phase_ = m.state == "restoring" ? "restoring" : "starting";
    guest_time_ = m.guest_time;
    script_pos_ = m.script_pos;
    // The counters carry on from the values saved by the previous session.
    rx_ = static_cast<long long>(m.rx_bytes);
    tx_ = static_cast<long long>(m.tx_bytes);
  }
  log_.open_rotated(m.folder() + "/Logs");
  std::string ver = conf_.version;
  // Example: 1.2r34 gives the number 1.2 and the revision 34; without an r the whole text is the
  // number and the revision is 0.
  std::string number = ver.substr(0, ver.find('r'));
  std::string rev = ver.find('r') == std::string::npos ? "0" : ver.substr(ver.find('r') + 1);
  log_.line("VirtualBox VM " + number + " r" + rev + " linux.amd64 (stand-in) release log");
  log_.line("Log opened " + iso_time(now()) + "Z");
  log_.line("Build Type: release");
  log_.line("OS Product: Linux");
  log_.line("OS Release: 6.1.0");
  log_.line("Host RAM: " + std::to_string(conf_.host_memory_mb) + "MB (total)");
  log_.line("Executable: tq_vmprocess");
  if (!no_pid_) log_.line("Process ID: " + std::to_string(getpid()));
  log_.line("Package type: LINUX_64BITS_GENERIC");
  log_.line("VM name: " + name_);
  log_.line("VM UUID: " + uuid_);
  log_.line("CPUM: Logical host processors: " + std::to_string(conf_.host_cpus) + " present");
  log_.line("Changing the VM state from 'CREATED' to '" + phase_ + "'");

  if (!powerup_fail_.empty()) {
    log_.line("HM: HMR3Init: Hardware acceleration is not usable (" + powerup_fail_ + ")");
    return power_up_failed(powerup_fail_,
                           "VMSetError: Hardware acceleration could not be "
                           "initialised; rc=" +
                               powerup_fail_);
  }

  if (!m.script.empty()) {
    std::string text, err;
    if (!read_text_file(m.script, text) || !parse_guest_script(text, script_, err)) {
      log_.line("GuestScript: cannot use '" + m.script + "' " + err);
      // The parser may have filled in part of the script before failing. The VM then runs without
      // one.
      script_.clear();
    }
  }
  // A resumed guest carries on where it was: settings the script made before
  // that point still hold.
  for (int i = 0; i < script_pos_ && i < static_cast<int>(script_.size()); ++i) {
    // Only cpu and ignore are repeated, because their effect lives in this process's memory.
    // Files, log lines and traffic from earlier actions have already had their effect.
    const GuestAction& a = script_[static_cast<size_t>(i)];
    if (a.verb == "cpu") cpu_fraction_ = a.a;
    if (a.verb == "ignore") play(a);
  }
  // A folder named shared wins wherever it stands in the list; without one the first folder is
  // used.
  for (const auto& sf : m.shared_folders)
    if (sf.name == "shared" || shared_dir_.empty()) shared_dir_ = sf.hostpath;
  for (const auto& at : m.attachments)
    if (at.type == "fdd" && !at.medium.empty()) floppy_path_ = at.medium;
  long long cap = 100;
  parse_int(m.setting("cpuexecutioncap", "100"), cap);
  cpu_cap_ = static_cast<int>(cap);
  cable_ = m.setting("cableconnected1", "on") == "on";
  // Comes after the cap and the cable state are set, so the helper threads start with the right
  // values.
  std::string failure = start_threads(m);
  if (!failure.empty())
    return power_up_failed(failure,
                           "VMSetError: A forwarded host port is in use by another "
                           "program; rc=" +
                               failure);
  phase_end_ = mono() + conf_.startup_seconds;

  double started = mono();
  double last = started;
  double last_registry_check = 0;
  while (true) {
    double t = mono();
    double dt = t - last;
    last = t;
    {
      SimLock lock(paths_);
      Machine cur;
      // Reloaded each tick because other processes change the file between ticks; working on an
      // older copy would undo their changes when saving.
      if (!load(cur)) leave();  // settings gone, or another session took over
      // Read at most about once a second to keep ticks cheap.
      if (t - last_registry_check >= 1) {
        last_registry_check = t;
        Registry reg;
        bool registered = false;
        if (path_exists(paths_.home) && load_registry(paths_, reg))
          for (const auto& rm : reg.machines) registered = registered || rm.uuid == uuid_;
        if (!registered) {
          log_.line("The machine is no longer registered; the VM process ends");
          // leave() waits for the helper threads, so the lock is given up first.
          lock.release();
          leave();
        }
      }
      // Counts host time in every phase, so a paused VM ends as well.
      if (t - started > conf_.vm_lifetime) {
        log_.line("The VM process has run for its whole lifetime; aborting");
        end_session_locked(cur, "aborted", false, "");
      }
      bool changed = false;
      // The cap and the cable can be changed while the VM runs and take effect at the next tick.
      parse_int(cur.setting("cpuexecutioncap", "100"), cap);
      cpu_cap_ = static_cast<int>(cap);
      cable_ = cur.setting("cableconnected1", "on") == "on";
      finish_phase(cur, changed);
      handle_request(cur, changed);
      double rx = static_cast<double>(rx_.load()), tx = static_cast<double>(tx_.load());
      if (rx != cur.rx_bytes || tx != cur.tx_bytes) {
        cur.rx_bytes = rx;
        cur.tx_bytes = tx;
        changed = true;
      }
      // Saved before the lock is released, and only on a change, so an idle VM does not rewrite
      // its file every tick.
      if (changed) save_machine(cur);
    }
    if (phase_ == "running") {
      // Uses the measured time since the last tick, so slow ticks do not make the guest lag: 0.05
      // seconds at a time_scale of 10 give 0.5 guest seconds.
      guest_time_ += dt * conf_.time_scale;
      // Plays every action that is due, in script order, and stops at the first that is not. The
      // phase is tested again each time because a guru action changes it.
      while (script_pos_ < static_cast<int>(script_.size()) && phase_ == "running") {
        const GuestAction& a = script_[static_cast<size_t>(script_pos_)];
        if (a.time > guest_time_) break;
        if (!play(a)) break;
        ++script_pos_;
      }
    }
    sleep_seconds(kTick);
  }
}

}  // namespace

}  // namespace tqsim

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tq_vmprocess <settings file> [--no-pid] [--powerup-fail STRING]\n");
    return 2;
  }
  // Makes a write to a closed pipe or socket fail with an error instead of killing the VM process.
  signal(SIGPIPE, SIG_IGN);
  bool no_pid = false;
  std::string fail;
  // Unknown arguments are passed over, and so is --powerup-fail when no text follows it.
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--no-pid") == 0)
      no_pid = true;
    else if (strcmp(argv[i], "--powerup-fail") == 0 && i + 1 < argc)
      fail = argv[++i];
  }
  tqsim::VmProcess vm(argv[1], no_pid, fail);
  return vm.run();
}
