// Scenario settings of the hypervisor stand-in and its fault rules, read
// from sim.conf (see README.md) on every call, so a test can change them
// between calls.
#ifndef TQ_TOOLS_HYPERVISOR_SIM_CONFIG_H
#define TQ_TOOLS_HYPERVISOR_SIM_CONFIG_H

#include <string>
#include <vector>

#include "tools/hypervisor/sim_state.h"

namespace tqsim {

struct FaultRule {
  std::vector<std::string> words;  // leading words of the call key
  std::string action;              // fail, rpc-unavailable, delay, hang, stdout, ...
  std::string arg;                 // the action's argument text
  long long times = -1;            // -1: always
  long long after = 0;
  std::string line;  // the rule as written: identifies its counter
};

struct SimConfig {
  std::string dir;  // directory of sim.conf, for relative paths
  std::string version = "7.0.14r161095";
  std::string hostinfo = "normal";
  long long host_cpus = 4;
  long long host_memory_mb = 16000;
  std::string extpack = "present";  // present, absent, renamed, unusable
  std::vector<std::string> bridged_interfaces = {"eth0"};
  std::string guest_additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  std::string guest_script;
  double time_scale = 1;
  double startup_seconds = 0.3;
  double save_seconds = 0.3;
  double snapshot_seconds = 0.03;
  double vm_lifetime = 1800;
  // State a running VM shows while a live snapshot is taken, and how long it
  // keeps showing it to pollers after the snapshot command has returned.
  std::string snapshot_state = "livesnapshotting";
  double snapshot_linger = 0;
  // What a forwarded host port that another program holds does to a start:
  // "fail" (the power-up fails, as 7.1 and later do) or "log" (the VM runs
  // without that rule). Empty: by the configured version.
  std::string busy_host_port;
  // VMs of the same name registered from another folder (another slot).
  struct ForeignVm {
    std::string name;
    std::string folder;  // base folder; the settings file is folder/name/name.vbox
    bool gone = false;   // the settings file has been removed since
  };
  std::vector<ForeignVm> foreign_vms;
  std::vector<FaultRule> faults;
  std::vector<std::string> errors;  // "line N: ..." for lines that make no sense
};

// Whether the configured VirtualBox version ("7.0.14r161095") is newer than
// maj.min.rel. Commands and options that older versions lack are refused
// against an older version, as those versions would.
bool version_newer_than(const SimConfig& conf, int maj, int min, int rel);

// Whether a start fails when a forwarded host port is taken (busy_host_port).
bool busy_port_fails_start(const SimConfig& conf);

// The signal a "signal" rule names (KILL, SIGTERM, 9, ...), or 0.
int signal_number(const std::string& name);

// A missing file gives the defaults.
SimConfig load_config(const SimPaths& paths);

// The fault for a call with this key, or nullptr. Counts the call for every
// rule that matches it (kept in sim/faults); takes the lock itself.
const FaultRule* match_fault(const SimPaths& paths, const SimConfig& conf,
                             const std::vector<std::string>& key);

}  // namespace tqsim

#endif  // TQ_TOOLS_HYPERVISOR_SIM_CONFIG_H
