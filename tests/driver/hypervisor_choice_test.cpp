// Which VM implementation the driver makes.
#include "driver/hypervisor_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/cmdline.h"
#include "vm/qemu/qemu_vm.h"
#include "vm/vbox/vbox_vm.h"

namespace {

TEST(HypervisorChoiceTest, CommandLineOverridesTheJobWhichOverridesTheDefault) {
  struct Case {
    const char* cmdline;
    const char* job;
    const char* name;
    const char* source;
    bool known;
  } cases[] = {
      {"", "", "virtualbox", "default", true},
      {"", "qemu", "qemu", "job description", true},
      {"virtualbox", "qemu", "virtualbox", "command line", true},
      {"qemu", "virtualbox", "qemu", "command line", true},
      {"", "xen", "xen", "job description", false},
      {"QEMU", "", "QEMU", "command line", false},
  };
  for (const Case& c : cases) {
    HYPERVISOR_CHOICE h = choose_hypervisor(c.cmdline, c.job);
    EXPECT_EQ(h.name, c.name) << c.cmdline << "/" << c.job;
    EXPECT_STREQ(h.source, c.source) << c.cmdline << "/" << c.job;
    EXPECT_EQ(h.known, c.known) << c.cmdline << "/" << c.job;
  }
}

TEST(HypervisorChoiceTest, FactoryMakesTheChosenImplementation) {
  std::unique_ptr<VM> q = make_vm("qemu");
  std::unique_ptr<VM> v = make_vm("virtualbox");
  EXPECT_NE(dynamic_cast<qemu::QEMU_VM*>(q.get()), nullptr);
  EXPECT_NE(dynamic_cast<vboxmanage::VBOX_VM*>(v.get()), nullptr);
}

TEST(HypervisorChoiceTest, HypervisorOptionTakesTheNextArgument) {
  std::vector<std::string> words = {"tanquil", "--trickle", "5", "--hypervisor", "qemu"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  WRAPPER_SETTINGS s;
  parse_command_line(static_cast<int>(words.size()), argv.data(), s);
  EXPECT_EQ(s.hypervisor, "qemu");
  EXPECT_EQ(s.trickle_period, 5);
  // Last and without a value: ignored like every other option.
  WRAPPER_SETTINGS t;
  parse_command_line(4, argv.data(), t);
  EXPECT_EQ(t.hypervisor, "");
}

}  // namespace
