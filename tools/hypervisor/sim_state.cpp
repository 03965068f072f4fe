#include "tools/hypervisor/sim_state.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace tqsim {

namespace {

// Records are lines of tab-separated fields, each escaped; the first field
// names the record.
std::string record(const std::vector<std::string>& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) line += '\t';
    line += escape_field(fields[i]);
  }
  line += '\n';
  return line;
}

// A record has at least one field, so the loaders can read f[0] unchecked. Lines are split before
// unescaping, since an escaped tab is no separator; two tabs in a row give an empty field.
std::vector<std::vector<std::string>> parse_records(const std::string& text) {
  std::vector<std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t p = 0;
    while (true) {
      size_t tab = line.find('\t', p);
      fields.push_back(unescape_field(line.substr(p, tab == std::string::npos ? tab : tab - p)));
      if (tab == std::string::npos) break;
      p = tab + 1;
    }
    out.push_back(fields);
  }
  return out;
}

std::string num(double v) {
  char buf[64];
  // 17 significant digits bring back the same double when read; 0.1 is written as
  // 0.10000000000000001.
  snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string num(long long v) { return std::to_string(v); }

// A record that is too short reads as empty fields, and so as 0 through dfield and ifield. Fields
// added at the end of a record therefore do not stop older files from loading.
const std::string& field(const std::vector<std::string>& f, size_t i) {
  static const std::string empty;
  return i < f.size() ? f[i] : empty;
}

double dfield(const std::vector<std::string>& f, size_t i) {
  double v = 0;
  parse_double(field(f, i), v);
  return v;
}

long long ifield(const std::vector<std::string>& f, size_t i) {
  long long v = 0;
  parse_int(field(f, i), v);
  return v;
}

// Creates each prefix in turn: for "/a/b" first "/a", then "/a/b". Searching from pos + 1 steps
// over the leading slash. The results of mkdir are ignored, as it also fails for a directory that
// exists; sim_paths tests the outcome through usable.
void mkdir_p(const std::string& path) {
  if (path.empty()) return;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t slash = path.find('/', pos + 1);
    cur = path.substr(0, slash);
    if (!cur.empty()) mkdir(cur.c_str(), 0755);
    pos = slash;
  }
}

}  // namespace

// Also creates the home and sim directories, home first because the second mkdir makes just one
// level. An environment variable set to an empty string counts as unset.
SimPaths sim_paths() {
  SimPaths p;
  const char* home = getenv("VBOX_USER_HOME");
  if (home && *home) {
    p.home = home;
  } else {
    const char* h = getenv("HOME");
    p.home = std::string(h && *h ? h : "/tmp") + "/.VirtualBox";
  }
  p.home = absolute_path(p.home);
  mkdir_p(p.home);
  p.sim_dir = p.home + "/sim";
  mkdir(p.sim_dir.c_str(), 0755);
  p.lock = p.sim_dir + "/lock";
  p.registry = p.sim_dir + "/registry";
  p.usable = is_directory(p.sim_dir) && access(p.sim_dir.c_str(), W_OK) == 0;
  p.faults = p.sim_dir + "/faults";
  p.calls = p.home + "/calls.log";
  p.svc_log = p.home + "/VBoxSVC.log";
  const char* conf = getenv("TQ_VBOXSIM_CONF");
  p.conf = conf && *conf ? absolute_path(conf) : p.home + "/sim.conf";
  return p;
}

SimLock::SimLock(const SimPaths& paths) {
  // flock belongs to the open file, not to the process, so two SimLock objects shut each other out
  // even within one process. O_CLOEXEC keeps a program started with exec from inheriting the
  // descriptor and holding on to the lock.
  fd_ = open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  acquire();
}

SimLock::~SimLock() {
  release();
  if (fd_ >= 0) close(fd_);
}

// Waits until the lock is free. Calls do not nest: a second acquire does nothing, and one release
// gives up the lock.
void SimLock::acquire() {
  if (held_ || fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  held_ = true;
}

// The descriptor stays open so that acquire can take the lock again. Another process may write in
// between, so state loaded before must be loaded anew.
void SimLock::release() {
  if (!held_) return;
  flock(fd_, LOCK_UN);
  held_ = false;
}

// Combines device, inode, size and modification time, so the string changes when another file
// takes the path. A missing file, or one that is not regular, gives an empty string.
std::string file_identity(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  char buf[128];
  snprintf(buf, sizeof buf, "%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
           static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  return buf;
}

bool load_registry(const SimPaths& paths, Registry& reg) {
  reg = Registry();
  std::string text;
  // No registry file means an empty registry and counts as success. A file that is there but
  // cannot be read is a failure, so that a caller can avoid saving an empty registry over it.
  if (!read_text_file(paths.registry, text)) return !path_exists(paths.registry);
  for (const auto& f : parse_records(text)) {
    if (f[0] == "machine" && f.size() >= 3) {
      reg.machines.push_back({f[1], f[2], field(f, 3)});
    } else if (f[0] == "medium" && f.size() >= 4) {
      Medium m;
      m.uuid = f[1];
      m.type = f[2];
      m.location = f[3];
      m.identity = field(f, 4);
      reg.media.push_back(m);
    }
  }
  return true;
}

bool save_registry(const SimPaths& paths, const Registry& reg) {
  std::string text = "# hypervisor stand-in registry\n";
  for (const auto& m : reg.machines) text += record({"machine", m.uuid, m.cfgfile, m.name});
  for (const auto& m : reg.media)
    text += record({"medium", m.uuid, m.type, m.location, m.identity});
  return write_file_atomic(paths.registry, text);
}

std::string Machine::folder() const { return dir_name(cfgfile); }

// A key stored with an empty value returns that value; dflt is for keys that are absent.
std::string Machine::setting(const std::string& key, const std::string& dflt) const {
  auto it = settings.find(key);
  return it == settings.end() ? dflt : it->second;
}

// The field numbers below mirror the order in which save_machine writes each record, so the two
// must change together. Unknown records are passed over and vanish at the next save. m is reset
// first, so a failed load does not keep its old contents.
bool load_machine(const std::string& cfgfile, Machine& m) {
  m = Machine();
  m.cfgfile = cfgfile;
  std::string text;
  if (!read_text_file(cfgfile, text)) return false;
  bool seen_uuid = false;
  for (const auto& f : parse_records(text)) {
    const std::string& k = f[0];
    if (k == "uuid") {
      m.uuid = field(f, 1);
      // Without a uuid record, as in an empty file, the load counts as failed.
      seen_uuid = true;
    } else if (k == "name") {
      m.name = field(f, 1);
    } else if (k == "ostype") {
      m.ostype = field(f, 1);
    } else if (k == "description") {
      m.description = field(f, 1);
    } else if (k == "set") {
      m.settings[field(f, 1)] = field(f, 2);
    } else if (k == "ctl") {
      StorageController c;
      c.name = field(f, 1);
      c.bus = field(f, 2);
      c.model = field(f, 3);
      c.portcount = static_cast<int>(ifield(f, 4));
      c.hostiocache = field(f, 5) == "1";
      c.bootable = field(f, 6) == "1";
      m.controllers.push_back(c);
    } else if (k == "att") {
      Attachment a;
      a.controller = field(f, 1);
      a.port = static_cast<int>(ifield(f, 2));
      a.device = static_cast<int>(ifield(f, 3));
      a.type = field(f, 4);
      a.medium = field(f, 5);
      a.uuid = field(f, 6);
      m.attachments.push_back(a);
    } else if (k == "sf") {
      m.shared_folders.push_back(
          {field(f, 1), field(f, 2), field(f, 3) == "1", field(f, 4) == "1"});
    } else if (k == "nat") {
      NatRule r;
      r.name = field(f, 1);
      r.proto = field(f, 2);
      r.host_ip = field(f, 3);
      r.host_port = static_cast<int>(ifield(f, 4));
      r.guest_ip = field(f, 5);
      r.guest_port = static_cast<int>(ifield(f, 6));
      m.nat_rules.push_back(r);
    } else if (k == "bw") {
      m.bandwidth_groups.push_back({field(f, 1), field(f, 2), field(f, 3)});
    } else if (k == "snap") {
      Snapshot s;
      s.uuid = field(f, 1);
      s.name = field(f, 2);
      s.parent = field(f, 3);
      s.description = field(f, 4);
      s.online = field(f, 5) == "1";
      s.guest_time = dfield(f, 6);
      s.script_pos = static_cast<int>(ifield(f, 7));
      s.taken = dfield(f, 8);
      m.snapshots.push_back(s);
    } else if (k == "current") {
      m.current_snapshot = field(f, 1);
    } else if (k == "state") {
      m.state = field(f, 1);
      m.state_change_time = dfield(f, 2);
    } else if (k == "progress") {
      m.guest_time = dfield(f, 1);
      m.script_pos = static_cast<int>(ifield(f, 2));
    } else if (k == "session") {
      m.pid = static_cast<int>(ifield(f, 1));
      m.pid_start = static_cast<unsigned long long>(ifield(f, 2));
      m.launch_time = dfield(f, 3);
      m.script = field(f, 4);
    } else if (k == "request") {
      m.request_seq = static_cast<int>(ifield(f, 1));
      m.request = field(f, 2);
    } else if (k == "ack") {
      m.ack_seq = static_cast<int>(ifield(f, 1));
      m.ack = field(f, 2);
    } else if (k == "start_error") {
      m.start_error = field(f, 1);
    } else if (k == "powered_up") {
      m.powered_up = field(f, 1) == "1";
    } else if (k == "traffic") {
      m.rx_bytes = dfield(f, 1);
      m.tx_bytes = dfield(f, 2);
    } else if (k == "shown") {
      m.shown_state = field(f, 1);
      m.shown_until = dfield(f, 2);
    }
  }
  return seen_uuid;
}

// cfgfile is not stored, being the path itself, and neither is inaccessible, which find_machine
// sets for a missing file.
bool save_machine(const Machine& m) {
  std::string t = "# hypervisor stand-in machine settings\n";
  t += record({"uuid", m.uuid});
  t += record({"name", m.name});
  t += record({"ostype", m.ostype});
  t += record({"description", m.description});
  for (const auto& kv : m.settings) t += record({"set", kv.first, kv.second});
  for (const auto& c : m.controllers)
    t += record({"ctl", c.name, c.bus, c.model, num(static_cast<long long>(c.portcount)),
                 c.hostiocache ? "1" : "0", c.bootable ? "1" : "0"});
  for (const auto& a : m.attachments)
    t += record({"att", a.controller, num(static_cast<long long>(a.port)),
                 num(static_cast<long long>(a.device)), a.type, a.medium, a.uuid});
  for (const auto& s : m.shared_folders)
    t += record({"sf", s.name, s.hostpath, s.readonly ? "1" : "0", s.automount ? "1" : "0"});
  for (const auto& r : m.nat_rules)
    t += record({"nat", r.name, r.proto, r.host_ip, num(static_cast<long long>(r.host_port)),
                 r.guest_ip, num(static_cast<long long>(r.guest_port))});
  for (const auto& b : m.bandwidth_groups) t += record({"bw", b.name, b.type, b.limit});
  for (const auto& s : m.snapshots)
    t += record({"snap", s.uuid, s.name, s.parent, s.description, s.online ? "1" : "0",
                 num(s.guest_time), num(static_cast<long long>(s.script_pos)), num(s.taken)});
  t += record({"current", m.current_snapshot});
  t += record({"state", m.state, num(m.state_change_time)});
  t += record({"progress", num(m.guest_time), num(static_cast<long long>(m.script_pos))});
  t += record({"session", num(static_cast<long long>(m.pid)),
               num(static_cast<long long>(m.pid_start)), num(m.launch_time), m.script});
  t += record({"request", num(static_cast<long long>(m.request_seq)), m.request});
  t += record({"ack", num(static_cast<long long>(m.ack_seq)), m.ack});
  t += record({"start_error", m.start_error});
  t += record({"powered_up", m.powered_up ? "1" : "0"});
  t += record({"traffic", num(m.rx_bytes), num(m.tx_bytes)});
  t += record({"shown", m.shown_state, num(m.shown_until)});
  return write_file_atomic(m.cfgfile, t);
}

// The states in which a VM process ought to exist. "aborted" is not among them, so
// reap_dead_session leaves a machine alone once it has been reaped.
bool is_session_state(const std::string& s) {
  static const char* const kStates[] = {"running",
                                        "paused",
                                        "starting",
                                        "stopping",
                                        "saving",
                                        "restoring",
                                        "livesnapshotting",
                                        "onlinesnapshotting",
                                        "deletingsnapshotlive",
                                        "deletingsnapshotlivepaused",
                                        "gurumeditation"};
  for (const char* k : kStates)
    if (s == k) return true;
  return false;
}

void set_state(Machine& m, const std::string& state) {
  // Compared before the assignment: setting the same state again must keep the time at which it
  // began.
  if (m.state != state) m.state_change_time = now();
  m.state = state;
}

// Gives the start time in clock ticks since boot, or 0 if there is no such live process. The
// kernel may hand the pid of an ended process to a new one; pid and start time together tell them
// apart.
unsigned long long process_start_time(pid_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::string text;
  if (!read_text_file(path, text)) return 0;
  // The command name may hold blanks and parentheses: fields start after the
  // last ')'.
  size_t rp = text.rfind(')');
  if (rp == std::string::npos) return 0;
  std::vector<std::string> f = split_words(text.substr(rp + 1));
  // f[0] is field 3 (state); starttime is field 22.
  if (f.size() < 20) return 0;
  if (f[0] == "Z" || f[0] == "X") return 0;  // a zombie is no VM
  // Field 22 is at index 22 - 3 = 19, hence the need for at least 20 entries.
  return strtoull(f[19].c_str(), nullptr, 10);
}

// A start_time of 0 means that none is known; then the pid alone decides.
bool process_alive(pid_t pid, unsigned long long start_time) {
  if (pid <= 0) return false;
  unsigned long long st = process_start_time(pid);
  return st != 0 && (start_time == 0 || st == start_time);
}

// Returns true when it has marked the machine aborted and written it back. Since it saves all of
// m, m should be freshly loaded under the lock, or newer changes in the file would be overwritten.
bool reap_dead_session(const SimPaths& paths, Machine& m) {
  if (!is_session_state(m.state)) return false;
  if (m.pid == 0) {
    // startvm records the pid before it lets go of the lock; a session
    // without one is left from a startvm that died half-way.
    if (now() - m.launch_time < 60) return false;
  } else if (process_alive(m.pid, m.pid_start)) {
    return false;
  }
  // Logged before the fields are cleared, because the message needs the old pid and state.
  svc_log(paths, "Machine '" + m.name + "' {" + m.uuid + "}: VM process " + std::to_string(m.pid) +
                     " is gone, state " + m.state + " -> aborted");
  set_state(m, "aborted");
  m.pid = 0;
  m.pid_start = 0;
  m.guest_time = 0;
  m.script_pos = 0;
  save_machine(m);
  return true;
}

// Changes m in memory; saving is up to the caller. Both refusals come before the first change, so
// on false m is as it was. In a chain A, B, C, deleting B makes A the parent of C and, if B was
// current, makes A current.
bool delete_snapshot(Machine& m, const std::string& uuid, std::string& err) {
  auto it = m.snapshots.begin();
  while (it != m.snapshots.end() && it->uuid != uuid) ++it;
  if (it == m.snapshots.end()) {
    err = "Could not find a snapshot with UUID {" + uuid + "}";
    return false;
  }
  int children = 0;
  for (const auto& s : m.snapshots) children += s.parent == uuid;
  if (children > 1) {
    err = "Snapshot '" + it->name + "' has more than one child snapshot";
    return false;
  }
  std::string parent = it->parent;
  for (auto& s : m.snapshots)
    if (s.parent == uuid) s.parent = parent;
  if (m.current_snapshot == uuid) m.current_snapshot = parent;
  m.snapshots.erase(it);
  return true;
}

// Tries the uuid, then the name in the settings file, then the registry's own data for a missing
// file. Braces are dropped and case is ignored for the uuid, while a name must equal the key as
// given. Among equal names the first in registry order wins. m may have been reset even when the
// result is false.
bool find_machine(const Registry& reg, const std::string& key, Machine& m) {
  std::string k = key;
  if (k.size() > 2 && k.front() == '{' && k.back() == '}') k = k.substr(1, k.size() - 2);
  // An exact uuid wins over a name.
  for (const auto& rm : reg.machines)
    if (to_lower(rm.uuid) == to_lower(k) && load_machine(rm.cfgfile, m)) return true;
  for (const auto& rm : reg.machines) {
    Machine cand;
    if (load_machine(rm.cfgfile, cand) && cand.name == key) {
      m = cand;
      return true;
    }
  }
  // A machine whose settings file is gone is still known by the name and
  // UUID the service has for it.
  for (const auto& rm : reg.machines) {
    if (path_exists(rm.cfgfile)) continue;
    if (rm.name != key && to_lower(rm.uuid) != to_lower(k)) continue;
    m = Machine();
    m.cfgfile = rm.cfgfile;
    m.uuid = rm.uuid;
    m.name = rm.name;
    m.inaccessible = true;
    return true;
  }
  return false;
}

// Stamps the line with the UTC time of day, such as 08:05:03.250000, and adds it at the end of the
// log.
void svc_log(const SimPaths& paths, const std::string& text) {
  double t = now();
  time_t s = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<int>((t - std::floor(t)) * 1e6));
  append_file(paths.svc_log, std::string(buf) + "Main     " + text + "\n");
}

// Wall-clock time, so a value saved by one process can be compared in another; setting the system
// clock shifts such differences. A double near 1.7e9 resolves about a quarter of a microsecond.
double now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string new_uuid() {
  // Seeded once per process, at the first call. Pid and time are mixed in so that the seed does
  // not rest on random_device alone.
  static std::mt19937_64 gen([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(getpid()) ^
           static_cast<uint64_t>(now() * 1e6);
  }());
  uint64_t a = gen(), b = gen();
  a = (a & ~0xf000ULL) | 0x4000ULL;  // version 4
  // Sets the top two bits to 10, the standard variant: a fourth group of ffff becomes bfff. The
  // line above likewise makes 4 the first digit of the third group.
  b = (b & ~(0xc000ULL << 48)) | (0x8000ULL << 48);
  char buf[40];
  snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
           static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
           static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

std::string iso_time(double t) {
  // The result is UTC without a zone suffix: 1.5 gives 1970-01-01T00:00:01.500000000.
  time_t s = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&s, &tm);
  char buf[80];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
           static_cast<long>((t - std::floor(t)) * 1e9));
  return buf;
}

// The backslash has to be escaped too: otherwise a literal backslash followed by n would come back
// as a newline.
std::string escape_field(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Undoes escape_field and also accepts a byte written as \xHH. An unknown escape is kept as
// written, and so is a lone backslash at the end.
std::string unescape_field(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        // i stands on the x. In \x41 that is index 1 of 4 characters, so both digits are in range
        // (3 < 4) and the result is 65, the letter A.
        if (i + 2 < s.size() + 0 && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            isxdigit(static_cast<unsigned char>(s[i + 2]))) {
          out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

std::string to_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool read_text_file(const std::string& path, std::string& out) {
  out.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  // Reads to the end instead of asking for the size, which /proc files report as 0;
  // process_start_time needs this. After a read error out may hold part of the text.
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return n == 0;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

static bool write_all(int fd, const std::string& data) {
  size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from off.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// rename replaces path in one step, so a reader sees the old file or the whole new one. The
// temporary file lies in the same directory because rename cannot cross file systems, and the pid
// in its name keeps processes apart. fsync comes first, so that the new name does not appear
// before its data is on disk.
bool write_file_atomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, data) && fsync(fd) == 0;
  // close stands before ok so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool append_file(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, data);
  close(fd);
  return ok;
}

// Works on the text alone: "./a" in /tmp gives /tmp/a, while ".." and links are left as they are.
// If getcwd fails, the path comes back unchanged.
std::string absolute_path(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  std::string p = path;
  while (p.compare(0, 2, "./") == 0) p = p.substr(2);
  return std::string(cwd) + "/" + p;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string dir_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A run of blanks is one separator, so no word is empty and load_config can look at a word's first
// character.
std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t b = s.find_first_not_of(" \t\r\n", pos);
    if (b == std::string::npos) break;
    size_t e = s.find_first_of(" \t\r\n", b);
    out.push_back(s.substr(b, e == std::string::npos ? e : e - b));
    if (e == std::string::npos) break;
    pos = e;
  }
  return out;
}

// Base 0 goes by the prefix: "0x10" is 16, "010" is 8, and "08" is refused because 8 is no octal
// digit. v is set on success alone, which lets ifield fall back to 0.
bool parse_int(const std::string& s, long long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old value would look like a
  // failure.
  errno = 0;
  long long r = strtoll(s.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  v = r;
  return true;
}

bool parse_double(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  double r = strtod(s.c_str(), &end);
  // Overflow gives infinity, which is refused along with "inf" and "nan".
  if (*end != '\0' || !std::isfinite(r)) return false;
  v = r;
  return true;
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing; is_directory
  // follows links.
  return lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void sleep_seconds(double s) {
  if (s <= 0) return;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  // When a signal interrupts it, nanosleep puts the time left into ts, so the next round sleeps
  // just the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace tqsim
