// The fixture of the VirtualBox backend's tests against the hypervisor
// stand-in: the exact VBoxManage calls each operation makes (read back from
// the stand-in's call log), the state it leaves in VirtualBox, and what it
// logs.
#ifndef TQ_TESTS_VM_VBOX_VM_FIXTURE_H
#define TQ_TESTS_VM_VBOX_VM_FIXTURE_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/wait_until.h"
#include "initdata/app_init_data.h"
#include "runtime/orvex_api.h"
#include "support/error_numbers.h"
#include "support/network.h"
#include "support/proc_util.h"
#include "tests/vm/sim_clock.h"
#include "tests/vm/vm_fixture.h"
#include "vm/vbox/vbm_runner.h"
#include "vm/vbox/vbox_vm.h"

// A named namespace: the suites of several files share the one fixture.
namespace vboxtest {

using tq_test::kGenerousWait;
using tq_test::wait_until;
using vmtest::CALL;
using vmtest::calls_starting;
using vmtest::count_of;
using vmtest::has_call;
using vmtest::in_order;
using vmtest::read_all;
using vmtest::write_all;
using ARGS = std::vector<std::string>;

const char kVm[] = "orvex_t1";

class VboxVmTest : public vmtest::VmFixture {
 protected:
  void SetUp() override {
    VmFixture::SetUp();
    prepare_slot();
  }

  // The files a task's slot holds, and the init data the VMs are told.
  void prepare_slot(const std::function<void(APP_INIT_DATA&)>& tweak = nullptr) {
    write_all(slot + "/vm_image.vdi", "disk image");
    write_all(slot + "/vm_isocontext.iso", "iso image");
    write_all(slot + "/vm_cache.vdi", "cache image");
    set_init_data(tweak);
  }

  void set_init_data(const std::function<void(APP_INIT_DATA&)>& tweak) {
    APP_INIT_DATA aid;
    aid.slot = 3;
    aid.major_version = 7;
    aid.minor_version = 5;
    aid.release = 0;
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vmx sse2");
    snprintf(aid.project_dir, sizeof aid.project_dir, "%s/projects/example", root.c_str());
    if (tweak) tweak(aid);
    task = vm_task_info_from(aid);
  }

  // What the driver gives every VM: its task, and here a simulated clock
  // whose pauses last a twentieth of their time, so that retries and polls
  // go fast while the stand-in's VM processes still get on.
  void attach(vboxmanage::VBOX_VM& vm) {
    vm.task = task;
    vm.set_clock(clock);
  }

  std::unique_ptr<vboxmanage::VBOX_VM> make_vm(const std::string& name = kVm) {
    std::unique_ptr<vboxmanage::VBOX_VM> vm(new vboxmanage::VBOX_VM());
    vm->vm_name = name;
    vm->vm_description = "a test VM";
    vm->vm_cpu_count = "2";
    vm->job.memory_size_mb = 256.9;
    vm->job.os_name = "Linux26";
    vm->image_filename = "vm_image.vdi";
    vm->iso_image_filename = "vm_isocontext.iso";
    vm->cache_disk_filename = "vm_cache.vdi";
    vm->floppy_image_filename = "vm_floppy.img";
    // Simulated seconds: up to 5 s of real time each.
    vm->stop_timeout = 100;
    vm->start_pid_tries = 100;
    attach(*vm);
    EXPECT_EQ(vm->initialize(), 0);
    return vm;
  }

  // A created, started VM.
  std::unique_ptr<vboxmanage::VBOX_VM> running_vm() {
    auto vm = make_vm();
    EXPECT_EQ(vm->create_vm(), 0);
    EXPECT_EQ(vm->start(), 0);
    EXPECT_EQ(vm->poll(false), 0);
    EXPECT_TRUE(vm->online);
    return vm;
  }

  // A started VM whose guest enters guru meditation at guest second `at`,
  // polled until it shows as crashed.
  std::unique_ptr<vboxmanage::VBOX_VM> vm_in_guru_meditation(int at) {
    write_all(root + "/guest.txt", std::to_string(at) + " guru\n");
    sim_conf("guest_script " + root + "/guest.txt\n");
    auto vm = running_vm();
    EXPECT_TRUE(wait_until(
        [&] {
          vm->poll(false);
          return vm->crashed;
        },
        kGenerousWait, 0.1));
    EXPECT_FALSE(vm->online);
    return vm;
  }

  std::string vbm_output(const ARGS& args) {
    std::string out = root + "/vbm.out";
    std::string cmd = std::string(TQ_SIM_BIN_DIR) + "/VBoxManage -q";
    for (const std::string& a : args) cmd += " '" + a + "'";
    EXPECT_EQ(system((cmd + " > " + out + " 2>&1").c_str()) == -1, false);
    return read_all(out);
  }

  // "{slot}", "{vm}", "{pf}", "{rd}", "{ga}" in expected arguments.
  ARGS expand(const ARGS& args, const vboxmanage::VBOX_VM& vm) {
    ARGS out;
    for (std::string a : args) {
      const std::pair<const char*, std::string> subs[] = {
          {"{slot}", slot},
          {"{vm}", vm.vm_name},
          {"{pf}", std::to_string(vm.job.pf_host_port)},
          {"{rd}", std::to_string(vm.rd_host_port)},
          {"{ga}", vm.guest_additions_iso},
      };
      for (const auto& s : subs) {
        for (size_t p; (p = a.find(s.first)) != std::string::npos;)
          a.replace(p, strlen(s.first), s.second);
      }
      out.push_back(a);
    }
    return out;
  }

  VM_TASK_INFO task;
  vmtest::SIM_CLOCK clock{0.05};
};

// The snapshot names of `VBoxManage snapshot ... list` output.
inline std::vector<std::string> snapshot_names(const std::string& list) {
  std::vector<std::string> names;
  for (size_t p = list.find("Name: "); p != std::string::npos; p = list.find("Name: ", p + 1)) {
    size_t end = list.find(' ', p + 6);
    names.push_back(list.substr(p + 6, end - p - 6));
  }
  return names;
}

}  // namespace vboxtest

#endif  // TQ_TESTS_VM_VBOX_VM_FIXTURE_H
