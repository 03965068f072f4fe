// VBoxManage stand-in: entry point. Strips the global options, applies the
// scenario's fault rules, runs the subcommand and appends the call to
// calls.log.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tools/hypervisor/vbm_commands.h"
#include "tools/hypervisor/vbm_output.h"

namespace tqsim {

namespace {

// Subcommands whose first argument is the VM; sharedfolder has it second.
int vm_operand_index(const std::string& sub) {
  // Matching is on the exact subcommand name, so anything not listed here or tested below counts
  // as having no VM operand.
  static const char* const kVmFirst[] = {
      "showvminfo", "modifyvm",   "startvm",       "controlvm",    "snapshot",
      "debugvm",    "storagectl", "storageattach", "bandwidthctl", "unregistervm"};
  for (const char* s : kVmFirst)
    if (sub == s) return 1;
  if (sub == "sharedfolder") return 2;
  // Zero can stand for "no VM operand" because index 0 is always the subcommand itself.
  return 0;
}

// Builds the words that fault rules are matched against, leaving out the VM operand so that one
// rule can fit whichever VM a call names. For example, "modifyvm box1 --memory 512" becomes
// "modifyvm --memory 512", and "sharedfolder add box1 --name s" becomes "sharedfolder add --name
// s". An empty argument list gives an empty key.
std::vector<std::string> call_key(const Args& a) {
  std::vector<std::string> key;
  int vm = a.empty() ? 0 : vm_operand_index(a[0]);
  for (size_t i = 0; i < a.size(); ++i)
    if (vm == 0 || static_cast<int>(i) != vm) key.push_back(a[i]);
  return key;
}

// Appends one tab-separated line per call: start time, elapsed seconds, status, result code, own
// and parent process id, then each argument as given, global options included. The arguments go
// into a std::string, not the fixed buffer, so their length is not limited by it.
void write_call_log(const SimPaths& paths, double start, int status, const Args& argv) {
  char head[160];
  uint32_t code = printed_code();
  char codebuf[16];
  // Zero means no code, and is written as a plain "0" so that it stands apart from the
  // ten-character hex form.
  if (code)
    snprintf(codebuf, sizeof codebuf, "0x%08x", code);
  else
    snprintf(codebuf, sizeof codebuf, "0");
  snprintf(head, sizeof head, "%.6f\t%.6f\t%d\t%s\t%d\t%d", start, now() - start, status, codebuf,
           static_cast<int>(getpid()), static_cast<int>(getppid()));
  std::string line = head;
  for (const auto& s : argv) line += "\t" + escape_field(s);
  line += "\n";
  append_file(paths.calls, line);
}

// What VBoxManage prints when the service cannot be reached or created:
// 0x80080005 on Windows; on Linux 0x80040154, 0x80470007 or 0x80004005 while
// VBoxSVC is busy or restarting.
[[noreturn]] void service_down(uint32_t code) {
  note_code(code);
  const char* name = code_name(code);
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", code);
  const char* what = code == kServerExecFailure ? "Server execution failed"
                     : code == 0x80040154u      ? "Class not registered"
                     : code == kFail            ? "Operation failed"
                                                : "Call to a remote object failed";
  // When code_name gives an empty string, the brackets follow "Code " directly; otherwise the name
  // comes first, as in "Code NAME (0x80004005)".
  warn(
      "VBoxManage: error: Failed to create the VirtualBox object!\n"
      "VBoxManage: error: Code " +
      std::string(*name ? name : "") + (*name ? " (" : "(") + hex + ") - " + what +
      " (extended info not available)\n"
      "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
      "start.\n");
  // Thrown rather than exiting, so that main still flushes standard output and logs the call with
  // status 1.
  throw CommandExit{1};
}

// The rule's argument must hold at least one word: the first is the code, and whatever follows it,
// trimmed, is the message. Without a message a default is chosen by code.
[[noreturn]] void apply_fail(const FaultRule& r) {
  std::vector<std::string> w = split_words(r.arg);
  // Parsed wide and then narrowed, since a code such as 0x80004005 (2147500037) does not fit a
  // signed 32-bit integer.
  long long code = 0;
  parse_int(w[0], code);
  std::string text = trim(r.arg.substr(r.arg.find(w[0]) + w[0].size()));
  uint32_t c = static_cast<uint32_t>(code);
  // A rule that gives its own text for this code skips the service message and is reported through
  // vbox_fail like the others.
  if (c == kServerExecFailure && text.empty()) service_down(c);
  if (text.empty()) {
    if (c == kInvalidObjectState)
      text = "The machine is already locked by a session (or being locked or unlocked)";
    else
      text = "The operation failed";
  }
  vbox_fail(c, unescape_field(text), "SessionWrap", "ISession");
}

void usage() {
  out("VirtualBox Command Line Management Interface (stand-in)\n\n"
      "Usage:\n\n"
      "  VBoxManage [-q|--nologo] <command> [<arguments>]\n\n"
      "Commands: list, showvminfo, registervm, unregistervm, createvm, modifyvm, startvm,\n"
      "  controlvm, snapshot, closemedium, storageattach, storagectl, bandwidthctl,\n"
      "  showhdinfo, showmediuminfo, sharedfolder, debugvm\n");
}

int run(Ctx& c, const Args& argv) {
  // Options are stripped from a copy, because argv must stay whole for the log line written by the
  // signal action.
  Args a = argv;
  while (!a.empty() && (a[0] == "-q" || a[0] == "--nologo" || a[0] == "-nologo"))
    a.erase(a.begin());
  if (!c.conf.errors.empty()) {
    std::string msg = "The stand-in's " + c.paths.conf + " has errors:";
    for (const auto& e : c.conf.errors) msg += "\n" + e;
    vbox_fail(kInvalidArg, msg, "VBoxManage", "IConfig");
  }
  if (a.empty()) {
    usage();
    return 2;
  }
  // The version query is let through without a usable home, but it still passes the fault rules
  // below and is answered only after them.
  bool version = a[0] == "--version" || a[0] == "-v" || a[0] == "-version";
  if (!c.paths.usable && !version) {
    // Without a user home the service cannot start: nothing can be created
    // or registered, and the caller must hear so with a code.
    warn("VBoxManage: error: Failed to initialize COM because the global settings directory '" +
         c.paths.home + "' is not accessible!\n");
    vbox_fail(kFail,
              "Failed to create the VirtualBox object!\nThe VirtualBox service could not start "
              "because its settings directory is not accessible",
              "VirtualBoxClientWrap", "IVirtualBoxClient");
  }
  c.sub = a[0];
  make_foreign_vms(c);
  const FaultRule* f = match_fault(c.paths, c.conf, call_key(a));
  if (f) {
    if (f->action == "fail") apply_fail(*f);
    if (f->action == "service-down") {
      long long code = 0;
      parse_int(split_words(f->arg)[0], code);
      service_down(static_cast<uint32_t>(code));
    }
    if (f->action == "exit") {
      // A broken install or a renamed option: no code, only the status.
      std::vector<std::string> w = split_words(f->arg);
      long long status = 1;
      parse_int(w[0], status);
      std::string text = trim(f->arg.substr(f->arg.find(w[0]) + w[0].size()));
      if (!text.empty()) warn(unescape_field(text) + "\n");
      throw CommandExit{static_cast<int>(status)};
    }
    // The raised signal normally ends the process before main can flush or log, so both happen
    // here first. The status is logged as the negated signal number, for example -15 for SIGTERM.
    if (f->action == "signal") {
      int sig = signal_number(f->arg);
      fflush(stdout);
      write_call_log(c.paths, c.start, -sig, argv);
      // main ignores SIGPIPE, so without restoring the default action raising that signal would do
      // nothing.
      signal(sig, SIG_DFL);
      raise(sig);
      // Reached only if the signal did not end the process; the status follows the shell
      // convention, such as 143 for signal 15.
      _exit(128 + sig);
    }
    if (f->action == "rpc-unavailable")
      vbox_fail(kRpcUnavailable, "The RPC server is unavailable. (RPC_S_SERVER_UNAVAILABLE)",
                "SessionWrap", "ISession");
    if (f->action == "stdout") {
      out(unescape_field(f->arg));
      return 0;
    }
    // Waits an hour unless the rule gives its own number of seconds.
    if (f->action == "hang") {
      double secs = 3600;
      if (!f->arg.empty()) parse_double(f->arg, secs);
      hang_call(c, secs);
    }
    // A warning goes to standard error and the command then runs as usual:
    // it must not count as a failure.
    if (f->action == "warn") warn("Warning: " + unescape_field(f->arg) + "\n");
    if (f->action == "twin" && a[0] == "createvm") {
      // The other run got there first: its VM holds the name by the time
      // this one registers.
      std::string name;
      // The bound leaves room for a value after the option; if the option is repeated, the last
      // one wins.
      for (size_t i = 1; i + 1 < a.size(); ++i)
        if (a[i] == "--name" || a[i] == "-name") name = a[i + 1];
      register_twin(c, name, f->arg);
    }
    // A delay only postpones the command. Actions not handled above are left in the context, where
    // the subcommand's code can find them.
    if (f->action == "delay") {
      double d = 0;
      parse_double(f->arg, d);
      sleep_seconds(d);
    } else if (f->action != "warn" && f->action != "twin") {
      c.fault = f;
    }
  }
  const std::string& sub = a[0];
  Args rest(a.begin() + 1, a.end());
  if (version) {
    out(c.conf.version + "\n");
    return 0;
  }
  if (sub == "list") return cmd_list(c, rest);
  if (sub == "createvm") return cmd_createvm(c, rest);
  if (sub == "registervm") return cmd_registervm(c, rest);
  if (sub == "unregistervm") return cmd_unregistervm(c, rest);
  if (sub == "modifyvm") return cmd_modifyvm(c, rest);
  if (sub == "storagectl") return cmd_storagectl(c, rest);
  if (sub == "storageattach") return cmd_storageattach(c, rest);
  if (sub == "closemedium") return cmd_closemedium(c, rest);
  if (sub == "showhdinfo" || sub == "showmediuminfo") return cmd_showhdinfo(c, rest);
  if (sub == "showvminfo") return cmd_showvminfo(c, rest);
  if (sub == "startvm") return cmd_startvm(c, rest);
  if (sub == "controlvm") return cmd_controlvm(c, rest);
  if (sub == "snapshot") return cmd_snapshot(c, rest);
  if (sub == "bandwidthctl") return cmd_bandwidthctl(c, rest);
  if (sub == "sharedfolder") return cmd_sharedfolder(c, rest);
  if (sub == "debugvm") return cmd_debugvm(c, rest);
  syntax_fail("Invalid command '" + sub + "'");
}

}  // namespace

// Logs before waiting, with status -1, so the call is on record even if the caller kills this
// process during the wait.
void hang_call(const Ctx& c, double secs) {
  write_call_log(c.paths, c.start, -1, c.argv);
  pid_t parent = getppid();
  double end = now() + secs;
  while (now() < end) {
    // A changed parent id means the parent has exited, so the process does not linger for the
    // remaining time.
    if (getppid() != parent) _exit(1);  // the caller went away
    sleep_seconds(0.1);
  }
  vbox_fail(kFail, "Timed out waiting for the VirtualBox service", "SessionWrap", "ISession");
}

}  // namespace tqsim

int main(int argc, char** argv) {
  using namespace tqsim;
  // Taken before anything else so that the logged duration includes loading the configuration.
  double start = now();
  signal(SIGPIPE, SIG_IGN);
  // With full buffering, output may stay in memory until a flush, which is why paths ending in
  // _exit or a signal must flush first if it is to be seen.
  setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  Args all(argv + 1, argv + argc);
  Ctx c;
  c.paths = sim_paths();
  c.conf = load_config(c.paths);
  c.start = start;
  c.argv = all;
  int status;
  try {
    status = run(c, all);
  } catch (const CommandExit& e) {
    status = e.status;
  }
  fflush(stdout);
  write_call_log(c.paths, start, status, all);
  return status;
}
