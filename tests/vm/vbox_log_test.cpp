// VBOX_VM: the VM log, busy ports, a VM that is not ours, the process id and
// priority, and a VM without a creation record.
#include "tests/vm/vbox_vm_fixture.h"

namespace {

using namespace vboxtest;

// ---------------------------------------------------------------------------
// The VM log: guest entries and failure strings

TEST_F(VboxVmTest, GuestLogEntriesFromARunningVmAreReportedOnce) {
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
  EXPECT_LT(err.find("Guest Log: booted"), err.find("Guest Log: working"));
  EXPECT_TRUE(vm->log_shows_guest_out_of_memory());
  EXPECT_FALSE(vm->log_shows_host_out_of_memory());
}

// A VM powered off and booted again logs into a new VM log whose times
// start near zero again; its entries are relayed although the last entry of
// the first boot carries a later time.
TEST_F(VboxVmTest, GuestLogEntriesOfASecondBootAreReported) {
  write_all(root + "/guest.txt",
            "0 log booted\n"
            "3 log late in the first boot\n");
  sim_conf("guest_script " + root + "/guest.txt\n");
  auto vm = make_vm();
  ASSERT_EQ(vm->create_vm(), 0);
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
  EXPECT_EQ(real->is_vm_registered(), 0);
}

// A local port held by another program for as long as the object lives.
struct HELD_PORT {
  int fd = -1;
  int port = 0;
  HELD_PORT() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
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
  ASSERT_EQ(orvex_get_port(false, free_port), 0);
  auto vm = make_vm();
  vm->job.enable_network = true;
  vm->job.enable_remotedesktop = true;
  vm->job.pf_guest_port = 80;
  vm->job.pf_host_port = web.port;
  VBOX_PORT_FORWARD other;
  other.host_port = free_port;
  other.guest_port = 22;
  vm->job.port_forwards.push_back(other);
  ASSERT_EQ(vm->create_vm(), 0);
  std::string command, output;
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
  EXPECT_NE(vm->rd_host_port, rd.port);
  EXPECT_GT(vm->rd_host_port, 0);
  EXPECT_EQ(count_of(err, "NOTE: Host port " + std::to_string(web.port) +
                              " is in use by another program; forwarding host port " +
                              std::to_string(vm->job.pf_host_port) + " to guest port 80 instead."),
            1)
      << err;
  std::string info = vbm_output({"showvminfo", kVm, "--machinereadable"});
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
  EXPECT_EQ(vm->replace_busy_host_ports(), 0);
  EXPECT_TRUE(calls_starting(calls(), {"modifyvm"}).empty());
}

// A VM of this name registered from another slot: never ours to touch. One
// whose settings file is gone is a stale registration: removed (without its
// media), then the name is free.
TEST_F(VboxVmTest, IsVmRegisteredTellsAnotherTasksVm) {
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
      EXPECT_TRUE(call.args[0] == "showvminfo" ||
                  (call.args[0] == "unregistervm" && call.args.size() == 2))
          << call.args[0];
    }
    // Our own VM of that name can be made only when the name was freed.
    {
      vmtest::STDERR_CAPTURE cap(root + "/stderr");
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
      // In a long log the slot's copy leaves the middle out: the id is read
      // from the log itself, here past the copy's head.
      {std::string(VM_BASE::VM_LOG_HEAD + 4096, '.') + "\n00:00:00.2 Process ID: 5151\n" +
           std::string(VM_BASE::VM_LOG_TAIL, '.') + "\n",
       0, 5151},
  };
  mkdir((slot + "/" + kVm).c_str(), 0755);
  mkdir((slot + "/" + kVm + "/Logs").c_str(), 0755);
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.log.substr(0, 80));
    vboxmanage::VBOX_VM vm;
    attach(vm);
    vm.vm_name = vm.vm_target = kVm;
    vm.vm_pid = 1;
    write_all(slot + "/" + kVm + "/Logs/VBox.log", c.log);
    std::string text;
    vm.read_vm_log(text, true, 8192);  // as poll does, so the copy is there
    EXPECT_EQ(vm.query_vm_process_id(), c.rc);
    EXPECT_EQ(vm.vm_pid, c.pid);
  }
}

}  // namespace

namespace {

// The threads of a process, from /proc.
std::vector<int> threads_of(int pid) {
  std::vector<int> tids;
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!d) return tids;
  while (struct dirent* e = readdir(d)) {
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
  ASSERT_GE(tids.size(), 2u);
  vm->lower_vm_priority();
  for (int tid : tids) EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 10) << "thread " << tid;
  vm->restore_vm_priority();
  // Raising the priority again needs the privilege to do so.
  if (geteuid() == 0) {
    for (int tid : tids) EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 0) << "thread " << tid;
  }
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own);
  ASSERT_EQ(vm->poweroff(), 0);
}

}  // namespace

// A VM from a wrapper that kept no creation record: with a snapshot it was
// whole and ran, so it is kept and resumed from that snapshot; without one it
// may be half made and is made again.
TEST_F(VboxVmTest, RunKeepsAVmWithoutCreationRecordOnlyWhenItHasASnapshot) {
  for (bool with_snapshot : {true, false}) {
    SCOPED_TRACE(with_snapshot ? "with a snapshot" : "without a snapshot");
    {
      auto vm = running_vm();
      if (with_snapshot) {
        ASSERT_EQ(vm->take_snapshot(600), 0);
      }
      ASSERT_EQ(vm->poweroff(), 0);
    }
    ASSERT_EQ(unlink((slot + "/vbox_vm_created").c_str()), 0);
    clear_calls();
    auto vm = make_vm();
    ASSERT_EQ(vm->run(true), 0);
    if (with_snapshot) {
      EXPECT_EQ(snapshot_names(vbm_output({"snapshot", kVm, "list"})), ARGS{"orvex_600"});
      EXPECT_TRUE(has_call(calls(), {"snapshot", kVm, "restorecurrent"}));
    }
    EXPECT_EQ(calls_starting(calls(), {"createvm"}).empty(), with_snapshot);
    EXPECT_EQ(calls_starting(calls(), {"unregistervm"}).empty(), with_snapshot);
    EXPECT_EQ(read_all(slot + "/vm_image.vdi"), "disk image");
    EXPECT_EQ(read_all(slot + "/vbox_vm_created"), std::string(kVm) + "\n");
    ASSERT_EQ(vm->poweroff(), 0);
    ASSERT_EQ(vm->deregister_vm(false), 0);
  }
}
