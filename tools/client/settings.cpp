/*
 * Turns key=value settings into an APP_INIT_DATA record and writes that record into a slot
 * directory as init_data.xml. Lines of a file and single assignments both go through apply and
 * set, which refuse unknown keys, so a misspelt name is reported as soon as it is read. The typed
 * getters are more lenient: a value that does not parse yields the caller's fallback.
 * build_init_data fills the plain fields through those getters and hands the pref., host. and
 * proxy. groups to the record's own parsers as small XML documents. write_init_data_file then
 * serialises the finished record.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "initdata/app_init_data.h"
#include "support/xml.h"
#include "tools/client/client.h"

namespace tq_client {

namespace {

// A key missing from this table and from the lists below is rejected by Settings::set, so a new
// setting must be added here before build_init_data can read it.
const char* const kScalarKeys[] = {
    // init data
    "slot", "client_pid", "shm_key", "ncpus", "checkpoint_period", "wu_cpu_time",
    "starting_elapsed_time", "fraction_done_start", "fraction_done_end", "major_version",
    "minor_version", "release", "app_version", "app_name", "wu_name", "result_name", "project_dir",
    "orvex_dir", "user_name", "team_name", "authenticator", "symstore", "acct_mgr_url", "gpu_type",
    "userid", "teamid", "hostid", "gpu_device_num", "gpu_opencl_dev_index", "rsc_fpops_est",
    "rsc_fpops_bound", "rsc_memory_bound", "rsc_disk_bound", "computation_deadline", "gpu_usage",
    "user_total_credit", "user_expavg_credit", "host_total_credit", "host_expavg_credit",
    "resource_share_fraction", "using_sandbox", "vm_extensions_disabled", "vbox_window",
    "project_preferences", "prefs_file",
    // client behaviour
    "heartbeat_period", "heartbeat", "wss", "max_wss", "upload_status", "upload_delay",
    "carry_cpu"};
// These keys may be repeated; each use appends a value, whereas a repeated scalar replaces the
// earlier one.
const char* const kListKeys[] = {"file", "soft_link"};
// Whatever follows the prefix is accepted unchecked here. For pref., host. and proxy. it becomes
// an XML element name.
const char* const kPrefixes[] = {"pref.", "host.", "proxy.", "upload_status."};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// The key must be longer than the prefix, so "pref." alone is refused; it would give an element
// with an empty name.
bool known_scalar(const std::string& key) {
  for (const char* k : kScalarKeys) {
    if (key == k) return true;
  }
  for (const char* p : kPrefixes) {
    if (key.size() > strlen(p) && key.compare(0, strlen(p), p) == 0) return true;
  }
  return false;
}

bool known_list(const std::string& key) {
  for (const char* k : kListKeys) {
    if (key == k) return true;
  }
  return false;
}

// An absent key leaves the field untouched, which is how defaults written earlier survive. A value
// that does not fit is an error rather than being cut: a field of 256 bytes takes at most 255
// characters, because the terminating zero is copied too.
bool copy_text(const Settings& s, const char* key, char* field, size_t size, std::string* error) {
  if (!s.has(key)) return true;
  std::string v = s.get(key);
  if (v.size() >= size) {
    *error = std::string(key) + " is longer than " + std::to_string(size - 1) + " characters";
    return false;
  }
  memcpy(field, v.c_str(), v.size() + 1);
  return true;
}

// XML text of "<NAME>VALUE</NAME>" lines for every key with the prefix.
std::string elements(const Settings& s, const std::string& prefix) {
  // The prefix is stripped to get the tag, so pref.x=1 becomes "<x>1</x>". With no matching key
  // the result is empty, which callers use to skip a whole section.
  std::string out;
  for (const auto& kv : s.with_prefix(prefix)) {
    std::string name = kv.first.substr(prefix.size());
    out += "<" + name + ">" + kv.second + "</" + name + ">\n";
  }
  return out;
}

}  // namespace

Settings::Settings() {
  // Indexing creates an empty entry for each list key, so list() finds it even when nothing was
  // set.
  for (const char* k : kListKeys) lists_[k];
}

// Stops at the first bad line, and the settings from the lines before it stay applied. Blank and
// comment lines are counted too, so the number in the message matches the file.
bool Settings::load_file(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read settings file " + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::string t = trim(line);
    // Only a leading '#' marks a comment; in "a=b # c" the value is "b # c".
    if (t.empty() || t[0] == '#') continue;
    if (!apply(t, error)) {
      *error = path + ":" + std::to_string(number) + ": " + *error;
      return false;
    }
  }
  return true;
}

bool Settings::apply(const std::string& assignment, std::string* error) {
  // Splitting at the first '=' lets the value contain more of them: "k=a=b" sets k to "a=b".
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) {
    *error = "not a key=value setting: " + printable(assignment);
    return false;
  }
  return set(trim(assignment.substr(0, eq)), trim(assignment.substr(eq + 1)), error);
}

bool Settings::set(const std::string& key, const std::string& value, std::string* error) {
  // Lists are tested first and kept apart from values_, so has() and get() do not see them.
  if (known_list(key)) {
    lists_[key].push_back(value);
    return true;
  }
  if (!known_scalar(key)) {
    *error = "unknown setting: " + key;
    return false;
  }
  values_[key] = value;
  return true;
}

bool Settings::has(const std::string& key) const { return values_.count(key) != 0; }

std::string Settings::get(const std::string& key, const std::string& fallback) const {
  auto it = values_.find(key);
  return it == values_.end() ? fallback : it->second;
}

// The whole text must be a number. "5x" and an empty value both give the fallback, the latter
// because strtod then leaves end at the start.
double Settings::get_double(const std::string& key, double fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  double v = strtod(it->second.c_str(), &end);
  return (end && *end == '\0' && end != it->second.c_str()) ? v : fallback;
}

int Settings::get_int(const std::string& key, int fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  char* end = nullptr;
  // strtol sets errno on overflow but does not reset it on success, so an old error would
  // otherwise make a good value look bad.
  errno = 0;
  // Base 0 accepts prefixes: "0x10" is 16 and "010" is 8.
  long v = strtol(it->second.c_str(), &end, 0);
  if (errno || !end || *end != '\0' || end == it->second.c_str()) return fallback;
  return static_cast<int>(v);
}

// The words are matched exactly, in lower case; "True" gives the fallback.
bool Settings::get_bool(const std::string& key, bool fallback) const {
  auto it = values_.find(key);
  if (it == values_.end()) return fallback;
  const std::string& v = it->second;
  if (v == "1" || v == "on" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "off" || v == "false" || v == "no") return false;
  return fallback;
}

const std::vector<std::string>& Settings::list(const std::string& key) const {
  // Static, so the reference returned for an unknown key stays valid after the call.
  static const std::vector<std::string> empty;
  auto it = lists_.find(key);
  return it == lists_.end() ? empty : it->second;
}

std::vector<std::pair<std::string, std::string>> Settings::with_prefix(
    const std::string& prefix) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : values_) {
    // Keys are returned with the prefix still on. The dot matters: "prefs_file" does not match
    // "pref.".
    if (kv.first.compare(0, prefix.size(), prefix) == 0) out.push_back(kv);
  }
  return out;
}

// Decides what printable() masks. Among proxy. keys, names containing "user" count as secret as
// well as the password ones; other proxy. keys are shown.
bool Settings::is_secret(const std::string& key) {
  if (key == "authenticator") return true;
  if (key.compare(0, 6, "proxy.") == 0) {
    return key.find("user") != std::string::npos || key.find("passwd") != std::string::npos ||
           key.find("password") != std::string::npos;
  }
  return false;
}

std::string Settings::printable(const std::string& assignment) {
  size_t eq = assignment.find('=');
  if (eq == std::string::npos) return assignment;
  if (!is_secret(trim(assignment.substr(0, eq)))) return assignment;
  // Keeps everything through the '=', so "authenticator = abc" prints as "authenticator =***".
  return assignment.substr(0, eq + 1) + "***";
}

// Layers the record from defaults to settings, so the order of the steps matters. On failure it
// returns false with error set and aid partly filled, and the caller should not use the record.
bool build_init_data(const Settings& s, const std::string& slot_dir, int client_pid, int shm_key,
                     APP_INIT_DATA& aid, std::string* error) {
  aid.clear();
  aid.major_version = s.get_int("major_version", 7);
  aid.minor_version = s.get_int("minor_version", 5);
  aid.release = s.get_int("release", 0);
  aid.app_version = s.get_int("app_version", 0);
  aid.userid = s.get_int("userid", 0);
  aid.teamid = s.get_int("teamid", 0);
  aid.hostid = s.get_int("hostid", 0);
  aid.slot = s.get_int("slot", 0);
  // The process id and the segment key come from the arguments; the settings of the same names are
  // not consulted here.
  aid.client_pid = client_pid;
  aid.shm_key = shm_key;
  aid.gpu_device_num = s.get_int("gpu_device_num", -1);
  aid.gpu_opencl_dev_index = s.get_int("gpu_opencl_dev_index", -1);

  aid.ncpus = s.get_double("ncpus", 1);
  aid.checkpoint_period = s.get_double("checkpoint_period", 300);
  aid.wu_cpu_time = s.get_double("wu_cpu_time", 0);
  aid.starting_elapsed_time = s.get_double("starting_elapsed_time", 0);
  aid.fraction_done_start = s.get_double("fraction_done_start", 0);
  aid.fraction_done_end = s.get_double("fraction_done_end", 1);
  aid.rsc_fpops_est = s.get_double("rsc_fpops_est", 0);
  aid.rsc_fpops_bound = s.get_double("rsc_fpops_bound", 0);
  aid.rsc_memory_bound = s.get_double("rsc_memory_bound", 0);
  aid.rsc_disk_bound = s.get_double("rsc_disk_bound", 0);
  aid.computation_deadline = s.get_double("computation_deadline", 0);
  aid.gpu_usage = s.get_double("gpu_usage", 0);
  aid.user_total_credit = s.get_double("user_total_credit", 0);
  aid.user_expavg_credit = s.get_double("user_expavg_credit", 0);
  aid.host_total_credit = s.get_double("host_total_credit", 0);
  aid.host_expavg_credit = s.get_double("host_expavg_credit", 0);
  aid.resource_share_fraction = s.get_double("resource_share_fraction", 0);
  aid.using_sandbox = s.get_bool("using_sandbox", false);
  aid.vm_extensions_disabled = s.get_bool("vm_extensions_disabled", false);
  aid.vbox_window = s.get_bool("vbox_window", false);

  std::string parent = slot_dir;
  size_t slash = parent.find_last_of('/');
  // The default project directory is the slot's parent: "/w/slots/0" gives "/w/slots". A slot
  // directly under the root, or a path with no slash, gives "/".
  parent = (slash == std::string::npos || slash == 0) ? "/" : parent.substr(0, slash);
  snprintf(aid.app_name, sizeof aid.app_name, "tanquil");
  snprintf(aid.wu_name, sizeof aid.wu_name, "wu_1");
  snprintf(aid.result_name, sizeof aid.result_name, "wu_1_0");
  if (parent.size() < sizeof aid.project_dir) {
    memcpy(aid.project_dir, parent.c_str(), parent.size() + 1);
    memcpy(aid.orvex_dir, parent.c_str(), parent.size() + 1);
  }
  struct TextField {
    const char* key;
    char* field;
    size_t size;
  };
  // Each entry points into aid, and the defaults above are already in place, so copy_text
  // overwrites just the fields whose key was set.
  const TextField texts[] = {
      {"app_name", aid.app_name, sizeof aid.app_name},
      {"wu_name", aid.wu_name, sizeof aid.wu_name},
      {"result_name", aid.result_name, sizeof aid.result_name},
      {"project_dir", aid.project_dir, sizeof aid.project_dir},
      {"orvex_dir", aid.orvex_dir, sizeof aid.orvex_dir},
      {"user_name", aid.user_name, sizeof aid.user_name},
      {"team_name", aid.team_name, sizeof aid.team_name},
      {"authenticator", aid.authenticator, sizeof aid.authenticator},
      {"symstore", aid.symstore, sizeof aid.symstore},
      {"acct_mgr_url", aid.acct_mgr_url, sizeof aid.acct_mgr_url},
      {"gpu_type", aid.gpu_type, sizeof aid.gpu_type},
  };
  for (const TextField& t : texts) {
    if (!copy_text(s, t.key, t.field, t.size, error)) return false;
  }

  if (s.has("project_preferences")) {
    // The writer expects the element's content; "\n" in the one-line setting
    // stands for a line break.
    std::string v = s.get("project_preferences");
    std::string text;
    // A backslash before any other character is kept as it is. There is no escape for the
    // backslash itself: two backslashes and an "n" give one backslash and a line break.
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == 'n') {
        text += '\n';
        ++i;
      } else {
        text += v[i];
      }
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    // text ends with this block, so the record gets its own heap copy.
    aid.project_preferences = strdup(text.c_str());
  }

  // Preferences: a whole document first, then the single values on top.
  bool found_venue = false;
  if (s.has("prefs_file")) {
    int r = aid.global_preferences.parse_file(s.get("prefs_file").c_str(), "", found_venue);
    if (r) {
      *error = "cannot read prefs_file " + s.get("prefs_file") + " (" + std::to_string(r) + ")";
      return false;
    }
  }
  std::string prefs = elements(s, "pref.");
  if (!prefs.empty()) {
    // doc is declared before the stream that is attached to its characters, so it is destroyed
    // after the stream and the reader. The same order is used for the host and proxy documents.
    std::string doc = "<global_preferences>\n" + prefs + "</global_preferences>\n";
    IO_STREAM in;
    in.attach_read_buffer(doc.c_str());
    XML_READER xp(&in);
    PREFS_MASK mask;
    mask.clear();
    // An unreadable start tag also gives a nonzero r, so it fails through the same test as a parse
    // error.
    int r = xp.read_start_tag("global_preferences")
                ? aid.global_preferences.parse_override(xp, "", found_venue, mask)
                : -112;
    if (r) {
      *error = "cannot parse the pref. settings (" + std::to_string(r) + ")";
      return false;
    }
  }

  // Host: this machine's processors and memory unless told otherwise.
  long nproc = sysconf(_SC_NPROCESSORS_ONLN);
  // Multiplying as doubles avoids integer overflow on machines with much memory. sysconf returns
  // -1 on failure, which the checks below replace with 1 processor or 1e9 bytes.
  double mem =
      static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
  char defaults[256];
  snprintf(defaults, sizeof defaults,
           "<p_ncpus>%ld</p_ncpus>\n<m_nbytes>%.0f</m_nbytes>\n<domain_name>tq-client-host"
           "</domain_name>\n",
           nproc > 0 ? nproc : 1, mem > 0 ? mem : 1e9);
  {
    // The host. elements follow the defaults, so a setting such as host.p_ncpus appears as a
    // second p_ncpus. The override relies on the parser letting the later element win.
    std::string doc =
        std::string("<host_info>\n") + defaults + elements(s, "host.") + "</host_info>\n";
    IO_STREAM in;
    in.attach_read_buffer(doc.c_str());
    XML_READER xp(&in);
    if (!xp.read_start_tag("host_info") || aid.host_info.parse(xp, false) != 0) {
      *error = "cannot parse the host. settings";
      return false;
    }
  }

  std::string proxy = elements(s, "proxy.");
  // With no proxy. key the parser is not run, and proxy_info stays as aid.clear() left it.
  if (!proxy.empty()) {
    std::string doc = "<proxy_info>\n" + proxy + "</proxy_info>\n";
    IO_STREAM in;
    in.attach_read_buffer(doc.c_str());
    XML_READER xp(&in);
    if (!xp.read_start_tag("proxy_info") || aid.proxy_info.parse(xp) != 0) {
      *error = "cannot parse the proxy. settings";
      return false;
    }
  }
  return true;
}

bool write_init_data_file(const std::string& slot_dir, const APP_INIT_DATA& aid,
                          std::string* error) {
  char* text = nullptr;
  size_t len = 0;
  // The record is written to memory first, so the slot's file can be replaced in one step by
  // write_file_atomically.
  FILE* f = open_memstream(&text, &len);
  if (f == nullptr) {
    *error = "open_memstream failed";
    return false;
  }
  write_init_data(f, aid);
  // text and len are reliable only after the stream is flushed or closed, so this must come before
  // they are read. The buffer then belongs to this function and is released with free.
  fclose(f);
  std::string data(text, len);
  free(text);
  return write_file_atomically(slot_dir, "init_data.xml", data, error);
}

}  // namespace tq_client
