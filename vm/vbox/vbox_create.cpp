// Creation of a VirtualBox VM: the VBoxManage steps that build it, and the
// marker that says the last of them completed.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "floppy/floppyio.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/network.h"
#include "support/os_handles.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"
#include "vm/log_mirror.h"
#include "vm/vbox/vbm_runner.h"
#include "vm/vbox/vbox_internal.h"
#include "vm/vbox/vbox_vm.h"

namespace vboxmanage {

namespace {

// Client version strictly newer than major.minor.release.
bool client_newer_than(const VM_TASK_INFO& task, int major, int minor, int release) {
  // The first component that differs decides and the later ones are ignored: against 7.2.16,
  // client 8.0.0 is newer although its release is lower, 7.2.17 is newer, and 7.2.16 itself is
  // not.
  if (task.client_major != major) return task.client_major > major;
  if (task.client_minor != minor) return task.client_minor > minor;
  return task.client_release > release;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation

HWACCEL_CHOICE choose_hardware_acceleration(const VM_TASK_INFO& task, const VBOX_JOB& job,
                                            const std::string& vm_cpu_count) {
  // The tests below are not exclusive. Each one that applies sets the flag and adds its own
  // reason, so the log can name several causes. Nothing is run here: set_hardware_acceleration
  // logs the lines and acts on the choice.
  HWACCEL_CHOICE choice;
  auto disable = [&choice](const char* reason) {
    choice.disable = true;
    choice.log_lines.emplace_back(reason);
  };
  // The features are matched as text. "vmx" is the Intel flag and "svm" the AMD one, so either of
  // them is enough to pass the first test.
  const std::string& features = task.host_cpu_features;
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    disable(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.");
  }
  // A CPU that reports this flag is itself virtual, so acceleration would have to be nested. It is
  // given up even when vmx or svm is present.
  if (contains(features, "hypervisor")) {
    disable("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
  }
  // A client above this version reports an earlier failure in a field of its own, so a job with
  // one CPU keeps acceleration there. Only for older clients does the CPU count carry that
  // meaning.
  if (client_newer_than(task, 7, 2, 16)) {
    if (task.vm_extensions_disabled) {
      disable(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support.");
    }
  } else if (vm_cpu_count == "1") {
    // An older client cannot say that acceleration failed before; a job
    // sent with one CPU is then how the project asks for the safe setting.
    disable(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.");
    choice.log_lines.emplace_back(
        "NOTE: Upgrading to ORVEX 7.2.16 or better may re-enable hardware acceleration.");
  }
  // A 64-bit guest cannot run without acceleration.
  choice.impossible = choice.disable && contains(job.os_name, "_64");
  // With acceleration disabled, an os_name such as "Ubuntu_64" gives impossible = true, while
  // "Ubuntu" gives false and the VM can still run, only slower.
  return choice;
}

// The slot file written (atomically) after the last step of create_vm names
// the VM whose creation completed.
bool VBOX_VM::vm_creation_complete() {
  // A record that can be read settles the question without asking VirtualBox. It must match the
  // name and its newline exactly, so a record left by a VM of another name counts as not complete.
  std::string text;
  if (vm_internal::read_text_file(kCreationRecord, text, false, 0) == 0) {
    return text == vm_name + "\n";
  }
  // No record: the VM may come from a wrapper that did not keep one. A
  // snapshot is only ever taken of a VM that was whole and ran, so such a VM
  // is kept (with the snapshot the task resumes from) and recorded now.
  std::string output;
  vm_target = vm_name;
  // Nor is a VM in any state but powered off half-made: it has run (it is
  // running, paused, saved or aborted), so it was whole. Removing it would
  // mean unregistering a running VM, which VirtualBox refuses, and then the
  // task's disk.
  std::string info, state;
  // A failed query is not an error here: state stays empty and the snapshot list below decides
  // instead.
  if (vbm({"showvminfo", vm_name, "--machinereadable"}, info, "VM state", VBM_TRACE) == 0) {
    // The leading newline ties the key to the start of a line, and the quote after the equals sign
    // keeps out longer keys that begin with VMState. The match is 10 characters long, so skipping
    // 10 lands on the value: VMState="saved" gives "saved".
    size_t at = info.find("\nVMState=\"");
    if (at != std::string::npos) {
      at += 10;
      state = info.substr(at, info.find('"', at) - at);
    }
  }
  // Only a known state other than "poweroff" is proof by itself. An empty or "poweroff" state
  // falls through to the snapshot test, where a single "(UUID: " entry is enough to keep the VM.
  if (!state.empty() && state != "poweroff") {
    wrapper_log("VM '%s' has run before (state '%s'): it is kept.", vm_name.c_str(), state.c_str());
  } else if (vbm({"snapshot", vm_name, "list"}, output, "enumerate snapshot(s)", VBM_TRACE) != 0 ||
             output.find("(UUID: ") == std::string::npos) {
    return false;
  }
  // Writing the record spares later runs these queries. If the write fails the VM is still kept,
  // since the evidence just found does not depend on the file.
  if (atomic_write_file(kCreationRecord, vm_name + "\n") != 0) {
    wrapper_log("ERROR: Cannot record that VM '%s' was created.", vm_name.c_str());
  }
  return true;
}

// Clears what an interrupted create_vm left, so that createvm can use the same name and folder
// again. registered tells whether VirtualBox already knows the VM; if not, it is registered first
// so that one removal path serves both cases.
void VBOX_VM::remove_incomplete_vm(bool registered) {
  wrapper_log(
      "VM '%s' was not completely created by an earlier run: removing it to create it "
      "again.",
      vm_name.c_str());
  std::string slot;
  slot_directory(slot);
  // Only its settings are left: registered to be removed the same way.
  if (!registered && register_vm() != 0) {
    // Settings that cannot be registered are no use to VirtualBox, yet createvm refuses to run
    // while a settings file of that name exists. The path follows the layout createvm makes under
    // its base folder: slot/name/name.vbox.
    unlink((slot + "/" + vm_name + "/" + vm_name + ".vbox").c_str());
    return;
  }
  vm_target = vm_name;
  // Without deleting media: the task's image stays, only detached.
  deregister_vm(false);
}

// Runs the steps in a fixed order and returns the first non-zero result, or 0. The step methods
// work on vm_target, which is set here, and get the slot directory as their argument.
int VBOX_VM::create_vm() {
  wrapper_log("Create VM. (%s, slot#%d)", vm_name.c_str(), task.slot);
  vm_target = vm_name;
  // The old record has to go before the first step. It may hold this same name, and a run killed
  // halfway would then leave a partial VM that vm_creation_complete accepts.
  unlink(kCreationRecord);
  // With an ISO, attach_disks may use ports 0, 1 and 2, but a PIIX4 IDE controller has only two
  // ports. The job itself is changed, so this must come before add_storage_controllers reads the
  // type and model.
  if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
    wrapper_log("Updating drive controller type and model for desired configuration.");
    job.vm_disk_controller_type = "sata";
    job.vm_disk_controller_model = "IntelAHCI";
  }
  std::string slot;
  slot_directory(slot);
  // In this order; the first step that fails ends the creation.
  using STEP = int (VBOX_VM::*)(const std::string& slot);
  // The order carries dependencies: create_machine registers the VM that all later commands name,
  // and add_storage_controllers makes the controllers that attach_disks and attach_floppy refer
  // to. A new step must come after whatever it refers to.
  for (STEP step : {
           &VBOX_VM::create_machine,
           &VBOX_VM::set_machine_options,
           &VBOX_VM::set_network_mode,
           &VBOX_VM::disable_unused_devices,
           &VBOX_VM::set_hardware_acceleration,
           &VBOX_VM::add_storage_controllers,
           &VBOX_VM::attach_disks,
           &VBOX_VM::attach_floppy,
           &VBOX_VM::add_network_throttle_group,
           &VBOX_VM::add_port_forwards,
           &VBOX_VM::enable_remote_desktop,
           &VBOX_VM::add_shared_folder,
       }) {
    // Leaving here skips the record below, so the partly built VM is not marked as complete.
    // Nothing is undone at this point.
    if (int rc = (this->*step)(slot)) return rc;
  }
  // Last: a run killed before this point leaves a VM that the next run
  // removes and creates again.
  if (atomic_write_file(kCreationRecord, vm_name + "\n") != 0) {
    wrapper_log("ERROR: Cannot record that VM '%s' was created; the next run creates it again.",
                vm_name.c_str());
  }
  // A record that could not be written does not fail the creation, because every step has
  // succeeded and the VM can be used in this run.
  return 0;
}

// Creates and registers the empty machine in the slot directory. This must succeed before any
// modifyvm, since those commands find the VM by its registered name.
int VBOX_VM::create_machine(const std::string& slot) {
  std::string output;
  int rc = vbm({"createvm", "--name", vm_target, "--basefolder", slot, "--ostype", job.os_name,
                "--register"},
               output, "create", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  // The name was free at the registration check: a twin run of this task
  // has registered its VM since. It is not touched, and nothing of ours
  // exists yet.
  if (rc && contains(output, "already registered")) {
    wrapper_log("ERROR: VM '%s' was registered by another run meanwhile; it is left alone.",
                vm_target.c_str());
    // A code of its own, returned in place of VirtualBox's, keeps this case apart from an ordinary
    // failure, after which a VM of this name could be taken for one of ours.
    return ERR_VM_NOT_OURS;
  }
  if (rc) return rc;
  // The description does not affect how the VM runs, so the result is dropped and a failure here
  // does not end the creation.
  vbm({"modifyvm", vm_target, "--description", vm_description}, output, "modifydescription",
      VBM_TRACE);
  return 0;
}

int VBOX_VM::set_machine_options(const std::string&) {
  const std::string& vm = vm_target;
  std::string output;
  // Truncated toward zero; a value beyond int is no real memory size.
  int memory = job.memory_size_mb >= 0 && job.memory_size_mb < 2147483647.0
                   ? static_cast<int>(job.memory_size_mb)
                   : 0;
  // The range is tested before the cast because converting a double that does not fit in an int is
  // undefined. 2048.7 gives 2048; a negative value, 3e9 or NaN (which fails both comparisons)
  // gives 0.
  wrapper_log("Setting Memory Size for VM. (%dMB)", memory);
  int rc = vbm({"modifyvm", vm, "--memory", std::to_string(memory)}, output, "modifymem",
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc) return rc;

  wrapper_log("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());
  rc = vbm({"modifyvm", vm, "--cpus", vm_cpu_count}, output, "modifycpu",
           VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc) return rc;

  wrapper_log("Setting Chipset Options for VM.");
  rc = vbm({"modifyvm", vm, "--acpi", "on", "--ioapic", "on"}, output, "modifychipset",
           VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  if (rc) return rc;

  // The disk comes before the DVD, so a bootable hard disk wins over the guest additions image
  // that attach_disks may add as a DVD.
  wrapper_log("Setting Boot Options for VM.");
  return vbm(
      {"modifyvm", vm, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
      output, "modifyboot", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

// Both modes set the adapter up with its cable unplugged. Only the last command plugs it in, and
// only when the job allows network access, so a failure in between leaves the guest offline.
int VBOX_VM::set_network_mode(const std::string&) {
  const std::string& vm = vm_target;
  std::string output;
  int rc;
  if (job.network_bridged_mode) {
    wrapper_log("Setting Network Configuration for Bridged Mode.");
    rc = vbm({"modifyvm", vm, "--nic1", "bridged", "--cableconnected1", "off"}, output,
             "set bridged mode", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
    if (rc) return rc;
    std::string interface_name;
    query_default_bridge_interface(interface_name);
    wrapper_log("Setting Bridged Interface. (%s)", interface_name.c_str());
    rc = vbm({"modifyvm", vm, "--bridgeadapter1", interface_name}, output, "set bridged interface",
             VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
    if (rc) return rc;
  } else {
    wrapper_log("Setting Network Configuration for NAT.");
    rc = vbm({"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
             output, "set nat mode", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
    if (rc) return rc;
    // VirtualBox 7 keeps the host's loopback out of the guest's reach unless
    // told; before 7 its NAT let the guest reach it always.
    if (job.enable_host_loopback && virtualbox_version_newer_than(6, 99, 99)) {
      wrapper_log("Letting the guest reach the host's own services (enable_host_loopback).");
      // The result is ignored: without this setting the guest only lacks the host's loopback
      // services, which is not held to be worth ending the creation. 6.99.99 in the test stands
      // for the last version before 7.0.0.
      vbm({"modifyvm", vm, "--nat-localhostreachable1", "on"}, output, "host loopback",
          VBM_LOG_ERROR | VBM_TRACE);
    }
  }

  // The cable state is the job's network switch in both modes. The adapter stays configured either
  // way, so access can be changed without setting up NAT or bridging again.
  if (job.enable_network) {
    wrapper_log("Enabling VM Network Access.");
    return vbm({"modifyvm", vm, "--cableconnected1", "on"}, output, "enable network",
               VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  }
  wrapper_log("Disabling VM Network Access.");
  return vbm({"modifyvm", vm, "--cableconnected1", "off"}, output, "disable network",
             VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

// Devices the guest has no use for; a failure to switch one off is no reason
// to give up the task.
int VBOX_VM::disable_unused_devices(const std::string&) {
  struct DEVICE_OFF {
    const char* log_line;
    std::vector<std::string> options;
    const char* item;
  };
  const DEVICE_OFF devices[] = {
      {"Disabling USB Support for VM.", {"--usb", "off"}, "modifyusb"},
      {"Disabling COM Port Support for VM.", {"--uart1", "off", "--uart2", "off"}, "modifycom"},
      {"Disabling LPT Port Support for VM.", {"--lpt1", "off", "--lpt2", "off"}, "modifylpt"},
      {"Disabling Audio Support for VM.", {"--audio", "none"}, "modifyaudio"},
      {"Disabling Clipboard Support for VM.", {"--clipboard", "disabled"}, "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", {"--draganddrop", "disabled"}, "modifydragdrop"},
  };
  std::string output;
  // Each row is a command of its own, so an option that the installed VBoxManage refuses does not
  // stop the other devices from being switched off.
  for (const DEVICE_OFF& d : devices) {
    wrapper_log("%s", d.log_line);
    std::vector<std::string> args = {"modifyvm", vm_target};
    args.insert(args.end(), d.options.begin(), d.options.end());
    // Results are dropped and VBM_LOG_ERROR is left out, so a refused option shows up in the trace
    // and not as an error of the task.
    vbm(args, output, d.item, VBM_TRACE);
  }
  return 0;
}

int VBOX_VM::set_hardware_acceleration(const std::string&) {
  HWACCEL_CHOICE choice = choose_hardware_acceleration(task, job, vm_cpu_count);
  for (const std::string& line : choice.log_lines) wrapper_log("%s", line.c_str());
  // When nothing speaks against acceleration no command is sent, and the VM keeps the setting that
  // createvm gave it.
  if (!choice.disable) return 0;
  // Stopping here, before any disk is attached, reports the contradiction at once instead of
  // building a 64-bit guest that could not start.
  if (choice.impossible) {
    wrapper_log(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.");
    return ERR_INVALID_PARAM;
  }
  wrapper_log("Disabling hardware acceleration support for virtualization.");
  std::string output;
  return vbm({"modifyvm", vm_target, "--hwvirtex", "off"}, output, "VT-x/AMD-V support",
             VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

int VBOX_VM::add_storage_controllers(const std::string&) {
  const std::string& vm = vm_target;
  std::string output;
  int rc;
  wrapper_log("Adding storage controller(s) to VM.");
  {
    std::vector<std::string> args = {"storagectl",   vm,
                                     "--name",       "Hard Disk Controller",
                                     "--add",        job.vm_disk_controller_type,
                                     "--controller", job.vm_disk_controller_model};
    // The comparisons are exact, so only the all-lower and all-upper spellings count. Other types,
    // such as "ide", keep VirtualBox's default for the host cache.
    const std::string& t = job.vm_disk_controller_type;
    if (t == "sata" || t == "SATA" || t == "scsi" || t == "SCSI" || t == "sas" || t == "SAS") {
      args.insert(args.end(), {"--hostiocache", "off"});
    }
    // Three ports cover the fullest layout of attach_disks: ISO on 0, cache disk on 1 and guest
    // additions on 2. Using a further port there means raising this number, in both spellings of
    // the option.
    if (t == "sata" || t == "SATA") {
      if (virtualbox_version_newer_than(4, 3, 0)) {
        args.insert(args.end(), {"--portcount", "3"});
      } else {
        args.insert(args.end(), {"--sataportcount", "3"});
      }
    }
    rc = vbm(args, output, "add storage controller (fixed disk)",
             VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
    if (rc) return rc;
  }

  // Uses the same switch as attach_floppy, which names this controller. The two conditions and the
  // two names must stay in step.
  if (job.enable_floppyio) {
    return vbm({"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"}, output,
               "add storage controller (floppy)", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  }
  return 0;
}

int VBOX_VM::attach_disks(const std::string& slot) {
  const std::string& vm = vm_target;
  std::string output;
  int rc;
  const std::vector<std::string> attach = {"storageattach", vm, "--storagectl",
                                           "Hard Disk Controller"};
  // Starts each command from a fresh copy of the common prefix, so options of one attachment
  // cannot leak into the next.
  auto attach_medium = [&](std::initializer_list<std::string> options, const char* item) {
    std::vector<std::string> args = attach;
    args.insert(args.end(), options);
    return vbm(args, output, item, VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
  };
  // In this layout the guest boots from the ISO and image_filename is not attached at all. Port 1
  // is kept for the cache disk even when there is none, so guest additions stay on port 2.
  if (job.enable_isocontextualization) {
    wrapper_log("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
    rc = attach_medium({"--port", "0", "--device", "0", "--type", "dvddrive", "--medium",
                        slot + "/" + iso_image_filename},
                       "storage attach (ISO 9660 image)");
    if (rc) return rc;
    if (!guest_additions_iso.empty()) {
      wrapper_log("Adding VirtualBox Guest Additions to VM.");
      rc = attach_medium(
          {"--port", "2", "--device", "0", "--type", "dvddrive", "--medium", guest_additions_iso},
          "storage attach (guest additions image)");
      if (rc) return rc;
    }
    if (job.enable_cache_disk) {
      wrapper_log("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
      rc = attach_medium({"--port", "1", "--device", "0", "--type", "hdd", "--setuuid", "",
                          "--medium", slot + "/" + cache_disk_filename},
                         "storage attach (cached disk)");
      if (rc) return rc;
    }
    return 0;
  }
  // Without an ISO the image takes port 0 and the guest additions port 1. Both exist on a PIIX4
  // controller too, which is why create_vm leaves that model alone in this case.
  wrapper_log("Adding virtual disk drive to VM. (%s)", image_filename.c_str());
  rc = attach_medium({"--port", "0", "--device", "0", "--type", "hdd", "--setuuid", "", "--medium",
                      slot + "/" + image_filename},
                     "storage attach (fixed disk)");
  if (rc) return rc;
  if (!guest_additions_iso.empty()) {
    wrapper_log("Adding VirtualBox Guest Additions to VM.");
    return attach_medium(
        {"--port", "1", "--device", "0", "--type", "dvddrive", "--medium", guest_additions_iso},
        "storage attach (guest additions image)");
  }
  return 0;
}

int VBOX_VM::attach_floppy(const std::string& slot) {
  if (!job.enable_floppyio) return 0;
  std::string floppy_path = slot + "/" + floppy_image_filename;
  // The image has to exist before storageattach is given its path, so a failure to create it ends
  // the step without running the command.
  if (int rc = create_floppy_channel(floppy_path)) return rc;
  wrapper_log("Adding virtual floppy disk drive to VM.");
  std::string output;
  return vbm({"storageattach", vm_target, "--storagectl", "Floppy Controller", "--port", "0",
              "--device", "0", "--medium", floppy_path},
             output, "storage attach (floppy disk)", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

int VBOX_VM::add_network_throttle_group(const std::string&) {
  // On versions that fail this test the group is skipped and the step still counts as done.
  // Otherwise the group is named after the VM: "vm1" gives "vm1_net".
  if (!virtualbox_version_newer_than(4, 2, 0)) return 0;
  wrapper_log("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
  std::string output;
  return vbm({"bandwidthctl", vm_target, "add", vm_target + "_net", "--type", "network", "--limit",
              "1024G"},
             output, "network throttle group (add)", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

int VBOX_VM::add_port_forwards(const std::string&) {
  // Without network access the cable is unplugged, so no forward could carry traffic. The job's
  // own port forward is added before the listed rules.
  if (!job.enable_network) return 0;
  if (int rc = add_job_port_forward()) return rc;
  std::string output;
  for (const VBOX_PORT_FORWARD& rule : job.port_forwards) {
    wrapper_log("forwarding host port %d to guest port %d", rule.host_port, rule.guest_port);
    char text[128];
    snprintf(text, sizeof text, ",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1", rule.host_port,
             rule.guest_port);
    int rc = vbm({"modifyvm", vm_target, "--natpf1", text}, output,
                 "add updated port forwarding rule", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
    if (rc) return rc;
  }
  return 0;
}

int VBOX_VM::enable_remote_desktop(const std::string&) {
  if (!job.enable_remotedesktop) return 0;
  wrapper_log("Enabling remote desktop for VM.");
  // Remote desktop is an extra: without the extension pack the step returns 0 and the VM is
  // created without it. Failing to get a port, or a failed modifyvm, does end the creation.
  if (!has_remote_desktop_extpack()) {
    wrapper_log("Required extension pack not installed, remote desktop not enabled.");
    return 0;
  }
  int port = 0;
  if (int rc = orvex_get_port(false, port)) return rc;
  // Keeps the number for use outside this step; it must be the same port that goes into --vrdeport
  // below.
  rd_host_port = port;
  // The server runs without authentication, so it listens on this machine
  // only; the address the wrapper announces is localhost anyway.
  std::string output;
  return vbm({"modifyvm", vm_target, "--vrde", "on", "--vrdeextpack", "default",
              "--vrdeauthlibrary", "default", "--vrdeauthtype", "null", "--vrdeaddress",
              "127.0.0.1", "--vrdeport", std::to_string(port)},
             output, "remote desktop", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

int VBOX_VM::add_shared_folder(const std::string& slot) {
  if (!job.enable_shared_directory) return 0;
  wrapper_log("Enabling shared directory for VM.");
  std::string output;
  // The guest mounts the folder by the share name "shared", whatever the host path is, so changing
  // that name breaks guests that mount it.
  return vbm({"sharedfolder", "add", vm_target, "--name", "shared", "--hostpath", slot + "/shared"},
             output, "enable shared dir", VBM_LOG_ERROR | VBM_RETRY | VBM_TRACE);
}

}  // namespace vboxmanage
