// The job description: how the work unit's author wants the virtual machine
// built and the job supervised, read once at start-up from the slot file
// whose logical name is "vbox_job.xml".
//
// Usage: construct a VBOX_JOB (or the VM object derived from it), optionally
// preset fields, then `parse` in the slot directory. Fields the file does not
// name keep their values. Every name of a file in the shared directory that
// the description gives is checked to stay inside that directory; a name
// that could leave it fails the parse. Messages go through wrapper_log.
#ifndef TQ_JOB_VBOX_JOB_H
#define TQ_JOB_VBOX_JOB_H

#include <string>
#include <vector>

struct XML_READER;

// One host-to-guest TCP forwarding rule.
struct VBOX_PORT_FORWARD {
  int host_port;
  int guest_port;
  // Accept connections from other machines, not only from the loopback.
  bool is_remote;
  // In the file: the rule stands for this many consecutive ports (0: one).
  // Stored rules always hold 0.
  int nports;

  VBOX_PORT_FORWARD();
  void clear();
  // Children of one port_forward element whose start tag has just been
  // read, through "/port_forward". ERR_XML_PARSE at the end of input or when
  // the host or the guest port is missing.
  int parse(XML_READER& xp);
};

// A file the guest hands over for upload before the job ends.
struct VBOX_INTERMEDIATE_UPLOAD {
  std::string file;  // relative to the shared directory
  bool reported;     // the upload has been requested from the client
  bool ignore;       // the upload has completed or failed

  VBOX_INTERMEDIATE_UPLOAD();
  void clear();
};

class VBOX_JOB {
 public:
  std::string os_name;
  std::string vm_disk_controller_type;
  std::string vm_disk_controller_model;
  double memory_size_mb;
  bool enable_vrel_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_mivo;
  bool enable_graphics_support;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;  // seconds of VM run time; 0 = no limit
  std::string fraction_done_filename;
  int pf_guest_port;
  int pf_host_port;
  std::vector<VBOX_PORT_FORWARD> port_forwards;
  double minimum_checkpoint_interval;  // seconds
  std::vector<std::string> copy_to_shared;
  std::vector<std::string> trickle_trigger_files;
  std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;
  // Which hypervisor runs the VM: "virtualbox" (the default) or "qemu"; the
  // driver checks the value (the command line may override it).
  std::string hypervisor;
  // The job cannot run under software emulation.
  bool require_hardware_acceleration;
  // The guest may start connections to the services of the host itself
  // (those on its loopback address, which the VM's NAT gateway stands for).
  // Off by default: the guest reaches the outside world, not the computer
  // it runs on.
  bool enable_host_loopback;

  VBOX_JOB();
  ~VBOX_JOB();

  // Back to the defaults, except copy_to_shared and trickle_trigger_files,
  // which are left as they are.
  void clear();
  // Reads the job description of the current directory. 0, ERR_FOPEN when it
  // cannot be opened, ERR_XML_PARSE when it is malformed, names a file that
  // would leave the shared directory or forwards more than
  // MAX_FORWARDED_PORTS ports. A number that cannot be right (not finite,
  // negative, a port outside 0..65535) is replaced by its default with one
  // log line naming the element; a negative job duration is kept (the job
  // ends at its first pass) and logged. Unknown elements are skipped whole
  // with one log line each.
  int parse();

 private:
  // The reading part of parse; counts in too_many_ports the ports asked for
  // past the bound.
  int parse_file(long long& too_many_ports);
};

// The most ports a job may forward in all (every rule and range counted).
// Each costs one VBoxManage call at start-up; real jobs forward a handful.
inline constexpr int MAX_FORWARDED_PORTS = 256;

// Whether `name` is a relative path that stays inside the directory it is
// taken relative to: not empty, not absolute, no ".." component.
bool is_safe_shared_name(const std::string& name);

// The names of the elements vbox_job may hold, as the parser knows them
// (port_forward's children apart), and those of a port_forward.
std::vector<std::string> vbox_job_element_names();
std::vector<std::string> port_forward_element_names();

// The text of the job description's `hypervisor` element in the current
// directory, without white space around it; empty when there is none or the
// file cannot be read. Read before the VM object exists, which depends on it,
// so it logs nothing (the full parse reports the file's faults later).
std::string peek_job_hypervisor();

#endif  // TQ_JOB_VBOX_JOB_H
