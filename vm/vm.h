// The VM as the driver sees it: one per wrapper run, whatever the hypervisor.
//
// VM holds what the driver tells the VM before `run` (the task, the job
// description, the names and files) and what the VM keeps current for the
// driver (the state flags of the last poll, the process id, the VM log tail,
// the floppy channel), and declares the operations the driver calls. A
// backend implements them, normally on VM_BASE (vm/vm_base.h); only
// driver/hypervisor_choice.cpp knows the backends.
//
// Calling order (driver): make the VM; set `task` and the clock;
// `initialize`; `check_host_ready`; `job.parse()`; set the names, file
// names, `register_only`, `headless` and the ports; `run`; then from the
// monitoring loop `poll`, `pause`/`resume`, `take_snapshot`, the throttles
// and queries; at the end `cleanup`. The object is used from one thread only.
//
// Result codes are the ERR_ constants of support/error_numbers.h and of
// vm/vm_types.h, or a code of the hypervisor's own that the driver only
// passes on as the task's exit status.
#ifndef TQ_VM_VM_H
#define TQ_VM_VM_H

#include <functional>
#include <memory>
#include <string>

#include "job/vbox_job.h"
#include "support/error_numbers.h"
#include "vm/vm_clock.h"
#include "vm/vm_types.h"

namespace FloppyIONS {
class FloppyIO;
}
struct APP_INIT_DATA;

// What the VM object knows of its task and host, told by the driver.
struct VM_TASK_INFO {
  // The client's slot number, named in the log lines of VM actions.
  int slot = 0;
  // Under a sandbox, or without a home directory, VirtualBox keeps its
  // settings beside the project's directory instead of the user's home.
  bool using_sandbox = false;
  std::string project_dir;
  // The host CPU's feature flags, blank-separated ("vmx", "svm",
  // "hypervisor" matter), and what the client knows about hardware
  // acceleration: its version and whether it saw acceleration fail before.
  std::string host_cpu_features;
  int client_major = 0;
  int client_minor = 0;
  int client_release = 0;
  bool vm_extensions_disabled = false;
  // True once the client wants the task to end (it asked to quit or stopped
  // sending heartbeats): `run` then starts no VM. Empty: never.
  std::function<bool()> client_wants_stop;
};

// The fields of VM_TASK_INFO from the client's init data.
VM_TASK_INFO vm_task_info_from(const APP_INIT_DATA& aid);

class VM {
 public:
  VM();
  virtual ~VM();

  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // --- told by the driver -------------------------------------------------
  // The task and host, given before `initialize`.
  VM_TASK_INFO task;
  // The job description (vbox_job.xml); the driver parses it.
  VBOX_JOB job;
  std::string vm_name;
  std::string vm_description;
  std::string vm_cpu_count;
  // File names relative to the slot directory.
  std::string image_filename;
  std::string iso_image_filename;
  std::string cache_disk_filename;
  std::string floppy_image_filename;
  // Register the VM and start nothing (run then gives ERR_VM_REGISTERED_ONLY).
  bool register_only = false;
  bool headless = true;
  int rd_host_port = 0;

  // --- kept current by the VM ---------------------------------------------
  // From the last poll.
  bool online = false;
  bool suspended = false;
  bool network_suspended = false;
  bool saving = false;
  bool restoring = false;
  bool crashed = false;
  // Process id of the VM process, 0 while not known.
  int vm_pid = 0;
  // Set by the VM when the host, not the job, keeps it from working (a full
  // disk, a checkpoint that cannot be loaded, a share the guest cannot
  // reach): why, in a sentence. A start that fails with ERR_RECOVERABLE, or
  // a poll that finds it set, ends the run in a temporary exit with it.
  std::string host_trouble;
  // Last tail of the VM log read by poll or read_vm_log.
  std::string vm_log;
  // The floppy channel, created with the VM when the job enables it.
  std::unique_ptr<FloppyIONS::FloppyIO> floppy;

  // --- operations ---------------------------------------------------------
  // Every pause of the VM's operations is taken on `clock`, which must
  // outlive the object.
  virtual void set_clock(VM_CLOCK& clock) = 0;

  // The hypervisor's name ("VirtualBox", "QEMU") for the log lines that
  // speak of it; the text naming its version ("Detected: <text>"), empty
  // when unknown; whether that version is one known not to run jobs.
  virtual const char* hypervisor_name() const = 0;
  virtual std::string hypervisor_version() const = 0;
  virtual bool hypervisor_version_unsupported() = 0;

  // Finds the hypervisor; 0 or the failure.
  virtual int initialize() = 0;
  // Whether the host can run the VM now; `message` says why not.
  virtual bool check_host_ready(std::string& message) = 0;
  // Registers or creates the VM, powers off a leftover instance, restores
  // the current checkpoint when asked, and starts it.
  virtual int run(bool do_restore_snapshot) = 0;
  // Reads the VM's state into the flags; with `log_state` logs its changes.
  virtual int poll(bool log_state = true) = 0;
  // Stop keeps the VM's state for the next run; power-off does not.
  virtual int stop() = 0;
  virtual int poweroff() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  // A checkpoint of the running VM at the task's elapsed time.
  virtual int take_snapshot(double elapsed_time) = 0;
  // Powers the VM off and removes it and its media from the hypervisor.
  virtual void cleanup() = 0;

  // Why the last start failed; NONE when nothing known explains it.
  virtual START_FAILURE start_failure() = 0;
  // The VM ran out of host memory, or the guest said it ran out of memory.
  virtual bool log_shows_host_out_of_memory() = 0;
  virtual bool log_shows_guest_out_of_memory() = 0;
  // Reads the VM log (whole, or its last `max` characters on a whole line).
  virtual int read_vm_log(std::string& out, bool tail, unsigned int max) = 0;
  // Writes the hypervisor's log tails (with include_logs) and the VM
  // process's exit code to standard error.
  virtual void report_hypervisor_logs(bool include_logs) = 0;
  // Called once per status report of the monitoring loop.
  virtual void on_status_report() = 0;

  virtual int query_network_bytes_sent(double& bytes) = 0;
  virtual int query_network_bytes_received(double& bytes) = 0;
  virtual int query_vm_exit_code(int& code) = 0;
  virtual double query_vm_cpu_time() = 0;

  virtual int set_network_enabled(bool enabled) = 0;
  virtual int set_cpu_limit(int percent) = 0;
  virtual int set_network_limit(int kilobytes) = 0;

  // 0 when the floppy channel is in use and the text was written, 1 when it
  // is not in use, or the channel's negative error code (the reason is in
  // floppy->error_text).
  virtual int floppy_send(const std::string& data) = 0;

  // Nice 10 for every thread of the VM process, or back to 0.
  virtual void lower_vm_priority() = 0;
  virtual void restore_vm_priority() = 0;
};

#endif  // TQ_VM_VM_H
