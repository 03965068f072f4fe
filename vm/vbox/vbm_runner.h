// The one road to VirtualBox: every VM action is one run of the VBoxManage
// program, found by name on PATH and executed directly with an argument
// vector (never through a shell, so no VM name, path or description can change
// what runs).
//
//   std::string command, output;
//   int rc = vbm_run({"showvminfo", vm_name, "--machinereadable"}, command, output,
//                    "VM state", /*log_error=*/true, /*retry_failures=*/false,
//                    /*log_trace=*/false);
//   // command now holds the rendered line: VBoxManage -q showvminfo orvex_... --machinereadable
//
// The command's standard output and standard error are read through one pipe,
// in order. It runs with LC_ALL=C (the rest of the environment is inherited)
// so that its messages are never translated, with standard input on /dev/null,
// in a process group of its own, and inherits no descriptor but the pipe.
// A command that runs longer than the deadline (TANQUIL_VBM_TIMEOUT seconds in
// the environment, default 600) is killed with its process group and counts as
// ERR_TIMEOUT. A command that cannot be started is ERR_FOPEN, never a success.
//
// Result codes: 0, ERR_FOPEN, ERR_TIMEOUT, VBM_E_COMMAND_FAILED (a non-zero
// exit or a death by signal without a code), or the VirtualBox code named after
// the first "(0x" of the output (kept bit for bit, so 0x80BB0007 is negative
// as an int); "RPC_S_SERVER_UNAVAILABLE" anywhere in the output gives
// VBM_RPC_S_SERVER_UNAVAILABLE.
//
// Trace files: with log_trace, each attempt appends one line to
// "vbox_replay.txt" (the rendered command line, which replays under sh) and one
// record to "vbox_trace.txt", both in trace_dir (empty: the current directory,
// which is the task's slot directory).
#ifndef TQ_VM_VBM_RUNNER_H
#define TQ_VM_VBM_RUNNER_H

#include <string>
#include <vector>

#include "vm/vm_clock.h"

// The three VirtualBox results that the runner handles on their own.
inline constexpr int VBM_E_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
inline constexpr int VBM_E_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
inline constexpr int VBM_RPC_S_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);

// A command that exited non-zero or was killed by a signal without printing
// a result code.
inline constexpr int VBM_E_COMMAND_FAILED = -1001;

// Default deadline of one command, seconds, and the variable that overrides it.
inline constexpr double VBM_DEFAULT_TIMEOUT = 600;
inline constexpr const char* VBM_TIMEOUT_ENV = "TANQUIL_VBM_TIMEOUT";

// "VBoxManage -q " + each argument, double-quoted (with ", \, $ and ` escaped)
// unless it is non-empty and made only of [A-Za-z0-9_./:=,+-].
std::string vbm_command_line(const std::vector<std::string>& args);

// The result code that a command's output names (0 when none), read from
// VBoxManage's own error lines ("VBoxManage: error: ...") alone: the hex
// number after the first "(0x" of the first such line that has one,
// overridden by "RPC_S_SERVER_UNAVAILABLE" on such a line. Other lines are
// data the command echoes and never count.
int vbm_parse_result(const std::string& output);

// Whether a result means that the VirtualBox service could not be reached:
// 0x80080005, or "Failed to create the VirtualBox object!" with 0x80040154,
// 0x80470007 or 0x80004005 (a busy or restarting service on Linux).
bool vbm_service_unreachable(int result, const std::string& output);

// Runs argv (argv[0] is the program, looked up on PATH) once; output receives
// everything it printed. Returns its result code as above, or
// VBM_E_COMMAND_FAILED (logged with the exit status or signal) when it failed
// without naming a code.
int vbm_popen(const std::vector<std::string>& argv, std::string& output);

// What runs one command: the real transport spawns it (vbm_popen); a test or
// a fuzzer gives the runner one that answers from a script instead, so that
// the retry policy and the VM's reading of the output run without a process.
class VBM_TRANSPORT {
 public:
  virtual ~VBM_TRANSPORT();
  // Runs argv once: output everything it printed, the result as vbm_popen's.
  virtual int run(const std::vector<std::string>& argv, std::string& output) = 0;
};
// The process-wide transport that spawns through vbm_popen.
VBM_TRANSPORT& spawning_vbm_transport();

// Runs "VBoxManage -q" + args with the retry policy for transient failures
// (0x80BB0007 and an unreachable service, see vbm_service_unreachable; every
// failure with retry_failures), at most 6
// attempts, pausing 1 s and doubling after repeated transient failures. command
// receives the rendered command line, output the last attempt's output (plus
// explanatory notes when log_error is set and the call failed). item names the
// action in the final error log. The pauses are taken on `clock`. Returns the
// last attempt's result. Each attempt goes through `transport`.
int vbm_run(const std::vector<std::string>& args, std::string& command, std::string& output,
            const char* item, bool log_error, bool retry_failures, bool log_trace,
            const std::string& trace_dir = std::string(), VM_CLOCK& clock = real_vm_clock(),
            VBM_TRANSPORT& transport = spawning_vbm_transport());

// Appends one replay line and one trace record (see above).
void vbm_trace(const std::string& command, const std::string& output, int result,
               const std::string& trace_dir = std::string());

// Appends the command line to vbox_replay.txt.
void vbm_replay(const std::string& command, const std::string& trace_dir = std::string());

#endif  // TQ_VM_VBM_RUNNER_H
