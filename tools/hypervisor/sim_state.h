// Shared state of the hypervisor stand-in: the paths under VBOX_USER_HOME,
// the lock every caller holds while it reads or changes state, the registry
// of machines and media, and each machine's settings file.
//
// Calling sequence for anything that changes state:
//
//   SimPaths paths = sim_paths();
//   SimLock lock(paths);            // flock on sim/lock, waits
//   Registry reg; load_registry(paths, reg);
//   Machine m; load_machine(cfg, m);
//   ... change m ...
//   save_machine(m);                // temp file, fsync, rename
//   lock.release();                 // or let it go out of scope
//
// The VM process (tq_vmprocess) follows the same sequence, so VBoxManage
// callers and running VMs never see a torn file or lose an update.
#ifndef TQ_TOOLS_HYPERVISOR_SIM_STATE_H
#define TQ_TOOLS_HYPERVISOR_SIM_STATE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tqsim {

struct SimPaths {
  std::string home;      // VBOX_USER_HOME
  std::string sim_dir;   // home/sim
  std::string lock;      // sim/lock
  std::string registry;  // sim/registry
  std::string faults;    // sim/faults (fault rule counters)
  std::string calls;     // home/calls.log
  std::string svc_log;   // home/VBoxSVC.log
  std::string conf;      // TQ_VBOXSIM_CONF or home/sim.conf
  // False when home/sim is not a writable directory (home cannot be created,
  // or is a file): nothing can be kept, so every call but --version fails.
  bool usable = true;
};

// Paths from the environment; creates home and home/sim when missing.
SimPaths sim_paths();

// Exclusive lock on sim/lock for as long as the object lives (or until
// release). Descriptor is close-on-exec.
class SimLock {
 public:
  explicit SimLock(const SimPaths& paths);
  ~SimLock();
  SimLock(const SimLock&) = delete;
  SimLock& operator=(const SimLock&) = delete;
  void release();
  void acquire();
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

struct RegisteredMachine {
  std::string uuid;
  std::string cfgfile;
  // The name the service learnt when it registered the machine: it still
  // finds the machine by it after the settings file has gone.
  std::string name;
};

struct Medium {
  std::string uuid;
  std::string type;  // hdd, dvd, floppy
  std::string location;
  // Which file this was when it was registered (device, inode, size and
  // modification time): a real image carries its UUID inside, ours are
  // plain files, so a replaced file is told apart by this.
  std::string identity;
};

struct Registry {
  std::vector<RegisteredMachine> machines;
  std::vector<Medium> media;
};

// The identity of an existing regular file, or "" when there is none.
std::string file_identity(const std::string& path);

bool load_registry(const SimPaths& paths, Registry& reg);
bool save_registry(const SimPaths& paths, const Registry& reg);

struct StorageController {
  std::string name;
  std::string bus;    // ide, sata, scsi, sas, floppy, usb, pcie, virtio
  std::string model;  // PIIX4, IntelAhci, ...
  int portcount = 0;
  bool hostiocache = true;
  bool bootable = true;
};

struct Attachment {
  std::string controller;
  int port = 0;
  int device = 0;
  std::string type;    // hdd, dvddrive, fdd
  std::string medium;  // absolute path, or empty for an empty drive
  std::string uuid;    // medium uuid
};

struct SharedFolder {
  std::string name;
  std::string hostpath;
  bool readonly = false;
  bool automount = false;
};

struct NatRule {
  std::string name;
  std::string proto;
  std::string host_ip;
  int host_port = 0;
  std::string guest_ip;
  int guest_port = 0;
};

struct BandwidthGroup {
  std::string name;
  std::string type;   // disk, network
  std::string limit;  // as given, e.g. 1024G, 800K
};

struct Snapshot {
  std::string uuid;
  std::string name;
  std::string parent;  // uuid, empty for the root
  std::string description;
  bool online = false;  // taken with a live VM: restores to "saved"
  double guest_time = 0;
  int script_pos = 0;
  double taken = 0;  // wall-clock time
};

struct Machine {
  std::string cfgfile;  // not stored; where it was loaded from
  std::string uuid;
  std::string name;
  std::string ostype;
  std::string description;
  std::map<std::string, std::string> settings;  // modifyvm settings
  std::vector<StorageController> controllers;
  std::vector<Attachment> attachments;
  std::vector<SharedFolder> shared_folders;
  std::vector<NatRule> nat_rules;
  std::vector<BandwidthGroup> bandwidth_groups;
  std::vector<Snapshot> snapshots;
  std::string current_snapshot;  // uuid
  std::string state = "poweroff";
  double state_change_time = 0;
  // Guest progress kept by savestate and restorecurrent.
  double guest_time = 0;
  int script_pos = 0;
  // The live VM process, while there is one.
  int pid = 0;
  unsigned long long pid_start = 0;  // /proc starttime, guards against pid reuse
  double launch_time = 0;
  std::string script;  // guest script path used by the current session
  // Requests from VBoxManage to the VM process and its answers.
  int request_seq = 0;
  std::string request;
  int ack_seq = 0;
  std::string ack;
  std::string start_error;  // set by a VM process that failed to power up
  bool powered_up = false;  // set by the VM process once it leaves starting/restoring
  double rx_bytes = 0;
  double tx_bytes = 0;
  // A state shown to pollers instead of a running or paused VM's own until
  // shown_until (a live snapshot that lingers, through pause and resume).
  std::string shown_state;
  double shown_until = 0;
  // Not stored: the settings file is gone and only the registry knows the
  // machine (its name, UUID and settings file path).
  bool inaccessible = false;

  std::string folder() const;  // directory of cfgfile
  std::string setting(const std::string& key, const std::string& dflt) const;
};

bool load_machine(const std::string& cfgfile, Machine& m);
bool save_machine(const Machine& m);

// States in which a VM process exists (the session lock is held).
bool is_session_state(const std::string& state);
// Sets state and its change time.
void set_state(Machine& m, const std::string& state);

// When the machine claims a VM process that no longer exists, it was killed
// or crashed: the state becomes aborted. Returns true when m changed.
bool reap_dead_session(const SimPaths& paths, Machine& m);

// Process start time from /proc/<pid>/stat (0 when there is no process).
unsigned long long process_start_time(pid_t pid);
bool process_alive(pid_t pid, unsigned long long start_time);

// Removes a snapshot: its child (at most one) moves up to its parent, and
// a current snapshot passes the mark to its parent. False (with err) when
// the snapshot has more than one child or does not exist.
bool delete_snapshot(Machine& m, const std::string& uuid, std::string& err);

// Finds a registered machine by name or uuid (with or without braces).
bool find_machine(const Registry& reg, const std::string& name_or_uuid, Machine& m);

// Timestamped line appended to VBoxSVC.log.
void svc_log(const SimPaths& paths, const std::string& text);

// Helpers.
double now();
std::string new_uuid();
std::string iso_time(double t);                    // 2026-12-22T04:10:00.000000000
std::string escape_field(const std::string& s);    // \\ \n \t \r
std::string unescape_field(const std::string& s);  // and \xHH
std::string to_lower(std::string s);
bool read_text_file(const std::string& path, std::string& out);
// Temp file beside, fsync, rename. Returns false on failure.
bool write_file_atomic(const std::string& path, const std::string& data);
bool append_file(const std::string& path, const std::string& data);
std::string absolute_path(const std::string& path);
std::string dir_name(const std::string& path);
std::string trim(const std::string& s);
std::vector<std::string> split_words(const std::string& s);
bool parse_int(const std::string& s, long long& v);
bool parse_double(const std::string& s, double& v);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
void sleep_seconds(double s);

}  // namespace tqsim

#endif  // TQ_TOOLS_HYPERVISOR_SIM_STATE_H
