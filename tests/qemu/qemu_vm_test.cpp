// The QEMU backend's operations against real QEMU running the test guest.
#include "vm/qemu/qemu_vm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <vector>

#include "qemu/qemu_fixture.h"
#include "support/error_numbers.h"
#include "vm/vbox/vbox_vm.h"

namespace {

using qemutest::now;
using qemutest::read_all;

class QemuVmTest : public qemutest::QemuTest {};

TEST_F(QemuVmTest, CheckpointsQuitWithSavedStateAndARestartContinuesTheGuest) {
  steps("0 counter counter.txt\n");
  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  ASSERT_EQ(vm.run(false), 0);
  EXPECT_TRUE(vm.online);
  EXPECT_GT(vm.vm_pid, 0);
  // The share is mounted over SMB and the work unit's clock runs.
  ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 4; })) << read_all(vm.log_path());
  vm.poll(true);
  EXPECT_EQ(last_vm_state, "running");
  EXPECT_NE(read_all(vm.log_path()).find("Guest Log: tq-guest: share: cifs"), std::string::npos);

  // Two checkpoints: only the newer one stays.
  ASSERT_EQ(vm.take_snapshot(10.7), 0);
  double pause1 = vm.last_checkpoint_pause;
  ASSERT_EQ(vm.take_snapshot(20.2), 0);
  printf("checkpoint pause: %.0f ms, %.0f ms\n", pause1 * 1000, vm.last_checkpoint_pause * 1000);
  std::vector<std::string> snaps;
  ASSERT_EQ(vm.list_snapshots(snaps), 0);
  EXPECT_EQ(snaps, (std::vector<std::string>{"orvex_20"}));
  EXPECT_TRUE(vm.online);
  EXPECT_FALSE(vm.suspended);

  ASSERT_TRUE(poll_until(vm, 30, [&] { return counter() >= 7; }));
  int pid = vm.vm_pid;
  ASSERT_EQ(vm.stop(), 0);
  long at_stop = counter();
  EXPECT_FALSE(vm.online);
  EXPECT_TRUE(pid_gone(pid));
  EXPECT_TRUE(qemutest::on_path("true") && access(vm.saved_marker_path().c_str(), F_OK) == 0);
  // The saved state's memory is a state file beside the disk snapshot.
  EXPECT_EQ(access(vm.state_file_path(qemu::SAVED_STATE_TAG).c_str(), F_OK), 0);
  vm.poll(true);
  EXPECT_EQ(last_vm_state, "saved");

  // A new wrapper: registered VM, restore asked for (CPU time recorded).
  qemu::QEMU_VM again;
  configure(again);
  ASSERT_EQ(again.initialize(), 0);
  double t0 = now();
  ASSERT_EQ(again.run(true), 0);
  double restart = now() - t0;
  printf("restart with saved state to running: %.0f ms\n", restart * 1000);
  EXPECT_TRUE(again.online);
  EXPECT_FALSE(again.restoring);
  // The clock goes on from where it stood; a cold boot would start again at
  // 0 and need seconds before its first tick.
  ASSERT_TRUE(poll_until(again, 10, [&] { return counter() > at_stop; }));
  EXPECT_LE(counter(), at_stop + 5);
  EXPECT_EQ(read_all(again.log_path()).find("tq-guest: ready"), std::string::npos)
      << "the guest booted again instead of resuming";
  EXPECT_NE(access(again.saved_marker_path().c_str(), F_OK), 0);

  // Done: powered off and removed with its media.
  pid = again.vm_pid;
  again.cleanup();
  EXPECT_TRUE(pid_gone(pid));
  EXPECT_NE(access("orvex_test", F_OK), 0);
  EXPECT_NE(access("vm_image.qcow2", F_OK), 0);
}

// How the VM ended, as the driver sees it through poll.
struct EndCase {
  const char* name;
  const char* steps;  // the work unit; empty: the test kills QEMU instead
  const char* state;  // state name logged after the end
  bool crashed;
  bool exit_by_signal;  // query_vm_exit_code gives a signal's status
};

TEST_F(QemuVmTest, GuestPowerOffPanicAndAKilledQemuAreToldApart) {
  const EndCase cases[] = {
      {"guest powers off", "0 counter counter.txt\n2 poweroff\n", "poweroff", false, false},
      {"guest panics", "0 counter counter.txt\n2 panic\n", "crashed", true, false},
      {"QEMU killed", "0 counter counter.txt\n", "aborted", true, true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    steps(c.steps);
    unlink("shared/counter.txt");
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.run(false), 0);
    int pid = vm.vm_pid;
    // QEMU is killed only once the guest runs. A guest that ends itself may
    // do so before its counter's write reaches the share (the panic case
    // ends two seconds in), so its end is waited for directly.
    if (c.exit_by_signal) {
      ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 1; })) << read_all(vm.log_path());
      kill(pid, SIGKILL);
    }
    ASSERT_TRUE(poll_until(vm, 60, [&] { return !vm.online; })) << read_all(vm.log_path());
    vm.poll(true);
    EXPECT_EQ(last_vm_state, c.state);
    EXPECT_EQ(vm.crashed, c.crashed);
    int code = -1;
    vm.query_vm_exit_code(code);
    if (c.exit_by_signal) {
      EXPECT_TRUE(WIFSIGNALED(code) && WTERMSIG(code) == SIGKILL) << code;
    } else {
      EXPECT_FALSE(WIFSIGNALED(code)) << code;
    }
    // The driver's clean-up ends a panicked guest's QEMU too.
    vm.cleanup();
    EXPECT_TRUE(pid_gone(pid));
    EXPECT_NE(access("orvex_test", F_OK), 0);
  }
}

// A QEMU that an earlier wrapper left running is this slot's VM: it is
// powered off before the new start. One that does not answer (stopped by a
// killed wrapper's CPU duty cycle, or its QMP socket gone) would hold the
// disk's lock against the new QEMU: it is continued, killed and gone first.
TEST_F(QemuVmTest, LeftoverQemuOfAnEarlierWrapperIsEndedBeforeTheNextStart) {
  steps("0 counter counter.txt\n");
  struct Case {
    const char* name;
    bool stopped, socket_gone;
  };
  const Case cases[] = {
      {"answering", false, false}, {"stopped", true, false}, {"its QMP socket gone", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qemu::QEMU_VM first;
    configure(first);
    ASSERT_EQ(first.initialize(), 0);
    ASSERT_EQ(first.create_vm(), 0);
    int old_pid = start_foreign_qemu(first);
    ASSERT_GT(old_pid, 0);
    if (c.stopped) kill(old_pid, SIGSTOP);
    if (c.socket_gone) unlink(first.qmp_socket_path().c_str());

    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.run(false), 0) << read_all(vm.log_path());
    EXPECT_TRUE(pid_gone(old_pid)) << "the leftover QEMU still runs";
    EXPECT_NE(vm.vm_pid, old_pid);
    EXPECT_TRUE(vm.online);
    if (!c.stopped && !c.socket_gone) {
      ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 1; })) << read_all(vm.log_path());
    }
    int pid = vm.vm_pid;
    vm.cleanup();
    EXPECT_TRUE(pid_gone(pid));
    if (!pid_gone(old_pid)) {
      kill(old_pid, SIGCONT);
      kill(old_pid, SIGKILL);
    }
  }
}

TEST_F(QemuVmTest, AnImageQemuCannotReadEndsTheCreationAndLeavesNothingToReuse) {
  struct Case {
    const char* name;
    const char* content;  // null: no image at all
  };
  const Case cases[] = {{"no image", nullptr}, {"not a disk image", "garbage, not a VDI\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("vm_image.vdi");
    if (c.content) qemutest::write_all("vm_image.vdi", c.content);
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.run(false), ERR_BAD_FORMAT);
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_NE(vm.is_vm_registered(), 0);
    EXPECT_NE(access("vm_image.qcow2", F_OK), 0);
    EXPECT_NE(access("vm_image.qcow2.part", F_OK), 0);
  }
}

TEST_F(QemuVmTest, WithoutSmbdTheShareIs9pAndARestoreBootsFromTheCheckpointedDisk) {
  steps("0 counter counter.txt\n");
  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  vm.smbd_path.clear();  // as on a host without samba
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 6; })) << read_all(vm.log_path());
  EXPECT_NE(read_all(vm.log_path()).find("Guest Log: tq-guest: share: 9p"), std::string::npos);
  // A disk-only checkpoint works with the 9p share mounted.
  ASSERT_EQ(vm.take_snapshot(30), 0);
  std::vector<std::string> snaps;
  ASSERT_EQ(vm.list_snapshots(snaps), 0);
  EXPECT_EQ(snaps, (std::vector<std::string>{"orvex_30"}));
  ASSERT_EQ(vm.stop(), 0);
  long at_stop = counter();
  ASSERT_GE(at_stop, 6);

  qemu::QEMU_VM again;
  configure(again);
  ASSERT_EQ(again.initialize(), 0);
  again.smbd_path.clear();
  ASSERT_EQ(again.run(true), 0);
  // No memory state: the guest boots again and its clock starts over.
  ASSERT_TRUE(poll_until(again, 60, [&] {
    return read_all(again.log_path()).find("tq-guest: ready") != std::string::npos;
  })) << read_all(again.log_path());
  ASSERT_TRUE(poll_until(again, 30, [&] { return counter() >= 0 && counter() < at_stop; }));
  again.cleanup();
}

// CPU seconds of all of a process's threads.
double process_cpu(int pid) {
  std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream f(stat.substr(rp + 2));
  std::string w;
  double ticks = 0;
  for (int i = 3; i <= 15 && f >> w; i++) {
    if (i == 14 || i == 15) ticks += strtod(w.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(QemuVmTest, CpuCapHoldsABusyGuestNearItsTargetWithEachAvailableMethod) {
  std::vector<std::string> methods = {"signals"};
  if (access("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", W_OK) == 0) methods.push_back("cgroup1");
  steps("0 counter counter.txt\n0 busy on\n");
  for (const std::string& method : methods) {
    SCOPED_TRACE(method);
    setenv("TQ_QEMU_CPU_CAP", method.c_str(), 1);
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 1; })) << read_all(vm.log_path());
    ASSERT_EQ(vm.set_cpu_limit(30), 0);
    EXPECT_EQ(vm.cpu_cap_method, method);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double c0 = process_cpu(vm.vm_pid), t0 = now();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    double share = (process_cpu(vm.vm_pid) - c0) / (now() - t0) * 100;
    printf("%s cap 30%%: %.1f%%\n", method.c_str(), share);
    // Loose bounds for a shared machine: uncapped, the guest takes a whole
    // CPU; a cap that does nothing, or stops the VM for good, is far off.
    EXPECT_GT(share, 15);
    EXPECT_LT(share, 45);
    // And lifted again, the VM is not left stopped.
    ASSERT_EQ(vm.set_cpu_limit(100), 0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    c0 = process_cpu(vm.vm_pid);
    t0 = now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GT((process_cpu(vm.vm_pid) - c0) / (now() - t0) * 100, 60);
    vm.cleanup();
  }
  unsetenv("TQ_QEMU_CPU_CAP");
}

}  // namespace
