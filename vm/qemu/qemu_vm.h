// The VM object for QEMU: every VM operation realised with qemu-system-x86_64
// run as the wrapper's child and driven over QMP, and qemu-img for disks.
//
// The driver uses it exactly as it uses vboxmanage::VBOX_VM (see
// vm/vm_base.h for the calling order); it reports VirtualBox's state names
// ("running", "paused", "saving", "aborted", ...) so the driver's state flags,
// failure table and log lines apply unchanged.
//
// Everything of a VM lives in its folder in the slot, <slot>/<vm>/:
//   <vm>.qemu.json   the "registration": the command line and what the
//                    operations need to know about it, written atomically
//   qmp.sock, pid    QMP socket (mode 0600) and QEMU's pid file
//   Logs/qemu.log    QEMU's own output, the backend's notes and the guest's
//                    serial console as "Guest Log:" lines
//   Logs/serial.log  the raw serial console
//   smb/             configuration and log of the share's own smbd; its
//                    state, lock and socket directories live in a short
//                    private directory outside the slot (unix socket paths
//                    are short), named in smb/rundir, removed when QEMU ends
//   running          marker: a QEMU runs (or ran and did not end cleanly)
//   saved            marker: the VM was stopped with its state saved
//   net-out.sock,    the job network's relay (a thread of this object): QEMU's
//   net-nic.sock     user-mode side and its network card connect to these, and
//                    every frame between them passes the relay's token bucket
//                    and byte counters
//   <tag>.state      a checkpoint's (or the saved state's, tq_saved.state)
//                    memory, written by a migration while the guest runs;
//                    its disk half is the overlay's internal snapshot <tag>
//   checkpoint       the record of the current pair, "<tag> <tag>.state",
//                    replaced atomically once both halves are durable
// The job's VDI is converted once per host to a read-only qcow2 base in the
// shared base disk cache (qemu_base_cache.h); the slot's disk is a small
// qcow2 overlay on it beside the VDI, and the disk halves of checkpoints and
// the saved state are internal snapshots in that overlay (with the memory
// too, where checkpoints fall back to snapshot-save). Where the cache cannot
// be used, the VDI is converted to a full qcow2 in the slot instead (as
// earlier versions did for every slot; such slots keep working).
//
// QEMU is bound to the wrapper's life: it gets SIGKILL when the thread that
// started it ends, and the VM operations run on the wrapper's main thread,
// which lives as long as the process. A QEMU that an earlier wrapper left
// is this slot's only when its working directory is this slot and its QMP
// socket argument is this VM's.
//
// One thread uses the object, except the CPU duty cycle, which runs on a
// thread of its own when neither cgroup interface can cap the VM, and the
// network relay's thread.
#ifndef TQ_VM_QEMU_VM_H
#define TQ_VM_QEMU_VM_H

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vm/qemu/net_relay.h"
#include "vm/qemu/qemu_command_line.h"
#include "vm/qemu/qmp_client.h"
#include "vm/qemu/qmp_commands.h"
#include "vm/vm_base.h"

namespace qemu {

// Name of the snapshot that holds the state saved by `stop`.
inline constexpr const char* SAVED_STATE_TAG = "tq_saved";
// A disk-only snapshot taken before a checkpoint on a nearly full disk.
inline constexpr const char* UNDO_TAG = "tq_undo";

// Whether the host can run guests with KVM, and why not.
struct ACCEL_PROBE {
  enum Result { AVAILABLE, UNSUPPORTED, DISABLED, IN_USE } result = UNSUPPORTED;
  std::string reason;  // empty when AVAILABLE
};

// The rule: KVM only when the processor has vmx or svm, no kvm_pvm module is
// loaded, /dev/kvm opens read-write and a VM can be created on it. The paths
// are parameters for the tests.
ACCEL_PROBE probe_kvm(const std::string& cpuinfo_path = "/proc/cpuinfo",
                      const std::string& kvm_path = "/dev/kvm",
                      const std::string& pvm_module_path = "/sys/module/kvm_pvm");

// QEMU's run status (query-status) as the VM's state.
VM_STATE state_for_qemu_status(const std::string& status);

class QEMU_VM : public VM_BASE {
 public:
  QEMU_VM();
  ~QEMU_VM() override;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int remove_stale_registration() override;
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
  bool check_host_ready(std::string& message) override;
  bool is_vm_configuration_available() override;
  bool is_disk_registered() override;

  const char* hypervisor_name() const override { return "QEMU"; }
  const char* vm_log_file_name() const override { return "qemu.log"; }
  START_FAILURE start_failure() override;
  bool log_shows_host_out_of_memory() override;

  int query_network_bytes_sent(double& bytes) override;
  int query_network_bytes_received(double& bytes) override;
  int query_vm_exit_code(int& code) override;
  double query_vm_cpu_time() override;

  int set_network_enabled(bool enabled) override;
  int set_cpu_limit(int percent) override;
  int set_network_limit(int kilobytes) override;

  int floppy_send(const std::string& data) override;
  int replace_busy_host_ports() override;

  // Deadlines, seconds: one QMP command; a snapshot job; the QMP socket to
  // answer after QEMU was started; the VM to end after quit.
  double qmp_timeout = 10.0;
  double job_timeout = 300.0;
  double connect_timeout = 5.0;
  double stop_timeout = 300.0;
  // A QMP that stops answering: one query-status waits at most
  // poll_qmp_timeout, and all the waits of a silence together at most
  // qmp_silence_limit before QEMU counts as lost (its end is then forced).
  double poll_qmp_timeout = 3.0;
  double qmp_silence_limit = 10.0;
  // Guest resets within reboot_window seconds that make a boot loop.
  int boot_loop_resets = 4;
  double reboot_window = 600.0;
  // Running seconds after the start within which the guest must have
  // reached the share's smbd (TQ_QEMU_SHARE_TIMEOUT overrides).
  double share_timeout = 300.0;

  // Found by initialize.
  std::string qemu_path;
  std::string qemu_img_path;
  std::string smbd_path;
  ACCEL_PROBE accel;
  bool use_kvm = false;
  // QEMU runs under its own system-call filter (-sandbox), found usable by
  // initialize: no obsolete calls, no changes to scheduling or resource
  // limits, and no set*uid/set*gid calls unless the share's smbd runs as
  // QEMU's child (it inherits the filter and changes its user IDs as it
  // serves; under the filter it is killed at the guest's first connection).
  // Spawning stays allowed either way, as smbd is started through the
  // share's guestfwd.
  bool sandbox = false;
  static constexpr const char* SANDBOX_OPTIONS =
      "on,obsolete=deny,elevateprivileges=deny,resourcecontrol=deny";
  static constexpr const char* SANDBOX_OPTIONS_WITH_SMBD =
      "on,obsolete=deny,elevateprivileges=allow,resourcecontrol=deny";

  // How long the guest stood still in the last checkpoint, seconds, as the
  // wrapper timed it; and the downtime QEMU counted for a live one, ms.
  double last_checkpoint_pause = 0;
  double last_checkpoint_downtime = -1;
  // How checkpoints keep the guest's memory: found once, at the first one
  // (LIVE: migration to a state file while the guest runs; SNAPSHOT_SAVE:
  // the guest stops while QEMU writes it into the image). A test, or
  // TQ_QEMU_CHECKPOINT=snapshot-save, forces the latter.
  enum class CHECKPOINT_METHOD { UNKNOWN, LIVE, SNAPSHOT_SAVE };
  CHECKPOINT_METHOD checkpoint_method = CHECKPOINT_METHOD::UNKNOWN;
  bool force_snapshot_save = false;
  // The CPU cap in force: "cgroup2", "cgroup1", "signals" or empty.
  std::string cpu_cap_method;

  // Bounds of the console file (bytes): its head and its rolling tail,
  // which holds between half of this and all of it.
  static constexpr off_t SERIAL_LOG_HEAD = 1 << 20;
  static constexpr off_t SERIAL_LOG_TAIL = 1 << 20;

  // The VM folder's files, relative to the slot directory.
  std::string vm_dir() const { return vm_name; }
  std::string config_path() const { return vm_name + "/" + vm_name + ".qemu.json"; }
  std::string qmp_socket_path() const { return vm_name + "/qmp.sock"; }
  std::string pid_file_path() const { return vm_name + "/pid"; }
  std::string log_path() const { return vm_name + "/Logs/" + vm_log_file_name(); }
  std::string serial_path() const { return vm_name + "/Logs/serial.log"; }
  std::string saved_marker_path() const { return vm_name + "/saved"; }
  std::string running_marker_path() const { return vm_name + "/running"; }
  std::string smb_rundir_record_path() const { return vm_name + "/smb/rundir"; }
  std::string relay_outside_path() const { return vm_name + "/net-out.sock"; }
  std::string relay_nic_path() const { return vm_name + "/net-nic.sock"; }
  // A live checkpoint: its memory state file, and the record naming the
  // current pair (disk snapshot, state file).
  std::string state_file_path(const std::string& tag) const {
    return vm_name + "/" + tag + ".state";
  }
  std::string checkpoint_record_path() const { return vm_name + "/checkpoint"; }

  // The job network's byte rate limit in force (both ways), 0 for none.
  uint64_t network_limit_bytes() const { return net_limit; }

  // Snapshot names in the VM's first disk, oldest first.
  int list_snapshots(std::vector<std::string>& names);

  // The share's private smbd directory of this run, or empty.
  const std::string& smb_rundir() const { return smb_run_dir; }
  // Makes it and writes smb.conf (start does this before QEMU runs; a test
  // that runs QEMU from the registered command line does it itself), and
  // removes it.
  int prepare_smb_rundir(const nlohmann::json& cfg);
  void remove_smb_rundir();

 private:
  QMP_CLIENT qmp;
  // Our child, or 0; a leftover of an earlier wrapper is vm_pid without child.
  pid_t child = 0;
  bool leftover = false;
  bool leftover_checked = false;
  bool registration_rejected = false;
  bool exited = false;
  int exit_status = 0;
  bool reaped_status_valid = false;
  std::string shutdown_reason;
  bool own_quit = false;
  bool saved_written = false;
  bool io_error_logged = false;
  // The job network's relay; its counters restart with every VM process, so
  // the bytes of the processes before are kept here.
  std::unique_ptr<NET_RELAY> relay;
  uint64_t net_limit = 0;
  double net_sent_before = 0;
  double net_received_before = 0;
  int start_relay();
  void stop_relay();
  uint64_t refusals_logged = 0;
  void log_relay_refusals();
  // The snapshot a checkpoint or restore made current.
  std::string current_tag;
  // A checkpoint's memory state to load at the next start: the snapshot's
  // name, and its state file when it is a live one (else snapshot-load).
  std::string pending_load_tag;
  std::string pending_load_state;
  bool live_refused = false;
  bool powerup_failed = false;
  bool host_oom = false;
  std::string slot_path;  // absolute, as the registration records it

  // QMP silence, over every command (the client keeps when it began);
  // whether this silence was logged yet.
  bool qmp_lost() const { return qmp.silent_since() > 0; }
  bool qmp_silence_logged = false;
  // The client's silence bound follows qmp_silence_limit.
  void watch_qmp_silence();
  // Guest resets (monotonic times) and whether they make a boot loop.
  std::vector<double> reset_times;
  bool boot_loop = false;
  // The share: its private smbd directory; whether the guest reached it;
  // how long the VM ran without.
  std::string smb_run_dir;
  bool share_reached = false;
  bool share_smbd_seen = false;
  double share_waited = 0;
  double share_last_poll = 0;
  // A 9p share: QEMU serves it itself; its device (QOM path, once found)
  // tells whether the guest ever sent it a request.
  bool share_9p = false;
  std::string share_9p_device;
  // A memory checkpoint that failed on a full disk leaves its memory state's
  // clusters in the image: the disk-only snapshot taken before it is applied
  // once QEMU has ended, which frees them.
  bool undo_pending = false;
  bool disk_full_save = false;
  bool load_failed = false;
  std::string load_error;
  bool use_relay = false;

  // Serial console bridge.
  off_t serial_offset = 0;
  std::string serial_partial;
  // The console file, kept open between polls; each start makes a new one.
  unique_fd serial_fd;
  double log_epoch = 0;

  // CPU cap.
  std::string cgroup_dir;
  std::thread duty_thread;
  std::mutex duty_mutex;
  std::condition_variable duty_cv;
  int duty_percent = 100;
  pid_t duty_pid = 0;
  bool duty_quit = false;
  void duty_loop();
  void stop_duty_cycle();
  bool cap_with_cgroup2(int percent);
  bool cap_with_cgroup1(int percent);
  std::string cgroup_name() const;

  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool process_alive();
  void reap();
  void find_leftover();
  bool is_this_slots_qemu(long pid);
  void end_leftover(const char* why);
  bool wait_pid_gone(pid_t pid, double timeout);
  void repair_after_unclean_end(const nlohmann::json& cfg);
  void release_failed_save();
  void check_share_reached();
  // 1: the guest has used the 9p device; 0: not yet; -1: QEMU cannot tell.
  int nine_p_share_used();
  bool host_disk_low(double need_mb);
  int start_once(const std::vector<std::string>& argv, const std::string& load_tag,
                 const std::string& load_state, const std::vector<std::string>& nodes, bool floppy);
  // The parts of start.
  std::vector<std::string> start_command_line(const nlohmann::json& cfg, bool incoming);
  int restore_disks(const nlohmann::json& cfg, const std::string& tag);
  int choose_state_to_load(const nlohmann::json& cfg, bool memory, bool& saved,
                           std::string& load_tag, std::string& load_state);
  int connect_qmp();
  int load_memory_state(const std::string& tag, const std::string& state,
                        const std::vector<std::string>& nodes);
  int start_failed(int rc);
  void reset_run_files();
  void started(const std::string& load_tag, bool saved, double t0);
  // Live checkpoints.
  bool live_checkpoints();
  int live_save(const std::string& tag, bool resume, double& paused);
  int begin_live_migration(int fd);
  int wait_for_last_round(const std::string& tag);
  void abandon_live_save(const std::string& tag, const std::string& tmp, bool resume);
  int load_live_state(const std::string& path);
  int write_checkpoint_record(const std::string& tag);
  std::string recorded_checkpoint();
  void prune_state_files(const std::string& keep);
  int take_live_snapshot(const std::string& tag);
  int take_snapshot_save(const std::string& tag, bool memory);
  bool give_up_live_checkpoints(const char* from_now);
  bool snapshot_holds_memory(const std::string& tag);
  int save_state_for_quit(bool memory);
  void handle_events();
  void count_guest_reset();
  void bridge_serial();
  void bound_vm_log();
  int load_config(nlohmann::json& cfg);
  std::vector<std::string> disk_nodes(const nlohmann::json& cfg);
  bool memory_checkpoints();
  // A QMP command's result, noted in the VM log when it failed.
  int noted(const char* command, int rc);
  int floppy_media_change();
  // The parts of start.
  int save_snapshot(const std::string& tag, bool memory);
  int delete_snapshot(const std::string& tag);
  void drop_snapshot_named(const std::string& tag);
  int wait_offline();
  int stop_or_poweroff(bool save_state);
  int spawn(const std::vector<std::string>& argv);
  void kill_child();
  int convert_disk(const std::string& vdi, std::string& qcow2);
  // The slot's disk as an overlay on the image's base in the shared cache;
  // false (logged) when the cache cannot give one.
  bool make_overlay(const std::string& image, const std::string& qcow2);
  // For a slot disk that is an overlay: its base held in use for the life of
  // this process, made again first when it was evicted.
  int hold_base(const std::string& image, const std::string& qcow2);
  // hold_base for each disk the registration names.
  int hold_bases(const nlohmann::json& cfg);
  // The use locks of the bases this VM's disks are on, by disk.
  std::vector<std::pair<std::string, unique_fd>> base_holds;
  // The parts of create_vm: each logs what it sets up, fills its part of
  // the command line's facts and gives 0 or the failure that ends creation.
  int add_media(const std::string& slot, QEMU_LAUNCH& l, std::vector<std::string>& qcow2s,
                std::vector<std::string>& images);
  int add_job_network(QEMU_LAUNCH& l);
  void add_remote_desktop(QEMU_LAUNCH& l);
  int add_share(const std::string& slot, QEMU_LAUNCH& l);
};

}  // namespace qemu

#endif  // TQ_VM_QEMU_VM_H
