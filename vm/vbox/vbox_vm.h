// The concrete VM object: every VM operation realised as VBoxManage commands.
//
// The driver creates exactly one vboxmanage::VBOX_VM with `new` and keeps it
// for the life of the process (see vm/vm_base.h for the calling order).
// Each operation runs one or more VBoxManage commands through the runner
// (vm/vbox/vbm_runner.h) as argument vectors, never as a command text, reads their
// output and updates the object's state flags:
//   - environment: initialize, query_virtualbox_version;
//   - creation: create_vm;
//   - lifecycle: register_vm, deregister_vm, remove_stale_registration,
//     start, stop, poweroff, pause, resume, take_snapshot,
//     delete_stale_snapshots, restore_snapshot;
//   - polling and host queries: poll and the query_/set_ operations.
#ifndef TQ_VM_VBOX_VM_H
#define TQ_VM_VBOX_VM_H

#include <string>
#include <vector>

#include "vm/vbox/vbm_runner.h"
#include "vm/vm_base.h"

namespace vboxmanage {

// Whether the VM is created without hardware acceleration, and why: each
// reason that applies is one log line, in order. `impossible` when it must go
// without but the guest type cannot run so (a 64-bit guest).
struct HWACCEL_CHOICE {
  bool disable = false;
  bool impossible = false;
  std::vector<std::string> log_lines;
};

// Decided from the host's CPU features, the client's version and what it
// saw before, the job's guest type and the VM's CPU count; nothing else.
HWACCEL_CHOICE choose_hardware_acceleration(const VM_TASK_INFO& task, const VBOX_JOB& job,
                                            const std::string& vm_cpu_count);

class VBOX_VM : public VM_BASE {
 public:
  VBOX_VM();
  ~VBOX_VM() override;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int remove_stale_registration() override;
  bool vm_creation_complete() override;
  void remove_incomplete_vm(bool registered) override;
  int poll(bool log_state = true) override;
  int start() override;
  int stop() override;
  int poweroff() override;
  int pause() override;
  int resume() override;
  int take_snapshot(double elapsed_time) override;
  int delete_stale_snapshots(bool delete_all);
  int restore_snapshot() override;

  void on_status_report() override;

  int is_vm_registered() override;
  int replace_busy_host_ports() override;
  bool check_host_ready(std::string& message) override;
  bool is_disk_registered() override;
  bool has_remote_desktop_extpack();

  int query_guest_additions_iso(std::string& path);
  int query_default_bridge_interface(std::string& name);
  int query_network_bytes_sent(double& bytes) override;
  int query_network_bytes_received(double& bytes) override;
  int query_vm_process_id();
  int query_vm_exit_code(int& code) override;
  double query_vm_cpu_time() override;

  int set_network_enabled(bool enabled) override;
  int set_cpu_limit(int percent) override;
  int set_network_limit(int kilobytes) override;

  // Session locks and a lost service come back from VBoxManage as
  // VirtualBox's own codes; the operations the driver branches on give the
  // neutral ones (vm/vm_types.h).
  int run(bool do_restore_snapshot) override;

  const char* hypervisor_name() const override { return "VirtualBox"; }
  bool hypervisor_version_unsupported() override;
  const char* vm_log_file_name() const override { return "VBox.log"; }
  // The hooks of run and cleanup are public here for the backend's tests.
  using VM_BASE::is_vm_configuration_available;
  START_FAILURE start_failure() override;
  bool log_shows_host_out_of_memory() override;
  // The VM log's texts that start_failure reads.
  bool log_shows_hwaccel_disabled();
  bool log_shows_hwaccel_in_use();
  bool log_shows_hwaccel_unsupported();
  bool log_shows_powerup_failure();
  bool log_shows_host_port_in_use();

  // Strictly newer than major.minor.release; false when the version is
  // unknown.
  bool virtualbox_version_newer_than(int major, int minor, int release);

  // "VirtualBox VboxManage Interface (Version: <version>)" into `text`;
  // unchanged on failure.
  int query_virtualbox_version(std::string& text);

  // Seconds `stop`/`poweroff` wait for the VM to go offline before killing
  // it, and seconds `start` waits for the VM's process id after its first
  // look (one look a second), both on the object's clock.
  double stop_timeout = 300.0;
  int start_pid_tries = 46;

  // What runs the VBoxManage commands (vm/vbox/vbm_runner.h); it must
  // outlive the object.
  void set_vbm_transport(VBM_TRANSPORT& transport) { transport_ = &transport; }

 private:
  VBM_TRANSPORT* transport_ = &spawning_vbm_transport();
  // Whether the VM that showvminfo output describes is this task's: 0, or
  // ERR_VM_NOT_OURS for another task's VM (left alone); a registration
  // whose settings file is gone is removed (media untouched) and gives
  // ERR_NOT_FOUND.
  int registered_vm_owner(const std::string& info);
  // Whether vm_target is this task's VM, asked afresh before anything is
  // stopped or removed: 0, ERR_NOT_FOUND (not registered),
  // ERR_VM_NOT_OURS (another task's, or a registration of nobody's), or
  // ERR_VM_REGISTRATION_UNKNOWN (VirtualBox did not say). Changes nothing.
  int target_owner();
  // Runs VBoxManage with `args` (after "-q") through the runner; `flags`
  // are VBM_ bits: log a failure, retry every failure (not only the
  // transient ones), append to the trace files.
  static constexpr unsigned VBM_QUIET = 0, VBM_LOG_ERROR = 1, VBM_RETRY = 2, VBM_TRACE = 4;
  int vbm(const std::vector<std::string>& args, std::string& output, const char* item,
          unsigned flags);
  int query_network_bytes(const char* pattern, const char* item, double& bytes);
  int stop_or_poweroff(bool save_state);
  // The steps of create_vm, in its order; each logs what it sets up and
  // returns 0 or the failure that ends the creation. `slot` is the slot
  // directory.
  int create_machine(const std::string& slot);
  int set_machine_options(const std::string& slot);
  int set_network_mode(const std::string& slot);
  int disable_unused_devices(const std::string& slot);
  int set_hardware_acceleration(const std::string& slot);
  int add_storage_controllers(const std::string& slot);
  int attach_disks(const std::string& slot);
  int attach_floppy(const std::string& slot);
  int add_network_throttle_group(const std::string& slot);
  int add_port_forwards(const std::string& slot);
  int enable_remote_desktop(const std::string& slot);
  int add_shared_folder(const std::string& slot);
  // showhdinfo of a slot file: 0 and the output, or the failure code.
  int disk_info(const std::string& file, std::string& output, const char* item, bool log_error,
                bool retry_failures);
};

}  // namespace vboxmanage

#endif  // TQ_VM_VBOX_VM_H
