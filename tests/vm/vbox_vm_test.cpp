// vboxmanage::VBOX_VM against the hypervisor stand-in: the exact VBoxManage
// calls each operation makes (read back from the stand-in's call log), the
// state it leaves in VirtualBox, and what it logs.
#include "vm/vbox/vbox_vm.h"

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

namespace {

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
    // The base class goes first, since prepare_slot writes into the slot directory and takes the
    // project directory from root.
    VmFixture::SetUp();
    prepare_slot();
  }

  // The files a task's slot holds, and the init data the VMs are told.
  void prepare_slot(const std::function<void(APP_INIT_DATA&)>& tweak = nullptr) {
    // The contents are plain words that tests read back: "disk image" after a recovery shows that
    // the task's image was neither replaced nor deleted. The floppy image is left out on purpose,
    // as create_vm makes that one itself.
    write_all(slot + "/vm_image.vdi", "disk image");
    write_all(slot + "/vm_isocontext.iso", "iso image");
    write_all(slot + "/vm_cache.vdi", "cache image");
    set_init_data(tweak);
  }

  // Starts from a new APP_INIT_DATA each time, so a tweak from an earlier call does not linger.
  // The tweak runs after the defaults and can override them. Only VMs attached afterwards see the
  // result.
  void set_init_data(const std::function<void(APP_INIT_DATA&)>& tweak) {
    APP_INIT_DATA aid;
    // These defaults choose an ordinary host. Slot 3 is what the logs show as "slot#3", "vmx"
    // among the features makes hardware acceleration usable, and client 7.5.0 is newer than
    // 7.2.16, the last one that gets the legacy fallback.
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
    // The VM gets the task as it is now, so a later set_init_data has no effect on it until it is
    // attached again.
    vm.task = task;
    vm.set_clock(clock);
  }

  // Returns a VM that is configured and initialized but not yet known to VirtualBox. Callers
  // change vm->job after this and before create_vm, which reads it.
  std::unique_ptr<vboxmanage::VBOX_VM> make_vm(const std::string& name = kVm) {
    std::unique_ptr<vboxmanage::VBOX_VM> vm(new vboxmanage::VBOX_VM());
    vm->vm_name = name;
    vm->vm_description = "a test VM";
    vm->vm_cpu_count = "2";
    // The fraction is there to be dropped: create_vm must send "--memory 256" and log "256MB",
    // neither rounding up to 257 nor passing a decimal on.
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
    // EXPECT is used here and in the other builders because the ASSERT macros contain a plain
    // return and so cannot be used in a function that returns a value.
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
    // The script and its rule have to be in place before running_vm starts the VM process that
    // plays them. With at = 2 the file holds the single line "2 guru".
    write_all(root + "/guest.txt", std::to_string(at) + " guru\n");
    sim_conf("guest_script " + root + "/guest.txt\n");
    auto vm = running_vm();
    EXPECT_TRUE(wait_until(
        [&] {
          // The result of the poll is ignored on purpose. The crashed flag is the condition, so a
          // single failed query only costs another round.
          vm->poll(false);
          return vm->crashed;
        },
        kGenerousWait, 0.1));
    // Crashed and online exclude each other, although the VM's process is still alive in this
    // state.
    EXPECT_FALSE(vm->online);
    return vm;
  }

  std::string vbm_output(const ARGS& args) {
    std::string out = root + "/vbm.out";
    std::string cmd = std::string(TQ_SIM_BIN_DIR) + "/VBoxManage -q";
    // Single quotes keep an argument with spaces or an empty one whole in the shell. An argument
    // must therefore not contain a single quote itself.
    for (const std::string& a : args) cmd += " '" + a + "'";
    // Only a shell that could not be launched fails here. The exit status of the command is not
    // examined, since callers also ask about things that are gone.
    EXPECT_EQ(system((cmd + " > " + out + " 2>&1").c_str()) == -1, false);
    return read_all(out);
  }

  // "{slot}", "{vm}", "{pf}", "{rd}", "{ga}" in expected arguments.
  ARGS expand(const ARGS& args, const vboxmanage::VBOX_VM& vm) {
    // Call this after create_vm when "{pf}" or "{rd}" is used: the ports are allocated during
    // creation, and the values are read from the VM at the moment of the call.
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
        // The search restarts from the beginning until the placeholder no longer occurs, so
        // "{vm}_net" becomes "orvex_t1_net" and repeated uses are covered. A replacement text that
        // contained its own placeholder would never let the loop end.
        for (size_t p; (p = a.find(s.first)) != std::string::npos;)
          a.replace(p, strlen(s.first), s.second);
      }
      out.push_back(a);
    }
    return out;
  }

  // Shared by the VMs of a test: set_init_data rewrites it and attach hands it on.
  VM_TASK_INFO task;
  vmtest::SIM_CLOCK clock{0.05};
};

// ---------------------------------------------------------------------------
// create_vm

TEST_F(VboxVmTest, CreateVmRunsTheFullSequenceForABasicJob) {
  auto vm = make_vm();
  // make_vm has already run initialize, whose queries do not belong to the creation sequence
  // compared below.
  clear_calls();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->create_vm(), 0);
    err = cap.text();
  }
  // This is the complete list and not a selection, so adding, dropping or moving a command in
  // create_vm means changing it here. The cable is switched off twice: once along with the NAT
  // adapter and again by the separate step that applies the job's network setting, which is off by
  // default.
  const std::vector<ARGS> expected = {
      {"createvm", "--name", "{vm}", "--basefolder", "{slot}", "--ostype", "Linux26", "--register"},
      {"modifyvm", "{vm}", "--description", "a test VM"},
      {"modifyvm", "{vm}", "--memory", "256"},
      {"modifyvm", "{vm}", "--cpus", "2"},
      {"modifyvm", "{vm}", "--acpi", "on", "--ioapic", "on"},
      {"modifyvm", "{vm}", "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4",
       "none"},
      {"modifyvm", "{vm}", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
      {"modifyvm", "{vm}", "--cableconnected1", "off"},
      {"modifyvm", "{vm}", "--usb", "off"},
      {"modifyvm", "{vm}", "--uart1", "off", "--uart2", "off"},
      {"modifyvm", "{vm}", "--lpt1", "off", "--lpt2", "off"},
      {"modifyvm", "{vm}", "--audio", "none"},
      {"modifyvm", "{vm}", "--clipboard", "disabled"},
      {"modifyvm", "{vm}", "--draganddrop", "disabled"},
      {"storagectl", "{vm}", "--name", "Hard Disk Controller", "--add", "ide", "--controller",
       "PIIX4"},
      {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
       "0", "--type", "hdd", "--setuuid", "", "--medium", "{slot}/vm_image.vdi"},
      {"bandwidthctl", "{vm}", "add", "{vm}_net", "--type", "network", "--limit", "1024G"},
  };
  std::vector<CALL> got = calls();
  // The sizes have to agree before the loop, which indexes both lists with the same counter. The
  // captured log is printed because it shows at which step the creation went another way.
  ASSERT_EQ(got.size(), expected.size()) << err;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(got[i].args, expand(expected[i], *vm)) << "call " << i;
    EXPECT_EQ(got[i].exit_status, 0) << got[i].joined();
  }
  // The VM is addressed by name after its creation, not by a UUID as when a stale one is removed.
  EXPECT_EQ(vm->vm_target, kVm);
  EXPECT_TRUE(vm->is_vm_configuration_available());
  for (const char* line :
       {"Create VM. (orvex_t1, slot#3)", "Setting Memory Size for VM. (256MB)",
        "Setting CPU Count for VM. (2)", "Setting Network Configuration for NAT.",
        "Disabling VM Network Access.", "Disabling Drag and Drop Support for VM.",
        "Adding virtual disk drive to VM. (vm_image.vdi)",
        "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)"}) {
    EXPECT_EQ(count_of(err, std::string(line) + "\n"), 1) << line << "\n" << err;
  }
  // Every step's line, in order, and nothing else.
  EXPECT_EQ(vmtest::log_messages(err),
            (ARGS{"Create VM. (orvex_t1, slot#3)", "Setting Memory Size for VM. (256MB)",
                  "Setting CPU Count for VM. (2)", "Setting Chipset Options for VM.",
                  "Setting Boot Options for VM.", "Setting Network Configuration for NAT.",
                  "Disabling VM Network Access.", "Disabling USB Support for VM.",
                  "Disabling COM Port Support for VM.", "Disabling LPT Port Support for VM.",
                  "Disabling Audio Support for VM.", "Disabling Clipboard Support for VM.",
                  "Disabling Drag and Drop Support for VM.", "Adding storage controller(s) to VM.",
                  "Adding virtual disk drive to VM. (vm_image.vdi)",
                  "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)"}));
}

// A run killed at each step of creating the VM in turn (the volunteer quits,
// the power goes): the next run removes the half-made VM, keeps the task's
// image, and creates the VM whole, as an uninterrupted creation makes it.
TEST_F(VboxVmTest, RunAfterACreationKilledAtAnyStepMakesTheWholeVm) {
  // The same options go to the reference VM and to the one in each round, otherwise their settings
  // could not be compared. They add the floppy, shared directory and network steps to the sequence
  // that gets interrupted.
  auto configure = [](vboxmanage::VBOX_VM& vm) {
    vm.job.enable_floppyio = true;
    vm.job.enable_shared_directory = true;
    vm.job.enable_network = true;
  };
  // The settings that do not change from one creation to the next.
  auto settings = [&]() {
    std::vector<std::string> lines;
    std::istringstream in(vbm_output({"showvminfo", kVm, "--machinereadable"}));
    for (std::string line; std::getline(in, line);) {
      bool volatile_line = false;
      // A line that contains one of these words is left out. VMState is among them because the
      // reference is read from a VM that has not been started, while the later readings come from
      // a running one.
      for (const char* word : {"UUID", "Time", "VMState", "Forwarding", "vrdeport", "macaddress"}) {
        volatile_line = volatile_line || line.find(word) != std::string::npos;
      }
      if (!volatile_line) lines.push_back(line);
    }
    return lines;
  };
  std::vector<std::string> whole;
  size_t steps = 0;
  {
    auto vm = make_vm();
    configure(*vm);
    clear_calls();
    ASSERT_EQ(vm->create_vm(), 0);
    // The number of commands in one whole creation sets the number of rounds, so a step added to
    // create_vm is covered without a change here.
    steps = calls().size();
    whole = settings();
    // False keeps the image files, which the rounds below need for their own VMs.
    ASSERT_EQ(vm->deregister_vm(false), 0);
  }
  // Guards the rest of the test: with too few steps the loop would prove little, and the shared
  // folder line shows that the reference holds real settings after the filtering.
  ASSERT_GT(steps, 10u);
  ASSERT_NE(std::find(whole.begin(), whole.end(), "SharedFolderNameMachineMapping1=\"shared\""),
            whole.end());
  for (size_t k = 0; k < steps; ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k));
    clear_calls();
    // The file is removed before and after each round's fault, so that a rule with "after" and
    // "times" starts with nothing left over from the round before.
    unlink((home + "/sim/faults").c_str());
    // Buffered output is written out before the fork, otherwise the child would hold a copy that
    // could appear a second time.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child makes its VM before the rule is set, so the calls of initialize are not counted.
      // With k = 0 it is therefore the first command of create_vm that hangs.
      auto vm = make_vm();
      configure(*vm);
      // The k-th call of the creation never returns.
      sim_conf("on *: hang 120 after " + std::to_string(k) + " times 1\n");
      vm->create_vm();
      // _exit ends the child without running the test framework's or the fixture's clean-up, which
      // belongs to the parent.
      _exit(0);
    }
    EXPECT_TRUE(wait_until([&] {
      for (const CALL& c : calls()) {
        // A status of -1 marks a call that has been logged but has not returned. Seeing one tells
        // the parent that the child has reached its k-th command and can be killed in the middle
        // of it.
        if (c.exit_status == -1) return true;
      }
      return false;
    }));
    // SIGKILL leaves the child no chance to tidy up. The waitpid that follows makes sure that it
    // is gone before the rules are changed and the next run begins.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    sim_conf("");
    unlink((home + "/sim/faults").c_str());

    auto vm = make_vm();
    configure(*vm);
    // This is a new object, so all it can learn about the interrupted creation comes from the
    // slot's files and from VirtualBox.
    ASSERT_EQ(vm->run(false), 0);
    EXPECT_EQ(vm->poll(false), 0);
    ASSERT_TRUE(vm->online);
    std::vector<std::string> got = settings();
    // The comparison goes one way: each reference line must be present, while extra lines of the
    // running VM are tolerated.
    for (const std::string& line : whole) {
      EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line;
    }
    EXPECT_EQ(read_all(slot + "/vm_image.vdi"), "disk image");
    // The VM is stopped and removed, media kept, so that the next round starts again from a slot
    // in which no VM is registered.
    ASSERT_EQ(vm->poweroff(), 0);
    ASSERT_EQ(vm->deregister_vm(false), 0);
  }
}

// One variant of a creation. The sim_conf rules apply before the VM is made, and job then changes
// the configured VM. The commands in expected_in_order must occur in that order with others
// allowed in between, absent_prefixes must not begin any command, and each of log_lines must
// appear exactly once.
struct CREATE_CASE {
  const char* name;
  const char* sim_conf;
  std::function<void(vboxmanage::VBOX_VM&)> job;
  std::vector<ARGS> expected_in_order;
  std::vector<ARGS> absent_prefixes;
  std::vector<const char*> log_lines;
};

TEST_F(VboxVmTest, CreateVmVariants) {
  const std::string ga_iso = root + "/VBoxGuestAdditions.iso";
  // The file must exist, because a Guest Additions path that names no file is reported as not
  // found and would leave nothing to attach.
  write_all(ga_iso, "guest additions");
  // Kept in a named string because the table stores only the pointer from c_str(), which has to
  // stay valid until the loop is over.
  const std::string with_ga = "guest_additions_iso " + ga_iso + "\n";
  const CREATE_CASE cases[] = {
      {"bridged",
       "bridged_interfaces br0 eth1\n",
       [](vboxmanage::VBOX_VM& vm) { vm.job.network_bridged_mode = true; },
       {{"modifyvm", "{vm}", "--nic1", "bridged", "--cableconnected1", "off"},
        {"list", "bridgedifs"},
        {"modifyvm", "{vm}", "--bridgeadapter1", "br0"}},
       {{"modifyvm", "{vm}", "--nic1", "nat"}},
       {"Setting Network Configuration for Bridged Mode.", "Setting Bridged Interface. (br0)"}},
      {"ISO with PIIX4, cache disk and Guest Additions",
       with_ga.c_str(),
       [](vboxmanage::VBOX_VM& vm) {
         // An ISO on the default PIIX4 controller makes create_vm switch from IDE to SATA with
         // three ports: the ISO on 0, the cache disk on 1 and the Guest Additions on 2. The disk
         // image must not be attached to port 0, which the ISO occupies.
         vm.job.enable_isocontextualization = true;
         vm.job.enable_cache_disk = true;
       },
       {{"storagectl", "{vm}", "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--portcount", "3"},
        {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "dvddrive", "--medium", "{slot}/vm_isocontext.iso"},
        {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "2", "--device",
         "0", "--type", "dvddrive", "--medium", "{ga}"},
        {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", "{slot}/vm_cache.vdi"}},
       {{"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd"}},
       {"Updating drive controller type and model for desired configuration.",
        "Adding virtual ISO 9660 disk drive to VM. (vm_isocontext.iso)",
        "Adding VirtualBox Guest Additions to VM.",
        "Adding virtual cache disk drive to VM. (vm_cache.vdi)"}},
      {"ISO with another controller model, no cache, no Guest Additions",
       "",
       [](vboxmanage::VBOX_VM& vm) {
         // With a model other than PIIX4 the controller stays as the job asks, IDE with ICH6 here.
         // Ports 1 and 2 must remain empty, since neither the cache disk nor the Guest Additions
         // are present.
         vm.job.enable_isocontextualization = true;
         vm.job.vm_disk_controller_model = "ICH6";
       },
       {{"storagectl", "{vm}", "--name", "Hard Disk Controller", "--add", "ide", "--controller",
         "ICH6"},
        {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "dvddrive", "--medium", "{slot}/vm_isocontext.iso"}},
       {{"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "1"},
        {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "2"}},
       {}},
      {"disk with Guest Additions and SCSI",
       with_ga.c_str(),
       [](vboxmanage::VBOX_VM& vm) {
         // When the job boots from a disk, the image takes port 0 and the Guest Additions move to
         // port 1, not 2 as in the ISO layout. The host I/O cache is turned off for this
         // controller, which the IDE variants do not ask for.
         vm.job.vm_disk_controller_type = "scsi";
         vm.job.vm_disk_controller_model = "LsiLogic";
       },
       {{"storagectl", "{vm}", "--name", "Hard Disk Controller", "--add", "scsi", "--controller",
         "LsiLogic", "--hostiocache", "off"},
        {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
         "0", "--type", "dvddrive", "--medium", "{ga}"}},
       {},
       {}},
      {"floppy",
       "",
       [](vboxmanage::VBOX_VM& vm) { vm.job.enable_floppyio = true; },
       {{"storagectl", "{vm}", "--name", "Floppy Controller", "--add", "floppy"},
        {"storageattach", "{vm}", "--storagectl", "Floppy Controller", "--port", "0", "--device",
         "0", "--medium", "{slot}/vm_floppy.img"}},
       {},
       {"Adding virtual floppy disk drive to VM."}},
      {"VirtualBox 4.2.0: no bandwidth group, old SATA option",
       "version 4.2.0r80737\n",
       [](vboxmanage::VBOX_VM& vm) {
         // Version 4.2.0 lies below both limits: it gets "--sataportcount" in place of
         // "--portcount", and no bandwidthctl command may be sent at all.
         vm.job.vm_disk_controller_type = "sata";
         vm.job.vm_disk_controller_model = "IntelAHCI";
       },
       {{"storagectl", "{vm}", "--name", "Hard Disk Controller", "--add", "sata", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--sataportcount", "3"}},
       {{"bandwidthctl"}},
       {}},
      {"VirtualBox 4.2.1: bandwidth group, still the old SATA option",
       "version 4.2.1r80871\n",
       [](vboxmanage::VBOX_VM& vm) {
         // Version 4.2.1 is the first to get the bandwidth group but still needs the old port
         // option. The type in capitals must be recognized as SATA and yet be passed on exactly as
         // the job spells it.
         vm.job.vm_disk_controller_type = "SATA";
         vm.job.vm_disk_controller_model = "IntelAHCI";
       },
       {{"storagectl", "{vm}", "--name", "Hard Disk Controller", "--add", "SATA", "--controller",
         "IntelAHCI", "--hostiocache", "off", "--sataportcount", "3"},
        {"bandwidthctl", "{vm}", "add", "{vm}_net", "--type", "network", "--limit", "1024G"}},
       {},
       {}},
      {"port forwarding: allocated web port and a remote rule",
       "",
       [](vboxmanage::VBOX_VM& vm) {
         vm.job.enable_network = true;
         vm.job.pf_guest_port = 80;
         VBOX_PORT_FORWARD remote;
         remote.host_port = 38080;
         remote.guest_port = 8081;
         remote.is_remote = true;
         vm.job.port_forwards.push_back(remote);
       },
       {{"modifyvm", "{vm}", "--cableconnected1", "on"},
        {"modifyvm", "{vm}", "--natpf1", ",tcp,,38080,,8081"},
        {"modifyvm", "{vm}", "--natpf1", ",tcp,127.0.0.1,{pf},,80"}},
       {},
       {"Enabling VM Network Access.", "forwarding host port 38080 to guest port 8081"}},
      {"remote desktop with the extension pack",
       "",
       [](vboxmanage::VBOX_VM& vm) { vm.job.enable_remotedesktop = true; },
       {{"list", "extpacks"},
        {"modifyvm", "{vm}", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
         "default", "--vrdeauthtype", "null", "--vrdeaddress", "127.0.0.1", "--vrdeport", "{rd}"}},
       {},
       {"Enabling remote desktop for VM."}},
      {"remote desktop with the renamed extension pack",
       "extpack renamed\n",
       [](vboxmanage::VBOX_VM& vm) { vm.job.enable_remotedesktop = true; },
       {{"modifyvm", "{vm}", "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary",
         "default", "--vrdeauthtype", "null", "--vrdeaddress", "127.0.0.1", "--vrdeport", "{rd}"}},
       {},
       {}},
      {"remote desktop without the extension pack; no network, shared folder",
       "extpack absent\n",
       [](vboxmanage::VBOX_VM& vm) {
         // The job names a guest port but does not enable the network, so no natpf1 rule may
         // appear. The missing extension pack costs only the remote desktop: creation still
         // succeeds and goes on to the shared directory.
         vm.job.enable_remotedesktop = true;
         vm.job.enable_shared_directory = true;
         vm.job.pf_guest_port = 80;
       },
       {{"list", "extpacks"},
        {"sharedfolder", "add", "{vm}", "--name", "shared", "--hostpath", "{slot}/shared"}},
       {{"modifyvm", "{vm}", "--vrde"}, {"modifyvm", "{vm}", "--natpf1"}},
       {"Required extension pack not installed, remote desktop not enabled.",
        "Enabling shared directory for VM."}},
  };
  int n = 0;
  for (const CREATE_CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // Each variant gets a slot of its own, so the VM and disks of the one before cannot influence
    // it. The counter keeps the names distinct.
    fresh_slot("case" + std::to_string(n++));
    prepare_slot();
    mkdir((slot + "/shared").c_str(), 0755);
    // This has to come before make_vm, because initialize reads the version and the Guest
    // Additions path that several variants change.
    sim_conf(c.sim_conf);
    auto vm = make_vm();
    c.job(*vm);
    clear_calls();
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      ASSERT_EQ(vm->create_vm(), 0) << cap.text();
      err = cap.text();
    }
    std::vector<CALL> got = calls();
    std::vector<ARGS> want;
    // The placeholders are filled in only now, when creation has settled the ports.
    for (const ARGS& a : c.expected_in_order) want.push_back(expand(a, *vm));
    EXPECT_TRUE(in_order(got, want));
    for (const ARGS& a : c.absent_prefixes) {
      // An absent entry is a prefix: {"bandwidthctl"} rules out that command entirely, while a
      // longer one rules out only a particular use of it.
      EXPECT_TRUE(calls_starting(got, expand(a, *vm)).empty()) << expand(a, *vm)[0];
    }
    for (const CALL& call : got) EXPECT_EQ(call.exit_status, 0) << call.joined();
    for (const char* line : c.log_lines) {
      EXPECT_EQ(count_of(err, std::string(line) + "\n"), 1) << line << "\n" << err;
    }
  }
}

TEST_F(VboxVmTest, CreateVmAllocatesTheWebPortAndTheRemoteDesktopPort) {
  auto vm = make_vm();
  vm->job.enable_network = true;
  vm->job.enable_remotedesktop = true;
  vm->job.pf_guest_port = 80;
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->create_vm(), 0);
    err = cap.text();
  }
  ASSERT_GE(vm->job.pf_host_port, 1024);
  ASSERT_GE(vm->rd_host_port, 1024);
  // The two ports are chosen one after the other before anything listens on them, so a second
  // choice that ignored the first could return the same number.
  EXPECT_NE(vm->job.pf_host_port, vm->rd_host_port);
  // create_vm turns the pf_guest_port shorthand into an ordinary entry of port_forwards. The host
  // port must be the same in both places, since one is reported and the other is set up in the VM.
  ASSERT_EQ(vm->job.port_forwards.size(), 1u);
  EXPECT_EQ(vm->job.port_forwards[0].host_port, vm->job.pf_host_port);
  EXPECT_EQ(vm->job.port_forwards[0].guest_port, 80);
  EXPECT_EQ(count_of(err, "forwarding host port " + std::to_string(vm->job.pf_host_port) +
                              " to guest port 80\n"),
            1);
  // A port already chosen (from the checkpoint) is kept.
  fresh_slot("again");
  prepare_slot();
  auto again = make_vm();
  again->job.enable_network = true;
  again->job.pf_guest_port = 80;
  again->job.pf_host_port = 45678;
  ASSERT_EQ(again->create_vm(), 0);
  EXPECT_EQ(again->job.pf_host_port, 45678);
  EXPECT_TRUE(has_call(calls(), {"modifyvm", kVm, "--natpf1", ",tcp,127.0.0.1,45678,,80"}));
}

// The acceleration messages are shared by the test of the choice and the test of create_vm. Each
// is a single log line: the adjacent literals are joined, so the space at the end of a piece
// matters.
const char kNoExtensions[] =
    "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
    "acceleration support.";
const char kUnderHypervisor[] =
    "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.";
const char kFailedBefore[] =
    "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
    "acceleration support.";
const char kLegacy[] =
    "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.";
const char kLegacyNote[] =
    "NOTE: Upgrading to ORVEX 7.2.16 or better may re-enable hardware acceleration.";

// The choice alone, from what the client says about the host and itself and
// from the job: no VBoxManage is involved.
TEST(HardwareAcceleration, ChoiceFollowsTheHostTheClientAndTheJob) {
  // Acceleration is disabled when the features name neither vmx nor svm, when they name a
  // hypervisor, or when an earlier run failed. That last flag counts from client 7.2.17 on. Up to
  // 7.2.16 it is ignored and a single CPU is the sign of trouble instead, so 7.2.16 with "1" is
  // disabled and with "2" is not. The choice is impossible when it is disabled and the guest type
  // is a 64-bit one.
  struct CASE {
    const char* name;
    const char* features;
    int major, minor, release;
    bool extensions_disabled;
    const char* cpus;
    const char* os_name;
    bool disable, impossible;
    std::vector<std::string> log_lines;
  } cases[] = {
      {"no CPU extensions",
       "fpu sse2",
       7,
       5,
       0,
       false,
       "2",
       "Linux26",
       true,
       false,
       {kNoExtensions}},
      {"no CPU extensions, 64-bit guest",
       "fpu sse2",
       7,
       5,
       0,
       false,
       "2",
       "Linux26_64",
       true,
       true,
       {kNoExtensions}},
      {"under a hypervisor",
       "fpu vmx hypervisor",
       7,
       5,
       0,
       false,
       "2",
       "Linux26",
       true,
       false,
       {kUnderHypervisor}},
      {"every reason at once, in order",
       "hypervisor",
       7,
       2,
       16,
       false,
       "1",
       "Linux26",
       true,
       false,
       {kNoExtensions, kUnderHypervisor, kLegacy, kLegacyNote}},
      {"failed before, client 7.2.17",
       "svm",
       7,
       2,
       17,
       true,
       "1",
       "Linux26",
       true,
       false,
       {kFailedBefore}},
      {"failed before, client 8.0.0",
       "svm",
       8,
       0,
       0,
       true,
       "2",
       "Linux26_64",
       true,
       true,
       {kFailedBefore}},
      {"client 7.2.17 with one CPU", "svm", 7, 2, 17, false, "1", "Linux26_64", false, false, {}},
      {"client 7.3.0 with one CPU", "svm", 7, 3, 0, false, "1", "Linux26", false, false, {}},
      {"legacy client 7.2.16 with one CPU",
       "vmx",
       7,
       2,
       16,
       false,
       "1",
       "Linux26",
       true,
       false,
       {kLegacy, kLegacyNote}},
      {"legacy client 6.9.99 with one CPU, 64-bit guest",
       "vmx",
       6,
       9,
       99,
       false,
       "1",
       "Ubuntu_64",
       true,
       true,
       {kLegacy, kLegacyNote}},
      {"legacy client with two CPUs ignores the failure flag",
       "vmx",
       7,
       2,
       16,
       true,
       "2",
       "Linux26",
       false,
       false,
       {}},
      {"usable acceleration", "vmx", 7, 5, 0, false, "2", "Linux26_64", false, false, {}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // The task is filled in by hand, so each input of the choice is exactly what the row says and
    // does not depend on how init data is translated.
    VM_TASK_INFO task;
    task.host_cpu_features = c.features;
    task.client_major = c.major;
    task.client_minor = c.minor;
    task.client_release = c.release;
    task.vm_extensions_disabled = c.extensions_disabled;
    VBOX_JOB job;
    job.os_name = c.os_name;
    vboxmanage::HWACCEL_CHOICE got = vboxmanage::choose_hardware_acceleration(task, job, c.cpus);
    EXPECT_EQ(got.disable, c.disable);
    EXPECT_EQ(got.impossible, c.impossible);
    // The choice returns its messages and does not log them. The order counts: the row with
    // several reasons expects the missing extensions, the hypervisor and then the legacy pair.
    EXPECT_EQ(got.log_lines, c.log_lines);
  }
}

// What create_vm does with each kind of choice, and that the init data is
// what the choice is made from.
TEST_F(VboxVmTest, CreateVmAppliesTheHardwareAccelerationChoice) {
  struct CASE {
    const char* name;
    const char* features;
    const char* os_name;
    int expected_rc;
    bool hwvirtex_off;
    std::vector<const char*> log_lines;
  } cases[] = {
      {"disabled",
       "fpu sse2",
       "Linux26",
       0,
       true,
       {kNoExtensions, "Disabling hardware acceleration support for virtualization."}},
      {"needed but not there",
       "fpu sse2",
       "Linux26_64",
       ERR_INVALID_PARAM,
       false,
       {kNoExtensions,
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it."}},
      {"usable", "vmx", "Linux26_64", 0, false, {}},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot("hw" + std::to_string(n++));
    // The feature string goes in through the init data rather than straight into the task, which
    // covers the whole way from the client's data to the choice. It must happen before make_vm,
    // where the VM receives its task.
    prepare_slot([&](APP_INIT_DATA& aid) {
      snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", c.features);
    });
    auto vm = make_vm();
    vm->job.os_name = c.os_name;
    clear_calls();
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm->create_vm(), c.expected_rc);
      err = cap.text();
    }
    std::vector<CALL> got = calls();
    // A refused configuration must not send the switch either: that row expects an error and
    // hwvirtex_off false, although its choice was also to disable acceleration.
    EXPECT_EQ(has_call(got, {"modifyvm", kVm, "--hwvirtex", "off"}), c.hwvirtex_off);
    // A refused configuration stops before any controller is added.
    EXPECT_EQ(calls_starting(got, {"storagectl"}).empty(), c.expected_rc != 0);
    for (const char* line : c.log_lines) {
      EXPECT_EQ(count_of(err, std::string(line) + "\n"), 1) << line << "\n" << err;
    }
    // With usable acceleration the log must not mention the subject at all, which also catches a
    // message that the table does not know.
    if (c.log_lines.empty()) {
      EXPECT_EQ(count_of(err, "acceleration"), 0) << err;
    }
  }
}

TEST_F(VboxVmTest, CreateVmStopsAtAFailingEssentialCommandOnly) {
  // Three kinds of failure are set up: the description fails each time, the memory setting finds
  // the session locked once, and the controller fails each time. Only the last may end the
  // creation, so its code is the one that create_vm returns.
  sim_conf(
      "on modifyvm --description: fail 0x80004005\n"
      "on modifyvm --memory: fail 0x80bb0007 times 1\n"
      "on storagectl: fail 0x80004005\n");
  auto vm = make_vm();
  clear_calls();
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->create_vm(), static_cast<int>(0x80004005u));
  }
  std::vector<CALL> got = calls();
  // The description is not essential and not retried; the locked session is
  // retried; the controller is retried until the runner gives up.
  EXPECT_EQ(calls_starting(got, {"modifyvm", kVm, "--description"}).size(), 1u);
  // Two calls are the locked attempt and the successful one after it. The controller's six are the
  // full number of attempts the runner allows before the error goes to the caller.
  EXPECT_EQ(calls_starting(got, {"modifyvm", kVm, "--memory"}).size(), 2u);
  EXPECT_EQ(calls_starting(got, {"storagectl"}).size(), 6u);
  // The steps that follow the controller must not be attempted: no disk is attached, and the
  // bandwidth group, which comes last, is not added.
  EXPECT_TRUE(calls_starting(got, {"storageattach"}).empty());
  EXPECT_TRUE(calls_starting(got, {"bandwidthctl"}).empty());
}

TEST_F(VboxVmTest, CreateVmReportsAFloppyImageThatCannotBeCreated) {
  auto vm = make_vm();
  vm->job.enable_floppyio = true;
  // The directory in this name does not exist, so creating the image file has to fail. create_vm
  // must return ERR_FWRITE and must not attach a floppy that has no image.
  vm->floppy_image_filename = "missing_dir/vm_floppy.img";
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->create_vm(), ERR_FWRITE);
    err = cap.text();
  }
  EXPECT_EQ(count_of(err, "Creating virtual floppy image failed.\n"), 1) << err;
  EXPECT_EQ(
      count_of(err, "Error Code '-3' Error Message 'Error while creating floppy I/O file!'\n"), 1)
      << err;
  EXPECT_TRUE(
      calls_starting(calls(), {"storageattach", kVm, "--storagectl", "Floppy Controller"}).empty());
}

// ---------------------------------------------------------------------------
// poll

TEST_F(VboxVmTest, PollSetsTheFlagsOfEveryState) {
  // The flags are written as 1 and 0 to keep the table readable. States with "paused" in a longer
  // name, such as "teleportingpausedvm", do not set suspended, which belongs to "paused" alone.
  // Names are compared with their case, so "Running" is unknown and gets its flags from the
  // fallback.
  struct CASE {
    const char* state;
    bool online, saving, restoring, suspended, crashed;
  } cases[] = {
      {"running", 1, 0, 0, 0, 0},
      {"paused", 1, 0, 0, 1, 0},
      {"starting", 1, 0, 0, 0, 0},
      {"stopping", 1, 0, 0, 0, 0},
      {"saving", 1, 1, 0, 0, 0},
      {"restoring", 1, 0, 1, 0, 0},
      {"livesnapshotting", 1, 0, 0, 0, 0},
      {"deletingsnapshotlive", 1, 0, 0, 0, 0},
      {"deletingsnapshotlivepaused", 1, 0, 0, 0, 0},
      {"onlinesnapshotting", 1, 0, 0, 0, 0},
      {"snapshotting", 1, 0, 0, 0, 0},
      {"restoringsnapshot", 1, 0, 0, 0, 0},
      {"deletingsnapshot", 1, 0, 0, 0, 0},
      {"settingup", 1, 0, 0, 0, 0},
      {"teleporting", 1, 0, 0, 0, 0},
      {"teleportingpausedvm", 1, 0, 0, 0, 0},
      {"teleportingin", 1, 0, 0, 0, 0},
      {"aborted", 0, 0, 0, 0, 1},
      {"aborted-saved", 0, 0, 0, 0, 1},
      {"gurumeditation", 0, 0, 0, 0, 1},
      {"poweroff", 0, 0, 0, 0, 0},
      {"saved", 0, 0, 0, 0, 0},
      {"teleported", 0, 0, 0, 0, 0},
      // A state of a newer version, or one spelt otherwise: taken as running.
      {"Running", 1, 0, 0, 0, 0},
      {"hibernating", 1, 0, 0, 0, 0},
  };
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.state);
    // Every flag starts opposite to what the state should give.
    vm.online = !c.online;
    vm.saving = !c.saving;
    vm.restoring = !c.restoring;
    vm.suspended = !c.suspended;
    vm.crashed = !c.crashed;
    sim_conf(std::string("on showvminfo: stdout name=\"orvex_t1\"\\nVMState=\"") + c.state +
             "\"\\nVMStateChangeTime=\"2026-12-22T04:10:00\"\\n\n");
    // The result must be 0 for the unknown states too: they are taken as running and are not
    // reported as an error.
    EXPECT_EQ(vm.poll(false), 0);
    EXPECT_EQ(vm.online, c.online);
    EXPECT_EQ(vm.saving, c.saving);
    EXPECT_EQ(vm.restoring, c.restoring);
    EXPECT_EQ(vm.suspended, c.suspended);
    EXPECT_EQ(vm.crashed, c.crashed);
  }
  // Each poll may ask VirtualBox exactly once, so the number of queries has to equal the number of
  // rows.
  EXPECT_TRUE(calls_starting(calls(), {"showvminfo", kVm, "--machinereadable"}).size() ==
              sizeof cases / sizeof cases[0]);
}

// showvminfo echoes the description (the result name) and the paths: a code
// there is data, not an error, or every poll would read as a locked session.
TEST_F(VboxVmTest, CodesEchoedInTheVmsDataAreNoErrors) {
  auto vm = make_vm();
  vm->vm_description = "wu_1 (0x80bb0007) VBOX_E_INVALID_OBJECT_STATE RPC_S_SERVER_UNAVAILABLE";
  ASSERT_EQ(vm->create_vm(), 0);
  // This confirms first that the code really appears in the answer. Without it the successful
  // queries below would say nothing about echoed codes.
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("(0x80bb0007)"),
            std::string::npos);
  EXPECT_EQ(vm->is_vm_registered(), 0);
  ASSERT_EQ(vm->start(), 0);
  EXPECT_EQ(vm->poll(false), 0);
  EXPECT_TRUE(vm->online);
}

TEST_F(VboxVmTest, PollLogsStateChangesOnlyWhenAsked) {
  // The last logged state lives outside the VM object, so it is set to a known value here, and the
  // steps below both read it and change it.
  last_vm_state = "poweroff";
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  auto state = [&](const char* s) {
    sim_conf(std::string("on showvminfo: stdout VMState=\"") + s + "\"\\n\n");
  };
  // The steps build on each other and cannot be reordered. A quiet poll leaves the remembered
  // state alone, so after the first step it is still "poweroff" and the second step reports the
  // change. The message about a VM that no longer runs repeats on each logged poll, whereas a
  // change of state is reported once. The note on an unknown state returns after a known state
  // came in between.
  struct STEP {
    const char* state;
    bool log_state;
    std::vector<const char*> lines;  // exactly these lines, in order
    const char* last_state_after;
  } steps[] = {
      {"running", false, {}, "poweroff"},
      {"running",
       true,
       {"VM state change detected. (old = 'poweroff', new = 'running')"},
       "running"},
      {"running", true, {}, "running"},
      {"saved", false, {}, "running"},
      {"saved",
       true,
       {"VM is no longer is a running state. It is in 'saved'.",
        "VM state change detected. (old = 'running', new = 'saved')"},
       "saved"},
      {"saved", true, {"VM is no longer is a running state. It is in 'saved'."}, "saved"},
      // A state unknown to the table: said once while it lasts.
      {"hibernating", false, {}, "saved"},
      {"hibernating",
       true,
       {"NOTE: VirtualBox reports the VM in a state unknown to this wrapper ('hibernating'); it "
        "is taken to be running until a known state follows.",
        "VM state change detected. (old = 'saved', new = 'hibernating')"},
       "hibernating"},
      {"hibernating", true, {}, "hibernating"},
      {"running",
       true,
       {"VM state change detected. (old = 'hibernating', new = 'running')"},
       "running"},
      {"hibernating",
       true,
       {"NOTE: VirtualBox reports the VM in a state unknown to this wrapper ('hibernating'); it "
        "is taken to be running until a known state follows.",
        "VM state change detected. (old = 'running', new = 'hibernating')"},
       "hibernating"},
  };
  for (const STEP& s : steps) {
    SCOPED_TRACE(std::string(s.state) + (s.log_state ? " logged" : " quiet"));
    state(s.state);
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm.poll(s.log_state), 0);
      err = cap.text();
    }
    std::string expected;
    for (const char* l : s.lines) expected += std::string(l) + "\n";
    // Each log line is "<time> (<pid>): <message>".
    std::string messages;
    // Cuts the log into messages by dropping everything up to "): ", which is three characters
    // long. A line without that mark is kept whole, so unexpected output makes the comparison fail
    // rather than vanish. A last line without a newline is taken to the end of the text and ends
    // the loop.
    for (size_t p = 0; p < err.size();) {
      size_t eol = err.find('\n', p);
      std::string line = err.substr(p, eol - p);
      size_t colon = line.find("): ");
      messages += (colon == std::string::npos ? line : line.substr(colon + 3)) + "\n";
      p = eol == std::string::npos ? err.size() : eol + 1;
    }
    EXPECT_EQ(messages, expected);
    EXPECT_EQ(last_vm_state, s.last_state_after);
  }
}

// A VM process that has gone away is reported on every poll, whatever
// VirtualBox says; a process that is there is not.
TEST_F(VboxVmTest, PollReportsAVmProcessThatIsGone) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  // Reaping the child is what makes its id refer to no process. Until then it would be a zombie,
  // which still counts as existing when it is probed with signal 0.
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  sim_conf("on showvminfo: stdout VMState=\"running\"\\n\n");
  const char kGone[] = "Status Report: virtualbox/vboxheadless is no longer running.";
  struct CASE {
    int pid;
    ARGS lines;
  } cases[] = {{child, {kGone}}, {getpid(), {}}, {0, {}}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.pid);
    vm.vm_pid = c.pid;
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm.poll(false), 0);
      err = cap.text();
    }
    EXPECT_EQ(vmtest::log_messages(err), c.lines);
    // The report does not touch the flags: VirtualBox still says "running", so the VM stays online
    // in each row.
    EXPECT_TRUE(vm.online);
  }
}

TEST_F(VboxVmTest, PollWithoutAStateKeepsTheFlags) {
  last_vm_state = "poweroff";
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  // Both flags are set by hand so that a poll that reset them on failure would be noticed.
  vm.online = true;
  vm.suspended = true;
  // An unknown VM (the command fails) and an answer without a state line.
  EXPECT_EQ(vm.poll(true), ERR_EXEC);
  sim_conf("on showvminfo: stdout name=\"orvex_t1\"\\nVMStateChangeTime=\"x\"\\n\n");
  // The name VMStateChangeTime begins with VMState, and the answer holds only the longer one.
  // Taking it for the state would turn "x" into an unknown state and the VM into a running one.
  EXPECT_EQ(vm.poll(true), ERR_EXEC);
  EXPECT_TRUE(vm.online);
  EXPECT_TRUE(vm.suspended);
  // Although both polls were asked to log, the remembered state must not change when no state was
  // read.
  EXPECT_EQ(last_vm_state, "poweroff");
  // The state poll is never traced.
  EXPECT_EQ(access((slot + "/vbox_trace.txt").c_str(), F_OK), -1);
}

// ---------------------------------------------------------------------------
// Lifecycle

TEST_F(VboxVmTest, StartPauseResumeAndPowerOff) {
  // The script makes the guest use CPU time from its start, which the wait on query_vm_cpu_time
  // further down depends on.
  write_all(root + "/guest.txt", "0 cpu 0.5\n");
  sim_conf("guest_script " + root + "/guest.txt\n");
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->start(), 0);
    err = cap.text();
  }
  EXPECT_TRUE(has_call(calls(), {"startvm", kVm, "--type", "headless"}));
  ASSERT_GT(vm->vm_pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists, so this shows that the id
  // found belongs to a live process.
  EXPECT_EQ(kill(vm->vm_pid, 0), 0);
  EXPECT_EQ(count_of(err, "Starting VM. (orvex_t1, slot#3)\n"), 1) << err;
  EXPECT_EQ(
      count_of(err, "Successfully started VM. (PID = '" + std::to_string(vm->vm_pid) + "')\n"), 1)
      << err;

  ASSERT_EQ(vm->poll(false), 0);
  EXPECT_TRUE(vm->online);
  EXPECT_NE(vm->vm_log.find("Process ID: " + std::to_string(vm->vm_pid)), std::string::npos);

  // The suspended flag is checked twice on each side: right after pause or resume, which set it
  // themselves, and again after a poll, which takes it from VirtualBox. A paused VM must still
  // count as online.
  ASSERT_EQ(vm->pause(), 0);
  EXPECT_TRUE(vm->suspended);
  ASSERT_EQ(vm->poll(false), 0);
  EXPECT_TRUE(vm->suspended);
  EXPECT_TRUE(vm->online);
  ASSERT_EQ(vm->resume(), 0);
  EXPECT_FALSE(vm->suspended);
  ASSERT_EQ(vm->poll(false), 0);
  EXPECT_FALSE(vm->suspended);

  // The guest burns CPU; the reported time never goes back.
  EXPECT_TRUE(wait_until([&] { return vm->query_vm_cpu_time() > 0.1; }, kGenerousWait, 0.1));
  double t1 = vm->query_vm_cpu_time();
  EXPECT_GT(t1, 0.1);
  // Raising the remembered time far above the real one stands for a reading lower than the last.
  // The query must return the remembered value, so t1 + 1000 comes back unchanged.
  vm->current_cpu_time = t1 + 1000;
  EXPECT_EQ(vm->query_vm_cpu_time(), t1 + 1000);

  int pid = vm->vm_pid;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->poweroff(), 0);
    err = cap.text();
  }
  EXPECT_FALSE(vm->online);
  EXPECT_EQ(count_of(err, "Powering off VM.\n"), 1) << err;
  EXPECT_EQ(count_of(err, "Successfully stopped VM.\n"), 1) << err;
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
  // The process may outlive the power-off command for a moment, so its end is waited for instead
  // of being checked once.
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; }));
}

TEST_F(VboxVmTest, StopSavesTheStateAndStartResumesIt) {
  auto vm = running_vm();
  ASSERT_EQ(vm->stop(), 0);
  EXPECT_FALSE(vm->online);
  // stop passes through the saving state. When it returns, the flag must have been cleared and the
  // VM must be offline.
  EXPECT_FALSE(vm->saving);
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("VMState=\"saved\""),
            std::string::npos);
  // Without headless mode the start command carries no "--type" option. This start also follows a
  // saved state, so it is a resumption and not a boot.
  vm->headless = false;
  clear_calls();
  ASSERT_EQ(vm->start(), 0);
  EXPECT_TRUE(has_call(calls(), {"startvm", kVm}));
}

TEST_F(VboxVmTest, StopOrPowerOffOfAnOfflineVmAsksVirtualBoxOnly) {
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  // No VM was created and the online flag has its initial value, so both calls find nothing to
  // stop. They must still return 0 and log what was asked of them.
  for (bool save : {true, false}) {
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(save ? vm.stop() : vm.poweroff(), 0);
      err = cap.text();
    }
    EXPECT_EQ(count_of(err, save ? "Stopping VM.\n" : "Powering off VM.\n"), 1);
  }
  // Equal counts mean that the calls made were showvminfo queries and nothing else.
  EXPECT_EQ(calls().size(), calls_starting(calls(), {"showvminfo", kVm}).size());
  EXPECT_TRUE(calls_starting(calls(), {"controlvm"}).empty());
}

// The flags say offline, but the VM runs: its start gave up waiting for the
// process id. VirtualBox is asked, and the VM is powered off all the same.
TEST_F(VboxVmTest, PowerOffActsOnARunningVmTheFlagsMissed) {
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  sim_conf("on startvm: no-pid\n");
  vm->start_pid_tries = 1;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->start(), ERR_TIMEOUT);
  }
  // This line and the next establish the situation: the object believes that the VM is off while
  // VirtualBox says that it runs. Without that disagreement the poweroff below would test nothing
  // new.
  ASSERT_FALSE(vm->online);
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("VMState=\"running\""),
            std::string::npos);
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->poweroff(), 0);
  }
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("VMState=\"poweroff\""),
            std::string::npos);
}

TEST_F(VboxVmTest, AVmThatIgnoresStopOrPowerOffIsKilled) {
  // The request is either accepted without effect or refused with an error. Both must lead to the
  // same end: a line saying that the VM did not comply, then the termination of its process. The
  // last two rows expect the same text for the two cases.
  struct CASE {
    bool save;
    const char* rule;
    const char* did_not;
  } cases[] = {
      {true, "on controlvm savestate: ignore\n", "VM did not stop when requested.\n"},
      {false, "on controlvm poweroff: ignore\n", "VM did not power off when requested.\n"},
      {false, "on controlvm poweroff: fail 0x80004005\n", "VM did not power off when requested.\n"},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.rule);
    fresh_slot("kill" + std::to_string(n++));
    prepare_slot();
    auto vm = running_vm();
    // The wait for a VM that never stops is cut to 1.5 simulated seconds, about 0.075 s of real
    // pauses on this clock. It is set after running_vm, so the start is not affected.
    vm->stop_timeout = 1.5;
    int pid = vm->vm_pid;
    // The rule is installed once the VM is up, because it is meant only for the request below.
    sim_conf(c.rule);
    std::string err;
    double t0 = dtime();
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      // Ending the process counts as having stopped the VM, so the result is 0 even where the
      // command itself failed.
      EXPECT_EQ(c.save ? vm->stop() : vm->poweroff(), 0);
      err = cap.text();
    }
    // Measured in real time, with a wide margin for slow machines: it catches a wait that does not
    // respect stop_timeout.
    EXPECT_LT(dtime() - t0, 20.0);
    EXPECT_EQ(count_of(err, c.did_not), 1) << err;
    EXPECT_EQ(count_of(err, "VM was successfully terminated.\n"), 1) << err;
    EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; })) << "VM process still there";
  }
}

// A VM in guru meditation counts as crashed, not online, but its process
// still holds the VM's session: until it is powered off, nothing of the VM
// can be removed from VirtualBox.
TEST_F(VboxVmTest, CleanupOfAVmInGuruMeditationPowersItOffAndRemovesIt) {
  auto vm = vm_in_guru_meditation(2);
  ASSERT_TRUE(vm->crashed);
  int pid = vm->vm_pid;
  vm->cleanup();
  // The online flag is false here, so cleanup must also act on a crashed VM. If it went by online
  // alone, the session would stay held and the removal below would fail.
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
  EXPECT_EQ(vm->is_vm_registered(), ERR_NOT_FOUND);
  // The disk has to leave VirtualBox's list of media as well, not only the VM that used it.
  EXPECT_EQ(vbm_output({"list", "hdds"}).find("vm_image.vdi"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; })) << "VM process still there";
}

// unregistervm refused while VBoxSVC finishes with the VM's session is asked
// again; a VM that stays registered all the same is said plainly.
TEST_F(VboxVmTest, CleanupAsksAgainForUnregistervmAndSaysWhenTheVmStays) {
  // In the first row two refusals are followed by success, which makes three attempts. In the
  // second the refusal never ends, so the runner stops after six and the VM is still registered.
  struct CASE {
    const char* rule;
    size_t attempts;
    bool stays;
  } cases[] = {
      {"on unregistervm: fail 0x80070005 times 2\n", 3, false},
      {"on unregistervm: fail 0x80bb0007 The object is not ready\n", 6, true},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.rule);
    fresh_slot("unreg" + std::to_string(n++));
    prepare_slot();
    auto vm = make_vm();
    ASSERT_EQ(vm->create_vm(), 0);
    // The rule is set after the creation and before the calls are cleared, so the attempts counted
    // below are those of cleanup.
    sim_conf(c.rule);
    clear_calls();
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      vm->cleanup();
      err = cap.text();
    }
    EXPECT_EQ(calls_starting(calls(), {"unregistervm", kVm, "--delete"}).size(), c.attempts);
    // The rules are dropped before asking, so that the answer reflects what is really registered.
    sim_conf("");
    EXPECT_EQ(vm->is_vm_registered() == 0, c.stays);
    EXPECT_EQ(
        count_of(err, "ERROR: VM 'orvex_t1' is still registered in VirtualBox after clean-up."),
        c.stays ? 1 : 0)
        << err;
  }
}

TEST_F(VboxVmTest, StartFailures) {
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  // A failing startvm is not retried.
  sim_conf("on startvm: fail 0x80004005\n");
  clear_calls();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->start(), static_cast<int>(0x80004005u));
    err = cap.text();
  }
  // One call only: unlike the other commands with this code, a failed start must come back to the
  // caller at once.
  EXPECT_EQ(calls_starting(calls(), {"startvm"}).size(), 1u);
  EXPECT_EQ(count_of(err, "VM failed to start.\n"), 1);
  // A VM whose process id never shows up in its log.
  sim_conf("on startvm: no-pid\n");
  // Two tries keep the search for the process id short, and ERR_TIMEOUT then tells this failure
  // from a refused start, which returns VirtualBox's own code.
  vm->start_pid_tries = 2;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->start(), ERR_TIMEOUT);
    err = cap.text();
  }
  // No id may be left over from the failed search, because later calls would take it for the VM's
  // process.
  EXPECT_EQ(vm->vm_pid, 0);
  EXPECT_EQ(count_of(err, "VM failed to start.\n"), 1);
}

// Collects the word after each "Name: " in the listing, in order of appearance. The 6 is the
// length of that label, and a name ends at the next space, so names with spaces would be cut. An
// answer without the label gives an empty list.
std::vector<std::string> snapshot_names(const std::string& list) {
  std::vector<std::string> names;
  for (size_t p = list.find("Name: "); p != std::string::npos; p = list.find("Name: ", p + 1)) {
    size_t end = list.find(' ', p + 6);
    names.push_back(list.substr(p + 6, end - p - 6));
  }
  return names;
}

TEST_F(VboxVmTest, SnapshotsKeepOnlyTheCurrentOne) {
  auto vm = running_vm();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    // The snapshot is named after the elapsed time with its fraction dropped: 3600.7 gives
    // "orvex_3600". Taking it pauses the VM, so the suspended flag must be clear again afterwards.
    ASSERT_EQ(vm->take_snapshot(3600.7), 0);
    err = cap.text();
  }
  EXPECT_TRUE(has_call(calls(), {"snapshot", kVm, "take", "orvex_3600"}));
  EXPECT_FALSE(vm->suspended);
  EXPECT_EQ(count_of(err, "Creating new snapshot for VM.\n"), 1);
  EXPECT_EQ(count_of(err, "Checkpoint completed.\n"), 1);
  EXPECT_EQ(count_of(err, "Deleting stale snapshot.\n"), 0);
  EXPECT_EQ(snapshot_names(vbm_output({"snapshot", kVm, "list"})), ARGS{"orvex_3600"});

  // Older snapshots left by an earlier run (two of them) go too.
  ASSERT_EQ(vm->take_snapshot(4000), 0);
  // With checkpoints disabled take_snapshot succeeds without making one. Had it made "orvex_4500",
  // the next snapshot would find another stale one and the count of deletions would differ.
  vm->job.disable_automatic_checkpoints = true;
  EXPECT_EQ(vm->take_snapshot(4500), 0);
  vm->job.disable_automatic_checkpoints = false;
  clear_calls();
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->take_snapshot(7200.2), 0);
    err = cap.text();
  }
  EXPECT_EQ(snapshot_names(vbm_output({"snapshot", kVm, "list"})), ARGS{"orvex_7200"});
  // Only "orvex_4000" is left to delete, since taking it had already removed "orvex_3600".
  EXPECT_EQ(calls_starting(calls(), {"snapshot", kVm, "delete"}).size(), 1u);
  EXPECT_EQ(count_of(err, "Deleting stale snapshot.\n"), 1);

  // delete_all removes the current one as well.
  ASSERT_EQ(vm->delete_stale_snapshots(true), 0);
  EXPECT_NE(vbm_output({"snapshot", kVm, "list"}).find("does not have any snapshots"),
            std::string::npos);
  // Having nothing to delete is a success, not an error.
  EXPECT_EQ(vm->delete_stale_snapshots(false), 0);
}

TEST_F(VboxVmTest, AFailedSnapshotLeavesTheVmPaused) {
  auto vm = running_vm();
  sim_conf("on snapshot take: fail 0x80004005\n");
  EXPECT_EQ(vm->take_snapshot(600), static_cast<int>(0x80004005u));
  // The VM was paused for the snapshot and is left that way when it fails: no resume may be sent,
  // and the flag has to say so to the caller, who decides what comes next.
  EXPECT_TRUE(vm->suspended);
  EXPECT_TRUE(calls_starting(calls(), {"controlvm", kVm, "resume"}).empty());
}

TEST_F(VboxVmTest, RestoreReturnsToTheCurrentSnapshot) {
  auto vm = running_vm();
  ASSERT_EQ(vm->take_snapshot(600), 0);
  // The VM is powered off before the restore, just as run does with a leftover VM before it goes
  // back to a snapshot.
  ASSERT_EQ(vm->poweroff(), 0);
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->restore_snapshot(), 0);
    err = cap.text();
  }
  EXPECT_TRUE(has_call(calls(), {"snapshot", kVm, "restorecurrent"}));
  EXPECT_EQ(count_of(err, "Restore from previously saved snapshot.\n"), 1);
  EXPECT_EQ(count_of(err, "Restore completed.\n"), 1);

  // With checkpoints disabled there is nothing to return to, so the call succeeds without asking
  // VirtualBox anything.
  vm->job.disable_automatic_checkpoints = true;
  clear_calls();
  EXPECT_EQ(vm->restore_snapshot(), 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(VboxVmTest, DeregisterClosesTheMediaOfTheJob) {
  // The flags iso, cache and floppy select the job, and closes lists the media commands in their
  // order. With an ISO the disk image is not part of the job, so those rows name the ISO and the
  // cache disk but not vm_image.vdi. "--delete" may be present only when delete_media is true.
  struct CASE {
    const char* name;
    bool delete_media, iso, cache, floppy;
    std::vector<ARGS> closes;
    ARGS media_lines;
  } cases[] = {
      {"disk, deleting",
       true,
       false,
       false,
       false,
       {{"closemedium", "disk", "{slot}/vm_image.vdi", "--delete"}},
       {"Removing virtual disk drive from VirtualBox."}},
      {"disk with floppy, keeping",
       false,
       false,
       false,
       true,
       {{"closemedium", "disk", "{slot}/vm_image.vdi"},
        {"closemedium", "floppy", "{slot}/vm_floppy.img"}},
       {"Removing virtual disk drive from VirtualBox.",
        "Removing virtual floppy disk from VirtualBox."}},
      {"ISO and cache, keeping",
       false,
       true,
       true,
       false,
       {{"closemedium", "dvd", "{slot}/vm_isocontext.iso"},
        {"closemedium", "disk", "{slot}/vm_cache.vdi"}},
       {"Removing virtual ISO 9660 disk from VirtualBox.",
        "Removing virtual cache disk from VirtualBox."}},
      {"ISO and cache, deleting",
       true,
       true,
       true,
       false,
       {{"closemedium", "dvd", "{slot}/vm_isocontext.iso", "--delete"},
        {"closemedium", "disk", "{slot}/vm_cache.vdi", "--delete"}},
       {"Removing virtual ISO 9660 disk from VirtualBox.",
        "Removing virtual cache disk from VirtualBox."}},
  };
  int n = 0;
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_slot("dereg" + std::to_string(n++));
    prepare_slot();
    auto vm = make_vm();
    vm->job.enable_isocontextualization = c.iso;
    vm->job.enable_cache_disk = c.cache;
    vm->job.enable_floppyio = c.floppy;
    ASSERT_EQ(vm->create_vm(), 0);
    ASSERT_EQ(vm->start(), 0);
    // The snapshot gives the deregistration something stale to remove. Without it the line and the
    // delete command expected below would not occur.
    ASSERT_EQ(vm->take_snapshot(600), 0);
    ASSERT_EQ(vm->poweroff(), 0);
    clear_calls();
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm->deregister_vm(c.delete_media), 0);
      err = cap.text();
    }
    // The order is a dependency: snapshots, the bandwidth group and the controllers go while the
    // VM still exists, then the VM itself, and last the media, which nothing uses any more.
    ARGS lines = {"Deregistering VM. (orvex_t1, slot#3)", "Deleting stale snapshot.",
                  "Removing network bandwidth throttle group from VM.",
                  "Removing storage controller(s) from VM.", "Removing VM from VirtualBox."};
    lines.insert(lines.end(), c.media_lines.begin(), c.media_lines.end());
    EXPECT_EQ(vmtest::log_messages(err), lines);
    std::vector<CALL> got = calls();
    std::vector<ARGS> want = {{"snapshot", kVm, "list"},
                              {"bandwidthctl", kVm, "remove", std::string(kVm) + "_net"},
                              {"storagectl", kVm, "--name", "Hard Disk Controller", "--remove"}};
    // The floppy controller is removed by a command of its own but gets no log line of its own, so
    // the list of lines above is the same in each row.
    if (c.floppy) want.push_back({"storagectl", kVm, "--name", "Floppy Controller", "--remove"});
    want.push_back({"unregistervm", kVm, "--delete"});
    for (const ARGS& a : c.closes) want.push_back(expand(a, *vm));
    EXPECT_TRUE(in_order(got, want));
    // The ordered check tolerates extra commands, so the count makes sure that no other medium was
    // closed.
    EXPECT_EQ(calls_starting(got, {"closemedium"}).size(), c.closes.size());
    EXPECT_EQ(calls_starting(got, {"snapshot", kVm, "delete"}).size(), 1u);
    EXPECT_EQ(vm->is_vm_registered(), ERR_NOT_FOUND);
    // Without deletion the task's images stay for a later run.
    const char* image = c.iso ? "/vm_cache.vdi" : "/vm_image.vdi";
    // The comparison works both ways: the file must be gone when deletion was asked for and must
    // still be there when it was not.
    EXPECT_EQ(access((slot + image).c_str(), F_OK) == 0, !c.delete_media) << image;
  }
}

TEST_F(VboxVmTest, RemoveStaleRegistrationOfADiskUsedByAnotherVm) {
  // An earlier task of this slot left its VM registered with our disk.
  auto old_vm = make_vm("orvex_old");
  ASSERT_EQ(old_vm->create_vm(), 0);
  std::string info = vbm_output({"showvminfo", "orvex_old", "--machinereadable"});
  size_t u = info.find("UUID=\"");
  ASSERT_NE(u, std::string::npos);
  // Takes the text between the quotes of the first UUID entry. The 6 is the length of the label
  // with its opening quote, and the second find locates the closing one.
  std::string old_uuid = info.substr(u + 6, info.find('"', u + 6) - u - 6);

  auto vm = make_vm();
  EXPECT_TRUE(vm->is_disk_registered());
  clear_calls();
  EXPECT_EQ(vm->remove_stale_registration(), 0);
  // The VM that holds the disk goes by another name, so the removal points vm_target at its UUID,
  // found through the disk's information, and the unregister command below must use it.
  EXPECT_EQ(vm->vm_target, old_uuid);
  std::vector<CALL> got = calls();
  EXPECT_TRUE(in_order(got, {{"showhdinfo", slot + "/vm_image.vdi"},
                             {"unregistervm", old_uuid, "--delete"},
                             {"closemedium", "disk", slot + "/vm_image.vdi"}}));
  // The medium is closed exactly once and without "--delete". The image belongs to the current
  // task too, so its file has to survive the removal of the old VM.
  EXPECT_EQ(calls_starting(got, {"closemedium"}).size(), 1u);
  EXPECT_EQ(access((slot + "/vm_image.vdi").c_str(), F_OK), 0);
  EXPECT_EQ(vbm_output({"list", "vms"}).find("orvex_old"), std::string::npos);

  // Now the disk is free and the task's own VM can be built on it.
  EXPECT_EQ(vbm_output({"showhdinfo", slot + "/vm_image.vdi"}).find("In use by VMs"),
            std::string::npos);
  // The creation also shows that the object can still be used after its target pointed at another
  // VM.
  EXPECT_EQ(vm->create_vm(), 0);
}

TEST_F(VboxVmTest, RemoveStaleRegistrationOfAnUnattachedDiskClosesTheMedia) {
  vbm_output({"showhdinfo", slot + "/vm_image.vdi"});  // VirtualBox now knows the file
  auto vm = make_vm();
  // VirtualBox was told about the disk only, yet the other media of the job are closed as well,
  // and the result is still 0.
  vm->job.enable_floppyio = true;
  vm->job.enable_isocontextualization = true;
  ASSERT_TRUE(vm->is_disk_registered());
  clear_calls();
  EXPECT_EQ(vm->remove_stale_registration(), 0);
  EXPECT_TRUE(in_order(calls(), {{"showhdinfo", slot + "/vm_image.vdi"},
                                 {"closemedium", "disk", slot + "/vm_image.vdi"},
                                 {"closemedium", "floppy", slot + "/vm_floppy.img"},
                                 {"closemedium", "dvd", slot + "/vm_isocontext.iso"}}));
  EXPECT_TRUE(calls_starting(calls(), {"unregistervm"}).empty());
}

// ---------------------------------------------------------------------------
// run against the stand-in

TEST_F(VboxVmTest, RunCreatesRegistersAndStarts) {
  {
    // The first VM lives in a block of its own, so the second run begins with a new object and
    // only what the slot and VirtualBox have kept.
    auto vm = make_vm();
    ASSERT_EQ(vm->run(false), 0);
    EXPECT_TRUE(has_call(calls(), {"startvm", kVm, "--type", "headless"}));
    EXPECT_FALSE(calls_starting(calls(), {"createvm"}).empty());
    // run(true) below restores the current snapshot, so there has to be one.
    ASSERT_EQ(vm->take_snapshot(600), 0);
    ASSERT_EQ(vm->poweroff(), 0);
  }
  // Unregistered but its settings are still in the slot: registered again,
  // restored, started.
  vbm_output({"unregistervm", kVm});
  clear_calls();
  auto vm = make_vm();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    // The settings file found in the slot must lead to registervm and not to a new creation, which
    // would lose the snapshot. The order of the calls is checked below: query, register, restore,
    // start.
    ASSERT_EQ(vm->run(true), 0);
    err = cap.text();
  }
  EXPECT_EQ(count_of(err, "Register VM. (orvex_t1, slot#3)\n"), 1) << err;
  EXPECT_EQ(count_of(err, "Create VM."), 0) << err;
  std::vector<CALL> got = calls();
  EXPECT_TRUE(in_order(got, {{"showvminfo", kVm, "--machinereadable"},
                             {"registervm", slot + "/" + kVm + "/" + kVm + ".vbox"},
                             {"snapshot", kVm, "restorecurrent"},
                             {"startvm", kVm, "--type", "headless"}}));
  EXPECT_TRUE(calls_starting(got, {"createvm"}).empty());
  EXPECT_GT(vm->vm_pid, 0);
}

TEST_F(VboxVmTest, RunWithRegisterOnlyLeavesTheVmStopped) {
  auto vm = make_vm();
  vm->register_only = true;
  // This code is the intended outcome and tells the caller that the VM was set up but not started.
  // The query at the end confirms that it really is registered.
  EXPECT_EQ(vm->run(false), ERR_VM_REGISTERED_ONLY);
  EXPECT_TRUE(calls_starting(calls(), {"startvm"}).empty());
  EXPECT_EQ(vm->is_vm_registered(), 0);
}

// A new wrapper run finds the VM of an earlier one still running, or left in
// guru meditation (its process still holds the session, so it cannot be
// restored or started until powered off): powered off, then started anew.
TEST_F(VboxVmTest, RunPowersOffALeftoverVmOrGivesUp) {
  // Declared outside the loop because the VM started in the last pass is still running afterwards
  // and serves as the leftover in the final part.
  std::unique_ptr<vboxmanage::VBOX_VM> vm;
  for (bool guru : {false, true}) {
    SCOPED_TRACE(guru ? "in guru meditation" : "running");
    fresh_slot(guru ? "guru" : "running");
    prepare_slot();
    auto first = guru ? vm_in_guru_meditation(3) : running_vm();
    ASSERT_EQ(first->crashed, guru);
    int leftover = first->vm_pid;
    // The rules are cleared before the second run, otherwise the new VM would play the same guest
    // script and crash as well.
    sim_conf("");
    vm = make_vm();
    clear_calls();
    EXPECT_EQ(vm->run(false), 0);
    EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "poweroff"}));
    EXPECT_GT(vm->vm_pid, 0);
    // A different process id proves that the VM was started anew and that the run did not simply
    // adopt the old process.
    EXPECT_NE(vm->vm_pid, leftover);
    ASSERT_EQ(vm->poll(false), 0);
    EXPECT_TRUE(vm->online);
  }

  // When it cannot be powered off (and its process is not known yet), the
  // run ends with ERR_NOT_EXITED and nothing is killed blindly.
  sim_conf("on controlvm poweroff: fail 0x80004005\n");
  auto again = make_vm();
  EXPECT_EQ(again->run(false), ERR_NOT_EXITED);
  // The process of the earlier VM must still be alive: the new object does not know its id, so it
  // has nothing it could rightly end.
  EXPECT_EQ(kill(vm->vm_pid, 0), 0);
  // The VM this case leaves running is ended here, not left to race the
  // removal of its folders.
  sim_conf("");
  EXPECT_EQ(vm->poweroff(), 0);
  EXPECT_TRUE(wait_until([&] { return kill(vm->vm_pid, 0) != 0; }));
}

TEST_F(VboxVmTest, RunTurnsAHungRegistrationQueryIntoARecoverableFailure) {
  // The limit of one second is far below the 30 that the query hangs, so the command is given up.
  // The variable belongs to the whole process and is removed at the end for the tests that follow.
  setenv("TANQUIL_VBM_TIMEOUT", "1", 1);
  sim_conf("on showvminfo: hang 30\n");
  auto vm = make_vm();
  clear_calls();
  EXPECT_EQ(vm->run(false), ERR_RECOVERABLE);
  // Not knowing whether the VM exists must not be taken for its absence. Creating one here could
  // collide with a VM that is registered after all.
  EXPECT_TRUE(calls_starting(calls(), {"createvm"}).empty());
  unsetenv("TANQUIL_VBM_TIMEOUT");
}

// ---------------------------------------------------------------------------
// Environment

TEST_F(VboxVmTest, InitializeChoosesTheUserHome) {
  // Each row describes the environment and the directory that initialize should pick from it. The
  // last two columns belong together: a path on the project's side has to be exported, so that
  // VBoxManage uses it too, while a choice that follows from the user's own settings leaves the
  // environment alone.
  struct CASE {
    const char* name;
    bool user_home_set, home_set, sandbox;
    const char* expected;  // relative to root
    bool exported;
  } cases[] = {
      {"VBOX_USER_HOME", true, true, false, "/vbox", false},
      {"HOME only", false, true, false, "/home/.VirtualBox", false},
      {"neither", false, false, false, "/projects/example/../virtualbox", true},
      {"sandbox wins", true, true, true, "/projects/example/../virtualbox", true},
  };
  mkdir((root + "/projects").c_str(), 0755);
  mkdir((root + "/projects/example").c_str(), 0755);
  mkdir((root + "/home").c_str(), 0755);
  const char* saved_home = getenv("HOME");
  // The value is copied before the first change, since the pointer that getenv returned may refer
  // to storage that setenv replaces.
  std::string old_home = saved_home ? saved_home : "";
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an earlier row made, so the directory found after a row with exported set was
    // made by that row. rmdir removes it only while it is empty.
    rmdir((root + "/projects/virtualbox").c_str());
    set_init_data([&](APP_INIT_DATA& aid) { aid.using_sandbox = c.sandbox; });
    if (c.user_home_set) {
      setenv("VBOX_USER_HOME", home.c_str(), 1);
    } else {
      unsetenv("VBOX_USER_HOME");
    }
    if (c.home_set) {
      setenv("HOME", (root + "/home").c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    vboxmanage::VBOX_VM vm;
    attach(vm);
    EXPECT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.vbox_user_home, root + c.expected);
    const char* env = getenv("VBOX_USER_HOME");
    if (c.exported) {
      // The test stops here on a null pointer, which the std::string on the next line could not
      // take.
      ASSERT_NE(env, nullptr);
      EXPECT_EQ(std::string(env), root + c.expected);
      struct stat st;
      EXPECT_EQ(lstat((root + "/projects/virtualbox").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    } else if (c.user_home_set) {
      // The variable was set by the user, so it must still hold exactly that value.
      EXPECT_EQ(std::string(env ? env : ""), home);
    } else {
      EXPECT_EQ(env, nullptr);
    }
    EXPECT_EQ(vm.vbox_version_text, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)");
  }
  // The environment is shared by the tests of this process, so both variables are put back for
  // those that follow.
  setenv("HOME", old_home.c_str(), 1);
  setenv("VBOX_USER_HOME", home.c_str(), 1);
}

TEST_F(VboxVmTest, InitializeReadsVersionAndGuestAdditions) {
  const std::string iso = root + "/additions.iso";
  write_all(iso, "iso");
  struct CASE {
    const char* conf;
    int rc;
    const char* version_text;
    std::string guest_additions;
  } cases[] = {
      {"version 7.1.4r165100\n", 0, "VirtualBox VboxManage Interface (Version: 7.1.4r165100)", ""},
      {"on --version: stdout 4.3.0r89960\\r\\n\n", 0,
       "VirtualBox VboxManage Interface (Version: 4.3.0r89960)", ""},
      {"guest_additions_iso none\n", 0, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)",
       ""},
      {nullptr, 0, "VirtualBox VboxManage Interface (Version: 7.0.14r161095)", iso},
      {"on --version: fail 0x80004005\n", static_cast<int>(0x80004005u), "", ""},
  };
  const std::string with_iso = "guest_additions_iso " + iso + "\n";
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.conf ? c.conf : with_iso);
    sim_conf(c.conf ? c.conf : with_iso);
    vboxmanage::VBOX_VM vm;
    attach(vm);
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm.initialize(), c.rc);
    EXPECT_EQ(vm.vbox_version_text, c.version_text);
    EXPECT_EQ(vm.guest_additions_iso, c.guest_additions);
  }
  // A Guest Additions path that names no file.
  sim_conf("guest_additions_iso " + root + "/missing.iso\n");
  vboxmanage::VBOX_VM vm;
  attach(vm);
  // The variable starts with a value so that the empty string below proves that the query cleared
  // it.
  std::string path = "x";
  EXPECT_EQ(vm.query_guest_additions_iso(path), ERR_NOT_FOUND);
  EXPECT_EQ(path, "");
}

// ---------------------------------------------------------------------------
// Host queries and throttles

TEST_F(VboxVmTest, CheckHostReady) {
  const char kFailed[] = "WARNING: Communication with VM Hypervisor failed.";
  // The message is meant for the caller, and the warnings are what the log gets. Most failures
  // share one message. A missing kernel module has its own, since the user can do something about
  // it, and a first warning that names the module.
  struct CASE {
    const char* conf;
    bool ready;
    const char* message;
    ARGS warnings;  // the log lines starting with "WARNING:", in order
  } cases[] = {
      {"hostinfo normal\n", true, "", {}},
      {"hostinfo empty\n",
       false,
       "Communication with VM Hypervisor failed.",
       {"WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).", kFailed}},
      {"hostinfo no-processor-count\n",
       false,
       "Communication with VM Hypervisor failed.",
       {kFailed}},
      {"hostinfo no-kernel-module\n",
       false,
       "Please update/recompile VirtualBox kernel drivers.",
       {"WARNING: The vboxdrv kernel module is not loaded.",
        "WARNING: Please update/recompile VirtualBox kernel drivers."}},
      {"on list hostinfo: fail 0x80004005\n",
       false,
       "Communication with VM Hypervisor failed.",
       {kFailed}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.conf);
    sim_conf(c.conf);
    vboxmanage::VBOX_VM vm;
    attach(vm);
    std::string message;
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm.check_host_ready(message), c.ready);
      err = cap.text();
    }
    EXPECT_EQ(message, c.message);
    // Only the lines that begin with "WARNING:" are collected, so other logging of the host check
    // can change without breaking the test.
    ARGS warnings;
    for (const std::string& m : vmtest::log_messages(err)) {
      if (m.compare(0, 8, "WARNING:") == 0) warnings.push_back(m);
    }
    EXPECT_EQ(warnings, c.warnings) << err;
    if (std::string(c.conf) == "hostinfo empty\n") {
      EXPECT_EQ(count_of(err,
                         "WARNING: Communication with VM Hypervisor failed. (Possibly Out of "
                         "Memory).\n"),
                1)
          << err;
    }
  }
}

TEST_F(VboxVmTest, HostQueries) {
  vboxmanage::VBOX_VM vm;
  attach(vm);
  // The rows cover a pack under its usual name, none, one under the newer name, and a query that
  // fails. The last must read as "not present" and not as an error.
  struct EXTPACK_CASE {
    const char* conf;
    bool present;
  } extpacks[] = {{"extpack present\n", true},
                  {"extpack absent\n", false},
                  {"extpack renamed\n", true},
                  {"on list extpacks: fail 0x80004005\n", false}};
  for (const EXTPACK_CASE& c : extpacks) {
    SCOPED_TRACE(c.conf);
    sim_conf(c.conf);
    EXPECT_EQ(vm.has_remote_desktop_extpack(), c.present);
  }

  struct BRIDGE_CASE {
    const char* conf;
    int rc;
    const char* name;
  } bridges[] = {{"", 0, "eth0"},
                 {"bridged_interfaces br0 eth1\n", 0, "br0"},
                 {"bridged_interfaces none\n", ERR_NOT_FOUND, ""}};
  for (const BRIDGE_CASE& c : bridges) {
    SCOPED_TRACE(c.conf);
    sim_conf(c.conf);
    // The old value must not survive: the query writes the first interface listed, or an empty
    // string together with ERR_NOT_FOUND.
    std::string name = "x";
    EXPECT_EQ(vm.query_default_bridge_interface(name), c.rc);
    EXPECT_EQ(name, c.name);
  }
}

TEST_F(VboxVmTest, NetworkByteCountersAreSummed) {
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  // Two adapters report 100 and 250, and the query must return their sum of 350. The rule ignores
  // the requested pattern, so the sent query receives the same answer, and the calls checked below
  // are what tells the two apart.
  sim_conf(
      "on debugvm: stdout <?xml version=\"1.0\"?>\\n<Statistics>\\n"
      "<Counter c=\"100\" unit=\"bytes\" name=\"/Devices/E1000#0/ReceiveBytes\"/>\\n"
      "<Counter c=\"250\" unit=\"bytes\" name=\"/Devices/E1000#1/ReceiveBytes\"/>\\n"
      "</Statistics>\\n\n");
  double bytes = -1;
  EXPECT_EQ(vm.query_network_bytes_received(bytes), 0);
  EXPECT_EQ(bytes, 350);
  EXPECT_EQ(vm.query_network_bytes_sent(bytes), 0);
  EXPECT_EQ(bytes, 350);
  EXPECT_TRUE(
      in_order(calls(), {{"debugvm", kVm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"},
                         {"debugvm", kVm, "statistics", "--pattern", "/Devices/*/TransmitBytes"}}));

  sim_conf("on debugvm: stdout <Statistics>\\n</Statistics>\\n\n");
  EXPECT_EQ(vm.query_network_bytes_sent(bytes), 0);
  // An answer without counters is valid and means that no bytes were counted. The 350 from before
  // must be replaced by 0.
  EXPECT_EQ(bytes, 0);
  sim_conf("on debugvm: fail 0x80bb0001\n");
  // On failure the output keeps the caller's value, so a failed reading cannot be mistaken for a
  // count of zero.
  bytes = 7;
  EXPECT_EQ(vm.query_network_bytes_sent(bytes), static_cast<int>(0x80bb0001u));
  EXPECT_EQ(bytes, 7);
}

TEST_F(VboxVmTest, ThrottlesOnARunningVm) {
  auto vm = running_vm();
  // Only the commands of the throttles are of interest, so those of the creation and the start are
  // dropped.
  clear_calls();
  std::string err;
  vmtest::STDERR_CAPTURE cap(root + "/stderr");
  EXPECT_EQ(vm->set_cpu_limit(50), 0);
  EXPECT_TRUE(has_call(calls(), {"controlvm", kVm, "cpuexecutioncap", "50"}));
  EXPECT_NE(vbm_output({"showvminfo", kVm, "--machinereadable"}).find("cpuexecutioncap=50"),
            std::string::npos);

  // The cable of a running VM is switched through its session.
  EXPECT_EQ(vm->set_network_enabled(false), 0);
  EXPECT_TRUE(vm->network_suspended);
  EXPECT_EQ(vm->set_network_enabled(true), 0);
  EXPECT_FALSE(vm->network_suspended);
  EXPECT_TRUE(in_order(calls(), {{"controlvm", kVm, "setlinkstate1", "off"},
                                 {"controlvm", kVm, "setlinkstate1", "on"}}));

  // Kilobytes are passed with a "K" suffix, and zero stands for unlimited and becomes "1024G". The
  // log uses the same values with "KB" and "GB".
  struct LIMIT_CASE {
    int kilobytes;
    ARGS args;
  } limits[] = {
      {500, {"bandwidthctl", kVm, "set", std::string(kVm) + "_net", "--limit", "500K"}},
      {0, {"bandwidthctl", kVm, "set", std::string(kVm) + "_net", "--limit", "1024G"}},
  };
  for (const LIMIT_CASE& c : limits) {
    SCOPED_TRACE(c.kilobytes);
    clear_calls();
    EXPECT_EQ(vm->set_network_limit(c.kilobytes), 0);
    EXPECT_TRUE(has_call(calls(), c.args));
  }
  err = cap.text();
  // Stderr is restored as soon as its text has been read, so that messages of the checks below
  // reach the real output.
  cap.restore();
  EXPECT_EQ(vmtest::log_messages(err),
            (ARGS{"Setting CPU throttle for VM. (50%)", "Disabling network access for VM.",
                  "Enabling network access for VM.", "Setting network throttle for VM. (500KB)",
                  "Setting network throttle for VM. (1024GB)"}));
  // Switching the cable of a stopped VM needs a different command: controlvm works on a running
  // session, while modifyvm changes the stored settings.
  ASSERT_EQ(vm->poweroff(), 0);
  clear_calls();
  EXPECT_EQ(vm->set_network_enabled(false), 0);
  EXPECT_TRUE(has_call(calls(), {"modifyvm", kVm, "--cableconnected1", "off"}));
}

TEST_F(VboxVmTest, NetworkLimitOnVirtualBox420UsesTheAdapterSpeed) {
  sim_conf("version 4.2.0r80737\n");
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  // This version has no bandwidth group, so the limit is set as the adapter's speed. The number is
  // sent as it is, and 0 is not turned into 1024G.
  for (int kb : {800, 0}) {
    clear_calls();
    EXPECT_EQ(vm->set_network_limit(kb), 0);
    EXPECT_TRUE(has_call(calls(), {"modifyvm", kVm, "--nicspeed1", std::to_string(kb)}));
    EXPECT_TRUE(calls_starting(calls(), {"bandwidthctl"}).empty());
  }
}

// ---------------------------------------------------------------------------
// The VM log: guest entries and failure strings

TEST_F(VboxVmTest, GuestLogEntriesFromARunningVmAreReportedOnce) {
  // The three entries arrive at different moments, so the relaying has to work across several
  // polls. The last goes into the VM log as a plain line and carries the text that marks a guest
  // out of memory. It also serves as the sign that the log has been read to its end.
  write_all(root + "/guest.txt",
            "0 log booted\n"
            "0.2 log working\n"
            "0.4 vmlog EXIT_OUT_OF_MEMORY in guest\n");
  sim_conf("guest_script " + root + "/guest.txt\n");
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->start(), 0);
    // Polled until the last entry is in, then a few times more, in which
    // nothing may be reported again.
    EXPECT_TRUE(wait_until(
        [&] {
          vm->poll(true);
          return vm->log_shows_guest_out_of_memory();
        },
        kGenerousWait, 0.25));
    for (int i = 0; i < 3; ++i) {
      orvex_sleep(0.25);
      vm->poll(true);
    }
    err = cap.text();
  }
  EXPECT_EQ(count_of(err, "Guest Log: booted\n"), 1) << err;
  EXPECT_EQ(count_of(err, "Guest Log: working\n"), 1) << err;
  // The entries must be relayed in the order in which the guest wrote them.
  EXPECT_LT(err.find("Guest Log: booted"), err.find("Guest Log: working"));
  EXPECT_TRUE(vm->log_shows_guest_out_of_memory());
  // Guest and host shortage are told apart by different strings, so the guest's entry must not
  // count for the host.
  EXPECT_FALSE(vm->log_shows_host_out_of_memory());
}

// A VM powered off and booted again logs into a new VM log whose times
// start near zero again; its entries are relayed although the last entry of
// the first boot carries a later time.
TEST_F(VboxVmTest, GuestLogEntriesOfASecondBootAreReported) {
  // The late entry sets a mark of about 3 seconds from the first boot. The second boot's "booted"
  // comes near 0, so a filter that kept that mark would hold it back.
  write_all(root + "/guest.txt",
            "0 log booted\n"
            "3 log late in the first boot\n");
  sim_conf("guest_script " + root + "/guest.txt\n");
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  // Polls until the text shows up or the wait runs out, and returns what was logged in either
  // case, so it is the caller's check that fails. Each call captures afresh, which is why the
  // second count of "booted" does not include the first boot's.
  auto poll_until = [&](const std::string& seen) {
    std::string err;
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    wait_until(
        [&] {
          vm->poll(true);
          err = cap.text();
          return count_of(err, seen) > 0;
        },
        kGenerousWait, 0.1);
    return err;
  };
  ASSERT_EQ(vm->start(), 0);
  std::string first = poll_until("Guest Log: late in the first boot\n");
  EXPECT_EQ(count_of(first, "Guest Log: booted\n"), 1) << first;
  ASSERT_EQ(count_of(first, "Guest Log: late in the first boot\n"), 1) << first;
  ASSERT_EQ(vm->poweroff(), 0);
  ASSERT_EQ(vm->start(), 0);
  std::string second = poll_until("Guest Log: booted\n");
  EXPECT_EQ(count_of(second, "Guest Log: booted\n"), 1) << second;
  ASSERT_EQ(vm->poweroff(), 0);
}

TEST_F(VboxVmTest, PowerUpFailuresAreClassifiedFromTheVmLog) {
  // Each string is written to the VM log by a failed power-up. The last is no error string that
  // the classification knows, so the general POWER_UP has to result.
  struct CASE {
    const char* string;
    START_FAILURE failure;
  } cases[] = {
      {"VERR_VMX_MSR_LOCKED_OR_DISABLED", START_FAILURE::HWACCEL_DISABLED},
      {"VERR_SVM_IN_USE", START_FAILURE::HWACCEL_IN_USE},
      {"VERR_VMX_NO_VMX", START_FAILURE::HWACCEL_UNSUPPORTED},
      {"VERR_NO_MEMORY", START_FAILURE::HOST_OUT_OF_MEMORY},
      {"VINF_SUCCESS", START_FAILURE::POWER_UP},
  };
  // One VM is used for the rows in turn, so a classification must rest on the log of the latest
  // start and not on strings left from an earlier one.
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.string);
    sim_conf(std::string("on startvm: powerup-fail ") + c.string + "\n");
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_NE(vm->start(), 0);
    }
    // What the driver does after a failed start: read the log, then ask.
    vm->read_vm_log(vm->vm_log, true, 8192);
    // Both sides are cast so that a mismatch prints plain numbers.
    EXPECT_EQ(static_cast<int>(vm->start_failure()), static_cast<int>(c.failure));
  }
}

TEST_F(VboxVmTest, IsVmRegistered) {
  vboxmanage::VBOX_VM vm;
  attach(vm);
  vm.vm_name = vm.vm_target = kVm;
  EXPECT_EQ(vm.is_vm_registered(), ERR_NOT_FOUND);
  // Not-found text wins over a zero result.
  sim_conf("on showvminfo: stdout VBOX_E_OBJECT_NOT_FOUND\\n\n");
  EXPECT_EQ(vm.is_vm_registered(), ERR_NOT_FOUND);
  // Neither registered nor not: an answer about another name, a failure.
  struct UNCLEAR {
    const char* rule;
    const char* logged;
  } unclear[] = {
      {"on showvminfo: stdout name=\"orvex_t10\"\\n\n", "Error in registration for VM: 0\n"},
      {"on showvminfo: fail 0x80070005\n", "Error in registration for VM: -2147024891\n"},
      {"on showvminfo: service-down 0x80040154\n", "Error in registration for VM: -2147221164\n"},
  };
  for (const UNCLEAR& u : unclear) {
    SCOPED_TRACE(u.rule);
    sim_conf(u.rule);
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm.is_vm_registered(), ERR_VM_REGISTRATION_UNKNOWN);
      err = cap.text();
    }
    EXPECT_EQ(count_of(err, u.logged), 1) << err;
    EXPECT_EQ(count_of(err, "ERROR: Could not tell whether VM 'orvex_t1' is registered"), 1) << err;
  }
  sim_conf("");
  auto real = make_vm();
  ASSERT_EQ(real->create_vm(), 0);
  EXPECT_EQ(real->is_vm_registered(), 0);
  // A busy service's one refusal is asked again.
  sim_conf("on showvminfo: service-down 0x80470007 times 1\n");
  // The first query is refused and the second is answered, so the caller sees a plain 0 and no
  // unclear registration.
  EXPECT_EQ(real->is_vm_registered(), 0);
}

// A local port held by another program for as long as the object lives.
struct HELD_PORT {
  // The port stays 0 when any step of the constructor fails. Tests have to check for that before
  // they rely on the port being held.
  int fd = -1;
  int port = 0;
  HELD_PORT() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The address is bound with port 0, so the kernel picks a free one and getsockname tells
    // which. The listening socket keeps the port taken until the destructor closes it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 1) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port = ntohs(sa.sin_port);
  }
  ~HELD_PORT() { close(fd); }
};

// Ports recorded by an earlier run that another program holds now are
// replaced in the VM, in the job's fields and for the announcement; the free
// ones stay.
TEST_F(VboxVmTest, BusyHostPortsAreReplacedBeforeAStart) {
  HELD_PORT web, rd;
  ASSERT_GT(web.port, 0);
  ASSERT_GT(rd.port, 0);
  int free_port = 0;
  // This port is only looked up and not held, so it is still free when the VM's rules are examined
  // and has to stay in place.
  ASSERT_EQ(orvex_get_port(false, free_port), 0);
  auto vm = make_vm();
  vm->job.enable_network = true;
  vm->job.enable_remotedesktop = true;
  vm->job.pf_guest_port = 80;
  // A host port that is already set is kept by create_vm, which is how the busy port gets into the
  // VM.
  vm->job.pf_host_port = web.port;
  VBOX_PORT_FORWARD other;
  other.host_port = free_port;
  other.guest_port = 22;
  vm->job.port_forwards.push_back(other);
  ASSERT_EQ(vm->create_vm(), 0);
  std::string command, output;
  // create_vm picked a free port for the remote desktop, so the busy one is written into the VM
  // directly. The object does not know about this change, and the replacement has to find the port
  // in VirtualBox's own answer.
  ASSERT_EQ(vbm_run({"modifyvm", kVm, "--vrdeport", std::to_string(rd.port)}, command, output,
                    "remote desktop", false, false, false),
            0)
      << output;
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    EXPECT_EQ(vm->replace_busy_host_ports(), 0);
    err = cap.text();
  }
  EXPECT_NE(vm->job.pf_host_port, web.port);
  EXPECT_GT(vm->job.pf_host_port, 0);
  // Besides differing from the busy port, the new number must agree with the VM's setting, which
  // is checked further down against vrdeport.
  EXPECT_NE(vm->rd_host_port, rd.port);
  EXPECT_GT(vm->rd_host_port, 0);
  EXPECT_EQ(count_of(err, "NOTE: Host port " + std::to_string(web.port) +
                              " is in use by another program; forwarding host port " +
                              std::to_string(vm->job.pf_host_port) + " to guest port 80 instead."),
            1)
      << err;
  std::string info = vbm_output({"showvminfo", kVm, "--machinereadable"});
  // The commas keep the search to the host port field of a rule, so a longer number that merely
  // contains these digits does not match.
  EXPECT_EQ(info.find("," + std::to_string(web.port) + ","), std::string::npos) << info;
  EXPECT_NE(info.find(",tcp,127.0.0.1," + std::to_string(vm->job.pf_host_port) + ",,80\""),
            std::string::npos)
      << info;
  EXPECT_NE(info.find(",tcp,127.0.0.1," + std::to_string(free_port) + ",,22\""), std::string::npos)
      << info;
  EXPECT_NE(info.find("vrdeport=" + std::to_string(vm->rd_host_port) + "\n"), std::string::npos)
      << info;
  // Nothing to do when every port is free.
  clear_calls();
  // A second call finds the ports just chosen free and must send no modifyvm, so the method can
  // run before each start without disturbing anything.
  EXPECT_EQ(vm->replace_busy_host_ports(), 0);
  EXPECT_TRUE(calls_starting(calls(), {"modifyvm"}).empty());
}

// A VM of this name registered from another slot: never ours to touch. One
// whose settings file is gone is a stale registration: removed (without its
// media), then the name is free.
TEST_F(VboxVmTest, IsVmRegisteredTellsAnotherTasksVm) {
  // Both VMs are registered from a folder outside this slot. The second has lost its settings
  // file, and that alone makes the difference between leaving it alone and removing it.
  sim_conf("foreign_vm orvex_f1 ../other_slot\nforeign_vm orvex_f2 ../gone_slot gone\n");
  struct CASE {
    const char* name;
    int want;
    const char* logged;
  } cases[] = {
      {"orvex_f1", ERR_VM_NOT_OURS,
       "/other_slot/orvex_f1/orvex_f1.vbox', which is not this task's"},
      {"orvex_f2", ERR_NOT_FOUND, "NOTE: Removing the stale registration of VM 'orvex_f2'"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = make_vm(c.name);
    clear_calls();
    std::string err;
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      EXPECT_EQ(vm->is_vm_registered(), c.want);
      err = cap.text();
    }
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    for (const CALL& call : calls()) {
      ASSERT_FALSE(call.args.empty());
      // Besides queries, only an unregistervm with exactly two arguments is allowed, which means
      // without "--delete": files that belong to another slot must not be removed.
      EXPECT_TRUE(call.args[0] == "showvminfo" ||
                  (call.args[0] == "unregistervm" && call.args.size() == 2))
          << call.args[0];
    }
    // Our own VM of that name can be made only when the name was freed.
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
      // Creation must fail for the name that is still taken and succeed for the one that was
      // freed.
      EXPECT_EQ(vm->create_vm() == 0, c.want == ERR_NOT_FOUND);
    }
  }
}

}  // namespace

namespace {

// The process id comes from the VM log; anything but a real id is refused,
// since 0 and negative ids would address whole process groups when the VM
// is killed or reniced, and the wrapper's own id would hit the wrapper.
TEST_F(VboxVmTest, ProcessIdFromTheVmLog) {
  // The accepted rows cover a line in the middle of the log, spaces and a CR around the number,
  // and a last line without a newline. The refused ones are an empty value, 0, a negative number,
  // one too large for an int, a missing line and the test's own id.
  struct CASE {
    std::string log;
    int rc;
    int pid;
  } cases[] = {
      {"00:00:00.1 Log opened\n00:00:00.2 Process ID: 4242\n00:00:00.3 next\n", 0, 4242},
      {"00:00:00.2 Process ID:   77 \r\n", 0, 77},
      {"00:00:00.2 Process ID: 31337", 0, 31337},
      {"00:00:00.2 Process ID: \n", ERR_NOT_FOUND, 1},
      {"00:00:00.2 Process ID: 0\n", ERR_NOT_FOUND, 1},
      {"00:00:00.2 Process ID: -1\n", ERR_NOT_FOUND, 1},
      {"00:00:00.2 Process ID: 99999999999\n", ERR_NOT_FOUND, 1},
      {"00:00:00.1 Log opened\n", ERR_NOT_FOUND, 1},
      {"00:00:00.2 Process ID: " + std::to_string(getpid()) + "\n", ERR_NOT_FOUND, 1},
  };
  mkdir((slot + "/" + kVm).c_str(), 0755);
  // The VM is never created here, so the folders that would hold its log are made by hand, one
  // level at a time because mkdir does not create parents.
  mkdir((slot + "/" + kVm + "/Logs").c_str(), 0755);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.log);
    vboxmanage::VBOX_VM vm;
    attach(vm);
    vm.vm_name = vm.vm_target = kVm;
    // The 1 is a marker: the refused rows expect to find it again, which shows that a failed query
    // leaves the previous id untouched.
    vm.vm_pid = 1;
    write_all(slot + "/" + kVm + "/Logs/VBox.log", c.log);
    EXPECT_EQ(vm.query_vm_process_id(), c.rc);
    EXPECT_EQ(vm.vm_pid, c.pid);
  }
}

}  // namespace

namespace {

// The threads of a process, from /proc.
std::vector<int> threads_of(int pid) {
  // Lists the threads that exist at the moment of the call, so later ones are missing. A process
  // that is gone gives an empty list, not an error.
  std::vector<int> tids;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return tids;
  while (struct dirent* e = readdir(d)) {
    // The entries "." and ".." are skipped. The remaining names in this directory are thread ids.
    if (e->d_name[0] != '.') tids.push_back(atoi(e->d_name));
  }
  closedir(d);
  return tids;
}

// The VM process runs at a lower priority, every thread of it: the nice value
// belongs to each thread, and a VM burns its CPU time in threads of its own.
// With no known process nothing is touched (id 0 would mean the wrapper
// itself).
TEST_F(VboxVmTest, VmPriorityIsLoweredAndRestored) {
  // The test's own priority is the reference, since a call with id 0 would change this process.
  int own = getpriority(PRIO_PROCESS, 0);
  {
    vboxmanage::VBOX_VM idle;
    attach(idle);
    idle.lower_vm_priority();
    idle.restore_vm_priority();
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
  }

  // The stand-in's VM process, like VirtualBox's, burns its CPU time in a
  // thread of its own.
  auto vm = running_vm();
  std::vector<int> tids = threads_of(vm->vm_pid);
  // With a single thread the test could not tell lowering the process's main thread from lowering
  // each of its threads.
  ASSERT_GE(tids.size(), 2u);
  vm->lower_vm_priority();
  // On Linux getpriority accepts a thread id, so each thread's nice value can be read separately.
  for (int tid : tids) EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 10) << "thread " << tid;
  vm->restore_vm_priority();
  // Raising the priority again needs the privilege to do so.
  if (geteuid() == 0) {
    for (int tid : tids) EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 0) << "thread " << tid;
  }
  // The wrapper's own priority must have stayed the same throughout, also after calls that did
  // have a process to act on.
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
  ASSERT_EQ(vm->poweroff(), 0);
}

}  // namespace

// A VM from a wrapper that kept no creation record: with a snapshot it was
// whole and ran, so it is kept and resumed from that snapshot; without one it
// may be half made and is made again.
TEST_F(VboxVmTest, RunKeepsAVmWithoutCreationRecordOnlyWhenItHasASnapshot) {
  // Both passes use the same slot, so each one ends by removing its VM with the media kept.
  for (bool with_snapshot : {true, false}) {
    SCOPED_TRACE(with_snapshot ? "with a snapshot" : "without a snapshot");
    {
      auto vm = running_vm();
      if (with_snapshot) {
        ASSERT_EQ(vm->take_snapshot(600), 0);
      }
      ASSERT_EQ(vm->poweroff(), 0);
    }
    // Removing the record makes the VM look like one from a wrapper that never wrote it. The check
    // on unlink also shows that creating a VM does leave this file in the slot.
    ASSERT_EQ(unlink((slot + "/vbox_vm_created").c_str()), 0);
    clear_calls();
    auto vm = make_vm();
    ASSERT_EQ(vm->run(true), 0);
    if (with_snapshot) {
      EXPECT_EQ(snapshot_names(vbm_output({"snapshot", kVm, "list"})), ARGS{"orvex_600"});
      EXPECT_TRUE(has_call(calls(), {"snapshot", kVm, "restorecurrent"}));
    }
    // The two conditions go together: a VM that is kept is neither unregistered nor created, and
    // one that is made again goes through both.
    EXPECT_EQ(calls_starting(calls(), {"createvm"}).empty(), with_snapshot);
    EXPECT_EQ(calls_starting(calls(), {"unregistervm"}).empty(), with_snapshot);
    EXPECT_EQ(read_all(slot + "/vm_image.vdi"), "disk image");
    // After either way the record has to be there, holding the VM's name and a newline, so that
    // the next run recognizes the VM as whole without needing a snapshot.
    EXPECT_EQ(read_all(slot + "/vbox_vm_created"), std::string(kVm) + "\n");
    ASSERT_EQ(vm->poweroff(), 0);
    ASSERT_EQ(vm->deregister_vm(false), 0);
  }
}
