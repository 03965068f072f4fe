/*
 * Turns the settings text into a SimConfig and picks the fault rule that applies to a given list
 * of command words. load_config walks the text line by line and passes the "on" lines to
 * parse_rule; rules that pass the checks land in conf.faults in file order. match_fault later goes
 * through that list with counters kept in the file at paths.faults, so its answer depends on
 * earlier calls as well as on the words. A bad line doesn't stop the load: its message goes into
 * errors, and a caller has to look there to notice it.
 */
#include "tools/hypervisor/sim_config.h"

#include <signal.h>

#include <cstdio>
#include <map>

namespace tqsim {

namespace {

// The closed list of action words. A rule with any other word is rejected in parse_rule, so a new
// action must be added here before a config can use it.
const char* const kActions[] = {
    "fail", "rpc-unavailable", "delay", "hang", "stdout", "powerup-fail", "no-pid", "ignore",
    "warn", "service-down",    "state", "exit", "signal", "start-hang",   "twin"};

// Takes the text after "on". On failure err is set and r may be half filled, so the caller must
// drop it. The first colon ends the words to match; later colons belong to the argument.
bool parse_rule(const std::string& body, FaultRule& r, std::string& err) {
  // "on <words>: <action> [arg] [times N] [after M]"
  size_t colon = body.find(':');
  if (colon == std::string::npos) {
    err = "fault rule without ':'";
    return false;
  }
  r.words = split_words(body.substr(0, colon));
  if (r.words.empty()) {
    err = "fault rule without words to match";
    return false;
  }
  std::vector<std::string> w = split_words(body.substr(colon + 1));
  if (w.empty()) {
    err = "fault rule without an action";
    return false;
  }
  r.action = w[0];
  bool known = false;
  for (const char* a : kActions) known = known || r.action == a;
  if (!known) {
    err = "unknown fault action '" + r.action + "'";
    return false;
  }
  // The argument is the text after the action, with trailing "times N" /
  // "after M" pairs (in either order) taken off; it keeps its inner blanks.
  std::string rest = trim(body.substr(colon + 1));
  // Cutting by length works because the trimmed text begins with the action word itself.
  rest = trim(rest.substr(r.action.size()));
  while (true) {
    std::vector<std::string> tail = split_words(rest);
    long long v;
    if (tail.size() < 2) break;
    const std::string& kw = tail[tail.size() - 2];
    // Pairs are peeled off from the right. "2 times 3 after 1" first gives after = 1, then times =
    // 3, and leaves "2" as the argument. A negative or unreadable number ends the loop and stays
    // in the argument. If a keyword is repeated, the leftmost pair wins, as it is read last.
    if ((kw != "times" && kw != "after") || !parse_int(tail.back(), v) || v < 0) break;
    (kw == "times" ? r.times : r.after) = v;
    // The last occurrence is the keyword itself, since only its number follows; an earlier "times"
    // inside the argument is left alone.
    size_t p = rest.rfind(kw);
    rest = trim(rest.substr(0, p));
    if (tail.size() == 2) rest.clear();
  }
  const std::string& arg = rest;
  r.arg = arg;
  double d;
  long long code;
  std::string first = split_words(arg).empty() ? "" : split_words(arg)[0];
  // The checks below only validate: the numbers are dropped and the rule keeps its argument as
  // text. Actions without a branch here, such as "stdout" or "ignore", accept any argument or
  // none.
  if (r.action == "fail" || r.action == "service-down") {
    if (!parse_int(first, code) || code <= 0) {
      err = r.action + " needs a hexadecimal code such as 0x80bb0007";
      return false;
    }
  } else if (r.action == "state" && (first.empty() || first != arg)) {
    err = "state needs one state name";
    return false;
  } else if (r.action == "exit" && (!parse_int(first, code) || code < 1 || code > 255)) {
    err = "exit needs a status from 1 to 255";
    return false;
  } else if (r.action == "signal" && signal_number(arg) == 0) {
    err = "signal needs a signal name (KILL, TERM, SEGV, ABRT, INT, HUP) or number";
    return false;
  } else if (r.action == "start-hang" && !arg.empty() && !parse_double(arg, d)) {
    err = "start-hang takes seconds";
    return false;
  } else if (r.action == "delay" && !parse_double(arg, d)) {
    err = "delay needs seconds";
    return false;
  } else if (r.action == "hang" && !arg.empty() && !parse_double(arg, d)) {
    err = "hang takes seconds";
    return false;
  } else if (r.action == "warn" && arg.empty()) {
    err = "warn needs the text of the warning";
    return false;
  } else if (r.action == "twin" &&
             (first.empty() || split_words(arg).size() > 2 ||
              (split_words(arg).size() == 2 && !parse_double(split_words(arg)[1], d)))) {
    err = "twin needs FOLDER [SECONDS]";
    return false;
  } else if (r.action == "powerup-fail" && arg.empty()) {
    err = "powerup-fail needs a failure string";
    return false;
  }
  return true;
}

}  // namespace

// Returns 0 for a name it doesn't know, which parse_rule treats as an error. The "SIG" prefix is
// optional and case matters; numbers from 1 to 64 are accepted too.
int signal_number(const std::string& name) {
  static const struct {
    const char* name;
    int number;
  } kSignals[] = {{"KILL", SIGKILL}, {"TERM", SIGTERM}, {"SEGV", SIGSEGV},
                  {"ABRT", SIGABRT}, {"INT", SIGINT},   {"HUP", SIGHUP}};
  std::string n = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
  for (const auto& s : kSignals)
    if (n == s.name) return s.number;
  long long v;
  if (parse_int(n, v) && v > 0 && v < 65) return static_cast<int>(v);
  return 0;
}

// Strictly newer: an equal version gives false. Missing parts count as 0, so "7.1" compares as
// 7.1.0. A version text that doesn't start with a number counts as newer than everything.
bool version_newer_than(const SimConfig& conf, int maj, int min, int rel) {
  int v[3] = {0, 0, 0};
  if (sscanf(conf.version.c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]) < 1) return true;
  int want[3] = {maj, min, rel};
  for (int i = 0; i < 3; ++i)
    if (v[i] != want[i]) return v[i] > want[i];
  return false;
}

bool busy_port_fails_start(const SimConfig& conf) {
  // An explicit setting wins over the version. With 999 as the release, 7.0.20 is not newer but
  // 7.1.0 is, so the start fails from 7.1 on.
  if (conf.busy_host_port.empty()) return version_newer_than(conf, 7, 0, 999);
  return conf.busy_host_port == "fail";
}

// An unreadable file yields the defaults without an error. A rejected value leaves the field as it
// was, and a repeated key overrides the earlier one, except "on" and "foreign_vm", which
// accumulate.
SimConfig load_config(const SimPaths& paths) {
  SimConfig c;
  // Set before parsing because relative paths in the settings are resolved against this folder.
  c.dir = dir_name(paths.conf);
  std::string text;
  if (!read_text_file(paths.conf, text)) return c;
  size_t pos = 0;
  int lineno = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineno;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    size_t sp = t.find_first_of(" \t");
    std::string key = t.substr(0, sp);
    std::string val = sp == std::string::npos ? "" : trim(t.substr(sp + 1));
    std::string err;
    double d;
    long long n;
    if (key == "on") {
      FaultRule r;
      // The whole trimmed line is the key of the rule's counter in match_fault. Editing the line
      // therefore starts a new count, and identical lines share one.
      r.line = t;
      if (parse_rule(val, r, err)) c.faults.push_back(r);
    } else if (key == "version") {
      c.version = val;
    } else if (key == "hostinfo") {
      if (val == "normal" || val == "empty" || val == "no-processor-count" ||
          val == "no-kernel-module")
        c.hostinfo = val;
      else
        err = "hostinfo is normal, empty, no-processor-count or no-kernel-module";
    } else if (key == "host_cpus") {
      if (parse_int(val, n) && n > 0)
        c.host_cpus = n;
      else
        err = "host_cpus needs a number";
    } else if (key == "host_memory_mb") {
      if (parse_int(val, n) && n > 0)
        c.host_memory_mb = n;
      else
        err = "host_memory_mb needs a number";
    } else if (key == "extpack") {
      if (val == "present" || val == "absent" || val == "renamed" || val == "unusable")
        c.extpack = val;
      else
        err = "extpack is present, absent, renamed or unusable";
    } else if (key == "bridged_interfaces") {
      c.bridged_interfaces = split_words(val);
      if (c.bridged_interfaces.size() == 1 && c.bridged_interfaces[0] == "none")
        c.bridged_interfaces.clear();
    } else if (key == "guest_additions_iso") {
      c.guest_additions_iso = val == "none" ? "" : val;
    } else if (key == "guest_script") {
      // Testing for empty first keeps val[0] valid and lets an empty value clear the script
      // instead of naming the folder.
      c.guest_script = val.empty() || val[0] == '/' ? val : c.dir + "/" + val;
    } else if (key == "time_scale") {
      if (parse_double(val, d) && d > 0)
        c.time_scale = d;
      else
        err = "time_scale needs a positive number";
    } else if (key == "startup_seconds") {
      if (parse_double(val, d) && d >= 0)
        c.startup_seconds = d;
      else
        err = "startup_seconds needs a number";
    } else if (key == "save_seconds") {
      if (parse_double(val, d) && d >= 0)
        c.save_seconds = d;
      else
        err = "save_seconds needs a number";
    } else if (key == "snapshot_seconds") {
      if (parse_double(val, d) && d >= 0)
        c.snapshot_seconds = d;
      else
        err = "snapshot_seconds needs a number";
    } else if (key == "snapshot_state") {
      if (val == "livesnapshotting" || val == "onlinesnapshotting")
        c.snapshot_state = val;
      else
        err = "snapshot_state is livesnapshotting or onlinesnapshotting";
    } else if (key == "snapshot_linger") {
      if (parse_double(val, d) && d >= 0)
        c.snapshot_linger = d;
      else
        err = "snapshot_linger needs a number";
    } else if (key == "busy_host_port") {
      if (val == "fail" || val == "log")
        c.busy_host_port = val;
      else
        err = "busy_host_port is fail or log";
    } else if (key == "foreign_vm") {
      std::vector<std::string> w = split_words(val);
      if ((w.size() == 2 || (w.size() == 3 && w[2] == "gone")) &&
          w[0].find('/') == std::string::npos) {
        SimConfig::ForeignVm f;
        f.name = w[0];
        f.folder = w[1][0] == '/' ? w[1] : c.dir + "/" + w[1];
        f.gone = w.size() == 3;
        c.foreign_vms.push_back(f);
      } else {
        err = "foreign_vm needs NAME FOLDER [gone]";
      }
    } else if (key == "vm_lifetime") {
      if (parse_double(val, d) && d > 0)
        c.vm_lifetime = d;
      else
        err = "vm_lifetime needs a positive number";
    } else {
      err = "unknown setting '" + key + "'";
    }
    if (!err.empty()) c.errors.push_back("line " + std::to_string(lineno) + ": " + err);
  }
  return c;
}

// The result points into conf.faults, so it is valid only while conf lives and that list is
// unchanged. Null means no rule fires.
const FaultRule* match_fault(const SimPaths& paths, const SimConfig& conf,
                             const std::vector<std::string>& key) {
  if (conf.faults.empty()) return nullptr;
  // Held until return, so that reading, raising and writing back the counters form one step for
  // other holders of the lock.
  SimLock lock(paths);
  std::map<std::string, long long> counts;
  std::string text;
  if (read_text_file(paths.faults, text)) {
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      size_t tab = line.rfind('\t');
      long long n;
      if (tab != std::string::npos && parse_int(line.substr(tab + 1), n))
        counts[unescape_field(line.substr(0, tab))] = n;
    }
  }
  const FaultRule* chosen = nullptr;
  bool changed = false;
  for (const auto& r : conf.faults) {
    bool any = r.words.size() == 1 && r.words[0] == "*";
    // A rule matches as a prefix of the key; this test also keeps key[i] in range below. A lone
    // "*" matches even an empty key.
    if (!any && r.words.size() > key.size()) continue;
    bool match = true;
    for (size_t i = 0; i < r.words.size() && match && !any; ++i) match = r.words[i] == key[i];
    if (!match) continue;
    // Every matching rule is counted, even after one has been chosen, so "after" and "times" refer
    // to matching calls and not to how often the rule fired. With "times 2 after 1", call 1 is
    // passed over, calls 2 and 3 fire, and from call 4 on a later rule may be chosen. A negative
    // times means no limit.
    long long n = ++counts[r.line];
    changed = true;
    if (chosen) continue;
    if (n <= r.after) continue;
    if (r.times >= 0 && n > r.after + r.times) continue;
    chosen = &r;
  }
  if (changed) {
    std::string out;
    // Writes back all counters, including those of rules no longer in the config, so such a rule
    // resumes its count if it returns.
    for (const auto& kv : counts)
      out += escape_field(kv.first) + "\t" + std::to_string(kv.second) + "\n";
    write_file_atomic(paths.faults, out);
  }
  return chosen;
}

}  // namespace tqsim
