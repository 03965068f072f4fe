// VBOX_VM: creation of the VM, and the hardware acceleration choice.
#include "tests/vm/vbox_vm_fixture.h"

namespace {

using namespace vboxtest;

// ---------------------------------------------------------------------------
// create_vm

TEST_F(VboxVmTest, CreateVmRunsTheFullSequenceForABasicJob) {
  auto vm = make_vm();
  // The call record is emptied after make_vm, so that got below holds the commands of create_vm
  // alone and can be compared by position from index 0.
  clear_calls();
  std::string err;
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    ASSERT_EQ(vm->create_vm(), 0);
    err = cap.text();
  }
  // The complete command list for a job without extras; expand later fills in {vm} and {slot}. The
  // network card is first set up as NAT with its cable unplugged, and the network step unplugs it
  // again because the job asks for no network. With enable_network that second command says "on"
  // instead.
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
  // An ASSERT, because the loop below indexes got up to expected.size() and would read past its
  // end if a command were missing.
  ASSERT_EQ(got.size(), expected.size()) << err;
  for (size_t i = 0; i < expected.size(); ++i) {
    // Comparing by index checks content and order together, so two swapped steps fail even though
    // the count is right.
    EXPECT_EQ(got[i].args, expand(expected[i], *vm)) << "call " << i;
    EXPECT_EQ(got[i].exit_status, 0) << got[i].joined();
  }
  // After a creation the commands address the VM by its name, whereas remove_stale_registration
  // can leave another VM's UUID in vm_target.
  EXPECT_EQ(vm->vm_target, kVm);
  EXPECT_TRUE(vm->is_vm_configuration_available());
  // Setting the description logs no message, so the 17 commands go with 16 log lines. Eight of
  // them are looked for here; the full list follows.
  for (const char* line :
       {"Create VM. (orvex_t1, slot#3)", "Setting Memory Size for VM. (256MB)",
        "Setting CPU Count for VM. (2)", "Setting Network Configuration for NAT.",
        "Disabling VM Network Access.", "Disabling Drag and Drop Support for VM.",
        "Adding virtual disk drive to VM. (vm_image.vdi)",
        "Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)"}) {
    // The added newline ties the match to the end of a log line, and a count of 1 also rules out a
    // step that is logged twice.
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
  // Both the killed creation and the run after it get the same job, because their settings are
  // compared with those of the uninterrupted creation. The three options add floppy, shared folder
  // and network steps, and so more points to be killed at.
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
      // A line is dropped when one of these words occurs anywhere in it, not just as its key.
      // VMStateChangeTime="..." goes because of both "Time" and "VMState", and the lines with
      // ports go because a port may be allocated anew for each creation.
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
    // Counted before settings() and deregister_vm run, so that k below ranges over the calls of
    // create_vm alone.
    steps = calls().size();
    whole = settings();
    // With false the VM goes but vm_image.vdi stays, and the loop below needs that image for every
    // later creation.
    ASSERT_EQ(vm->deregister_vm(false), 0);
  }
  // A guard against an empty test: with no recorded steps the loop would not run once, and the
  // test would pass without having killed anything.
  ASSERT_GT(steps, 10u);
  // The shared folder must show up in the reference. This proves that settings() returned real
  // content, since an empty list would make the comparison in the loop succeed trivially.
  ASSERT_NE(std::find(whole.begin(), whole.end(), "SharedFolderNameMachineMapping1=\"shared\""),
            whole.end());
  // k is the number of calls allowed to finish before the hang: 0 stops the creation at its first
  // command, steps - 1 at its last.
  for (size_t k = 0; k < steps; ++k) {
    SCOPED_TRACE("killed at call " + std::to_string(k));
    clear_calls();
    unlink((home + "/sim/faults").c_str());
    // Pending stdio output is flushed before the fork, since the child gets a copy of the buffers
    // and the same text could come out twice.
    fflush(nullptr);
    // The creation runs in a process of its own so that SIGKILL can end it halfway, with no
    // destructor or clean-up code getting a chance to tidy the VM away.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The VM object is made before the hang rule is set, so that commands run by make_vm cannot
      // use up the count of k.
      auto vm = make_vm();
      configure(*vm);
      // The k-th call of the creation never returns.
      sim_conf("on *: hang 120 after " + std::to_string(k) + " times 1\n");
      vm->create_vm();
      // _exit rather than a return: the child must not carry on with the loop, tear down the
      // fixture's folders or run the exit handlers that belong to the parent.
      _exit(0);
    }
    EXPECT_TRUE(wait_until([&] {
      for (const CALL& c : calls()) {
        // An exit status of -1 marks a call that has begun and not ended, which is the hanging
        // one. Waiting for it makes sure that the kill lands inside step k and not before it.
        if (c.exit_status == -1) return true;
      }
      return false;
    }));
    kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before the next run starts, so the old creation is certainly over and no
    // zombie is left for each k.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The hang rule has to go before the next run, or that run could meet it as well.
    sim_conf("");
    unlink((home + "/sim/faults").c_str());

    auto vm = make_vm();
    configure(*vm);
    ASSERT_EQ(vm->run(false), 0);
    EXPECT_EQ(vm->poll(false), 0);
    ASSERT_TRUE(vm->online);
    std::vector<std::string> got = settings();
    // The comparison goes one way: each line of the reference must be there, while lines that only
    // a started VM reports do not matter.
    for (const std::string& line : whole) {
      EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line;
    }
    EXPECT_EQ(read_all(slot + "/vm_image.vdi"), "disk image");
    ASSERT_EQ(vm->poweroff(), 0);
    // The VM is removed but its image kept, so the next k starts from the same state as this one
    // did.
    ASSERT_EQ(vm->deregister_vm(false), 0);
  }
}

// One variant of the job. sim_conf sets up the simulated VBoxManage (version, extension pack,
// interfaces), job changes the VM's options, and the other fields say what create_vm must and must
// not do as a result.
struct CREATE_CASE {
  const char* name;
  const char* sim_conf;
  std::function<void(vboxmanage::VBOX_VM&)> job;
  // These calls must occur in this order, but others may come before, between or after them. A
  // case therefore lists only what sets it apart.
  std::vector<ARGS> expected_in_order;
  // No call may begin with any of these argument lists. A short prefix forbids more:
  // {"bandwidthctl"} rules out every use of that command.
  std::vector<ARGS> absent_prefixes;
  std::vector<const char*> log_lines;
};

TEST_F(VboxVmTest, CreateVmVariants) {
  const std::string ga_iso = root + "/VBoxGuestAdditions.iso";
  write_all(ga_iso, "guest additions");
  // This string must outlive the loop over the cases, because they keep the pointer from its
  // c_str() and not a copy.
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
         // The job keeps the default IDE controller with PIIX4, which is switched to SATA with
         // IntelAHCI for this layout. Three ports are needed: 0 for the ISO, 1 for the cache disk
         // and 2 for the Guest Additions, which are attached before the cache disk. No hard disk
         // may appear on port 0.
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
         // With ICH6 the switch to SATA does not take place: the controller stays IDE with the
         // model that the job names.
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
         // When the job boots from a disk image, the Guest Additions go on port 1, not on port 2
         // as in the ISO case, where port 1 belongs to the cache disk.
         vm.job.vm_disk_controller_type = "scsi";
         vm.job.vm_disk_controller_model = "LsiLogic";
       },
       {{"storagectl", "{vm}", "--name", "Hard Disk Controller", "--add", "scsi", "--controller",
         "LsiLogic", "--hostiocache", "off"},
        {"storageattach", "{vm}", "--storagectl", "Hard Disk Controller", "--port", "1", "--device",
         "0", "--type", "dvddrive", "--medium", "{ga}"}},
       {},
       {}},
      {"host loopback asked for",
       "",
       [](vboxmanage::VBOX_VM& vm) {
         // The order matters in this case: the loopback option must be given after the NAT set-up
         // and before the cable is plugged in.
         vm.job.enable_network = true;
         vm.job.enable_host_loopback = true;
       },
       {{"modifyvm", "{vm}", "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", "{vm}", "--nat-localhostreachable1", "on"},
        {"modifyvm", "{vm}", "--cableconnected1", "on"}},
       {},
       {"Letting the guest reach the host's own services (enable_host_loopback)."}},
      {"host loopback asked for, VirtualBox 6.1: reachable anyway",
       "version 6.1.50r161033\n",
       [](vboxmanage::VBOX_VM& vm) {
         // The same request as in the case before, but with this version the option must not be
         // passed at all.
         vm.job.enable_network = true;
         vm.job.enable_host_loopback = true;
       },
       {{"modifyvm", "{vm}", "--cableconnected1", "on"}},
       {{"modifyvm", "{vm}", "--nat-localhostreachable1"}},
       {}},
      {"network without the host loopback",
       "",
       [](vboxmanage::VBOX_VM& vm) { vm.job.enable_network = true; },
       {{"modifyvm", "{vm}", "--cableconnected1", "on"}},
       {{"modifyvm", "{vm}", "--nat-localhostreachable1"}},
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
         // 4.2.0 and 4.2.1 mark a boundary from both sides. Both take --sataportcount where the
         // newer default takes --portcount, but only 4.2.1 gets the bandwidth group.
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
         // Written in capitals on purpose: the type reaches VBoxManage as the job spells it, and
         // the extra SATA options must still be added, so the check for SATA ignores case.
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
         // The fields of a rule are name, protocol, host address, host port, guest address and
         // guest port. The remote rule leaves the host address empty (",tcp,,38080,,8081"), while
         // the web port is bound to 127.0.0.1. The web port's rule comes after those the job
         // already has.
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
         // Two requests are dropped without failing the creation: remote desktop, because the pack
         // is absent, and the forwarding to port 80, because enable_network is not set. The shared
         // folder does not depend on either.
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
    // Each case gets a slot of its own, so that no VM, disk or folder of an earlier case changes
    // the commands seen here.
    fresh_slot("case" + std::to_string(n++));
    prepare_slot();
    mkdir((slot + "/shared").c_str(), 0755);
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
    // Expanded only after create_vm has run, because {pf} and {rd} stand for ports that are chosen
    // during the creation.
    for (const ARGS& a : c.expected_in_order) want.push_back(expand(a, *vm));
    EXPECT_TRUE(in_order(got, want));
    for (const ARGS& a : c.absent_prefixes) {
      EXPECT_TRUE(calls_starting(got, expand(a, *vm)).empty()) << expand(a, *vm)[0];
    }
    // create_vm tolerates the failure of a command that is not essential, so its result of 0 is
    // not enough; this catches arguments that VBoxManage refused.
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
  // An allocated port must lie above the privileged range, which ends at 1023.
  ASSERT_GE(vm->job.pf_host_port, 1024);
  ASSERT_GE(vm->rd_host_port, 1024);
  // Both ports are picked in the same creation, so the second choice must not return the first one
  // again.
  EXPECT_NE(vm->job.pf_host_port, vm->rd_host_port);
  // The allocated web port is also written to the job as a forwarding rule, and the rule and
  // pf_host_port must agree.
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

// These texts are compared word for word with the messages of choose_hardware_acceleration and
// with the log of create_vm, so a change of wording has to be made here too.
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
  struct CASE {
    const char* name;
    const char* features;
    // Compared as one version, major number first. 7.2.16 is still legacy and 7.2.17 is not;
    // 6.9.99 is legacy despite its larger minor and release numbers, and 7.3.0 is not despite its
    // release of 0.
    int major, minor, release;
    // Says that acceleration failed in an earlier execution. A legacy client's flag is ignored:
    // 7.2.16 with two CPUs keeps acceleration although the flag is set, whereas 7.2.17 loses it.
    bool extensions_disabled;
    // The CPU count is passed as text. For a legacy client "1" is taken as a sign of the fallback
    // configuration and turns acceleration off; "2" does not.
    const char* cpus;
    const char* os_name;
    // disable means that acceleration is to be turned off. impossible is set as well when the
    // guest is a 64-bit one, known by the "_64" in its name, which cannot do without it.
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
    // The whole list is compared, so the reasons must come in a fixed order and nothing may be
    // logged when acceleration stays on.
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
    // False in the refused case too: create_vm gives up before it sends the --hwvirtex command, so
    // the setting is never written.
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
    // The features are put into the client's init data instead of straight into the VM object, so
    // the case covers the way from that data to the choice.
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
    EXPECT_EQ(has_call(got, {"modifyvm", kVm, "--hwvirtex", "off"}), c.hwvirtex_off);
    // A refused configuration stops before any controller is added.
    EXPECT_EQ(calls_starting(got, {"storagectl"}).empty(), c.expected_rc != 0);
    for (const char* line : c.log_lines) {
      EXPECT_EQ(count_of(err, std::string(line) + "\n"), 1) << line << "\n" << err;
    }
    if (c.log_lines.empty()) {
      EXPECT_EQ(count_of(err, "acceleration"), 0) << err;
    }
  }
}

TEST_F(VboxVmTest, CreateVmStopsAtAFailingEssentialCommandOnly) {
  // Three kinds of failure in one run: a lasting one on a command that may fail, a single one that
  // goes away on the next try, and a lasting one on a command the VM cannot do without.
  sim_conf(
      "on modifyvm --description: fail 0x80004005\n"
      "on modifyvm --memory: fail 0x80bb0007 times 1\n"
      "on storagectl: fail 0x80004005\n");
  auto vm = make_vm();
  clear_calls();
  {
    vmtest::STDERR_CAPTURE cap(root + "/stderr");
    // The HRESULT comes back as a signed int. 0x80004005 has its top bit set, so the value is
    // negative (-2147467259), and the cast makes both sides agree.
    EXPECT_EQ(vm->create_vm(), static_cast<int>(0x80004005u));
  }
  std::vector<CALL> got = calls();
  // The description is not essential and not retried; the locked session is
  // retried; the controller is retried until the runner gives up.
  EXPECT_EQ(calls_starting(got, {"modifyvm", kVm, "--description"}).size(), 1u);
  EXPECT_EQ(calls_starting(got, {"modifyvm", kVm, "--memory"}).size(), 2u);
  // One first attempt and five more. After that the error is returned, and the disk and bandwidth
  // steps that would follow do not run.
  EXPECT_EQ(calls_starting(got, {"storagectl"}).size(), 6u);
  EXPECT_TRUE(calls_starting(got, {"storageattach"}).empty());
  EXPECT_TRUE(calls_starting(got, {"bandwidthctl"}).empty());
}

TEST_F(VboxVmTest, CreateVmReportsAFloppyImageThatCannotBeCreated) {
  auto vm = make_vm();
  vm->job.enable_floppyio = true;
  // The folder missing_dir does not exist in the slot, so the image file cannot be opened for
  // writing and the creation fails at the floppy step.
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
  // An image that was not made must not be attached, so the creation has to stop before this
  // command.
  EXPECT_TRUE(
      calls_starting(calls(), {"storageattach", kVm, "--storagectl", "Floppy Controller"}).empty());
}

}  // namespace
