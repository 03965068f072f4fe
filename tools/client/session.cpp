// The session: prepares the slot, starts the program, serves the channels,
// plays the schedule, restarts after temporary exits and reports the end.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>

#include "initdata/app_init_data.h"
#include "runtime/shmem.h"
#include "tools/client/client.h"

// Plays the client side of one task: it readies a slot directory and a shared segment, starts the
// program in its own process group, and polls about ten times a second until the program ends.
// Each tick handles interrupts and due events first, then takes messages from the task and posts
// queued ones back. Control and trickle messages are queued because a channel holds one message at
// a time. When a run ends, its marker files decide between a restart, which carries CPU and
// elapsed time over through the settings, and the final report.
extern char** environ;

namespace tq_client {

namespace {

// Seconds between two looks at the child, the channels and the schedule, so events and replies can
// come up to about this much late.
constexpr double kTick = 0.1;

// Written by the signal handler and read by handle_interrupts, hence the type. It counts rather
// than flags, since a second interrupt is treated differently from the first.
volatile sig_atomic_t g_interrupts = 0;

void on_interrupt(int) { g_interrupts = g_interrupts + 1; }

// Monotonic time, so setting the system clock neither fires events early nor stretches a timeout.
double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleep_for(double seconds) {
  if (seconds <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  // The fraction left after the whole seconds, in nanoseconds: 1.25 gives tv_sec 1 and tv_nsec
  // 250000000.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // An interrupt shortens the pause; the loop looks at it right away.
  nanosleep(&ts, nullptr);
}

// Reads the number that directly follows tag. strtod stops at the closing tag, so
// "<fraction_done>0.25</fraction_done>" gives 0.25. A missing tag, text that is no number,
// infinity and NaN return false and leave *out alone, so callers keep their previous value.
bool tag_double(const std::string& text, const char* tag, double* out) {
  size_t p = text.find(tag);
  if (p == std::string::npos) return false;
  const char* start = text.c_str() + p + strlen(tag);
  char* end = nullptr;
  double v = strtod(start, &end);
  if (end == start || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Accepts a number from 1 to 64, or a listed name with or without SIG: "15", "TERM" and "SIGTERM"
// all give SIGTERM. An empty name means SIGKILL, which is what a kill event without arguments
// uses. -1 means unknown, and play must catch it before the value reaches kill.
int signal_number(const std::string& name) {
  if (name.empty()) return SIGKILL;
  char* end = nullptr;
  long n = strtol(name.c_str(), &end, 10);
  if (*end == '\0' && n > 0 && n < 65) return static_cast<int>(n);
  std::string s = name;
  if (s.compare(0, 3, "SIG") == 0) s = s.substr(3);
  struct Name {
    const char* name;
    int number;
  };
  const Name names[] = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"INT", SIGINT},   {"HUP", SIGHUP},
                        {"QUIT", SIGQUIT}, {"ABRT", SIGABRT}, {"SEGV", SIGSEGV}, {"STOP", SIGSTOP},
                        {"CONT", SIGCONT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM}};
  for (const Name& n2 : names) {
    if (s == n2.name) return n2.number;
  }
  return -1;
}

// First line, rest split into lines, of a small marker file.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A newline ends a line rather than separating two, so a text of two lines with a final newline
  // gives two entries and no empty third, while an empty line in the middle is kept. finish_run
  // relies on the positions.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Only blanks, tabs or a carriage return may follow the number, so "30 " gives 30 and "30s" fails.
// errno is cleared first because strtol reports overflow through it.
bool parse_int_text(const std::string& s, int* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || errno) return false;
  while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
  if (*end != '\0') return false;
  *out = static_cast<int>(v);
  return true;
}

std::string format_hms(double seconds) {
  // Also catches NaN and the -1 that stands for no CPU time reported yet; both show as 00:00:00. A
  // value of 3725 gives 01:02:05.
  if (!(seconds >= 0)) seconds = 0;
  long s = static_cast<long>(seconds);
  char buf[32];
  snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
  return buf;
}

// A channel the client writes: a queue of messages posted one at a time, and
// the message posted last, to notice when the task takes it.
struct Inbound {
  explicit Inbound(const char* n) : name(n) {}
  const char* name;
  MESSAGE_CHANNEL* channel = nullptr;
  // Messages not posted yet. They outlive a run: start_run clears awaiting and waiting but leaves
  // the queue, so an unposted message goes to the next run.
  std::deque<std::string> queue;
  // Copy of the posted text, kept so that the "taken" record can name it once the channel is found
  // empty.
  std::string awaiting;
  bool waiting = false;
};

struct PendingUpload {
  std::string name;
  // Time on the session clock, as given by Session::now, from which the reply may be written.
  double due;
};

class Session {
 public:
  // The three arguments are held by reference and must outlive the session. Settings and events
  // are also changed by it: played flags, trigger times, and the CPU and elapsed time carried
  // between runs.
  Session(const Options& options, Settings& settings, std::vector<Event>& events)
      : opt_(options), settings_(settings), events_(events) {}
  ~Session();
  int run();

 private:
  // setup
  bool prepare(std::string* error);
  bool copy_job(std::string* error);
  bool make_slot_files(std::string* error);
  bool start_proxy(std::string* error);
  bool resolve_program(std::string* error);
  bool rewrite_init_data(std::string* error);
  bool start_run(std::string* error);

  // running
  void tick(bool serve);
  void take_outbound();
  void handle_status(const std::string& text);
  void handle_trickle_notice(const std::string& text);
  void collect_trickle_up();
  void scan_upload_requests();
  void answer_due_uploads();
  void serve_inbound(Inbound& in);
  void send_heartbeat();
  void play_due_events();
  void play(Event& e);
  void queue_message(Inbound& in, const std::string& text);
  void handle_interrupts();
  void live_line(bool force);
  bool reap_child(bool block);
  void kill_child(int sig, bool group);
  void finish_run();

  // output
  double now() const { return monotonic_now() - t0_; }
  void record(JsonObject o);
  bool write_report();

  const Options& opt_;
  Settings& settings_;
  std::vector<Event>& events_;

  // Zero point of now(), set at construction, so record times and the overall timeout include the
  // preparation.
  double t0_ = monotonic_now();
  FILE* record_ = nullptr;
  std::string slot_;
  std::string program_;
  std::vector<std::string> env_;
  Segment segment_;
  int shm_key_setting_ = -1;
  pid_t proxy_ = -1;
  int client_pid_ = 0;

  int run_ = 0;
  // Also the program's process group id. It is -1 between runs, which is how the event, kill and
  // serving code tells that no task is there.
  pid_t child_ = -1;
  double run_start_ = 0;
  // Negative until a run has started. Events with run 0 are timed from it across restarts.
  double first_start_ = -1;
  int child_status_ = 0;
  bool child_exited_ = false;

  Inbound control_{"control_in"};
  Inbound trickle_down_{"trickle_down_in"};
  bool heartbeat_on_ = true;
  bool suspend_network_ = false;
  std::string wss_, max_wss_;
  double next_heartbeat_ = 0;
  // Set by the die action: channels are no longer served and no restart follows, but the session
  // still waits for the task to end.
  bool dead_ = false;
  bool ended_ = false;
  bool timed_out_ = false;
  int interrupts_seen_ = 0;
  std::string state_ = "starting";

  std::vector<PendingUpload> uploads_pending_;
  int trickles_ = 0;
  int uploads_ = 0;

  std::string last_status_;
  double fraction_done_ = -1;
  double current_cpu_ = -1;
  double checkpoint_cpu_ = -1;
  // Unlike the two values above, which last for the whole session, these are reset for each run,
  // because only what this run reported may be carried into the next.
  double run_checkpoint_cpu_ = -1;
  double run_current_cpu_ = -1;

  std::vector<std::string> runs_json_;
  std::string last_finish_json_ = "null";
  std::string last_temp_json_ = "null";
  bool last_finished_ = false;
  bool last_temporary_ = false;
  double last_temp_delay_ = 0;
  double last_run_wall_ = 0;
  double last_live_ = -1;
  bool live_ = false;
  bool live_dirty_ = false;
  int live_rows_ = 1;  // rows the live display took when last drawn
  // The guest has shown a sign of life in this run (see guest_alive), and
  // how far this run's part of stderr.txt has been searched for one.
  bool guest_alive_ = false;
  off_t alive_scan_from_ = 0;
  std::string alive_tail_;
  bool guest_alive();
  void live_end();
};

// Ends the proxy where no die event did, early failures included. SIGKILL is needed because the
// proxy inherits the handlers for SIGINT and SIGTERM and would survive those.
Session::~Session() {
  if (proxy_ > 0) {
    kill(proxy_, SIGKILL);
    waitpid(proxy_, nullptr, 0);
  }
  if (record_) fclose(record_);
}

// Writes one JSON line and flushes it, so the record is complete up to this point even if the
// client is killed next, as the die action can do. It does nothing while no record is open.
void Session::record(JsonObject o) {
  if (record_ == nullptr) return;
  JsonObject line;
  line.add("t", std::round(now() * 1000) / 1000).add("run", run_);
  std::string body = o.str();
  std::string head = line.str();
  // Splice the two objects: {"t":..,"run":..} + {...}.
  std::string text = head.substr(0, head.size() - 1);
  // A body of two characters is "{}", with no members to join; a comma there would make the line
  // invalid JSON.
  if (body.size() > 2)
    text += ", " + body.substr(1);
  else
    text += "}";
  fprintf(record_, "%s\n", text.c_str());
  fflush(record_);
}

bool Session::copy_job(std::string* error) {
  if (opt_.job_dir.empty()) return true;
  namespace fs = std::filesystem;
  std::error_code ec;
  // With ec passed in, a folder that cannot be opened gives an empty loop and is reported after
  // it. Symbolic links are copied as links, not as what they point to.
  for (const auto& entry : fs::directory_iterator(opt_.job_dir, ec)) {
    fs::copy(entry.path(), fs::path(slot_) / entry.path().filename(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                 fs::copy_options::overwrite_existing,
             ec);
    if (ec) {
      *error = "cannot copy " + entry.path().string() + " into the slot: " + ec.message();
      return false;
    }
  }
  if (ec) {
    *error = "cannot read the job folder " + opt_.job_dir + ": " + ec.message();
    return false;
  }
  return true;
}

bool Session::make_slot_files(std::string* error) {
  for (const std::string& entry : settings_.list("file")) {
    char name[4096];
    unsigned long long size = 0;
    // The width 4095 leaves room for the terminating null in name. A name cannot hold blanks,
    // since %s stops at them.
    if (sscanf(entry.c_str(), "%4095s %llu", name, &size) != 2) {
      *error = "file setting needs NAME SIZE: " + entry;
      return false;
    }
    std::string path = slot_ + "/" + name;
    // There is no O_TRUNC: ftruncate alone sets the length, extending with zero bytes or cutting a
    // file that is already there. O_NOFOLLOW makes a symbolic link at the final name an error
    // instead of resizing its target.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
      *error = "cannot make the placeholder " + path + ": " + strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    close(fd);
  }
  for (const std::string& entry : settings_.list("soft_link")) {
    char logical[4096], physical[4096];
    if (sscanf(entry.c_str(), "%4095s %4095s", logical, physical) != 2) {
      *error = "soft_link setting needs LOGICAL PHYSICAL: " + entry;
      return false;
    }
    if (!write_file_atomically(slot_, logical,
                               std::string("<soft_link>") + physical + "</soft_link>\n", error)) {
      return false;
    }
  }
  return true;
}

bool Session::start_proxy(std::string* error) {
  // Taken before the fork so that the child can compare. If the client dies before prctl takes
  // effect, no death signal comes, and the changed parent id is the only sign.
  const pid_t parent = getpid();
  proxy_ = fork();
  if (proxy_ < 0) {
    *error = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (proxy_ == 0) {
    // Stands for the client process: dies with us, or when told to.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    // A loop, because pause returns after a handled signal and the interrupt handler is inherited
    // across fork.
    for (;;) pause();
  }
  return true;
}

bool Session::resolve_program(std::string* error) {
  const std::string& name = opt_.argv[0];
  // A name with a slash is not searched for, as in a shell. Either way the path is made absolute,
  // because the child changes to the slot before execve and a relative path would then point
  // elsewhere.
  if (name.find('/') != std::string::npos) {
    program_ = absolute_path(name);
    return true;
  }
  std::string path;
  // Searches the PATH the program will get, with the prepended directories and environment
  // changes, not the client's own.
  for (const std::string& e : env_) {
    if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
  }
  size_t start = 0;
  // The <= lets an empty last part be tried: for "/bin:" start reaches 5, the length, and the
  // empty part counts as the current directory.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      program_ = absolute_path(candidate);
      return true;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  *error = "program not found on PATH: " + name;
  return false;
}

// Needs the slot, client pid and segment to be settled already. It runs at preparation, before
// each start and on reread_app_info, so the task sees settings changed since the last write.
bool Session::rewrite_init_data(std::string* error) {
  APP_INIT_DATA aid;
  if (!build_init_data(settings_, slot_, client_pid_, segment_.key(), aid, error)) return false;
  return write_init_data_file(slot_, aid, error);
}

bool Session::prepare(std::string* error) {
  slot_ = absolute_path(opt_.slot_dir);
  while (slot_.size() > 1 && slot_.back() == '/') slot_.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(slot_, ec);
  if (ec) {
    *error = "cannot create the slot " + slot_ + ": " + ec.message();
    return false;
  }
  std::string record_path =
      opt_.record_path.empty() ? slot_ + "/client_record.jsonl" : opt_.record_path;
  record_ = fopen(record_path.c_str(), "we");
  if (record_ == nullptr) {
    *error = "cannot write the record " + record_path + ": " + strerror(errno);
    return false;
  }

  // The program's environment: ours, then the changes asked for.
  for (char** e = environ; *e; ++e) env_.push_back(*e);
  // Compares up to and including the "=", so removing PATH leaves PATH_EXTRA alone. Every entry of
  // that name goes, and i stays put after an erase because the next entry has moved into its
  // place.
  auto unset = [this](const std::string& name) {
    for (size_t i = 0; i < env_.size();) {
      if (env_[i].compare(0, name.size() + 1, name + "=") == 0) {
        env_.erase(env_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  };
  // Removals come before additions, so a name given to both ends up set.
  for (const std::string& name : opt_.env_unset) unset(name);
  for (const auto& kv : opt_.env_set) {
    unset(kv.first);
    env_.push_back(kv.first + "=" + kv.second);
  }
  if (!opt_.path_prepend.empty()) {
    std::string path;
    for (const std::string& e : env_) {
      if (e.compare(0, 5, "PATH=") == 0) path = e.substr(5);
    }
    // Each directory goes in front of the result so far, so the last one given is searched first:
    // /a then /b with PATH=/bin gives /b:/a:/bin.
    for (const std::string& dir : opt_.path_prepend) {
      path = absolute_path(dir) + (path.empty() ? "" : ":" + path);
    }
    unset("PATH");
    env_.push_back("PATH=" + path);
  }

  // The job is copied first, so placeholders and link files from the settings are applied on top
  // of job files of the same name.
  if (!copy_job(error) || !make_slot_files(error)) return false;

  heartbeat_on_ = settings_.get_bool("heartbeat", true);

  // The choice decides what a die event does: self ends this whole program, proxy ends only the
  // helper process and lets the session go on recording, and with none or a number the channels
  // just go silent.
  std::string pid_mode = settings_.get("client_pid", "self");
  if (pid_mode == "self") {
    client_pid_ = static_cast<int>(getpid());
  } else if (pid_mode == "none") {
    client_pid_ = 0;
  } else if (pid_mode == "proxy") {
    if (!start_proxy(error)) return false;
    client_pid_ = static_cast<int>(proxy_);
  } else {
    client_pid_ = settings_.get_int("client_pid", -1);
    if (client_pid_ < 0) {
      *error = "client_pid must be self, none, proxy or a number";
      return false;
    }
  }

  // 0 is the internal mark for picking a free System V key, so a literal 0 is refused and "sysv"
  // must be used. -2 is the fallback for a value get_int cannot use, which makes -2 itself
  // unusable as a key.
  std::string key = settings_.get("shm_key", "-1");
  if (key == "sysv") {
    shm_key_setting_ = 0;
  } else {
    shm_key_setting_ = settings_.has("shm_key") ? settings_.get_int("shm_key", -2) : -1;
    if (shm_key_setting_ == -2 || shm_key_setting_ == 0) {
      *error = "shm_key must be -1, sysv or a non-zero key";
      return false;
    }
  }
  // Must come before the init data is written, because the key the task is told is the one the
  // segment holds afterwards, not the setting.
  if (!segment_.create(slot_, shm_key_setting_, error)) return false;
  control_.channel = &segment_.channels()->control_in;
  trickle_down_.channel = &segment_.channels()->trickle_down_in;

  if (!rewrite_init_data(error)) return false;
  record(JsonObject()
             .add("event", "prepared")
             .add("slot", slot_)
             .add("shm_key", segment_.key())
             .add("client_pid", client_pid_));
  return true;
}

bool Session::start_run(std::string* error) {
  // finish_run judges a run by these two files, so leftovers from an earlier run would pass for
  // this run's own result.
  unlink((slot_ + "/orvex_finish_called").c_str());
  unlink((slot_ + "/orvex_temporary_exit").c_str());
  if (!rewrite_init_data(error)) return false;
  // Messages left over from the previous run are dropped, and the awaiting state with them;
  // otherwise the emptied channel would be recorded as "taken" by the new task.
  segment_.clear();
  control_.awaiting.clear();
  control_.waiting = false;
  trickle_down_.awaiting.clear();
  trickle_down_.waiting = false;
  run_checkpoint_cpu_ = -1;
  run_current_cpu_ = -1;

  // The arrays point into opt_.argv and env_, which do not change before execve. The null entry at
  // the end is how execve finds their length.
  std::vector<char*> argv;
  for (const std::string& a : opt_.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* slot = slot_.c_str();
  const char* program = program_.c_str();

  // The pipe tells us whether exec worked: it closes on exec, or carries errno.
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(pipefd[0]);
    close(pipefd[1]);
    return false;
  }
  if (pid == 0) {
    // A group of its own lets kill_child reach the task's helpers too. It also keeps a Ctrl-C at
    // the terminal away from the task, so that handle_interrupts can turn it into a quit message.
    setpgid(0, 0);
    // Our handlers go away with exec, an ignored SIGPIPE would not.
    signal(SIGPIPE, SIG_DFL);
    int err = 0;
    if (chdir(slot) != 0) {
      err = errno;
    } else {
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0 && devnull != 0) {
        dup2(devnull, 0);
        close(devnull);
      }
      execve(program, argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = write(pipefd[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  // Done by the parent as well, so the group exists before any killpg whichever process runs first
  // after the fork. A failure because the child has already called exec does not matter, as the
  // child set the group itself.
  setpgid(pid, pid);
  // Must be closed before the read, or the parent's own write end would keep the read from seeing
  // end of file when exec succeeds.
  close(pipefd[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  // A full int means the child hit an error; zero bytes mean exec closed the pipe. The failed
  // child is reaped here because child_ is not set for it, so no later code would do it.
  if (n == static_cast<ssize_t>(sizeof err)) {
    waitpid(pid, nullptr, 0);
    *error = "cannot start " + program_ + ": " + strerror(err);
    return false;
  }

  // Counted only once exec has worked, so run numbers match programs that really started.
  ++run_;
  child_ = pid;
  child_exited_ = false;
  run_start_ = std::round(now() * 1000) / 1000;
  if (first_start_ < 0) first_start_ = run_start_;
  next_heartbeat_ = run_start_;
  state_ = "running";
  // Only what this run's guest does counts as its sign of life.
  guest_alive_ = false;
  alive_tail_.clear();
  struct stat log_st;
  alive_scan_from_ = stat((slot_ + "/stderr.txt").c_str(), &log_st) == 0 ? log_st.st_size : 0;
  std::vector<std::string> args;
  for (const std::string& a : opt_.argv) args.push_back(json_string(a));
  args[0] = json_string(program_);
  record(JsonObject()
             .add("event", "start")
             .add("pid", static_cast<int>(pid))
             .add_raw("argv", json_array(args)));
  return true;
}

void Session::queue_message(Inbound& in, const std::string& text) {
  // The same notice twice in the queue says nothing more than once.
  for (const std::string& q : in.queue) {
    // Only these two notices are merged. A repeated suspend is kept, since a resume may lie
    // between.
    if (q == text && (text == "<upload_file_status/>" || text == "<have_trickle_down/>")) return;
  }
  in.queue.push_back(text);
}

// Posts at most one message per call. The check for a taken message comes first, because a newly
// posted one fills the channel again and would hide that the previous one was taken. When post
// returns false, the message stays at the front of the queue for the next tick.
void Session::serve_inbound(Inbound& in) {
  if (in.channel == nullptr) return;
  if (in.waiting && !in.channel->is_full()) {
    record(JsonObject().add("event", "taken").add("channel", in.name).add("text", in.awaiting));
    in.waiting = false;
    in.awaiting.clear();
  }
  if (!in.queue.empty() && !in.channel->is_full()) {
    std::string text = in.queue.front();
    if (in.channel->post(text.c_str())) {
      in.queue.pop_front();
      in.awaiting = text;
      in.waiting = true;
      record(JsonObject().add("event", "send").add("channel", in.name).add("text", text));
    }
  }
}

void Session::send_heartbeat() {
  if (!heartbeat_on_ || now() < next_heartbeat_) return;
  // Moved on before the channel is checked, so a full channel skips this beat for a whole period.
  // Counting from the present time means a late tick is not followed by a burst.
  next_heartbeat_ = now() + settings_.get_double("heartbeat_period", 1);
  MESSAGE_CHANNEL& ch = segment_.channels()->heartbeat_in;
  if (ch.is_full()) return;  // the task has not taken the last one
  std::string text = "<heartbeat/>\n";
  if (!wss_.empty()) text += "<wss>" + wss_ + "</wss>\n";
  if (!max_wss_.empty()) text += "<max_wss>" + max_wss_ + "</max_wss>\n";
  if (suspend_network_) text += "<suspend_network/>\n";
  if (ch.post(text.c_str())) {
    record(JsonObject().add("event", "send").add("channel", "heartbeat_in").add("text", text));
  }
}

void Session::handle_status(const std::string& text) {
  last_status_ = text;
  double v;
  if (tag_double(text, "<fraction_done>", &v)) fraction_done_ = v;
  // A tag missing from the message leaves the earlier values in place. The double assignment
  // updates the session's value and this run's own.
  if (tag_double(text, "<current_cpu_time>", &v)) current_cpu_ = run_current_cpu_ = v;
  if (tag_double(text, "<checkpoint_cpu_time>", &v)) checkpoint_cpu_ = run_checkpoint_cpu_ = v;
  live_dirty_ = true;
}

void Session::collect_trickle_up() {
  // Move the file out of the task's way before reading it: a trickle the task
  // writes meanwhile lands in a new file for its next notice, instead of
  // being deleted unread with this one.
  const std::string path = slot_ + "/trickle_up.xml";
  const std::string taken = slot_ + "/.tq_client.trickle_up.xml";
  std::string text;
  if (rename(path.c_str(), taken.c_str()) != 0 || !read_slot_file(taken, &text)) {
    record(JsonObject().add("event", "trickle_up").add("error", strerror(errno)));
    unlink(taken.c_str());
    return;
  }
  unlink(taken.c_str());
  ++trickles_;
  record(JsonObject().add("event", "trickle_up").add("text", text));
}

void Session::scan_upload_requests() {
  DIR* d = opendir(slot_.c_str());
  if (d == nullptr) return;
  const std::string prefix = "orvex_ufr_";
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) {
      names.push_back(name.substr(prefix.size()));
    }
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the order of records and replies repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    bool known = false;
    // The request file stays in the slot until its reply is due, so a later notice finds it again
    // and must not enter it twice.
    for (const PendingUpload& p : uploads_pending_) known = known || p.name == name;
    if (known) continue;
    record(JsonObject().add("event", "upload_request").add("name", name));
    // With upload_delay 2, a request seen at 10.0 is answered from 12.0 on.
    uploads_pending_.push_back({name, now() + settings_.get_double("upload_delay", 0)});
  }
}

void Session::answer_due_uploads() {
  for (size_t i = 0; i < uploads_pending_.size();) {
    const PendingUpload& p = uploads_pending_[i];
    if (p.due > now()) {
      ++i;
      continue;
    }
    // The request goes before the reply appears, so a task that asks again for the same name on
    // seeing the status does not have its new request deleted.
    unlink((slot_ + "/orvex_ufr_" + p.name).c_str());
    // A status set for this one name beats the general upload_status, which itself falls back to
    // 0.
    int code = settings_.get_int("upload_status." + p.name, settings_.get_int("upload_status", 0));
    std::string error;
    if (write_file_atomically(slot_, "orvex_ufs_" + p.name,
                              "<status>" + std::to_string(code) + "</status>\n", &error)) {
      ++uploads_;
      record(JsonObject().add("event", "upload_status").add("name", p.name).add("status", code));
      queue_message(trickle_down_, "<upload_file_status/>");
    } else {
      record(JsonObject().add("event", "upload_status").add("name", p.name).add("error", error));
    }
    // p refers into this vector, so the erase comes after its last use. i is not advanced, because
    // the next entry moves into this place.
    uploads_pending_.erase(uploads_pending_.begin() + static_cast<long>(i));
  }
}

void Session::handle_trickle_notice(const std::string& text) {
  if (text.find("<have_new_trickle_up/>") != std::string::npos) collect_trickle_up();
  if (text.find("<have_new_upload_file/>") != std::string::npos) scan_upload_requests();
}

void Session::take_outbound() {
  SHARED_CHANNELS* sc = segment_.channels();
  struct Out {
    const char* name;
    MESSAGE_CHANNEL* channel;
  };
  const Out outs[] = {{"status_out", &sc->status_out},
                      {"trickle_up_out", &sc->trickle_up_out},
                      {"graphics_info_out", &sc->graphics_info_out}};
  for (const Out& o : outs) {
    char buf[MSG_CHANNEL_SIZE];
    if (!o.channel->take(buf)) continue;
    std::string text(buf);
    record(JsonObject().add("event", "recv").add("channel", o.name).add("text", text));
    if (o.channel == &sc->status_out) handle_status(text);
    if (o.channel == &sc->trickle_up_out) handle_trickle_notice(text);
  }
}

void Session::play(Event& e) {
  // Set before the action runs, so an event whose action fails with a note is not tried again at
  // the next tick.
  e.played = true;
  std::vector<std::string> shown;
  // printable masks secret settings for the record; the action itself uses the plain arguments.
  for (const std::string& a : e.args) shown.push_back(json_string(Settings::printable(a)));
  record(JsonObject()
             .add("event", "action")
             .add("action", e.action)
             .add_raw("args", json_array(shown)));
  auto rest = [&e]() {
    std::string s;
    for (size_t i = 0; i < e.args.size(); ++i) s += (i ? " " : "") + e.args[i];
    return s;
  };
  const std::string& a = e.action;
  std::string error;
  if (a == "suspend" || a == "resume" || a == "quit" || a == "abort" || a == "network_available") {
    queue_message(control_, "<" + a + "/>");
    // The state serves only the live display. It changes when the message is queued, not when the
    // task obeys.
    if (a == "suspend") state_ = "suspended";
    if (a == "resume") state_ = "running";
    if (a == "quit") state_ = "quitting";
    if (a == "abort") state_ = "aborting";
  } else if (a == "control") {
    queue_message(control_, rest());
  } else if (a == "reread_app_info" || a == "set") {
    // A bad assignment is noted and the others still apply. A plain set does not tell the task;
    // reread_app_info writes the file first and queues the message after, so the task finds the
    // new values when it looks.
    for (const std::string& kv : e.args) {
      if (!settings_.apply(kv, &error)) {
        record(JsonObject().add("event", "note").add("text", error));
      }
    }
    if (a == "reread_app_info") {
      if (rewrite_init_data(&error)) {
        queue_message(control_, "<reread_app_info/>");
      } else {
        record(JsonObject().add("event", "note").add("text", error));
      }
    }
  } else if (a == "heartbeat") {
    heartbeat_on_ = e.args[0] == "on";
    // Makes a beat due at once when switched on, instead of waiting out an old period.
    next_heartbeat_ = now();
  } else if (a == "suspend_network" || a == "resume_network") {
    suspend_network_ = a == "suspend_network";
  } else if (a == "wss") {
    wss_ = e.args[0];
  } else if (a == "max_wss") {
    max_wss_ = e.args[0];
  } else if (a == "trickle_down") {
    std::string text;
    // Starts at 1 because args[0] is the file name; the words after it are joined with single
    // spaces.
    for (size_t i = 1; i < e.args.size(); ++i) text += (i > 1 ? " " : "") + e.args[i];
    if (write_file_atomically(slot_, e.args[0], text, &error)) {
      record(JsonObject().add("event", "trickle_down").add("file", e.args[0]));
      queue_message(trickle_down_, "<have_trickle_down/>");
    } else {
      record(JsonObject().add("event", "note").add("text", error));
    }
  } else if (a == "upload_status") {
    int code = 0;
    if (!parse_int_text(e.args[1], &code)) {
      record(JsonObject().add("event", "note").add("text", "bad status code " + e.args[1]));
    } else if (write_file_atomically(slot_, "orvex_ufs_" + e.args[0],
                                     "<status>" + e.args[1] + "</status>\n", &error)) {
      record(JsonObject().add("event", "upload_status").add("name", e.args[0]).add("status", code));
      queue_message(trickle_down_, "<upload_file_status/>");
    } else {
      record(JsonObject().add("event", "note").add("text", error));
    }
  } else if (a == "die") {
    dead_ = true;
    state_ = "dead";
    // Killing alone would leave a zombie whose pid still exists; the waitpid makes it vanish for a
    // task that probes it. The -1 keeps later code away from the old pid.
    if (proxy_ > 0) {
      kill(proxy_, SIGKILL);
      waitpid(proxy_, nullptr, 0);
      proxy_ = -1;
    } else if (settings_.get("client_pid", "self") == "self") {
      live_end();
      fflush(nullptr);
      // A System V segment would outlive us: mark it removed now. The task
      // keeps its attachment (the kernel frees the segment with the last
      // one), so it still sees its client go silent rather than vanish.
      segment_.destroy();
      kill(getpid(), SIGKILL);
    }
  } else if (a == "kill" || a == "kill_group") {
    int sig = signal_number(e.args.empty() ? "" : e.args[0]);
    if (sig < 0) {
      record(JsonObject().add("event", "note").add("text", "unknown signal " + e.args[0]));
    } else {
      kill_child(sig, a == "kill_group");
    }
  } else if (a == "end") {
    // The main loop still reaps the child and writes the report. This flag makes the outcome
    // "ended" and rules out a restart.
    ended_ = true;
    kill_child(SIGKILL, true);
  }
}

void Session::play_due_events() {
  if (first_start_ < 0) return;
  // Events are taken in list order, not sorted by time, so two that fall due in the same tick play
  // in the order they were given.
  for (Event& e : events_) {
    if (e.played) continue;
    bool due = false;
    if (!e.trigger_file.empty()) {
      struct stat st;
      // The first sighting is kept, so the file may be deleted later without stopping the event.
      // With time 3, a file first seen at 20.0 makes the event due from 23.0.
      if (e.trigger_seen < 0 && child_ > 0 &&
          lstat((slot_ + "/" + e.trigger_file).c_str(), &st) == 0)
        e.trigger_seen = now();
      due = e.trigger_seen >= 0 && now() - e.trigger_seen >= e.time;
    } else if (e.run == 0) {
      due = now() - first_start_ >= e.time;
    } else if (e.run == run_ && child_ > 0) {
      // run_ still names the last run during the wait for a restart, so the child_ test keeps that
      // run's leftover events from playing in the gap. Events of run 0 have no such test and can
      // play there.
      due = now() - run_start_ >= e.time;
    }
    if (due) play(e);
    if (ended_) return;
  }
}

void Session::kill_child(int sig, bool group) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent.
  if (child_ <= 0 || child_exited_) return;
  if (group) {
    killpg(child_, sig);
  } else {
    kill(child_, sig);
  }
}

void Session::handle_interrupts() {
  int seen = g_interrupts;
  if (seen == interrupts_seen_) return;
  interrupts_seen_ = seen;
  record(JsonObject().add("event", "note").add("text", "interrupted"));
  if (child_ <= 0 || child_exited_) {
    ended_ = true;
  } else if (seen == 1) {
    // The first interrupt asks the task to quit, ahead of anything queued. A second one kills the
    // group, and so do two within a single tick, since the count is then already 2.
    control_.queue.push_front("<quit/>");
    state_ = "quitting";
  } else {
    ended_ = true;
    kill_child(SIGKILL, true);
  }
}

// The task's newest log line, without its time and process id: what a person
// watching wants to read beside the bar (the status messages themselves are
// XML of numbers the bar already shows).
static std::string last_log_line(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the S_ISREG test then turns away
  // what is not a regular file.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st;
  std::string tail;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t size = st.st_size;
    // Reading only the last 1024 bytes keeps the cost of a redraw the same however long the log
    // grows.
    off_t from = size > 1024 ? size - 1024 : 0;
    tail.resize(static_cast<size_t>(size - from));
    ssize_t n = pread(fd, &tail[0], tail.size(), from);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  close(fd);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
  size_t nl = tail.rfind('\n');
  std::string line = nl == std::string::npos ? tail : tail.substr(nl + 1);
  // "2026-12-24 18:38:27 (2195): text" or "18:38:32 (2195): text"
  size_t mark = line.find("): ");
  // In the first form the mark stands at index 25, so 28 characters go. The limit of 32 and the "
  // (" before it keep a message that merely contains "): " further on from being cut.
  if (mark != std::string::npos && mark < 32 && line.find(" (") < mark) line.erase(0, mark + 3);
  return line;
}

// Whether this run's guest has shown a sign of life: a line of its own in
// the log (its console or its hypervisor log), or a trigger file of its that
// the wrapper took. Until then the task is booting, whatever the wrapper
// reports.
bool Session::guest_alive() {
  // Stays true until start_run resets it, so the log is not searched again once a sign was found.
  if (guest_alive_) return true;
  int fd = open((slot_ + "/stderr.txt").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  static const char* const signs[] = {"Guest Log:", "Reporting a trickle", "File Detected.",
                                      "Reporting an intermediate file"};
  // Read from alive_scan_from_ on; the last bytes searched are kept, so that a
  // sign cut by the end of one read is found with the next.
  char buf[65536];
  ssize_t n;
  while (!guest_alive_ && (n = pread(fd, buf, sizeof buf, alive_scan_from_)) > 0) {
    alive_tail_ += std::string(buf, static_cast<size_t>(n));
    alive_scan_from_ += n;
    for (const char* sign : signs) {
      guest_alive_ = guest_alive_ || alive_tail_.find(sign) != std::string::npos;
    }
    // The longest sign has 30 characters, so 64 bytes are enough to keep any cut one.
    if (alive_tail_.size() > 64) alive_tail_.erase(0, alive_tail_.size() - 64);
  }
  close(fd);
  return guest_alive_;
}

// Leaves the live display for ordinary output: below its last row.
void Session::live_end() {
  if (!live_) return;
  // The cursor rests on the first row between drawings, so a second row takes two newlines to get
  // past.
  fprintf(stderr, live_rows_ > 1 ? "\n\n" : "\n");
  live_rows_ = 1;
}

void Session::live_line(bool force) {
  if (!live_) return;
  double t = now();
  // Redraws at most twice a second unless forced, as after a new status message or at the end of a
  // run.
  if (!force && t - last_live_ < 0.5) return;
  last_live_ = t;
  int width = 100;
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width = ws.ws_col;
  // Clamped to 0..1, so filled is 0..20 and neither string length below can go negative. A
  // fraction of 0.33 gives 7 marks.
  double f = fraction_done_ < 0 ? 0 : (fraction_done_ > 1 ? 1 : fraction_done_);
  int filled = static_cast<int>(f * 20 + 0.5);
  std::string bar = std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(20 - filled), '-');
  std::string status = last_log_line(slot_ + "/stderr.txt");
  for (char& c : status) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  std::string state = state_ == "running" && child_ > 0 && !guest_alive() ? "booting" : state_;
  char head[160];
  snprintf(head, sizeof head, "run %d  %-9s [%s] %5.1f%%  cpu %s  ", run_, state.c_str(),
           bar.c_str(), f * 100, format_hms(current_cpu_).c_str());
  // The whole newest message: what does not fit beside the bar goes on a
  // second row, indented, cut only when even that is full.
  const size_t cols = static_cast<size_t>(width - 1);
  std::string first = std::string(head) + status;
  std::string second;
  if (first.size() > cols) {
    second = "    " + first.substr(cols);
    first.resize(cols);
    if (second.size() > cols) second.resize(cols);
  }
  int rows = second.empty() ? 1 : 2;
  // Drawn from the start of the first row; a second row is cleared when the
  // new text needs none, and the cursor goes back to the first row.
  fprintf(stderr, "\r%-*s", static_cast<int>(cols), first.c_str());
  // Also taken when only the previous drawing had a second row: the padding then wipes it. The
  // escape sequence moves the cursor up one row, where the next drawing begins.
  if (rows > 1 || live_rows_ > 1) {
    fprintf(stderr, "\n\r%-*s\033[1A\r", static_cast<int>(cols), second.c_str());
  }
  live_rows_ = rows > 1 || live_rows_ > 1 ? 2 : 1;
  fflush(stderr);
  live_dirty_ = false;
}

bool Session::reap_child(bool block) {
  // True also when there is nothing to wait for, so callers need no check of their own.
  if (child_ <= 0 || child_exited_) return true;
  int status = 0;
  pid_t r;
  do {
    // With WNOHANG a running child gives 0 and so false. EINTR is retried because the interrupt
    // handlers are installed without SA_RESTART.
    r = waitpid(child_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == child_) {
    child_status_ = status;
    child_exited_ = true;
    return true;
  }
  return false;
}

void Session::tick(bool serve) {
  handle_interrupts();
  // Events first, so that a message due now is posted in this same tick.
  play_due_events();
  // Between runs serve is false, and only interrupts, events and the display are handled; messages
  // queued then wait for the next run.
  if (serve && !dead_ && child_ > 0) {
    take_outbound();
    answer_due_uploads();
    serve_inbound(control_);
    serve_inbound(trickle_down_);
    send_heartbeat();
  }
  // Collects a proxy that ended by other means, so that it does not stay behind as a zombie.
  if (proxy_ > 0) waitpid(proxy_, nullptr, WNOHANG);
  live_line(live_dirty_);
}

void Session::finish_run() {
  // Whatever the task left running in its process group (a command it had
  // started when it was killed, say) goes with it; a VM process runs in a
  // session of its own and is not touched.
  if (child_ > 0) killpg(child_, SIGKILL);
  // The task's last messages may still sit in the channels.
  if (!dead_) take_outbound();
  double wall = std::round((now() - run_start_) * 1000) / 1000;
  last_run_wall_ = wall;
  JsonObject exit;
  exit.add("event", "exit");
  JsonObject run;
  run.add("run", run_)
      .add("pid", static_cast<int>(child_))
      .add("start", run_start_)
      .add("wall_time", wall);
  if (WIFEXITED(child_status_)) {
    exit.add("status", WEXITSTATUS(child_status_)).add_null("signal");
    run.add("exit_status", WEXITSTATUS(child_status_)).add_null("signal");
  } else {
    int sig = WIFSIGNALED(child_status_) ? WTERMSIG(child_status_) : 0;
    exit.add_null("status").add("signal", sig);
    run.add_null("exit_status").add("signal", sig);
  }
  exit.add("wall_time", wall);
  record(exit);

  // Reset for each run, so an earlier run's marker cannot decide about this one. run and
  // write_report read these values afterwards.
  last_finished_ = last_temporary_ = false;
  last_finish_json_ = last_temp_json_ = "null";
  std::string text;
  if (read_slot_file(slot_ + "/orvex_finish_called", &text)) {
    std::vector<std::string> lines = split_lines(text);
    int status = 0;
    JsonObject f, r;
    r.add("event", "finish_called");
    if (!lines.empty() && parse_int_text(lines[0], &status))
      f.add("status", status);
    else
      f.add_null("status");
    if (lines.size() > 1)
      f.add("message", lines[1]);
    else
      f.add_null("message");
    f.add("notice", lines.size() > 2 && lines[2] == "notice").add("text", text);
    last_finish_json_ = f.str();
    last_finished_ = true;
    record(r.add_raw("finish_called", f.str()));
  }
  if (read_slot_file(slot_ + "/orvex_temporary_exit", &text)) {
    std::vector<std::string> lines = split_lines(text);
    int delay = 0;
    JsonObject f, r;
    r.add("event", "temporary_exit");
    if (!lines.empty() && parse_int_text(lines[0], &delay)) {
      f.add("delay", delay);
      last_temp_delay_ = delay;
    } else {
      // A delay that is no number counts as 0, and the exit is still a temporary one.
      f.add_null("delay");
      last_temp_delay_ = 0;
    }
    if (lines.size() > 1)
      f.add("reason", lines[1]);
    else
      f.add_null("reason");
    f.add("notice", lines.size() > 2 && lines[2] == "notice").add("text", text);
    last_temp_json_ = f.str();
    last_temporary_ = true;
    record(r.add_raw("temporary_exit", f.str()));
  }
  run.add_raw("finish_called", last_finish_json_).add_raw("temporary_exit", last_temp_json_);
  runs_json_.push_back(run.str());
  // Cleared last, since the group kill and the run's entry above still need the pid.
  child_ = -1;
}

bool Session::write_report() {
  std::string outcome;
  const Options& o = opt_;
  // The order matters: after a timeout or an end event the client itself killed the program, which
  // would otherwise read as "killed". A finish file likewise outranks a temporary exit file, and
  // both outrank the bare process status.
  if (timed_out_) {
    outcome = "timed_out";
  } else if (ended_) {
    outcome = "ended";
  } else if (last_finished_) {
    outcome = "finished";
  } else if (last_temporary_) {
    outcome = "temporary_exit";
  } else if (WIFSIGNALED(child_status_)) {
    outcome = "killed";
  } else {
    outcome = "exited";
  }
  record(JsonObject().add("event", "end").add("outcome", outcome));

  JsonObject rep;
  rep.add("outcome", outcome);
  // child_status_ starts as 0, which would otherwise be reported as an exit with status 0 although
  // nothing ran.
  if (run_ == 0) {
    rep.add_null("exit_status").add_null("signal");
  } else if (WIFEXITED(child_status_)) {
    rep.add("exit_status", WEXITSTATUS(child_status_)).add_null("signal");
  } else {
    rep.add_null("exit_status")
        .add("signal", WIFSIGNALED(child_status_) ? WTERMSIG(child_status_) : 0);
  }
  rep.add("wall_time", std::round(now() * 1000) / 1000);
  rep.add_raw("runs", json_array(runs_json_));
  rep.add_raw("finish_called", last_finish_json_).add_raw("temporary_exit", last_temp_json_);
  if (last_status_.empty())
    rep.add_null("last_status");
  else
    rep.add("last_status", last_status_);
  auto num_or_null = [&rep](const char* k, double v) {
    if (v < 0)
      rep.add_null(k);
    else
      rep.add(k, v);
  };
  num_or_null("fraction_done", fraction_done_);
  num_or_null("current_cpu_time", current_cpu_);
  num_or_null("checkpoint_cpu_time", checkpoint_cpu_);
  rep.add("trickles", trickles_).add("uploads", uploads_);
  std::vector<std::string> unplayed;
  for (const Event& e : events_) {
    if (!e.played) unplayed.push_back(json_string(e.line));
  }
  rep.add_raw("unplayed", json_array(unplayed));

  std::string text = rep.str();
  std::string path = o.report_path.empty() ? slot_ + "/client_report.json" : o.report_path;
  FILE* f = fopen(path.c_str(), "we");
  bool ok = f != nullptr;
  if (f) {
    ok = fprintf(f, "%s\n", text.c_str()) > 0;
    // Buffered text may fail to reach the file only at fclose, so its result counts too. It stands
    // first in the expression so that the file is closed even after a failed fprintf.
    ok = (fclose(f) == 0) && ok;
  }
  if (!ok) fprintf(stderr, "tq_client: cannot write the report %s\n", path.c_str());
  if (!o.quiet) printf("%s\n", text.c_str());
  fflush(stdout);
  return ok;
}

int Session::run() {
  std::string error;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  live_ = opt_.live < 0 ? isatty(STDERR_FILENO) != 0 : opt_.live != 0;
  if (!prepare(&error)) {
    fprintf(stderr, "tq_client: %s\n", error.c_str());
    return 1;
  }
  if (opt_.prepare_only) {
    // The slot is for someone else to run: leave a System V segment in place.
    segment_.release();
    return 0;
  }
  if (!resolve_program(&error) || !start_run(&error)) {
    fprintf(stderr, "tq_client: %s\n", error.c_str());
    record(JsonObject().add("event", "note").add("text", error));
    write_report();
    return 1;
  }

  int restarts_done = 0;
  for (;;) {
    // One run: serve the task until it ends.
    while (!reap_child(false)) {
      tick(true);
      // Measured from the start of the session over all runs and pauses, not per run. The blocking
      // reap makes sure finish_run has the final status.
      if (now() >= opt_.timeout && !timed_out_) {
        timed_out_ = true;
        kill_child(SIGKILL, true);
        reap_child(true);
        break;
      }
      sleep_for(kTick);
    }
    finish_run();
    live_line(true);

    // A dead client restarts nothing.
    bool restart = last_temporary_ && !last_finished_ && !ended_ && !timed_out_ && !dead_ &&
                   restarts_done < opt_.restarts;
    if (!restart) break;

    // Between runs: carry the CPU time over, as the task will ask for it.
    double carried = settings_.get("carry_cpu", "checkpoint") == "current" ? run_current_cpu_
                                                                           : run_checkpoint_cpu_;
    // A negative value means the run reported none, and the earlier setting stays. After
    // checkpoint 120 and current 150, the next run is given 120, or 150 when carry_cpu is
    // "current".
    if (carried >= 0) settings_.set("wu_cpu_time", json_number(carried), &error);
    // Adds up over restarts: from 0, runs of 40.5 s and 30 s give 40.5 and then 70.5. start_run
    // writes the new value into the init data.
    double elapsed = settings_.get_double("starting_elapsed_time", 0) + last_run_wall_;
    settings_.set("starting_elapsed_time", json_number(elapsed), &error);

    // restart_delay is a ceiling on what the task asked for: 300 with the default of 1 waits 1 s.
    // A negative request counts as 0.
    double delay = std::min(std::max(last_temp_delay_, 0.0), opt_.restart_delay);
    state_ = "waiting";
    double until = now() + delay;
    while (now() < until && !ended_ && now() < opt_.timeout) {
      tick(false);
      sleep_for(std::min(kTick, until - now()));
    }
    if (ended_) break;
    if (now() >= opt_.timeout) {
      timed_out_ = true;
      break;
    }
    ++restarts_done;
    record(JsonObject()
               .add("event", "restart")
               .add("delay", delay)
               .add("wu_cpu_time", settings_.get_double("wu_cpu_time", 0)));
    if (!start_run(&error)) {
      fprintf(stderr, "tq_client: %s\n", error.c_str());
      record(JsonObject().add("event", "note").add("text", error));
      break;
    }
  }
  live_end();
  write_report();
  // Left until here because each restart uses the same segment again.
  segment_.destroy();
  return 0;
}

}  // namespace

int run_session(const Options& options, Settings& settings, std::vector<Event>& events) {
  // A local object, so its destructor ends the proxy and closes the record before the status is
  // returned.
  Session s(options, settings, events);
  return s.run();
}

}  // namespace tq_client
