// VBoxManage stand-in: storage controllers and media (storagectl,
// storageattach, closemedium, showhdinfo).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "tools/hypervisor/vbm_commands.h"
#include "tools/hypervisor/vbm_output.h"

namespace tqsim {

namespace {

// Limits and defaults of one storage bus. The bus name is lower case because bus_info compares it
// with a lower-cased argument.
struct BusInfo {
  const char* bus;
  const char* models;  // "|model|model|", canonical spelling
  const char* default_model;
  // Both port bounds are inclusive, and equal bounds fix the count: IDE takes 2, SATA 1 to 30.
  // Devices count from 0, so devices_per_port 2 permits --device 0 and 1.
  int min_ports, max_ports, default_ports, devices_per_port;
};

const BusInfo kBuses[] = {
    {"ide", "|PIIX3|PIIX4|ICH6|", "PIIX4", 2, 2, 2, 2},
    {"sata", "|IntelAhci|", "IntelAhci", 1, 30, 30, 1},
    {"scsi", "|LsiLogic|BusLogic|", "LsiLogic", 16, 16, 16, 1},
    {"sas", "|LsiLogicSas|", "LsiLogicSas", 1, 254, 8, 1},
    {"floppy", "|I82078|", "I82078", 1, 1, 1, 2},
    {"usb", "|USB|", "USB", 8, 8, 8, 1},
    {"pcie", "|NVMe|", "NVMe", 1, 255, 1, 1},
    {"virtio", "|VirtioSCSI|", "VirtioSCSI", 1, 256, 1, 1},
};

// Case does not matter in the argument. An unknown name gives null; otherwise the pointer goes
// into the static table and stays valid.
const BusInfo* bus_info(const std::string& bus) {
  for (const auto& b : kBuses)
    if (to_lower(bus) == b.bus) return &b;
  return nullptr;
}

// The model's canonical spelling if the bus takes it (case does not matter).
std::string match_model(const BusInfo& b, const std::string& model) {
  // Walks the list from bar to bar. For "|PIIX3|PIIX4|ICH6|" and "piix4", pos 1 and bar 6 give
  // PIIX3, then pos 7 and bar 12 give PIIX4, which is returned. The closing bar is needed: it
  // brings pos to the size of the string after the last model and so ends the loop.
  std::string models = b.models;
  size_t pos = 1;
  while (pos < models.size()) {
    size_t bar = models.find('|', pos);
    std::string m = models.substr(pos, bar - pos);
    if (to_lower(m) == to_lower(model)) return m;
    pos = bar + 1;
  }
  return "";
}

StorageController* find_controller(Machine& m, const std::string& name) {
  for (auto& c : m.controllers)
    if (c.name == name) return &c;
  return nullptr;
}

// One key serves for UUID and location, and the first entry that matches either wins. Locations
// are compared as plain text, so a path typed by the user has to go through absolute_path. The
// pointer is invalid once reg.media grows or shrinks.
Medium* find_medium(Registry& reg, const std::string& key) {
  for (auto& md : reg.media)
    if (md.uuid == key || md.location == key) return &md;
  return nullptr;
}

[[noreturn]] void file_not_found(const std::string& path) {
  vbox_fail(kFileError, "Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)",
            "MediumWrap", "IMedium", "OpenMedium(file, device type, access)");
}

// The registry entry of an image file, opening (registering) it when it is
// not known yet. Fails like VirtualBox for a missing file and for a file
// that is not the one registered under its name.
Medium& open_medium(Ctx& c, Registry& reg, const std::string& path, const std::string& type) {
  std::string identity = file_identity(path);
  bool exists = !identity.empty();
  Medium* md = find_medium(reg, path);
  // Tested before the entry is used, so a registered image whose file is gone fails too.
  if (!exists) file_not_found(path);
  if (md) {
    // Only a hard-disk image carries its UUID inside; a raw floppy or ISO
    // image is whatever file is at the path, so a rewritten one is no fault.
    if (md->type != "hdd") {
      md->identity = identity;
      return *md;
    }
    // The file at this path is no longer the one that was registered. The fresh UUID appears in
    // the message alone, as the one the other file would carry; the registry entry keeps its own.
    if (md->identity != identity) {
      std::string fresh = new_uuid();
      vbox_fail(kFail,
                "UUID {" + fresh + "} of the medium '" + path + "' does not match the value {" +
                    md->uuid + "} stored in the media registry ('" + c.paths.home +
                    "/VirtualBox.xml')",
                "MediumWrap", "IMedium", "OpenMedium(...)");
    }
    return *md;
  }
  // The path is stored as given, and find_medium and machines_using compare it as text, so one
  // file has to come in under one spelling. The entry stays in memory until the caller saves reg.
  Medium n;
  n.uuid = new_uuid();
  n.type = type;
  n.location = path;
  n.identity = identity;
  reg.media.push_back(n);
  svc_log(c.paths, "Opened medium '" + path + "' {" + n.uuid + "}");
  return reg.media.back();
}

struct Use {
  std::string vm_name, vm_uuid;
};

// Reads the saved settings of each registered machine, so changes a caller has made in memory do
// not count yet. A machine whose settings cannot be loaded is skipped.
std::vector<Use> machines_using(const Registry& reg, const std::string& location) {
  std::vector<Use> out;
  for (const auto& rm : reg.machines) {
    Machine m;
    if (!load_machine(rm.cfgfile, m)) continue;
    for (const auto& at : m.attachments)
      if (at.medium == location) {
        out.push_back({m.name, m.uuid});
        // One entry per machine: cmd_closemedium reports the size of the list as a number of
        // machines, even if one has the medium twice.
        break;
      }
  }
  return out;
}

std::string image_format(const std::string& path) {
  // Takes the text after the last dot, so "disk.VDI" gives "vdi". Without a dot the substring
  // starts at the end of the path and is empty, which leads to RAW like an unknown ending.
  std::string ext = to_lower(
      path.substr(path.rfind('.') == std::string::npos ? path.size() : path.rfind('.') + 1));
  if (ext == "vdi") return "VDI";
  if (ext == "vmdk") return "VMDK";
  if (ext == "vhd") return "VHD";
  return "RAW";
}

}  // namespace

// Adds, changes or removes one controller. Options are parsed before the lock is taken. The steps
// after that edit the Machine in memory and save it once at the end, so a bad model or port count
// given together with --add leaves no half-configured controller in the settings.
int cmd_storagectl(Ctx& c, const Args& a) {
  if (a.empty()) syntax_fail("Not enough parameters");
  std::string name, bus, model;
  // In ports, hostiocache and bootable, -1 means that the option was not given and the stored
  // setting stays as it is.
  long long ports = -1;
  int hostiocache = -1, bootable = -1;
  bool remove = false, add = false;
  for (size_t i = 1; i < a.size(); ++i) {
    // Moves i on to the option's argument, so the loop continues after it. From then on a[i] is
    // the argument and a[i - 1] the option, which the error texts in onoff and for the port count
    // rely on.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= a.size()) syntax_fail("Missing argument to '" + a[i] + "'");
      return a[++i];
    };
    auto onoff = [&]() {
      const std::string& v = value();
      if (v != "on" && v != "off") syntax_fail("Invalid " + a[i - 1] + " argument '" + v + "'");
      return v == "on" ? 1 : 0;
    };
    if (a[i] == "--name") {
      name = value();
    } else if (a[i] == "--add") {
      add = true;
      bus = value();
    } else if (a[i] == "--controller") {
      model = value();
    } else if (a[i] == "--portcount" || a[i] == "--sataportcount") {
      // --portcount came after 4.3.0; later versions still take the old
      // name, with a warning.
      bool modern = version_newer_than(c.conf, 4, 3, 0);
      if (a[i] == "--portcount" && !modern) syntax_fail("Unknown option: " + a[i]);
      if (a[i] == "--sataportcount" && modern)
        warn("Warning: '--sataportcount' is deprecated, use '--portcount' instead\n");
      if (!parse_int(value(), ports)) syntax_fail("Invalid port count '" + a[i] + "'");
    } else if (a[i] == "--hostiocache") {
      hostiocache = onoff();
    } else if (a[i] == "--bootable") {
      bootable = onoff();
    } else if (a[i] == "--remove") {
      remove = true;
    } else {
      syntax_fail("Invalid parameter '" + a[i] + "'");
    }
  }
  if (name.empty()) syntax_fail("Storage controller name not specified");
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  need_write_lock(m);
  StorageController* ctl = find_controller(m, name);
  if (remove) {
    if (!ctl)
      vbox_fail(kObjectNotFound, "Could not find a storage controller named '" + name + "'",
                "MachineWrap", "IMachine", "RemoveStorageController(name)");
    // Attachments refer to their controller by name, so any left behind would turn up again under
    // a later controller of the same name. The media themselves stay registered.
    std::vector<Attachment> keep;
    for (const auto& at : m.attachments)
      if (at.controller != name) keep.push_back(at);
    m.attachments = keep;
    m.controllers.erase(m.controllers.begin() + (ctl - m.controllers.data()));
    save_machine(m);
    return 0;
  }
  if (add) {
    const auto* b = bus_info(bus);
    if (!b) syntax_fail("Invalid --add argument '" + bus + "'");
    if (ctl)
      vbox_fail(kObjectInUse, "Storage controller named '" + name + "' already exists",
                "MachineWrap", "IMachine", "AddStorageController(name, bus)");
    StorageController n;
    n.name = name;
    n.bus = b->bus;
    n.model = b->default_model;
    n.portcount = b->default_ports;
    m.controllers.push_back(n);
    // Points at the stored copy and not at n, so that --controller, --portcount and the on/off
    // options of the same call reach the controller that gets saved.
    ctl = &m.controllers.back();
  } else if (!ctl) {
    vbox_fail(kObjectNotFound, "Could not find a storage controller named '" + name + "'",
              "MachineWrap", "IMachine", "GetStorageControllerByName(name)");
  }
  const auto* b = bus_info(ctl->bus);
  if (!model.empty()) {
    std::string canon = match_model(*b, model);
    if (canon.empty())
      vbox_fail(kInvalidArg,
                "Invalid --controller argument '" + model + "' for a " + ctl->bus + " controller",
                "StorageControllerWrap", "IStorageController", "set ControllerType");
    ctl->model = canon;
  }
  if (ports >= 0) {
    if (ports < b->min_ports || ports > b->max_ports)
      vbox_fail(kInvalidArg,
                "Invalid port count " + std::to_string(ports) + " (must be in range [" +
                    std::to_string(b->min_ports) + ", " + std::to_string(b->max_ports) + "])",
                "StorageControllerWrap", "IStorageController", "set PortCount");
    ctl->portcount = static_cast<int>(ports);
  }
  if (hostiocache >= 0) ctl->hostiocache = hostiocache == 1;
  if (bootable >= 0) ctl->bootable = bootable == 1;
  save_machine(m);
  return 0;
}

// Fills or clears one slot, named by controller, port and device. The medium is opened in the
// registry before the slot is written, because the attachment records both its path and its UUID,
// and --setuuid may still change the latter.
int cmd_storageattach(Ctx& c, const Args& a) {
  if (a.empty()) syntax_fail("Not enough parameters");
  std::string ctl_name, type, medium, setuuid;
  bool have_medium = false, have_setuuid = false;
  long long port = 0, device = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    auto value = [&]() -> const std::string& {
      if (i + 1 >= a.size()) syntax_fail("Missing argument to '" + a[i] + "'");
      return a[++i];
    };
    if (a[i] == "--storagectl") {
      ctl_name = value();
    } else if (a[i] == "--port") {
      if (!parse_int(value(), port) || port < 0) syntax_fail("Invalid --port argument");
    } else if (a[i] == "--device") {
      if (!parse_int(value(), device) || device < 0) syntax_fail("Invalid --device argument");
    } else if (a[i] == "--type") {
      type = value();
      if (type != "hdd" && type != "dvddrive" && type != "fdd")
        syntax_fail("Invalid --type argument '" + type + "'");
    } else if (a[i] == "--medium") {
      medium = value();
      have_medium = true;
    } else if (a[i] == "--setuuid") {
      setuuid = value();
      have_setuuid = true;
    } else if (a[i] == "--mtype" || a[i] == "--nonrotational" || a[i] == "--discard" ||
               a[i] == "--hotpluggable" || a[i] == "--tempeject" || a[i] == "--passthrough" ||
               a[i] == "--comment" || a[i] == "--bandwidthgroup") {
      value();
    } else if (a[i] == "--forceunmount") {
    } else {
      syntax_fail("Invalid parameter '" + a[i] + "'");
    }
  }
  if (ctl_name.empty()) syntax_fail("Storage controller name not specified");
  if (!have_medium) syntax_fail("Argument --medium must be specified");
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  need_write_lock(m);
  StorageController* ctl = find_controller(m, ctl_name);
  if (!ctl)
    vbox_fail(kObjectNotFound, "Could not find a controller named '" + ctl_name + "'",
              "MachineWrap", "IMachine", "GetStorageControllerByName(name)");
  const auto* b = bus_info(ctl->bus);
  // A SATA controller with 30 ports takes ports 0 to 29 with device 0; an IDE controller takes
  // ports 0 and 1 with devices 0 and 1.
  if (port >= ctl->portcount || device >= b->devices_per_port)
    vbox_fail(kInvalidArg, "The port and/or device parameter are out of range", "MachineWrap",
              "IMachine", "AttachDevice(...)");
  Attachment* existing = nullptr;
  for (auto& at : m.attachments)
    if (at.controller == ctl_name && at.port == port && at.device == device) existing = &at;
  if (medium == "none") {
    if (existing) m.attachments.erase(m.attachments.begin() + (existing - m.attachments.data()));
    save_machine(m);
    return 0;
  }
  // Without --type the drive already in the slot decides, then a floppy bus, which takes nothing
  // but fdd. On other buses hard disk and DVD drive are both possible, so the user has to say
  // which.
  if (type.empty()) {
    if (existing)
      type = existing->type;
    else if (ctl->bus == "floppy")
      type = "fdd";
    else
      syntax_fail("Argument --type must be specified");
  }
  if ((type == "fdd") != (ctl->bus == "floppy"))
    vbox_fail(kInvalidArg,
              "The device type '" + type + "' is not supported by the " + ctl->bus +
                  " controller '" + ctl_name + "'",
              "MachineWrap", "IMachine", "AttachDevice(...)");
  Attachment at;
  at.controller = ctl_name;
  at.port = static_cast<int>(port);
  at.device = static_cast<int>(device);
  at.type = type;
  if (medium != "emptydrive") {
    if (type == "hdd" && medium == "emptydrive") syntax_fail("A hard disk cannot be empty");
    std::string path = medium == "additions" ? c.conf.guest_additions_iso : absolute_path(medium);
    std::string mtype = type == "hdd" ? "hdd" : type == "dvddrive" ? "dvd" : "floppy";
    Medium& md = open_medium(c, reg, path, mtype);
    for (const auto& u : machines_using(reg, path)) {
      // Putting a medium back into the slot it is in is allowed, but a second slot of the same VM
      // is refused. Between VMs a hard disk is exclusive, while a DVD or floppy image may be
      // shared.
      if (u.vm_uuid == m.uuid) {
        if (existing && existing->medium == path) continue;
        vbox_fail(kObjectInUse, "Medium '" + path + "' is already attached to this virtual machine",
                  "MachineWrap", "IMachine", "AttachDevice(...)");
      }
      if (mtype == "hdd")
        vbox_fail(kObjectInUse,
                  "Medium '" + path + "' is already attached to the virtual machine '" + u.vm_name +
                      "' {" + u.vm_uuid + "}",
                  "MachineWrap", "IMachine", "AttachDevice(...)");
    }
    if (have_setuuid) {
      if (setuuid.empty())
        md.uuid = new_uuid();
      else {
        // Braces are optional: a braced UUID has 38 characters, and substr(1, 36) leaves the 36
        // expected here. md refers into reg, so the new UUID reaches the registry file through
        // save_registry below.
        std::string u = setuuid;
        if (u.size() > 2 && u.front() == '{') u = u.substr(1, u.size() - 2);
        if (u.size() != 36) syntax_fail("Invalid UUID '" + setuuid + "'");
        md.uuid = u;
      }
    }
    at.medium = path;
    at.uuid = md.uuid;
  } else if (type == "hdd") {
    syntax_fail("A hard disk drive cannot be empty");
  }
  if (existing)
    *existing = at;
  else
    m.attachments.push_back(at);
  save_machine(m);
  // Written after the checks, so a refused attachment does not leave a newly opened medium or a
  // changed UUID in the registry file.
  save_registry(c.paths, reg);
  return 0;
}

// Drops a medium from the registry and, with --delete, its file from the disk. A file that is not
// registered is accepted if it exists. A medium still attached to a VM is refused before anything
// changes.
int cmd_closemedium(Ctx& c, const Args& a) {
  std::string type = "disk", target;
  bool del = false;
  for (const auto& s : a) {
    if (s == "disk" || s == "dvd" || s == "floppy")
      type = s;
    else if (s == "--delete" || s == "-delete")
      del = true;
    else if (target.empty())
      target = s;
    else
      syntax_fail("Invalid parameter '" + s + "'");
  }
  if (target.empty()) syntax_fail("Disk name or UUID required");
  SimLock lock(c.paths);
  Registry reg;
  load_registry(c.paths, reg);
  Medium* md = find_medium(reg, target);
  std::string path = target;
  // The key is tried as typed, which is what a UUID needs, and then as an absolute path. If an
  // entry is found, its location replaces target, which may have been a UUID.
  if (!md) md = find_medium(reg, absolute_path(target));
  if (md) {
    path = md->location;
  } else {
    path = absolute_path(target);
    if (!path_exists(path)) file_not_found(path);
  }
  std::vector<Use> users = machines_using(reg, path);
  if (!users.empty())
    vbox_fail(kObjectInUse,
              "Cannot close medium '" + path + "' because it is still attached to " +
                  std::to_string(users.size()) + " virtual machines",
              "MediumWrap", "IMedium", "Close()");
  if (md) reg.media.erase(reg.media.begin() + (md - reg.media.data()));
  save_registry(c.paths, reg);
  // The registry is already saved here, so when unlink fails the command reports an error but the
  // medium is closed.
  if (del) {
    if (unlink(path.c_str()) != 0)
      vbox_fail(kFileError, "Could not delete the medium storage unit '" + path + "'", "MediumWrap",
                "IMedium", "DeleteStorage()");
    progress();
  }
  svc_log(c.paths, "Closed medium '" + path + "'" + (del ? " and deleted it" : ""));
  return 0;
}

int cmd_showhdinfo(Ctx& c, const Args& a) {
  Args w;
  for (const auto& s : a)
    if (s != "disk" && s != "dvd" && s != "floppy") w.push_back(s);
  if (w.size() != 1) syntax_fail("Incorrect number of parameters");
  SimLock lock(c.paths);
  Registry reg;
  load_registry(c.paths, reg);
  Medium* found = find_medium(reg, w[0]);
  if (!found) found = find_medium(reg, absolute_path(w[0]));
  std::string path = found ? found->location : absolute_path(w[0]);
  Medium md;
  std::string access_error;
  // A registered image whose file is gone is still reported, as inaccessible, from a copy of its
  // entry; open_medium would end the command. In the other branch an image that is not registered
  // yet becomes so through this query.
  if (found && !path_exists(path)) {
    md = *found;
    access_error = "Could not open the medium '" + path +
                   "'.\nVD: error VERR_FILE_NOT_FOUND opening image file '" + path +
                   "' (VERR_FILE_NOT_FOUND)";
  } else {
    md = open_medium(c, reg, path, "hdd");
    save_registry(c.paths, reg);
  }
  std::vector<Use> users = machines_using(reg, path);
  lock.release();
  struct stat st;
  long long size = 0, on_disk = 0;
  if (stat(path.c_str(), &st) == 0) {
    size = static_cast<long long>(st.st_size);
    on_disk = static_cast<long long>(st.st_blocks) * 512;
  }
  std::string t;
  t += "UUID:           " + md.uuid + "\n";
  t += "Parent UUID:    base\n";
  t += std::string("State:          ") + (access_error.empty() ? "created" : "inaccessible") + "\n";
  if (!access_error.empty()) t += "Access Error:   " + access_error + "\n";
  t += "Type:           normal (base)\n";
  t += "Location:       " + path + "\n";
  t += "Storage format: " + image_format(path) + "\n";
  t += "Format variant: dynamic default\n";
  // Rounds up to whole MBytes: 0 stays 0, 1 byte and 1048576 bytes give 1, and 1048577 bytes give
  // 2. Addition binds tighter than the shift.
  t += "Capacity:       " + std::to_string((size + (1 << 20) - 1) >> 20) + " MBytes\n";
  t += "Size on disk:   " + std::to_string((on_disk + (1 << 20) - 1) >> 20) + " MBytes\n";
  t += "Encryption:     disabled\n";
  if (!users.empty()) {
    std::string list;
    for (const auto& u : users)
      list += (list.empty() ? "" : ", ") + u.vm_name + " (UUID: " + u.vm_uuid + ")";
    t += "In use by VMs:  " + list + "\n";
  }
  out(t);
  return 0;
}

}  // namespace tqsim
