// The VM object: one per wrapper run, the job description extended with
// everything the wrapper knows about the virtual machine it drives.
//
// VBOX_BASE declares the whole VM-control interface the driver uses as
// virtual operations and implements the ones that need no hypervisor command:
// the start-up sequence `run`, `cleanup`, the log readers and the six log
// checks that classify hypervisor failures, the version comparison, the
// reports of hypervisor logs and guest log entries, the floppy channel and
// the VM process's priority. The operations that drive the hypervisor are
// abstract here and implemented by a backend: vboxmanage::VBOX_VM
// (vm/vbox/vbox_vm.h) runs VBoxManage.
//
// The object reads no process-wide state: the driver gives it what it needs
// to know about the task and the host (`task`, from the client's init data),
// and every pause it takes goes through its clock (vm/vm_clock.h), the real
// one unless `set_clock` gave it another.
//
// Calling order (driver): construct; set `task`; `initialize`;
// `check_host_ready`; fill the
// job part (VBOX_JOB::parse) and the name, description, CPU count, file names,
// `register_only`, `headless` and the ports; `run`; then from the monitoring
// loop `poll`, `pause`/`resume`, `take_snapshot`, the throttles and queries;
// at the end `cleanup`. The object is used from one thread only.
//
// Result codes are the ERR_ constants of support/error_numbers.h, a
// VirtualBox result code taken from VBoxManage's output, or ERR_RECOVERABLE
// when a later retry of the task may cure the failure.
#ifndef TQ_VM_VBOX_BASE_H
#define TQ_VM_VBOX_BASE_H

#include <sys/types.h>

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
namespace vm_internal {
struct LOG_MIRROR;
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

// Time at the start of a VM log line, "%d:%d:%d.%d".
struct VBOX_TIMESTAMP {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int fraction = 0;

  // Reads the time from the start of a log line; false (and *this unchanged)
  // when the line does not start with one.
  bool parse(const char* line);
  // Strictly later, comparing (hours, minutes, seconds, fraction) in order.
  bool newer_than(const VBOX_TIMESTAMP& other) const;
};

// The hypervisor's name of the state that the last poll logging state changes
// reported; one for the whole process (it outlives VM objects), initially
// "poweroff".
extern std::string last_vm_state;

class VBOX_BASE : public VBOX_JOB {
 public:
  VBOX_BASE();
  virtual ~VBOX_BASE();

  VBOX_BASE(const VBOX_BASE&) = delete;
  VBOX_BASE& operator=(const VBOX_BASE&) = delete;

  // The task and host, given before `initialize`.
  VM_TASK_INFO task;
  // Every pause of the VM's operations is taken on `clock`, which must
  // outlive the object.
  void set_clock(VM_CLOCK& clock) { clock_ = &clock; }
  VM_CLOCK& clock() const { return *clock_; }

  // VirtualBox user home; "VBoxSVC.log" is read there.
  std::string vbox_user_home;
  // Default Guest Additions ISO, or empty when there is none.
  std::string guest_additions_iso;
  // "VirtualBox VboxManage Interface (Version: <version>)".
  std::string vbox_version_text;
  // The floppy channel, created by create_vm when the job enables it.
  std::unique_ptr<FloppyIONS::FloppyIO> floppy;
  // Last tail of the VM log read by poll; the log checks search it.
  std::string vm_log;
  // Newest guest log entry already reported.
  VBOX_TIMESTAMP last_guest_log_time;
  std::string vm_name;
  std::string vm_description;
  // Name or UUID that every command addresses.
  std::string vm_target;
  std::string vm_cpu_count;
  // File names relative to the slot directory.
  std::string image_filename;
  std::string iso_image_filename;
  std::string cache_disk_filename;
  std::string floppy_image_filename;
  // Largest CPU time of the VM process tree seen so far, seconds.
  double current_cpu_time;
  bool suspended;
  bool network_suspended;
  bool online;
  bool saving;
  bool restoring;
  bool crashed;
  bool register_only;
  int rd_host_port;
  bool headless;
  // Process id of the VM process, 0 while not known.
  int vm_pid;

  virtual int initialize() = 0;
  virtual int create_vm() = 0;
  virtual int register_vm() = 0;
  virtual int deregister_vm(bool delete_media) = 0;
  virtual int remove_stale_registration() = 0;
  // Whether the creation of this task's VM was completed (the last step of
  // create_vm recorded it); `run` removes a VM of this task without that
  // record, with remove_incomplete_vm (registered says whether VirtualBox
  // knows it, or only its settings are in the slot), keeping the task's
  // image, and creates it afresh. Here: always complete, nothing to remove.
  virtual bool vm_creation_complete();
  virtual void remove_incomplete_vm(bool registered);
  virtual int poll(bool log_state = true) = 0;
  virtual int start() = 0;
  virtual int stop() = 0;
  virtual int poweroff() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual int take_snapshot(double elapsed_time) = 0;
  virtual int delete_stale_snapshots(bool delete_all) = 0;
  virtual int restore_snapshot() = 0;

  // Registers or creates the VM, powers off a leftover instance, restores
  // the current snapshot when asked, and starts it.
  virtual int run(bool do_restore_snapshot);
  // Powers the VM off and removes it and its media from VirtualBox.
  virtual void cleanup();
  // Writes the service, VM and trace log tails (with include_logs) and the
  // VM process exit code to standard error.
  virtual void report_hypervisor_logs(bool include_logs);
  virtual void on_status_report() = 0;
  // Logs each new "Guest Log:" line of the VM log once: at most
  // GUEST_LOG_LINES_PER_PASS lines and GUEST_LOG_BYTES_PER_PASS bytes per
  // call, then one line counting the entries left out.
  virtual void report_guest_log_entries();
  static constexpr int GUEST_LOG_LINES_PER_PASS = 20;
  static constexpr size_t GUEST_LOG_BYTES_PER_PASS = 4096;

  // 0 when this task's VM is registered, ERR_NOT_FOUND when no VM of its
  // name is (a stale registration of the name is removed first),
  // ERR_VM_NOT_OURS when another task's is, ERR_TIMEOUT, or
  // ERR_VM_REGISTRATION_UNKNOWN when VirtualBox could not tell.
  virtual int is_vm_registered() = 0;
  // Before a start: every forwarded host port (and the remote desktop's)
  // that another program has taken meanwhile is replaced by a free one, in
  // the VM and in pf_host_port, port_forwards and rd_host_port.
  virtual int replace_busy_host_ports();
  virtual bool check_host_ready(std::string& message) = 0;
  virtual bool is_vm_configuration_available();
  virtual bool is_disk_registered() = 0;
  virtual bool has_remote_desktop_extpack() = 0;

  // The hypervisor's name ("VirtualBox", "QEMU") for the log lines that
  // speak of it, and whether its version (vbox_version_text) is one known
  // not to run jobs.
  virtual const char* hypervisor_name() const = 0;
  virtual bool hypervisor_version_unsupported();
  // Why the last start failed, read from the hypervisor's log and what the
  // backend saw; NONE when nothing it knows of explains the failure.
  virtual START_FAILURE start_failure() = 0;
  // The VM ran out of host memory (its log says so).
  virtual bool log_shows_host_out_of_memory() = 0;
  // The guest said it ran out of memory (a guest log entry).
  virtual bool log_shows_guest_out_of_memory();

  // Strictly newer than major.minor.release; false when the version is unknown.
  virtual bool virtualbox_version_newer_than(int major, int minor, int release);

  virtual int query_guest_additions_iso(std::string& path) = 0;
  // The current directory (at most 255 characters); false when unknown.
  virtual bool slot_directory(std::string& dir);
  virtual int query_default_bridge_interface(std::string& name) = 0;
  virtual int query_network_bytes_sent(double& bytes) = 0;
  virtual int query_network_bytes_received(double& bytes) = 0;
  virtual int query_vm_process_id() = 0;
  virtual int query_vm_exit_code(int& code) = 0;
  virtual double query_vm_cpu_time() = 0;

  // The VM log's file name, in the VM's Logs folder and as the local copy.
  virtual const char* vm_log_file_name() const = 0;
  // Log readers: refresh the local copy in the slot directory (service and
  // VM log), then read it whole or its last `max` characters, starting on a
  // whole line.
  virtual int read_service_log(std::string& out, bool tail, unsigned int max);
  virtual int read_vm_log(std::string& out, bool tail, unsigned int max);
  virtual int read_trace_log(std::string& out, bool tail, unsigned int max);

  virtual int set_network_enabled(bool enabled) = 0;
  virtual int set_cpu_limit(int percent) = 0;
  virtual int set_network_limit(int kilobytes) = 0;

  // 0 when the floppy channel is in use and the text was moved, 1 when it is
  // not in use; floppy_send gives the channel's negative error code when the
  // text could not be written (the reason is in floppy->error_text).
  virtual int floppy_receive(std::string& data);
  virtual int floppy_send(const std::string& data);

  // Nice 10 for every thread of the VM process (vm_pid), or back to 0; a
  // failure leaves the VM at the priority it has.
  virtual void lower_vm_priority();
  virtual void restore_vm_priority();

  // Neither is called in this system; kept for the complete interface.
  virtual int launch_vbox_service();
  virtual int launch_vm_process();

 protected:
  VM_CLOCK* clock_ = &real_vm_clock();
  // The state that the last poll read (kept when a poll fails), and the
  // name of the unknown one last logged, so that a run of polls logs it once.
  VM_STATE polled_state = VM_STATE::OFF;
  std::string unknown_state_logged;
  // Takes a polled state, `name` being the hypervisor's own word for it:
  // sets online, saving, restoring, suspended and crashed from the state
  // and, with `log_state`, logs a change of state (by name, in the
  // process-wide last state) and the end of a running state.
  void take_polled_state(VM_STATE state, const std::string& name, bool log_state);
  // The end of a stop or power-off that did not take: says so and kills the
  // VM process; 0 when it was killed.
  int kill_after_failed_stop(bool save_state);
  // Makes the floppy channel's image at `path` (`floppy`); 0, or ERR_FWRITE
  // with the reason logged.
  int create_floppy_channel(const std::string& path);
  // Where the local copies of the VM and service logs stand (vm/log_mirror.h).
  std::unique_ptr<vm_internal::LOG_MIRROR> vm_log_mirror;
  std::unique_ptr<vm_internal::LOG_MIRROR> service_log_mirror;
  // VM log generation whose guest entries last_guest_log_time refers to,
  // and the length of the copy when its entries were last looked at.
  unsigned int guest_log_generation = 0;
  off_t guest_log_bytes_seen = -1;
};

// A second abstract VM class of the interface: adds nothing, implements
// nothing; no object of it is made.
class VBOX_VM : public VBOX_BASE {
 public:
  VBOX_VM();
  ~VBOX_VM() override;
};

#endif  // TQ_VM_VBOX_BASE_H
