// What every backend shares: VM_BASE implements the operations of VM that
// need no hypervisor command and holds the start-up sequence `run` as a
// template whose steps are the backend's protected hooks; also `cleanup`, the
// VM log mirror and its guest-log relay, the floppy channel, the VM process's
// priority and the kill that ends a stop that did not take.
//
// A backend (vboxmanage::VBOX_VM in vm/vbox/, qemu::QEMU_VM in vm/qemu/)
// implements the hooks and the operations that drive its hypervisor, and
// translates the hypervisor's states, failures and result codes into the
// neutral ones of vm/vm_types.h at its edge.
//
// The object reads no process-wide state: the driver gives it what it needs
// to know about the task and the host (`task`, from the client's init data),
// and every pause it takes goes through its clock (vm/vm_clock.h), the real
// one unless `set_clock` gave it another.
#ifndef TQ_VM_VM_BASE_H
#define TQ_VM_VM_BASE_H

#include <sys/types.h>

#include <memory>
#include <string>

#include "vm/vm.h"

namespace vm_internal {
struct LOG_MIRROR;
}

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

class VM_BASE : public VM {
 public:
  VM_BASE();
  ~VM_BASE() override;

  void set_clock(VM_CLOCK& clock) override { clock_ = &clock; }
  VM_CLOCK& clock() const { return *clock_; }

  // VirtualBox user home; "VBoxSVC.log" is read there.
  std::string vbox_user_home;
  // Default Guest Additions ISO, or empty when there is none.
  std::string guest_additions_iso;
  // The text naming the hypervisor's version, as initialize found it.
  std::string vbox_version_text;
  // Newest guest log entry already reported.
  VBOX_TIMESTAMP last_guest_log_time;
  // Name or UUID that every command addresses.
  std::string vm_target;
  // Largest CPU time of the VM process tree seen so far, seconds.
  double current_cpu_time = 0;

  // The start-up sequence, from the hooks below.
  int run(bool do_restore_snapshot) override;
  void cleanup() override;
  // Writes the service, VM and trace log tails (with include_logs) and the
  // VM process exit code to standard error.
  void report_hypervisor_logs(bool include_logs) override;
  std::string hypervisor_version() const override { return vbox_version_text; }
  bool hypervisor_version_unsupported() override;
  // A guest log entry says EXIT_OUT_OF_MEMORY.
  bool log_shows_guest_out_of_memory() override;
  int floppy_send(const std::string& data) override;
  // Nice 10 for every thread of the VM process (vm_pid), or back to 0; a
  // failure leaves the VM at the priority it has.
  void lower_vm_priority() override;
  void restore_vm_priority() override;

  // Log readers: refresh the local copy in the slot directory (service and
  // VM log), then read it whole or its last `max` characters, starting on a
  // whole line. A copy holds at most the source's first VM_LOG_HEAD bytes, a
  // line saying how much was left out, and its last VM_LOG_TAIL bytes (the
  // copy outlives the task; a guest filling its log must not fill the slot).
  // The QEMU backend keeps its own VM log within the same bounds.
  int read_vm_log(std::string& out, bool tail, unsigned int max) override;
  int read_service_log(std::string& out, bool tail, unsigned int max);
  int read_trace_log(std::string& out, bool tail, unsigned int max);
  static constexpr off_t VM_LOG_HEAD = 1 << 20;
  static constexpr off_t VM_LOG_TAIL = 3 << 20;
  // Logs each new "Guest Log:" line of the VM log once: at most
  // GUEST_LOG_LINES_PER_PASS lines and GUEST_LOG_BYTES_PER_PASS bytes per
  // call, then one line counting the entries left out.
  // `log_refreshed`: the slot's copy of the VM log was brought up to date
  // just before (by read_vm_log in the same poll), so it is not looked at
  // again, and it is read only when it grew.
  void report_guest_log_entries(bool log_refreshed = false);
  static constexpr int GUEST_LOG_LINES_PER_PASS = 20;
  static constexpr size_t GUEST_LOG_BYTES_PER_PASS = 4096;
  // The current directory (at most 255 characters); false when unknown.
  bool slot_directory(std::string& dir);
  // The slot copy of the VM log brought up to date, and read without that.
  void refresh_vm_log_mirror();
  void read_vm_log_copy(std::string& out, bool tail, unsigned int max);

 protected:
  // --- the hooks of run, in its order -------------------------------------
  // 0 when this task's VM is registered, ERR_NOT_FOUND when no VM of its name is (a stale
  // registration of the name is removed first), ERR_VM_NOT_OURS when
  // another task's is, ERR_TIMEOUT, or ERR_VM_REGISTRATION_UNKNOWN when the
  // hypervisor could not tell.
  virtual int is_vm_registered() = 0;
  // Whether the VM's settings are in the slot (VirtualBox's .vbox file by
  // default).
  virtual bool is_vm_configuration_available();
  // Whether the creation of this task's VM was completed (the last step of
  // create_vm recorded it); `run` removes a VM of this task without that
  // record, with remove_incomplete_vm (registered says whether the
  // hypervisor knows it, or only its settings are in the slot), keeping the
  // task's image, and creates it afresh. Here: always complete.
  virtual bool vm_creation_complete();
  virtual void remove_incomplete_vm(bool registered);
  virtual int register_vm() = 0;
  virtual bool is_disk_registered() = 0;
  virtual int remove_stale_registration() = 0;
  virtual int create_vm() = 0;
  virtual int restore_snapshot() = 0;
  // Before a start: every forwarded host port (and the remote desktop's)
  // that another program has taken meanwhile is replaced by a free one, in
  // the VM and in the job's pf_host_port and port_forwards and rd_host_port.
  virtual int replace_busy_host_ports();
  virtual int start() = 0;
  // --- the hooks of cleanup -----------------------------------------------
  virtual int deregister_vm(bool delete_media) = 0;
  // The VM log's file name, in the VM's Logs folder and as the local copy.
  virtual const char* vm_log_file_name() const = 0;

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
  // The forward of the job's pf_guest_port joins port_forwards, on a free
  // host port when the job names none (pf_host_port then says which); 0, or
  // the failure to find a port.
  int add_job_port_forward();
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
  // The slot's record of the entries an earlier run reported has been read.
  bool guest_log_record_read = false;
  std::string slot_dir_cache;  // the slot's path, once asked for
};

#endif  // TQ_VM_VM_BASE_H
