// Which VM implementation the driver makes.
#include "driver/hypervisor_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "vm/qemu/qemu_vm.h"
#include "vm/vbox/vbox_vm.h"

namespace {

// A probe that finds the hypervisors named in `installed` (blank-separated).
HYPERVISOR_PROBE installed_only(const std::string& installed) {
  return [installed](const std::string& name, std::string& looked_for) {
    if ((" " + installed + " ").find(" " + name + " ") != std::string::npos) return true;
    looked_for = name + "'s programs not found";
    return false;
  };
}

TEST(HypervisorChoiceTest, CommandLineOverridesTheJobWhichOverridesTheDefault) {
  struct Case {
    const char* cmdline;
    const char* job;
    const char* installed;
    const char* name;
    const char* source;  // the start of it
    bool known;
    bool is_installed;
  } cases[] = {
      {"", "", "virtualbox qemu", "virtualbox", "default", true, true},
      {"", "qemu", "virtualbox qemu", "qemu", "job description", true, true},
      {"virtualbox", "qemu", "virtualbox qemu", "virtualbox", "command line", true, true},
      {"qemu", "virtualbox", "virtualbox qemu", "qemu", "command line", true, true},
      {"", "xen", "virtualbox qemu", "xen", "job description", false, false},
      {"QEMU", "", "virtualbox qemu", "QEMU", "command line", false, false},
      // A list: the first installed one, in the job's order.
      {"", "virtualbox qemu", "virtualbox qemu", "virtualbox",
       "job description, the first installed of 'virtualbox qemu'", true, true},
      {"", "virtualbox qemu", "qemu", "qemu",
       "job description, the first installed of 'virtualbox qemu'; virtualbox: virtualbox's "
       "programs not found",
       true, true},
      {"", "  qemu\n virtualbox ", "virtualbox", "virtualbox",
       "job description, the first installed of 'qemu virtualbox'; qemu: qemu's programs not "
       "found",
       true, true},
      // None installed: the first, marked missing.
      {"", "virtualbox qemu", "", "virtualbox", "job description", true, false},
      // One unknown name spoils the list: the run must end on it.
      {"", "virtualbox xen", "virtualbox qemu", "xen", "job description", false, false},
      // The command line is taken even when it is not installed.
      {"qemu", "virtualbox qemu", "virtualbox", "qemu", "command line", true, false},
      {"", "", "qemu", "virtualbox", "default", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cmdline) + "/" + c.job + "/" + c.installed);
    HYPERVISOR_CHOICE h = choose_hypervisor(c.cmdline, c.job, installed_only(c.installed));
    EXPECT_EQ(h.name, c.name);
    EXPECT_EQ(h.source.rfind(c.source, 0), 0u) << h.source;
    if (c.known && c.is_installed) {
      EXPECT_EQ(h.source, c.source);
    }
    EXPECT_EQ(h.known, c.known);
    if (c.known) {
      EXPECT_EQ(h.installed, c.is_installed);
    }
  }
}

TEST(HypervisorChoiceTest, NoneInstalledNamesWhatWasLookedFor) {
  HYPERVISOR_CHOICE h = choose_hypervisor("", "virtualbox qemu", installed_only(""));
  EXPECT_FALSE(h.installed);
  EXPECT_EQ(h.missing,
            "No hypervisor installed for this job (virtualbox: virtualbox's programs not found; "
            "qemu: qemu's programs not found).");
  // A job that names none, on a host with QEMU only: the line says how to
  // use it.
  HYPERVISOR_CHOICE d = choose_hypervisor("", "", installed_only("qemu"));
  EXPECT_NE(d.missing.find("<hypervisor>virtualbox qemu</hypervisor>"), std::string::npos)
      << d.missing;
}

TEST(HypervisorChoiceTest, InstalledProbeLooksOnPath) {
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", "/nonexistent-dir", 1);
  unsetenv("TANQUIL_QEMU");
  std::string looked_for;
  EXPECT_FALSE(hypervisor_installed("virtualbox", looked_for));
  EXPECT_EQ(looked_for, "VBoxManage not found in PATH=/nonexistent-dir");
  EXPECT_FALSE(hypervisor_installed("qemu", looked_for));
  EXPECT_EQ(looked_for, "qemu-system-x86_64 and qemu-img not found in PATH=/nonexistent-dir");
  // The stand-in VBoxManage counts as installed VirtualBox.
  setenv("PATH", TQ_SIM_BIN_DIR, 1);
  EXPECT_TRUE(hypervisor_installed("virtualbox", looked_for));
  setenv("PATH", saved.c_str(), 1);
}

TEST(HypervisorChoiceTest, FactoryMakesTheChosenImplementation) {
  std::unique_ptr<VM> q = make_vm("qemu");
  std::unique_ptr<VM> v = make_vm("virtualbox");
  EXPECT_NE(dynamic_cast<qemu::QEMU_VM*>(q.get()), nullptr);
  EXPECT_NE(dynamic_cast<vboxmanage::VBOX_VM*>(v.get()), nullptr);
}

}  // namespace
