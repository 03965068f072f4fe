// VBoxManage stand-in: "list", the host queries.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "tools/hypervisor/vbm_commands.h"
#include "tools/hypervisor/vbm_output.h"

namespace tqsim {

namespace {

// "7.0.14r161095" -> "7.0.14" and "161095".
void split_version(const std::string& v, std::string& number, std::string& revision) {
  // Without an "r" the search gives npos, so the whole string becomes the number and the revision
  // falls back to "0".
  size_t r = v.find('r');
  number = v.substr(0, r);
  revision = r == std::string::npos ? "0" : v.substr(r + 1);
  // Cuts a suffix that follows the digits and dots, because callers print this as a plain version
  // and derive the API version from it: "7.0.14_xr5" is split at the "r" into "7.0.14_x" and "5",
  // and then trimmed to "7.0.14".
  size_t bad = number.find_first_not_of("0123456789.");
  if (bad != std::string::npos) number = number.substr(0, bad);
}

// A key that already fills the width comes back unchanged, with no space before the value, so the
// width must exceed the longest label.
std::string pad(const std::string& key, size_t width) {
  std::string s = key;
  while (s.size() < width) s += ' ';
  return s;
}

// Builds the report in one string and writes it at the end. The configured hostinfo value picks
// the variant: "empty" prints nothing, yet the command still returns 0.
void list_hostinfo(const Ctx& c) {
  if (c.conf.hostinfo == "empty") return;
  // Only adds a warning; the normal report still follows it.
  if (c.conf.hostinfo == "no-kernel-module")
    warn(
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
        "         available for the current kernel (6.1.0) or it failed to\n"
        "         load. Please recompile the kernel module and install it by\n\n"
        "           sudo /sbin/vboxconfig\n\n"
        "         You will not be able to start VMs until this problem is fixed.\n");
  std::string t = "Host Information:\n\nHost time: " + iso_time(now()) + "Z\n";
  std::string n = std::to_string(c.conf.host_cpus);
  t += "Processor online count: " + n + "\n";
  // This variant drops just this line. The online and core counts stay, so a caller that looks for
  // the exact key finds it missing in otherwise normal output.
  if (c.conf.hostinfo != "no-processor-count") t += "Processor count: " + n + "\n";
  t += "Processor online core count: " + n + "\n";
  t += "Processor core count: " + n + "\n";
  t += "Processor supports HW virtualization: yes\n";
  t += "Processor supports PAE: yes\n";
  t += "Processor supports long mode: yes\n";
  t += "Processor supports nested paging: yes\n";
  for (long long i = 0; i < c.conf.host_cpus; ++i) {
    t += "Processor#" + std::to_string(i) + " speed: 2400 MHz\n";
    t += "Processor#" + std::to_string(i) + " description: Simulated x86-64 CPU @ 2.40GHz\n";
  }
  t += "Memory size: " + std::to_string(c.conf.host_memory_mb) + " MByte\n";
  // Multiplying before dividing keeps the integer result close: 4098 MB gives 12294 / 4 = 3073,
  // while dividing first would give 3072.
  t += "Memory available: " + std::to_string(c.conf.host_memory_mb * 3 / 4) + " MByte\n";
  t += "Operating system: Linux\nOperating system version: 6.1.0\n";
  out(t);
}

// A configured value other than "absent", "renamed" or "unusable" yields one usable pack under the
// older name. The pack takes its version and revision from the configured VirtualBox version, so
// the two agree.
void list_extpacks(const Ctx& c) {
  if (c.conf.extpack == "absent") {
    out("Extension Packs: 0\n");
    return;
  }
  std::string number, revision;
  split_version(c.conf.version, number, revision);
  std::string name = c.conf.extpack == "renamed" ? "Oracle VirtualBox Extension Pack"
                                                 : "Oracle VM VirtualBox Extension Pack";
  out("Extension Packs: 1\n"
      "Pack no. 0:   " +
      name +
      "\n"
      "Version:        " +
      number +
      "\n"
      "Revision:       " +
      revision +
      "\n"
      "Edition:        \n"
      "Description:    USB 2.0 and USB 3.0 Host Controller, Host Webcam, VirtualBox RDP, PXE "
      "ROM, Disk Encryption, NVMe.\n"
      "VRDE Module:    VBoxVRDP\n" +
      (c.conf.extpack == "unusable"
           ? "Usable:         false\n"
             "Why unusable:   The extension pack was built for another version of VirtualBox "
             "than " +
                 number + " (VERR_VERSION_MISMATCH)\n"
           : std::string("Usable:         true\n"
                         "Why unusable:   \n")));
}

void list_bridgedifs(const Ctx& c) {
  std::string t;
  int i = 0;
  for (const auto& name : c.conf.bridged_interfaces) {
    // The blank line goes before each block but the first, so the output does not end with an
    // empty one.
    if (i) t += "\n";
    char mac[32];
    // The index is added to the last byte, so addresses differ per interface: index 0 ends in 56,
    // index 1 in 57.
    snprintf(mac, sizeof mac, "52:54:00:12:34:%02x", 0x56 + i);
    t += "Name:            " + name + "\n";
    // Ten zeros and a two-digit index make up the twelve digits of the last GUID group, so index 7
    // ends in 000000000007. This holds for indexes up to 99.
    t += "GUID:            " + std::string("00000000-0000-4000-8000-") + "0000000000" +
         (i < 10 ? "0" : "") + std::to_string(i) + "\n";
    t += "DHCP:            Disabled\n";
    t += "IPAddress:       192.168.1." + std::to_string(10 + i) + "\n";
    t += "NetworkMask:     255.255.255.0\n";
    t += "IPV6Address:     \nIPV6NetworkMaskPrefixLength: 0\n";
    t += "HardwareAddress: " + std::string(mac) + "\n";
    t += "MediumType:      Ethernet\nWireless:        No\nStatus:          Up\n";
    t += "VBoxNetworkName: HostInterfaceNetworking-" + name + "\n";
    ++i;
  }
  out(t);
}

void list_systemproperties(const Ctx& c) {
  const char* home = getenv("HOME");
  std::string number, revision;
  split_version(c.conf.version, number, revision);
  // Drops the last component and swaps the dots, so "7.0.14" becomes "7.0" and then "7_0".
  std::string api = number.substr(0, number.rfind('.'));
  for (char& ch : api)
    if (ch == '.') ch = '_';
  // The longest label here, "Exclusive HW virtualization use:", has 32 characters, so 33 leaves it
  // one space before its value.
  const int w = 33;
  std::string t;
  t += pad("API version:", w) + api + "\n";
  t += pad("Minimum guest RAM size:", w) + "4 Megabytes\n";
  t += pad("Maximum guest RAM size:", w) + "2097152 Megabytes\n";
  t += pad("Minimum video RAM size:", w) + "0 Megabytes\n";
  t += pad("Maximum video RAM size:", w) + "256 Megabytes\n";
  t += pad("Minimum guest CPU count:", w) + "1\n";
  t += pad("Maximum guest CPU count:", w) + "32\n";
  t += pad("Virtual disk limit (info):", w) + "2199022206976 Bytes\n";
  t += pad("Maximum Serial Port count:", w) + "4\n";
  t += pad("Maximum Parallel Port count:", w) + "2\n";
  t += pad("Maximum Boot Position:", w) + "4\n";
  t += pad("Default machine folder:", w) + std::string(home ? home : "") + "/VirtualBox VMs\n";
  t += pad("Default hard disk format:", w) + "VDI\n";
  t += pad("Default Guest Additions ISO:", w) + c.conf.guest_additions_iso + "\n";
  t += pad("Exclusive HW virtualization use:", w) + "on\n";
  t += pad("Log history count:", w) + "3\n";
  t += pad("Default frontend:", w) + "\n";
  out(t);
}

}  // namespace

// Formatting flags are accepted and dropped, after which exactly one word must remain: "list
// --long vms" passes, "list vms hdds" is a syntax error. The host queries read only the
// configuration and take no lock; the machine and media queries read shared state and hold it.
int cmd_list(Ctx& c, const Args& a) {
  Args w;
  for (const auto& s : a)
    if (s != "--long" && s != "-l" && s != "--sorted" && s != "-s") w.push_back(s);
  if (w.size() != 1) syntax_fail("Incorrect number of parameters");
  const std::string& what = w[0];
  if (what == "hostinfo") {
    list_hostinfo(c);
  } else if (what == "extpacks") {
    list_extpacks(c);
  } else if (what == "bridgedifs") {
    list_bridgedifs(c);
  } else if (what == "systemproperties") {
    list_systemproperties(c);
  } else if (what == "vms" || what == "runningvms") {
    SimLock lock(c.paths);
    Registry reg;
    load_registry(c.paths, reg);
    for (const auto& rm : reg.machines) {
      Machine m;
      // A machine whose settings cannot be loaded is listed by the registry's UUID, and the loop
      // goes on, so one broken machine does not hide those after it.
      if (!load_machine(rm.cfgfile, m)) {
        out("\"<inaccessible>\" {" + rm.uuid + "}\n");
        continue;
      }
      // Must come before the state test: a VM process that died leaves a running state behind in
      // the settings, and without this step "runningvms" would still list it.
      reap_dead_session(c.paths, m);
      if (what == "vms" || is_session_state(m.state)) out("\"" + m.name + "\" {" + m.uuid + "}\n");
    }
  } else if (what == "hdds" || what == "dvds" || what == "floppies") {
    std::string type = what == "hdds" ? "hdd" : what == "dvds" ? "dvd" : "floppy";
    SimLock lock(c.paths);
    Registry reg;
    load_registry(c.paths, reg);
    bool first = true;
    for (const auto& md : reg.media) {
      // Skipped media must not clear the first flag, or the output would open with a blank line.
      if (md.type != type) continue;
      if (!first) out("\n");
      first = false;
      // The state reflects whether the file exists at this moment, not what was true when the
      // medium was registered.
      out("UUID:           " + md.uuid + "\n" + "Parent UUID:    base\n" +
          "State:          " + (path_exists(md.location) ? "created" : "inaccessible") + "\n" +
          "Type:           normal (base)\n" + "Location:       " + md.location + "\n");
    }
  } else {
    syntax_fail("Unknown subcommand '" + what + "'");
  }
  return 0;
}

}  // namespace tqsim
