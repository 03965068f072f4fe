// VBoxManage stand-in: machine registration and settings (createvm,
// registervm, unregistervm, modifyvm, showvminfo, sharedfolder,
// bandwidthctl).
#include <arpa/inet.h>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/hypervisor/vbm_commands.h"
#include "tools/hypervisor/vbm_output.h"

namespace tqsim {

namespace {

// Display names of the guest types we know by name; any other plain id is
// accepted and shown as itself (with "(64-bit)" for an "_64" id).
const struct {
  const char* id;
  const char* description;
} kOsTypes[] = {
    {"Other", "Other/Unknown"},
    {"Other_64", "Other/Unknown (64-bit)"},
    {"Linux", "Other Linux (32-bit)"},
    {"Linux_64", "Other Linux (64-bit)"},
    {"Linux22", "Linux 2.2 (32-bit)"},
    {"Linux24", "Linux 2.4 (32-bit)"},
    {"Linux24_64", "Linux 2.4 (64-bit)"},
    {"Linux26", "Linux 2.6 / 3.x / 4.x (32-bit)"},
    {"Linux26_64", "Linux 2.6 / 3.x / 4.x (64-bit)"},
};

// Gives the quoted form used in key="value" output. A double quote and a backslash get a backslash
// in front, so a"b comes out as "a\"b", quotes included.
std::string quote_value(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    // A newline becomes the two characters \n, because readers of the machine-readable form take
    // one pair per line. The continue keeps the raw newline out of the result.
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    out += ch;
  }
  return out + "\"";
}

// ---- modifyvm option table ----

enum Kind { kOnOff, kInt, kText, kChoice, kPorts, kPair, kNatPf, kOsType };

// One row per modifyvm option. The meaning of lo and hi depends on indexed: for an indexed row
// they limit the adapter or port number in the option's name, otherwise they limit the value of a
// kInt option. Rows that are neither leave them at 0 and cmd_modifyvm does not read them.
struct OptionRule {
  const char* name;  // without "--" and without the adapter/port index
  Kind kind;
  bool indexed;         // --nic1 .. --nic8
  const char* choices;  // "|a|b|c|" for kChoice
  long long lo, hi;
};

// cmd_modifyvm looks options up here by exact, case-sensitive name, and an option without a row is
// refused as unknown. The values end up in Machine::settings under the option's name, except for
// name, description, ostype and natpf, which have their own places in Machine.
const OptionRule kModifyOptions[] = {
    {"name", kText, false, nullptr, 0, 0},
    {"description", kText, false, nullptr, 0, 0},
    {"ostype", kOsType, false, nullptr, 0, 0},
    {"groups", kText, false, nullptr, 0, 0},
    {"memory", kInt, false, nullptr, 4, 2097152},
    {"cpus", kInt, false, nullptr, 1, 32},
    {"cpuexecutioncap", kInt, false, nullptr, 1, 100},
    {"vram", kInt, false, nullptr, 0, 256},
    {"acpi", kOnOff, false, nullptr, 0, 0},
    {"ioapic", kOnOff, false, nullptr, 0, 0},
    {"hpet", kOnOff, false, nullptr, 0, 0},
    {"x2apic", kOnOff, false, nullptr, 0, 0},
    {"pae", kOnOff, false, nullptr, 0, 0},
    {"longmode", kOnOff, false, nullptr, 0, 0},
    {"hwvirtex", kOnOff, false, nullptr, 0, 0},
    {"nestedpaging", kOnOff, false, nullptr, 0, 0},
    {"largepages", kOnOff, false, nullptr, 0, 0},
    {"vtxvpid", kOnOff, false, nullptr, 0, 0},
    {"vtxux", kOnOff, false, nullptr, 0, 0},
    {"nested-hw-virt", kOnOff, false, nullptr, 0, 0},
    {"rtcuseutc", kOnOff, false, nullptr, 0, 0},
    {"accelerate3d", kOnOff, false, nullptr, 0, 0},
    {"usb", kOnOff, false, nullptr, 0, 0},
    {"usbohci", kOnOff, false, nullptr, 0, 0},
    {"usbehci", kOnOff, false, nullptr, 0, 0},
    {"usbxhci", kOnOff, false, nullptr, 0, 0},
    {"biosbootmenu", kChoice, false, "|disabled|menuonly|messageandmenu|", 0, 0},
    {"firmware", kChoice, false, "|bios|efi|efi32|efi64|", 0, 0},
    {"chipset", kChoice, false, "|piix3|ich9|", 0, 0},
    {"paravirtprovider", kChoice, false, "|none|default|legacy|minimal|hyperv|kvm|", 0, 0},
    {"graphicscontroller", kChoice, false, "|none|vboxvga|vmsvga|vboxsvga|", 0, 0},
    {"mouse", kChoice, false, "|ps2|usb|usbtablet|usbmultitouch|", 0, 0},
    {"keyboard", kChoice, false, "|ps2|usb|", 0, 0},
    {"boot", kChoice, true, "|none|floppy|dvd|disk|net|", 1, 4},
    {"nic", kChoice, true, "|none|null|nat|bridged|intnet|hostonly|hostonlynet|generic|natnetwork|",
     1, 8},
    {"nictype", kChoice, true, "|Am79C970A|Am79C973|Am79C960|82540EM|82543GC|82545EM|virtio|", 1,
     8},
    {"cableconnected", kOnOff, true, nullptr, 1, 8},
    {"nicspeed", kInt, true, nullptr, 1, 8},
    {"macaddress", kText, true, nullptr, 1, 8},
    {"bridgeadapter", kText, true, nullptr, 1, 8},
    {"hostonlyadapter", kText, true, nullptr, 1, 8},
    {"intnet", kText, true, nullptr, 1, 8},
    {"natnet", kText, true, nullptr, 1, 8},
    {"natdnsproxy", kOnOff, true, nullptr, 1, 8},
    {"natdnshostresolver", kOnOff, true, nullptr, 1, 8},
    {"nat-localhostreachable", kOnOff, true, nullptr, 1, 8},
    {"natpf", kNatPf, true, nullptr, 1, 8},
    {"uart", kPair, true, nullptr, 1, 4},
    {"lpt", kPair, true, nullptr, 1, 2},
    {"audio", kChoice, false, "|none|null|default|pulse|alsa|oss|", 0, 0},
    {"audio-driver", kChoice, false, "|none|null|default|pulse|alsa|oss|", 0, 0},
    {"audio-enabled", kOnOff, false, nullptr, 0, 0},
    {"audiocontroller", kChoice, false, "|ac97|hda|sb16|", 0, 0},
    {"clipboard", kChoice, false, "|disabled|hosttoguest|guesttohost|bidirectional|", 0, 0},
    {"clipboard-mode", kChoice, false, "|disabled|hosttoguest|guesttohost|bidirectional|", 0, 0},
    {"draganddrop", kChoice, false, "|disabled|hosttoguest|guesttohost|bidirectional|", 0, 0},
    {"drag-and-drop", kChoice, false, "|disabled|hosttoguest|guesttohost|bidirectional|", 0, 0},
    {"vrde", kOnOff, false, nullptr, 0, 0},
    {"vrdeport", kPorts, false, nullptr, 0, 0},
    {"vrdeaddress", kText, false, nullptr, 0, 0},
    {"vrdeauthtype", kChoice, false, "|null|external|guest|", 0, 0},
    {"vrdeauthlibrary", kText, false, nullptr, 0, 0},
    {"vrdeextpack", kText, false, nullptr, 0, 0},
    {"vrdeproperty", kText, false, nullptr, 0, 0},
    {"vrdemulticon", kOnOff, false, nullptr, 0, 0},
    {"vrdereusecon", kOnOff, false, nullptr, 0, 0},
};

// Canonical setting names for options VirtualBox renamed over the years.
std::string canonical_setting(const std::string& base) {
  // Both spellings of a renamed option must write the same settings key, because cmd_showvminfo
  // reads just the older one. Without this, --clipboard-mode would be stored but not shown.
  if (base == "audio-driver") return "audio";
  if (base == "clipboard-mode") return "clipboard";
  if (base == "drag-and-drop") return "draganddrop";
  return base;
}

bool parse_nat_rule(const std::string& text, NatRule& r) {
  std::vector<std::string> f;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    // For the last field comma is npos, and substr with that count takes the rest of the text.
    // Empty fields are kept, so the count below is the number of commas plus one.
    f.push_back(text.substr(pos, comma == std::string::npos ? comma : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  if (f.size() != 6) return false;
  long long hp, gp;
  if (f[1] != "tcp" && f[1] != "udp") return false;
  // The range is checked on the long long before the cast to int further down, so the cast cannot
  // lose digits. Port 0 is refused.
  if (!parse_int(f[3], hp) || hp < 1 || hp > 65535) return false;
  if (!parse_int(f[5], gp) || gp < 1 || gp > 65535) return false;
  in_addr addr;
  // An address may be left out, but one that is given has to be a dotted IPv4 address. The
  // converted addr is thrown away, since the rule keeps the text as written.
  if (!f[2].empty() && inet_pton(AF_INET, f[2].c_str(), &addr) != 1) return false;
  if (!f[4].empty() && inet_pton(AF_INET, f[4].c_str(), &addr) != 1) return false;
  r.name = f[0];
  r.proto = f[1];
  r.host_ip = f[2];
  r.host_port = static_cast<int>(hp);
  r.guest_ip = f[4];
  r.guest_port = static_cast<int>(gp);
  return true;
}

// Follows ostype_description, which gives "" for an id it refuses. Unlisted ids such as
// "Debian_64" are therefore valid too.
bool valid_ostype(const std::string& id) { return !ostype_description(id).empty(); }

// Fills in the settings of a new machine. Set m.ostype and m.uuid before calling it, because the
// I/O APIC setting and the MAC address are derived from them. It overwrites the keys it touches,
// so it belongs before any setting the caller wants to keep.
void apply_defaults(Machine& m) {
  m.settings["memory"] = "128";
  m.settings["cpus"] = "1";
  m.settings["cpuexecutioncap"] = "100";
  m.settings["vram"] = "8";
  m.settings["acpi"] = "on";
  // Looks for "_64" anywhere in the id, so "Linux26_64" gets "on" and "Linux26" gets "off". A
  // later modifyvm --ostype does not work this out again.
  m.settings["ioapic"] = m.ostype.find("_64") != std::string::npos ? "on" : "off";
  m.settings["hwvirtex"] = "on";
  m.settings["nestedpaging"] = "on";
  m.settings["pae"] = "on";
  m.settings["firmware"] = "bios";
  m.settings["chipset"] = "piix3";
  m.settings["boot1"] = "floppy";
  m.settings["boot2"] = "dvd";
  m.settings["boot3"] = "disk";
  m.settings["boot4"] = "none";
  m.settings["nic1"] = "nat";
  m.settings["nictype1"] = "82540EM";
  m.settings["cableconnected1"] = "on";
  m.settings["nicspeed1"] = "0";
  char mac[16];
  // The address is a fixed six-digit prefix and the low 24 bits of the UUID's hash as six hex
  // digits: low bits 0xAB give 0800270000AB. That is 12 characters and a terminator, which fits in
  // mac. Deriving it from the UUID gives different machines different addresses in most cases
  // without a counter to keep.
  snprintf(mac, sizeof mac, "080027%06X",
           static_cast<unsigned>(std::hash<std::string>()(m.uuid) & 0xffffff));
  m.settings["macaddress1"] = mac;
  for (int i = 2; i <= 8; ++i) m.settings["nic" + std::to_string(i)] = "none";
  m.settings["usb"] = "off";
  m.settings["audio"] = "default";
  m.settings["clipboard"] = "disabled";
  m.settings["draganddrop"] = "disabled";
  m.settings["vrde"] = "off";
  m.settings["uart1"] = "off";
  m.settings["uart2"] = "off";
  m.settings["lpt1"] = "off";
  m.settings["lpt2"] = "off";
}

// Removes the entries directly inside dir and then dir itself. It does not descend: a subdirectory
// stays, and then the final rmdir fails and leaves dir in place too. A directory that does not
// exist is simply skipped.
void remove_tree_files(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    unlink((dir + "/" + n).c_str());
  }
  closedir(d);
  rmdir(dir.c_str());
}

// The pointer leads into m.bandwidth_groups, so it is valid until that vector grows or shrinks.
// Null when no group has the name; the comparison is case-sensitive.
BandwidthGroup* find_group(Machine& m, const std::string& name) {
  for (auto& g : m.bandwidth_groups)
    if (g.name == name) return &g;
  return nullptr;
}

// Accepts a run of digits with at most one unit letter after it. In "800K" the first non-digit is
// at 3 and 3 + 1 is the length, so it passes; "10KB" fails that test, and "K" fails because there
// is no digit in front. The size of the number is not looked at.
bool valid_limit(const std::string& s) {
  if (s.empty()) return false;
  size_t digits = s.find_first_not_of("0123456789");
  if (digits == 0) return false;
  if (digits == std::string::npos) return true;
  return digits + 1 == s.size() && std::string("kmgKMG").find(s.back()) != std::string::npos;
}

}  // namespace

// Tries the table first, ignoring case, and then builds a name from the id itself. The empty
// result is how valid_ostype learns that an id is refused.
std::string ostype_description(const std::string& id) {
  for (const auto& o : kOsTypes)
    if (to_lower(id) == to_lower(o.id)) return o.description;
  // Limits unlisted ids to 64 letters, digits and underscores, so spaces, quotes and line breaks
  // cannot get into the output through the type id.
  if (id.empty() || id.size() > 64 ||
      id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
          std::string::npos)
    return "";
  size_t n = id.size();
  // "Debian_64" becomes "Debian (64-bit)". The length test asks for something in front of the
  // suffix, so a bare "_64" is returned unchanged.
  if (n > 3 && id.compare(n - 3, 3, "_64") == 0) return id.substr(0, n - 3) + " (64-bit)";
  return id;
}

// The caller gets a copy of the machine, so changes take effect once it calls save_machine. The
// registry is handed back through reg for commands that go on to change and save it. The checks
// rely on vbox_fail not returning.
Machine open_vm(Ctx& c, Registry& reg, const std::string& name) {
  load_registry(c.paths, reg);
  Machine m;
  if (!find_machine(reg, name, m))
    vbox_fail(kObjectNotFound, "Could not find a registered machine named '" + name + "'",
              "VirtualBoxWrap", "IVirtualBox", "FindMachine(name)");
  // Without its settings file a machine can only be looked at and removed.
  if (m.inaccessible && c.sub != "showvminfo" && c.sub != "unregistervm")
    vbox_fail(kAccessDenied,
              "The object functionality is limited\nCould not open the settings file '" +
                  m.cfgfile + "' (VERR_FILE_NOT_FOUND)",
              "MachineWrap", "IMachine", "GetAccessible()");
  // This comes before the caller looks at the state. Otherwise a machine whose VM process was
  // killed would still count as running, and need_write_lock would keep refusing changes to it.
  reap_dead_session(c.paths, m);
  return m;
}

namespace {

// Registers a VM called name from folder/name/name.vbox with a disk
// folder/name/name.vdi, as another slot's task would have it. With gone its
// files are removed again (the slot was removed, the registration stayed).
// Called with the lock held; the registry is saved. The VM's UUID, or "".
std::string register_foreign_vm(Ctx& c, Registry& reg, const std::string& name,
                                const std::string& folder_base, bool gone) {
  // Makes the folder and the disk first, then the settings file, and the registry entry last, so a
  // failed write returns "" with the saved registry unchanged.
  std::string base = absolute_path(folder_base);
  // mkdir creates the last component of the path, so the parent of the base folder has to exist
  // already.
  if (!is_directory(base)) mkdir(base.c_str(), 0755);
  char real[PATH_MAX];
  // realpath needs an existing path, which is why it follows the mkdir. If it fails, the absolute
  // path is kept. register_twin resolves its folder in the same way, and the two must agree for
  // the clean-up to find the files.
  if (realpath(base.c_str(), real)) base = real;
  std::string folder = base + "/" + name;
  std::string cfg = folder + "/" + name + ".vbox";
  std::string disk = folder + "/" + name + ".vdi";
  mkdir(folder.c_str(), 0755);
  if (!write_file_atomic(disk, std::string(4096, 'f'))) return "";
  Machine m;
  m.cfgfile = cfg;
  m.uuid = new_uuid();
  m.name = name;
  m.ostype = "Linux26_64";
  m.description = "another task";
  // Comes after the UUID and the OS type are set, since both feed into the defaults.
  apply_defaults(m);
  m.state_change_time = now();
  StorageController ctl;
  ctl.name = "Hard Disk Controller";
  ctl.bus = "sata";
  ctl.model = "IntelAhci";
  ctl.portcount = 3;
  m.controllers.push_back(ctl);
  Medium md;
  md.uuid = new_uuid();
  md.type = "hdd";
  md.location = disk;
  // The identity describes the file on disk, so the image has to be written before this point.
  md.identity = file_identity(disk);
  Attachment at;
  // Attachments refer to their controller by name, not by position. A different name here would
  // leave the disk out of the showvminfo output.
  at.controller = ctl.name;
  at.type = "hdd";
  at.medium = disk;
  at.uuid = md.uuid;
  m.attachments.push_back(at);
  if (!save_machine(m)) return "";
  reg.machines.push_back({m.uuid, cfg, m.name});
  // The settings file was needed just long enough to be written once. Now the registry entry stays
  // and points at a file that is gone, which is the state open_vm treats as inaccessible. The disk
  // is not entered in the media list, since it no longer exists either.
  if (gone) {
    unlink(cfg.c_str());
    unlink(disk.c_str());
    rmdir(folder.c_str());
  } else {
    reg.media.push_back(md);
  }
  save_registry(c.paths, reg);
  svc_log(c.paths, "Registered machine '" + m.name + "' {" + m.uuid + "} from '" + cfg + "'");
  return m.uuid;
}

// A twin whose run has ended cleans its VM up: unregistered, its files gone.
void expire_twins(Ctx& c) {
  // Works in two passes: it collects the marker paths and closes the directory, then handles the
  // markers, because handling one deletes it from the directory being read. The lock is taken anew
  // for each expired twin, so the caller must not hold it.
  DIR* d = opendir(c.paths.sim_dir.c_str());
  if (!d) return;
  std::vector<std::string> markers;
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, "twin_", 5) == 0) markers.push_back(c.paths.sim_dir + "/" + e->d_name);
  }
  closedir(d);
  for (const std::string& marker : markers) {
    // "<expiry> <uuid> <settings file>"
    std::string text;
    // A marker that cannot be read leaves text empty, gives no words and is skipped by the field
    // count below.
    read_text_file(marker, text);
    std::vector<std::string> w = split_words(text);
    double expiry = 0;
    // Skips a marker that is malformed or not yet due. It stays in place and is looked at again
    // the next time this runs.
    if (w.size() != 3 || !parse_double(w[0], expiry) || now() < expiry) continue;
    SimLock lock(c.paths);
    Registry reg;
    load_registry(c.paths, reg);
    // Matches by UUID rather than by name, so a newer machine that has taken the same name is left
    // registered. If the twin was unregistered in the meantime, nothing matches and the clean-up
    // carries on.
    for (size_t i = 0; i < reg.machines.size(); ++i) {
      if (reg.machines[i].uuid != w[1]) continue;
      reg.machines.erase(reg.machines.begin() + static_cast<long>(i));
      break;
    }
    std::string folder = w[2].substr(0, w[2].rfind('/'));
    // Drops the five characters of ".vbox": "/s/vm/vm.vbox" gives the disk "/s/vm/vm.vdi", and the
    // folder above is "/s/vm". This has to match the layout that register_foreign_vm creates.
    std::string disk = w[2].substr(0, w[2].size() - 5) + ".vdi";
    for (size_t i = 0; i < reg.media.size(); ++i) {
      if (reg.media[i].location != disk) continue;
      reg.media.erase(reg.media.begin() + static_cast<long>(i));
      break;
    }
    save_registry(c.paths, reg);
    unlink(w[2].c_str());
    unlink(disk.c_str());
    // rmdir removes an empty directory, so both files go first. If something else was put in the
    // folder, it stays.
    rmdir(folder.c_str());
    // The marker goes after the files. If the call is cut short before this, the marker is still
    // there and a later call repeats the steps, which do no harm when part of the work is already
    // done.
    unlink(marker.c_str());
    svc_log(c.paths, "Unregistered machine {" + w[1] + "} and deleted its files (its run ended)");
  }
}

}  // namespace

// Runs before the command's own work and must be called without the lock, which both halves take
// for themselves. The marker foreign_<name> in the sim directory records that a VM was made, so
// one that a test unregisters does not come back on the next call.
void make_foreign_vms(Ctx& c) {
  expire_twins(c);
  for (const auto& f : c.conf.foreign_vms) {
    std::string marker = c.paths.sim_dir + "/foreign_" + f.name;
    if (path_exists(marker)) continue;
    SimLock lock(c.paths);
    Registry reg;
    load_registry(c.paths, reg);
    // The marker is written before the VM is registered. If it cannot be written the VM is
    // skipped, as it would otherwise be registered again on each call.
    if (!append_file(marker, f.folder + "\n")) continue;
    register_foreign_vm(c, reg, f.name, f.folder, f.gone);
  }
}

void register_twin(Ctx& c, const std::string& name, const std::string& arg) {
  std::vector<std::string> w = split_words(arg);
  if (w.empty() || name.empty()) return;
  // A relative folder is taken from the directory of sim.conf, not from the caller's working
  // directory.
  std::string folder = w[0][0] == '/' ? w[0] : c.conf.dir + "/" + w[0];
  // A lifetime of 0, also the result of leaving SECONDS out, means the twin stays: no marker is
  // written and expire_twins does not see it.
  double lifetime = 0;
  if (w.size() > 1) parse_double(w[1], lifetime);
  SimLock lock(c.paths);
  Registry reg;
  load_registry(c.paths, reg);
  Machine other;
  if (find_machine(reg, name, other)) return;
  std::string uuid = register_foreign_vm(c, reg, name, folder, false);
  if (uuid.empty() || lifetime <= 0) return;
  // Repeats the path resolution of register_foreign_vm, which by now has created the folder. The
  // marker then names the settings file exactly as it was registered.
  std::string base = absolute_path(folder);
  char real[PATH_MAX];
  if (realpath(base.c_str(), real)) base = real;
  char expiry[64];
  // Stores the moment of expiry instead of the duration, as the check happens in a later process.
  // With now() at 1000.5 and a lifetime of 30 the text is "1030.500".
  snprintf(expiry, sizeof expiry, "%.3f", now() + lifetime);
  write_file_atomic(
      c.paths.sim_dir + "/twin_" + name,
      std::string(expiry) + " " + uuid + " " + base + "/" + name + "/" + name + ".vbox\n");
}

// Call it after open_vm, which has already marked a machine with a dead VM process as aborted. It
// trusts m.state and does not look at the process itself.
void need_write_lock(const Machine& m) {
  if (is_session_state(m.state))
    vbox_fail(kInvalidObjectState,
              "The machine '" + m.name + "' is already locked for a session (or being unlocked)",
              "MachineWrap", "IMachine", "LockMachine(session, write)");
}

// Arguments are checked before the lock is taken, and clashes with existing files and machines
// before anything is created, so a call refused for those reasons leaves no folder behind.
int cmd_createvm(Ctx& c, const Args& a) {
  std::string name, base, ostype = "Other", uuid;
  bool reg_it = false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Fetches the argument after the current option and moves i onto it, so the loop does not take
    // the value for an option. Call it once per option.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= a.size()) syntax_fail("Missing argument to '" + a[i] + "'");
      return a[++i];
    };
    // Options are accepted with one or two dashes where both are listed. The values of --groups
    // and --platform-architecture are consumed and dropped, and --default is accepted without any
    // effect.
    if (a[i] == "--name" || a[i] == "-name")
      name = value();
    else if (a[i] == "--basefolder" || a[i] == "-basefolder")
      base = value();
    else if (a[i] == "--ostype" || a[i] == "-ostype")
      ostype = value();
    else if (a[i] == "--uuid" || a[i] == "-uuid")
      uuid = value();
    else if (a[i] == "--groups" || a[i] == "--platform-architecture")
      value();
    else if (a[i] == "--register" || a[i] == "-register")
      reg_it = true;
    else if (a[i] == "--default") {
    } else
      syntax_fail("Invalid parameter '" + a[i] + "'");
  }
  if (name.empty()) syntax_fail("Parameter --name is required");
  if (!valid_ostype(ostype))
    vbox_fail(kInvalidArg, "Guest OS type '" + ostype + "' is invalid", "VirtualBoxWrap",
              "IVirtualBox", "CreateMachine(...)");
  // Without --basefolder the machine goes to "VirtualBox VMs" under HOME, or under /tmp when HOME
  // is not set.
  if (base.empty()) {
    const char* home = getenv("HOME");
    base = std::string(home ? home : "/tmp") + "/VirtualBox VMs";
  }
  base = absolute_path(base);
  // The name becomes both a folder and a file name, so a slash in it would put the machine in a
  // different directory.
  if (name.find('/') != std::string::npos)
    vbox_fail(kInvalidArg, "Invalid machine name '" + name + "'", "VirtualBoxWrap", "IVirtualBox",
              "CreateMachine(...)");
  std::string folder = base + "/" + name;
  std::string cfg = folder + "/" + name + ".vbox";
  SimLock lock(c.paths);
  Registry reg;
  load_registry(c.paths, reg);
  // Tests the file, not the registry, so the settings file of a machine that was unregistered
  // without --delete also blocks a new one. Done under the lock, so another call cannot create the
  // file between the test and the write.
  if (path_exists(cfg))
    vbox_fail(kFileError, "Machine settings file '" + cfg + "' already exists", "MachineWrap",
              "IMachine", "CreateMachine(...)");
  Machine other;
  // A name that is already taken matters just when the new machine is to be registered, so without
  // --register this test is skipped.
  if (reg_it && find_machine(reg, name, other))
    vbox_fail(kObjectInUse,
              "A machine named '" + name + "' is already registered ('" + other.cfgfile + "')",
              "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)");
  if (!is_directory(base) && mkdir(base.c_str(), 0755) != 0)
    vbox_fail(kFileError, "Could not create the machine folder '" + base + "'", "MachineWrap",
              "IMachine", "CreateMachine(...)");
  // A folder that already exists is accepted, for example one left by an earlier machine, since
  // the test above showed that it holds no settings file of this name.
  if (mkdir(folder.c_str(), 0755) != 0 && !is_directory(folder))
    vbox_fail(kFileError, "Could not create the machine folder '" + folder + "'", "MachineWrap",
              "IMachine", "SaveSettings()");
  Machine m;
  m.cfgfile = cfg;
  m.uuid = uuid.empty() ? new_uuid() : uuid;
  m.name = name;
  m.ostype = ostype;
  apply_defaults(m);
  m.state = "poweroff";
  m.state_change_time = now();
  if (!save_machine(m))
    vbox_fail(kFileError, "Could not write the settings file '" + cfg + "'", "MachineWrap",
              "IMachine", "SaveSettings()");
  // Without --register the machine exists as a settings file alone, and commands cannot find it
  // until registervm is given that file. The settings are saved first so that the registry does
  // not point at a missing file.
  if (reg_it) {
    reg.machines.push_back({m.uuid, cfg, m.name});
    save_registry(c.paths, reg);
    svc_log(c.paths, "Registered machine '" + name + "' {" + m.uuid + "}");
  }
  out("Virtual machine '" + name + "' is created" + (reg_it ? " and registered" : "") +
      ".\nUUID: " + m.uuid + "\nSettings file: '" + cfg + "'\n");
  return 0;
}

// Takes a settings file instead of a name and brings back the machine along with the media it
// uses. Nothing is saved until the UUID and the name are both known to be free.
int cmd_registervm(Ctx& c, const Args& a) {
  if (a.size() != 1) syntax_fail("Incorrect number of parameters");
  std::string cfg = absolute_path(a[0]);
  SimLock lock(c.paths);
  Registry reg;
  load_registry(c.paths, reg);
  Machine m;
  if (!path_exists(cfg))
    vbox_fail(kFileError,
              "Could not find an open settings file at '" + cfg + "' (VERR_FILE_NOT_FOUND)",
              "VirtualBoxWrap", "IVirtualBox", "OpenMachine(settings file)");
  if (!load_machine(cfg, m))
    vbox_fail(kFileError, "Could not read the settings file '" + cfg + "'", "VirtualBoxWrap",
              "IVirtualBox", "OpenMachine(settings file)");
  // This also catches registering the same file twice, because the file carries its UUID.
  for (const auto& rm : reg.machines)
    if (rm.uuid == m.uuid)
      vbox_fail(kObjectInUse,
                "Trying to open a VM config '" + cfg +
                    "' which has the same UUID as an existing virtual machine",
                "VirtualBoxWrap", "IVirtualBox", "OpenMachine(settings file)");
  Machine other;
  // A copy with a UUID of its own can still clash by name. It is refused, as later commands would
  // have two machines to choose from.
  if (find_machine(reg, m.name, other))
    vbox_fail(kObjectInUse, "A machine named '" + m.name + "' is already registered",
              "VirtualBoxWrap", "IVirtualBox", "RegisterMachine(machine)");
  reg.machines.push_back({m.uuid, cfg, m.name});
  // The media the machine uses become known again.
  for (const auto& at : m.attachments) {
    // An empty drive has no medium to register.
    if (at.medium.empty()) continue;
    bool known = false;
    // Media are compared by path. One that is already known keeps its entry and UUID, even if the
    // attachment recorded a different one.
    for (const auto& md : reg.media) known = known || md.location == at.medium;
    if (known) continue;
    Medium md;
    // Reuses the UUID stored in the attachment, so that the registry and the settings file agree.
    md.uuid = at.uuid.empty() ? new_uuid() : at.uuid;
    // Translates drive types into medium types: "dvddrive" to "dvd" and "fdd" to "floppy", with
    // anything else taken as a hard disk.
    md.type = at.type == "dvddrive" ? "dvd" : at.type == "fdd" ? "floppy" : "hdd";
    md.location = at.medium;
    md.identity = file_identity(at.medium);
    reg.media.push_back(md);
  }
  save_registry(c.paths, reg);
  // The file may still describe a VM process that has ended since it was written, so its state is
  // put right at registration.
  reap_dead_session(c.paths, m);
  svc_log(c.paths, "Registered machine '" + m.name + "' {" + m.uuid + "} from '" + cfg + "'");
  return 0;
}

// Without --delete the registry entry goes and the files stay, so registervm can bring the machine
// back. With --delete its disks, logs, snapshots and settings go too.
int cmd_unregistervm(Ctx& c, const Args& a) {
  if (a.empty()) syntax_fail("VM name required");
  bool del = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--delete" || a[i] == "-delete" || a[i] == "--delete-all")
      del = true;
    else
      syntax_fail("Invalid parameter '" + a[i] + "'");
  }
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  if (is_session_state(m.state))
    vbox_fail(kInvalidObjectState,
              "Cannot unregister the machine '" + m.name + "' while it is locked", "MachineWrap",
              "IMachine", "Unregister(detach all, keep disks)");
  // The machine leaves the list before the disks are looked at. If it were still in there, the
  // sharing test below would find it using its own disks and keep them all.
  for (size_t i = 0; i < reg.machines.size(); ++i)
    if (reg.machines[i].uuid == m.uuid) {
      reg.machines.erase(reg.machines.begin() + static_cast<long>(i));
      break;
    }
  if (del) {
    // Hard disks still attached go with the machine, unless another
    // registered machine uses them too.
    for (const auto& at : m.attachments) {
      // DVD and floppy images are left alone, because an installer image usually belongs to the
      // user and not to the machine.
      if (at.type != "hdd" || at.medium.empty()) continue;
      bool shared = false;
      for (const auto& rm : reg.machines) {
        Machine o;
        // A machine whose settings file cannot be loaded does not count as a user of the disk.
        if (!load_machine(rm.cfgfile, o)) continue;
        for (const auto& oa : o.attachments) shared = shared || oa.medium == at.medium;
      }
      if (shared) continue;
      unlink(at.medium.c_str());
      for (size_t i = 0; i < reg.media.size(); ++i)
        if (reg.media[i].location == at.medium) {
          reg.media.erase(reg.media.begin() + static_cast<long>(i));
          break;
        }
    }
    std::string folder = m.folder();
    std::string logs = folder + "/Logs";
    // The subfolders go first, since the rmdir of the machine folder works on an empty directory.
    // Any other file in it makes that rmdir fail, and the folder is kept.
    remove_tree_files(logs);
    remove_tree_files(folder + "/Snapshots");
    unlink(m.cfgfile.c_str());
    unlink((m.cfgfile + "-prev").c_str());
    rmdir(folder.c_str());
    progress();
  }
  // One save covers both the machine and the media removed above. A refusal earlier in the command
  // leaves the stored registry as it was.
  save_registry(c.paths, reg);
  svc_log(c.paths, "Unregistered machine '" + m.name + "' {" + m.uuid + "}" +
                       (del ? " and deleted its files" : ""));
  return 0;
}

// Options are applied in order to the copy in memory and saved once at the end, so they take
// effect together or not at all. With "--memory 512 --cpus 99" the second option is refused, since
// the limit is 32, and the memory size stays unchanged as well.
int cmd_modifyvm(Ctx& c, const Args& a) {
  if (a.empty()) syntax_fail("Not enough parameters");
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  // Checked after the lookup, so an unknown machine is reported as such even when no options are
  // given.
  if (a.size() == 1) syntax_fail("Not enough parameters");
  need_write_lock(m);
  for (size_t i = 1; i < a.size(); ++i) {
    std::string opt = a[i];
    if (opt.compare(0, 2, "--") != 0) syntax_fail("Invalid parameter '" + opt + "'");
    std::string body = opt.substr(2);
    std::string base = body, index;
    // Splits the trailing digits off: "natpf1" becomes base "natpf" and index "1", and "nic12"
    // becomes "nic" and "12". The full name stays in body for options that take no index.
    while (!base.empty() && isdigit(static_cast<unsigned char>(base.back()))) {
      index.insert(index.begin(), base.back());
      base.pop_back();
    }
    const OptionRule* known = nullptr;
    // An indexed row needs digits and matches on the base, so a plain "--nic" is unknown. Other
    // rows match the whole name, so "--memory1" is unknown too.
    for (const auto& s : kModifyOptions) {
      if (s.indexed && !index.empty() && base == s.name) known = &s;
      if (!s.indexed && body == s.name) known = &s;
    }
    if (!known) syntax_fail("Unknown option: " + opt);
    if (known->indexed) {
      // For indexed options lo and hi bound the number in the name: "--nic9" is refused because
      // the row allows 1 to 8.
      long long n = 0;
      parse_int(index, n);
      if (n < known->lo || n > known->hi)
        vbox_fail(kInvalidArg, "Invalid index in '" + opt + "'", "MachineWrap", "IMachine");
    }
    if (i + 1 >= a.size()) syntax_fail("Missing argument to '" + opt + "'");
    std::string v = a[++i];
    // Rebuilds the settings key: "nic" and "1" give "nic1", while "clipboard-mode" gives
    // "clipboard". The index is appended in both cases, so a row without an index must not have a
    // name that ends in a digit, or the key would repeat it.
    std::string key = canonical_setting(known->indexed ? base : body) + index;
    // The cases below carry on as if this does not return; it depends on vbox_fail leaving the
    // function.
    auto bad = [&]() {
      vbox_fail(kInvalidArg, "Invalid " + opt + " argument '" + v + "'", "MachineWrap", "IMachine");
    };
    long long n;
    switch (known->kind) {
      case kOnOff:
        if (v != "on" && v != "off") bad();
        m.settings[key] = v;
        break;
      case kInt:
        if (!parse_int(v, n)) bad();
        // With an indexed option lo and hi are already used for the adapter number, so the value
        // just has to be 0 or more. Applying them to --nicspeed1 would cap the speed at 8.
        if (known->indexed ? n < 0 : (n < known->lo || n > known->hi)) bad();
        m.settings[key] = std::to_string(n);
        break;
      case kChoice:
        // The bars on both sides make it a match on a whole entry: "piix" is not found in
        // "|piix3|ich9|", while "piix3" is.
        if (std::string(known->choices).find("|" + v + "|") == std::string::npos) bad();
        m.settings[key] = v;
        break;
      case kPorts:
        // Takes a list of ports and ranges such as "3389,5000-5010", or the word "default". This
        // looks at the characters alone, not at the order or size of the numbers.
        if (v.empty() || v.find_first_not_of("0123456789,-") != std::string::npos) {
          if (v != "default") bad();
        }
        m.settings[key] = v;
        break;
      case kOsType:
        if (!valid_ostype(v)) bad();
        // Changes the type and nothing else: the settings that apply_defaults derived from the old
        // type stay.
        m.ostype = v;
        break;
      case kText:
        if (key == "name") {
          // The same limits as for a new machine in cmd_createvm. Renaming changes the name inside
          // the settings file; the file and its folder keep theirs.
          if (v.empty() || v.find('/') != std::string::npos) bad();
          m.name = v;
        } else if (key == "description") {
          m.description = v;
        } else {
          m.settings[key] = v;
        }
        break;
      case kPair:
        // Takes either "off" or two numbers, which are stored together: "--uart1 1016 4" is kept
        // as "1016 4". This is the one kind besides "natpf delete" that uses a second argument.
        if (v == "off") {
          m.settings[key] = "off";
        } else {
          // The bounds test comes first, since a[i + 1] is read right after it. The numbers are
          // parsed as a check and n is not used further.
          if (i + 1 >= a.size() || !parse_int(v, n) || !parse_int(a[i + 1], n)) bad();
          m.settings[key] = v + " " + a[++i];
        }
        break;
      case kNatPf:
        // The word "delete" cannot be mistaken for a rule, because a rule needs five commas.
        if (v == "delete") {
          if (i + 1 >= a.size()) syntax_fail("Missing argument to '" + opt + " delete'");
          std::string rule = a[++i];
          bool found = false;
          for (size_t r = 0; r < m.nat_rules.size(); ++r)
            if (m.nat_rules[r].name == rule) {
              m.nat_rules.erase(m.nat_rules.begin() + static_cast<long>(r));
              found = true;
              // Stops at the first match, as the erase has shifted the entries behind it.
              break;
            }
          if (!found)
            vbox_fail(kInvalidArg, "A NAT rule named '" + rule + "' does not exist",
                      "NATEngineWrap", "INATEngine", "RemoveRedirect(rule)");
        } else {
          NatRule r;
          if (!parse_nat_rule(v, r))
            vbox_fail(kInvalidArg, "Invalid NAT rule '" + v + "'", "NATEngineWrap", "INATEngine",
                      "AddRedirect(...)");
          for (const auto& o : m.nat_rules) {
            // Rules may be unnamed, and any number of those can exist side by side, so empty names
            // are not compared.
            if (!r.name.empty() && o.name == r.name)
              vbox_fail(kInvalidArg, "A NAT rule of this name already exists", "NATEngineWrap",
                        "INATEngine", "AddRedirect(...)");
            if (o.proto == r.proto && o.host_port == r.host_port && o.host_ip == r.host_ip)
              vbox_fail(kInvalidArg, "A NAT rule for this host port already exists",
                        "NATEngineWrap", "INATEngine", "AddRedirect(...)");
          }
          m.nat_rules.push_back(r);
        }
        break;
    }
  }
  if (!save_machine(m))
    vbox_fail(kFileError, "Could not write the settings file '" + m.cfgfile + "'", "MachineWrap",
              "IMachine", "SaveSettings()");
  return 0;
}

int cmd_showvminfo(Ctx& c, const Args& a) {
  if (a.empty()) syntax_fail("VM name or UUID required");
  bool mr = false;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a[i] == "--machinereadable" || a[i] == "-machinereadable")
      mr = true;
    else if (a[i] == "--details" || a[i] == "-details") {
    } else
      syntax_fail("Invalid parameter '" + a[i] + "'");
  }
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  // From here on the command works on its own copy, so the lock is given back before the output is
  // built and printed. A poller then holds up the VM process and other calls no longer than the
  // load takes.
  lock.release();
  std::string t;
  // A key with a space or a dash is quoted as well, so the disk line reads "Hard Disk
  // Controller-0-0"="/path/disk.vdi" while the name line has a plain key.
  auto kv = [&](const std::string& k, const std::string& v) {
    bool plain_key = k.find_first_of(" -") == std::string::npos;
    t += (plain_key ? k : quote_value(k)) + "=" + quote_value(v) + "\n";
  };
  // Ends early because the remaining output would be made of defaults, not of what the machine was
  // set to.
  if (m.inaccessible) {
    // All the service still knows of a machine whose settings file is gone.
    if (mr) {
      kv("name", m.name);
      kv("UUID", m.uuid);
      kv("CfgFile", m.cfgfile);
      kv("accessible", "off");
    } else {
      t += "Name:                       " + m.name + "\nUUID:                       " + m.uuid +
           "\nConfig file:                " + m.cfgfile +
           "\nAccess error details:\nCould not open the settings file '" + m.cfgfile +
           "' (VERR_FILE_NOT_FOUND)\n";
    }
    out(t);
    return 0;
  }
  // What a poller sees: a fault's state, a lingering live snapshot, or the
  // VM's own.
  std::string shown = m.state;
  // The lingering state replaces running and paused alone. A VM that stops or crashes in the
  // meantime shows that at once, and after shown_until the real state is back.
  if (!m.shown_state.empty() && now() < m.shown_until &&
      (m.state == "running" || m.state == "paused"))
    shown = m.shown_state;
  // Comes last, so a state given by a fault rule wins over both of the others. The stored machine
  // is not changed.
  if (c.fault && c.fault->action == "state") shown = c.fault->arg;
  // Prints the value bare, for numbers. It does no escaping, so text belongs in kv.
  auto kn = [&](const std::string& k, const std::string& v) { t += k + "=" + v + "\n"; };
  std::string desc = ostype_description(m.ostype);
  if (mr) {
    kv("name", m.name);
    kv("Encryption", "disabled");
    kv("groups", "/");
    kv("ostype", desc.empty() ? m.ostype : desc);
    kv("UUID", m.uuid);
    kv("CfgFile", m.cfgfile);
    kv("SnapFldr", m.folder() + "/Snapshots");
    kv("LogFldr", m.folder() + "/Logs");
    kv("description", m.description);
    // The fallbacks match apply_defaults, for settings files that lack a key.
    kn("memory", m.setting("memory", "128"));
    kn("vram", m.setting("vram", "8"));
    kn("cpus", m.setting("cpus", "1"));
    kn("cpuexecutioncap", m.setting("cpuexecutioncap", "100"));
    kv("chipset", m.setting("chipset", "piix3"));
    // Any value except "bios" is shown as "EFI", so efi, efi32 and efi64 look the same here.
    kv("firmware", m.setting("firmware", "bios") == "bios" ? "BIOS" : "EFI");
    kv("acpi", m.setting("acpi", "on"));
    kv("ioapic", m.setting("ioapic", "off"));
    kv("pae", m.setting("pae", "on"));
    kv("hwvirtex", m.setting("hwvirtex", "on"));
    kv("nestedpaging", m.setting("nestedpaging", "on"));
    for (int i = 1; i <= 4; ++i)
      kv("boot" + std::to_string(i), m.setting("boot" + std::to_string(i), "none"));
    kv("VMState", shown);
    // The time belongs to the stored state. It does not move when a different state is shown in
    // its place.
    kv("VMStateChangeTime", iso_time(m.state_change_time));
    int ci = 0;
    for (const auto& ctl : m.controllers) {
      std::string n = std::to_string(ci++);
      kv("storagecontrollername" + n, ctl.name);
      kv("storagecontrollertype" + n, ctl.model);
      kv("storagecontrollerinstance" + n, "0");
      kv("storagecontrollermaxportcount" + n, ctl.bus == "sata"     ? "30"
                                              : ctl.bus == "floppy" ? "1"
                                                                    : "16");
      kv("storagecontrollerportcount" + n, std::to_string(ctl.portcount));
      kv("storagecontrollerbootable" + n, ctl.bootable ? "on" : "off");
      for (const auto& at : m.attachments) {
        // Attachments are one list for the whole machine and are sorted under their controllers
        // here by name.
        if (at.controller != ctl.name) continue;
        std::string pd = std::to_string(at.port) + "-" + std::to_string(at.device);
        kv(ctl.name + "-" + pd, at.medium.empty() ? "emptydrive" : at.medium);
        if (!at.uuid.empty()) kv(ctl.name + "-ImageUUID-" + pd, at.uuid);
      }
    }
    for (int i = 1; i <= 8; ++i) {
      std::string n = std::to_string(i);
      std::string nic = m.setting("nic" + n, "none");
      if (nic == "nat") kv("natnet" + n, m.setting("natnet" + n, "nat"));
      if (nic == "bridged") kv("bridgeadapter" + n, m.setting("bridgeadapter" + n, ""));
      // An adapter set to "none" prints its nic line and none of these details.
      if (nic != "none") {
        kv("macaddress" + n, m.setting("macaddress" + n, "080027000000"));
        kv("cableconnected" + n, m.setting("cableconnected" + n, "on"));
      }
      kv("nic" + n, nic);
      if (nic != "none") {
        kv("nictype" + n, m.setting("nictype" + n, "82540EM"));
        kv("nicspeed" + n, m.setting("nicspeed" + n, "0"));
      }
      if (i == 1) {
        int fi = 0;
        for (const auto& r : m.nat_rules)
          kv("Forwarding(" + std::to_string(fi++) + ")",
             r.name + "," + r.proto + "," + r.host_ip + "," + std::to_string(r.host_port) + "," +
                 r.guest_ip + "," + std::to_string(r.guest_port));
      }
    }
    for (int i = 1; i <= 2; ++i)
      kv("uart" + std::to_string(i), m.setting("uart" + std::to_string(i), "off"));
    for (int i = 1; i <= 2; ++i)
      kv("lpt" + std::to_string(i), m.setting("lpt" + std::to_string(i), "off"));
    kv("audio", m.setting("audio", "default"));
    kv("clipboard", m.setting("clipboard", "disabled"));
    kv("draganddrop", m.setting("draganddrop", "disabled"));
    kv("usb", m.setting("usb", "off"));
    std::string vrde = m.setting("vrde", "off");
    kv("vrde", vrde);
    if (vrde == "on") {
      kn("vrdeport", m.setting("vrdeport", "3389"));
      kv("vrdeaddress", m.setting("vrdeaddress", "0.0.0.0"));
      kv("vrdeauthtype", m.setting("vrdeauthtype", "null"));
      kv("vrdeauthlibrary", m.setting("vrdeauthlibrary", "default"));
      kv("vrdeextpack", m.setting("vrdeextpack", "default"));
    }
    int si = 1;
    for (const auto& sf : m.shared_folders) {
      std::string n = std::to_string(si++);
      kv("SharedFolderNameMachineMapping" + n, sf.name);
      kv("SharedFolderPathMachineMapping" + n, sf.hostpath);
    }
    // Prints nothing when the machine has no current snapshot, because then no UUID matches.
    for (const auto& s : m.snapshots)
      if (s.uuid == m.current_snapshot) {
        kv("CurrentSnapshotName", s.name);
        kv("CurrentSnapshotUUID", s.uuid);
      }
  } else {
    auto line = [&](const std::string& k, const std::string& v) {
      // Pads the key with its colon to 28 columns, so the values line up. A longer key is followed
      // by its value without a space.
      std::string key = k + ":";
      while (key.size() < 28) key += ' ';
      t += key + v + "\n";
    };
    line("Name", m.name);
    line("Guest OS", desc.empty() ? m.ostype : desc);
    line("UUID", m.uuid);
    line("Config file", m.cfgfile);
    line("Memory size", m.setting("memory", "128") + "MB");
    line("Number of CPUs", m.setting("cpus", "1"));
    line("CPU exec cap", m.setting("cpuexecutioncap", "100") + "%");
    std::string st = shown;
    static const struct {
      const char* id;
      const char* text;
    } kHuman[] = {{"poweroff", "powered off"},
                  {"running", "running"},
                  {"paused", "paused"},
                  {"saved", "saved"},
                  {"aborted", "aborted"},
                  {"starting", "starting"},
                  {"saving", "saving"},
                  {"restoring", "restoring"},
                  {"gurumeditation", "guru meditation"}};
    // A state that is not in the table, such as "livesnapshotting" or one set by a fault, is
    // printed as it is.
    for (const auto& h : kHuman)
      if (st == h.id) st = h.text;
    line("State", st + " (since " + iso_time(m.state_change_time) + ")");
    for (const auto& ctl : m.controllers) {
      line("Storage Controller", ctl.name + " (" + ctl.model + ")");
      for (const auto& at : m.attachments)
        if (at.controller == ctl.name)
          t += ctl.name + " (" + std::to_string(at.port) + ", " + std::to_string(at.device) +
               "): " + (at.medium.empty() ? "Empty" : at.medium + " (UUID: " + at.uuid + ")") +
               "\n";
    }
    std::string nic = m.setting("nic1", "none");
    line("NIC 1", nic == "none" ? "disabled"
                                : "MAC: " + m.setting("macaddress1", "") + ", Attachment: " + nic +
                                      ", Cable connected: " + m.setting("cableconnected1", "on"));
    int fi = 0;
    for (const auto& r : m.nat_rules)
      line("NIC 1 Rule(" + std::to_string(fi++) + ")",
           "name = " + r.name + ", protocol = " + r.proto + ", host ip = " + r.host_ip +
               ", host port = " + std::to_string(r.host_port) + ", guest ip = " + r.guest_ip +
               ", guest port = " + std::to_string(r.guest_port));
    for (const auto& sf : m.shared_folders)
      t += "Name: '" + sf.name + "', Host path: '" + sf.hostpath + "' (machine mapping), " +
           (sf.readonly ? "readonly" : "writable") + "\n";
    for (const auto& s : m.snapshots)
      if (s.uuid == m.current_snapshot)
        line("Current snapshot", s.name + " (UUID: " + s.uuid + ")");
    if (!m.description.empty()) t += "Description:\n" + m.description + "\n";
  }
  out(t);
  return 0;
}

// The action comes first and the machine second, unlike cmd_bandwidthctl. The arguments are
// checked in full before the lock is taken.
int cmd_sharedfolder(Ctx& c, const Args& a) {
  if (a.size() < 2) syntax_fail("Not enough parameters");
  const std::string& verb = a[0];
  if (verb != "add" && verb != "remove") syntax_fail("Invalid parameter '" + verb + "'");
  std::string name, hostpath;
  bool ro = false, automount = false, transient = false;
  for (size_t i = 2; i < a.size(); ++i) {
    auto value = [&]() -> const std::string& {
      if (i + 1 >= a.size()) syntax_fail("Missing argument to '" + a[i] + "'");
      return a[++i];
    };
    // Options that describe a new folder are tied to "add", so "remove" with --hostpath is refused
    // as an invalid parameter.
    if (a[i] == "--name" || a[i] == "-name")
      name = value();
    else if (verb == "add" && (a[i] == "--hostpath" || a[i] == "-hostpath"))
      hostpath = value();
    else if (verb == "add" && a[i] == "--readonly")
      ro = true;
    else if (verb == "add" && a[i] == "--automount")
      automount = true;
    else if (verb == "add" && a[i] == "--auto-mount-point")
      value();
    else if (a[i] == "--transient")
      transient = true;
    else
      syntax_fail("Invalid parameter '" + a[i] + "'");
  }
  if (name.empty()) syntax_fail("Parameter --name is required");
  if (verb == "add" && hostpath.empty()) syntax_fail("Parameter --hostpath is required");
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[1]);
  // The two kinds need opposite states: a transient folder needs a live session, and a permanent
  // one needs that there is none.
  if (transient) {
    if (!is_session_state(m.state))
      vbox_fail(kInvalidVmState, "Machine '" + m.name + "' is not currently running", "SessionWrap",
                "ISession");
  } else {
    need_write_lock(m);
  }
  if (verb == "add") {
    // Made absolute so that the stored path does not depend on the directory this call was started
    // from.
    hostpath = absolute_path(hostpath);
    for (const auto& sf : m.shared_folders)
      if (sf.name == name)
        vbox_fail(kObjectInUse, "Shared folder named '" + name + "' already exists", "MachineWrap",
                  "IMachine", "CreateSharedFolder(name, host path)");
    // A missing host directory gives a warning and the folder is still added. The command
    // succeeds.
    if (!is_directory(hostpath))
      warn("Warning: The shared folder path '" + hostpath + "' does not exist on the host\n");
    m.shared_folders.push_back({name, hostpath, ro, automount});
  } else {
    bool found = false;
    for (size_t i = 0; i < m.shared_folders.size(); ++i)
      if (m.shared_folders[i].name == name) {
        m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(i));
        found = true;
        break;
      }
    if (!found)
      vbox_fail(kObjectNotFound, "Could not find a shared folder named '" + name + "'",
                "MachineWrap", "IMachine", "RemoveSharedFolder(name)");
  }
  save_machine(m);
  return 0;
}

// The machine comes first and the action second. "list" has no group name, so its options start at
// index 2 and those of the other actions at 3.
int cmd_bandwidthctl(Ctx& c, const Args& a) {
  if (a.size() < 2) syntax_fail("Not enough parameters");
  const std::string& verb = a[1];
  if (verb != "add" && verb != "set" && verb != "remove" && verb != "list")
    syntax_fail("Invalid parameter '" + verb + "'");
  std::string name, type, limit;
  size_t i = 2;
  if (verb != "list") {
    if (a.size() < 3) syntax_fail("Not enough parameters");
    name = a[2];
    i = 3;
  }
  for (; i < a.size(); ++i) {
    auto value = [&]() -> const std::string& {
      if (i + 1 >= a.size()) syntax_fail("Missing argument to '" + a[i] + "'");
      return a[++i];
    };
    if (verb == "add" && a[i] == "--type")
      type = value();
    else if ((verb == "add" || verb == "set") && a[i] == "--limit")
      limit = value();
    else if (verb == "list" && a[i] == "--machinereadable") {
    } else
      syntax_fail("Invalid parameter '" + a[i] + "'");
  }
  if (verb == "add") {
    // Network bandwidth groups came after 4.2.0; disk groups are older.
    bool network_groups = version_newer_than(c.conf, 4, 2, 0);
    if (type != "disk" && (type != "network" || !network_groups))
      syntax_fail("Invalid type '" + type + "'");
    // An omitted --limit is an empty string, which valid_limit refuses, so this also makes the
    // option mandatory. The same goes for "set" below.
    if (!valid_limit(limit)) syntax_fail("Invalid limit '" + limit + "'");
  }
  if (verb == "set" && !valid_limit(limit)) syntax_fail("Invalid limit '" + limit + "'");
  SimLock lock(c.paths);
  Registry reg;
  Machine m = open_vm(c, reg, a[0]);
  // Listing changes nothing, so it needs no write lock and returns before the save.
  if (verb == "list") {
    for (const auto& g : m.bandwidth_groups)
      out("Name: '" + g.name + "', Type: " + (g.type == "disk" ? "Disk" : "Network") +
          ", Limit: " + g.limit + "\n");
    return 0;
  }
  // "set" is left out on purpose: a limit can be changed while the VM runs, but groups cannot be
  // added or removed then.
  if (verb == "add" || verb == "remove") need_write_lock(m);
  // Looked up once for all three actions: "add" needs it to be null, the other two need it to
  // exist. It is not used after the vector has changed.
  BandwidthGroup* g = find_group(m, name);
  if (verb == "add") {
    if (g)
      vbox_fail(kObjectInUse, "Bandwidth group named '" + name + "' already exists",
                "BandwidthControlWrap", "IBandwidthControl",
                "CreateBandwidthGroup(name, type, limit)");
    m.bandwidth_groups.push_back({name, type, limit});
  } else if (!g) {
    vbox_fail(kObjectNotFound, "Could not find a bandwidth group named '" + name + "'",
              "BandwidthControlWrap", "IBandwidthControl", "GetBandwidthGroup(name)");
  } else if (verb == "set") {
    g->limit = limit;
  } else {
    // The distance from the start of the vector turns the pointer back into a position: the third
    // group gives 2.
    m.bandwidth_groups.erase(m.bandwidth_groups.begin() + (g - m.bandwidth_groups.data()));
  }
  save_machine(m);
  return 0;
}

}  // namespace tqsim
