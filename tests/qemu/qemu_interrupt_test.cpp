// The QEMU backend where an interruption meets another path: a wrapper killed
// under its running (or duty-cycle stopped) QEMU, a leftover that does not
// answer, registrations that are not this slot's, guest reboots, a restore
// that fails, a host disk that runs full. Real QEMU, the test guest.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "qemu/qemu_fixture.h"
#include "support/error_numbers.h"
#include "vm/qemu/qemu_vm.h"
#include "vm/vbox/vbox_vm.h"

namespace {

using qemutest::now;
using qemutest::read_all;
using qemutest::write_all;

class QemuInterruptTest : public qemutest::QemuTest {
 protected:
  // The run state letter of a process ('R', 'S', 'T', 'Z'), or 0 when gone.
  char proc_state(int pid) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = stat.rfind(')');
    return rp == std::string::npos || rp + 2 >= stat.size() ? 0 : stat[rp + 2];
  }

  bool wait_gone(int pid, double timeout) {
    double end = now() + timeout;
    while (now() < end && !pid_gone(pid)) usleep(20 * 1000);
    return pid_gone(pid);
  }
};

// A wrapper that is SIGKILLed takes its QEMU with it, also while the CPU
// cap's duty cycle holds QEMU stopped; the next run then starts on the same
// disk (whose lock a surviving QEMU would hold).
TEST_F(QemuInterruptTest, AKilledWrapperTakesItsQemuAlongEvenWhileTheCpuCapStopsIt) {
  steps("0 counter counter.txt\n0 busy on\n");
  struct Case {
    const char* name;
    int cap;  // percent; below 100 through the duty cycle
  };
  const Case cases[] = {{"running", 100}, {"stopped by the duty cycle", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t wrapper = fork();
    ASSERT_GE(wrapper, 0);
    if (wrapper == 0) {
      close(ready[0]);
      setenv("TQ_QEMU_CPU_CAP", "signals", 1);
      qemu::QEMU_VM vm;
      configure(vm);
      if (vm.initialize() || vm.run(false) || !vm.online) _exit(1);
      if (c.cap < 100) vm.set_cpu_limit(c.cap);
      int pid = vm.vm_pid;
      if (write(ready[1], &pid, sizeof pid) != sizeof pid) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    int qemu_pid = 0;
    ASSERT_EQ(read(ready[0], &qemu_pid, sizeof qemu_pid), static_cast<ssize_t>(sizeof qemu_pid));
    close(ready[0]);
    ASSERT_GT(qemu_pid, 0);
    if (c.cap < 100) {
      // The kill lands while the duty cycle holds QEMU stopped.
      double end = now() + 10;
      while (now() < end && proc_state(qemu_pid) != 'T') usleep(1000);
      ASSERT_EQ(proc_state(qemu_pid), 'T');
    }
    kill(wrapper, SIGKILL);
    int status = 0;
    waitpid(wrapper, &status, 0);
    EXPECT_TRUE(wait_gone(qemu_pid, 5))
        << "QEMU outlived its wrapper, state " << proc_state(qemu_pid);
    if (!pid_gone(qemu_pid)) {
      kill(qemu_pid, SIGCONT);
      kill(qemu_pid, SIGKILL);
      wait_gone(qemu_pid, 5);
    }
    qemu::QEMU_VM next;
    configure(next);
    ASSERT_EQ(next.initialize(), 0);
    EXPECT_EQ(next.run(false), 0) << read_all(next.log_path());
    next.cleanup();
  }
}

// Under QEMU the registration is a file in the slot. One that names another
// slot's files (a copied or moved slot) must not be used: its guest would
// read and write that slot's shared folder. A torn one cannot be used. In
// both cases the VM is made again, here.
TEST_F(QemuInterruptTest, ARegistrationOfAnotherSlotOrATornOneMakesTheVmAgain) {
  steps("0 counter counter.txt\n");
  // Slot "other" beside ours, with the same VM (a twin run of the same task).
  std::string here = slot.path();
  std::string other = here + "/../" + std::string(basename(here.c_str())) + "-other";
  mkdir(other.c_str(), 0755);
  ASSERT_EQ(system(("cp vm_image.vdi '" + other + "/' && mkdir -p '" + other + "/shared'").c_str()),
            0);
  ASSERT_EQ(chdir(other.c_str()), 0);
  qemu::QEMU_VM theirs;
  configure(theirs);
  ASSERT_EQ(theirs.initialize(), 0);
  ASSERT_EQ(theirs.create_vm(), 0);
  std::string their_config = read_all(theirs.config_path());
  ASSERT_EQ(chdir(here.c_str()), 0);

  struct Case {
    const char* name;
    std::string config;
  };
  const Case cases[] = {
      {"another slot's", their_config},
      {"torn", their_config.substr(0, their_config.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mkdir("orvex_test", 0700);
    write_all("orvex_test/orvex_test.qemu.json", c.config);
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_NE(vm.is_vm_registered(), 0);
    ASSERT_EQ(vm.run(false), 0) << read_all(vm.log_path());
    std::string mine = read_all(vm.config_path());
    EXPECT_EQ(mine.find(other), std::string::npos) << mine;
    EXPECT_NE(mine.find(here + "/orvex_test/smb"), std::string::npos) << mine;
    vm.cleanup();
  }
  EXPECT_EQ(read_all(other + "/orvex_test/orvex_test.qemu.json"), their_config);
  tq_test::remove_tree(other);
}

// A run killed while it removed the finished task's VM folder can leave the
// live checkpoint's record behind without its state file, or without the
// disk it was about when the VM is made afresh, or leave the disk with the
// checkpoint's disk snapshot after the folder with the record and the state
// file went. The next run has no memory state to load and boots from its
// disk, as the first run did, instead of ending the task for good or
// trying the disk snapshot as a whole one at every restart.
TEST_F(QemuInterruptTest, ALiveCheckpointMissingItsStateStartsTheVmAfresh) {
  struct Case {
    const char* name;
    bool disk_snapshot, record;
  } cases[] = {
      {"a record, and a disk made afresh", false, true},
      {"a record, and the disk keeps the snapshot", true, true},
      {"no record, and the disk keeps the snapshot", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps("0 counter counter.txt\n");
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.create_vm(), 0);
    // A live checkpoint's disk snapshot holds no memory state.
    if (c.disk_snapshot) {
      ASSERT_EQ(system("qemu-img snapshot -c orvex_40 vm_image.qcow2"), 0);
    }
    if (c.record) write_all("orvex_test/checkpoint", "orvex_40 orvex_40.state\n");
    EXPECT_EQ(vm.restore_snapshot(), 0);
    ASSERT_EQ(vm.run(true), 0) << read_all(vm.log_path());
    EXPECT_TRUE(poll_until(vm, 60, [&] { return counter() >= 1; })) << read_all(vm.log_path());
    EXPECT_NE(read_all(vm.log_path()).find("tq-guest: ready"), std::string::npos)
        << "the guest did not boot afresh";
    vm.cleanup();
    unlink("shared/counter.txt");
  }
}

// A pid file naming the twin slot's running QEMU (same VM name, same
// relative paths) is not this slot's leftover: that QEMU runs on.
TEST_F(QemuInterruptTest, TheTwinSlotsQemuIsNeverTakenForALeftover) {
  steps("0 counter counter.txt\n");
  std::string here = slot.path();
  std::string other = here + "/../" + std::string(basename(here.c_str())) + "-twin";
  mkdir(other.c_str(), 0755);
  ASSERT_EQ(system(("cp vm_image.vdi '" + other + "/' && mkdir -p '" + other + "/shared'").c_str()),
            0);
  ASSERT_EQ(chdir(other.c_str()), 0);
  qemu::QEMU_VM twin;
  configure(twin);
  ASSERT_EQ(twin.initialize(), 0);
  ASSERT_EQ(twin.run(false), 0);
  int twin_pid = twin.vm_pid;
  ASSERT_EQ(chdir(here.c_str()), 0);

  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  ASSERT_EQ(vm.create_vm(), 0);
  write_all(vm.pid_file_path(), std::to_string(twin_pid) + "\n");
  ASSERT_EQ(vm.run(false), 0) << read_all(vm.log_path());
  EXPECT_FALSE(pid_gone(twin_pid)) << "the twin slot's QEMU was ended";
  EXPECT_NE(vm.vm_pid, twin_pid);
  vm.cleanup();
  EXPECT_FALSE(pid_gone(twin_pid)) << "the twin slot's QEMU was ended by the clean-up";

  ASSERT_EQ(chdir(other.c_str()), 0);
  twin.cleanup();
  ASSERT_EQ(chdir(here.c_str()), 0);
  tq_test::remove_tree(other);
}

// A guest that reboots goes on running under supervision, as it would under
// VirtualBox; a guest that does nothing but reboot is a crashed VM.
TEST_F(QemuInterruptTest, AGuestRebootIsARebootAndABootLoopIsACrash) {
  struct Case {
    const char* name;
    const char* steps;
    bool crashed;
  };
  const Case cases[] = {
      {"one reboot", "0 counter counter.txt\n2 reboot rebooted.flag\n", false},
      {"boot loop", "1 reboot\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps(c.steps);
    unlink("shared/rebooted.flag");
    unlink("shared/counter.txt");
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.run(false), 0);
    int pid = vm.vm_pid;
    testing::internal::CaptureStderr();
    if (!c.crashed) {
      // Rebooted once, then the work unit's clock runs again in the same QEMU.
      ASSERT_TRUE(poll_until(vm, 90, [&] {
        return access("shared/rebooted.flag", F_OK) == 0 && counter() >= 4;
      })) << read_all(vm.log_path());
      vm.poll(true);
      EXPECT_TRUE(vm.online);
      EXPECT_FALSE(vm.crashed);
      EXPECT_EQ(vm.vm_pid, pid);
      EXPECT_EQ(last_vm_state, "running");
    } else {
      ASSERT_TRUE(poll_until(vm, 240, [&] { return vm.crashed; })) << read_all(vm.log_path());
      EXPECT_FALSE(vm.online);
    }
    std::string said = testing::internal::GetCapturedStderr();
    fputs(said.c_str(), stderr);
    EXPECT_NE(said.find("the guest rebooted"), std::string::npos);
    EXPECT_EQ(said.find("boot loop") != std::string::npos, c.crashed);
    vm.cleanup();
    EXPECT_TRUE(pid_gone(pid));
  }
}

// A checkpoint whose memory state does not load (here: the VM's memory size
// changed under it) is tried twice, then the start ends as a temporary
// failure; the checkpoint and the disk stay for the next try.
TEST_F(QemuInterruptTest, AFailedRestoreKeepsTheCheckpointAndEndsTemporarily) {
  steps("0 counter counter.txt\n");
  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 2; })) << read_all(vm.log_path());
  ASSERT_EQ(vm.take_snapshot(40), 0);
  ASSERT_EQ(vm.poweroff(), 0);

  std::string cfg = read_all(vm.config_path());
  size_t at = cfg.find("\"128\"");
  ASSERT_NE(at, std::string::npos);
  cfg.replace(at, 5, "\"160\"");
  write_all(vm.config_path(), cfg);

  qemu::QEMU_VM again;
  configure(again);
  ASSERT_EQ(again.initialize(), 0);
  EXPECT_EQ(again.run(true), ERR_RECOVERABLE);
  std::string log = read_all(again.log_path() + ".1") + read_all(again.log_path());
  EXPECT_FALSE(again.online);
  EXPECT_EQ(again.vm_pid, 0);
  std::vector<std::string> snaps;
  ASSERT_EQ(again.list_snapshots(snaps), 0);
  EXPECT_EQ(snaps, (std::vector<std::string>{"orvex_40"}));
  EXPECT_EQ(access("vm_image.qcow2", F_OK), 0);
  EXPECT_EQ(again.is_vm_registered(), 0);
}

// The host's disk runs full: while the job's image is converted, and while a
// checkpoint is written. Neither is the job's fault: the start or the
// checkpoint fails as a temporary failure, and what the failed write took is
// given back. The slot is a small file system of its own (needs root).
TEST_F(QemuInterruptTest, AFullDiskIsATemporaryFailureAndTheFailedWriteGivesItsSpaceBack) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string disk = slot.file("small");
  mkdir(disk.c_str(), 0755);
  struct Case {
    const char* name;
    const char* size;
    bool conversion;  // else the checkpoint
  };
  // The guest's qcow2 takes about 12 MB; its memory state about 85 MB.
  const Case cases[] = {{"conversion", "size=6m", true}, {"checkpoint", "size=40m", false}};
  std::string outside = slot.path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, c.size), 0) << strerror(errno);
    struct Unmount {
      std::string dir, back;
      ~Unmount() {
        if (chdir(back.c_str()) != 0) perror("chdir");
        umount2(dir.c_str(), MNT_DETACH);
      }
    } unmount{disk, outside};
    ASSERT_EQ(chdir(disk.c_str()), 0);
    // The job's image is a link file to the project's copy, outside the slot.
    ASSERT_EQ(symlink((outside + "/vm_image.vdi").c_str(), "vm_image.vdi"), 0);
    mkdir("shared", 0777);
    write_all("shared/workunit.steps", "0 counter counter.txt\n");
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    if (c.conversion) {
      // The base disk cache on the same full disk: the base cannot be made,
      // the slot's own conversion is tried and fails the same way.
      std::string cache = disk + "/bases";
      setenv("TANQUIL_QEMU_BASE_CACHE", cache.c_str(), 1);
      EXPECT_EQ(vm.run(false), ERR_RECOVERABLE);
      setenv("TANQUIL_QEMU_BASE_CACHE", bases.file("bases").c_str(), 1);
      EXPECT_NE(access("vm_image.qcow2.part", F_OK), 0);
      EXPECT_NE(access("vm_image.qcow2", F_OK), 0);
      DIR* d = opendir(cache.c_str());
      ASSERT_NE(d, nullptr);
      while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        EXPECT_EQ(n.find(".qcow2"), std::string::npos) << "left in the cache: " << n;
      }
      closedir(d);
    } else {
      ASSERT_EQ(vm.run(false), 0) << read_all(vm.log_path());
      ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 2; })) << read_all(vm.log_path());
      struct stat before;
      ASSERT_EQ(stat("vm_image.qcow2", &before), 0);
      EXPECT_NE(vm.take_snapshot(30), 0);
      vm.poweroff();
      // What the failed save took is given back before the next start.
      qemu::QEMU_VM again;
      configure(again);
      ASSERT_EQ(again.initialize(), 0);
      EXPECT_EQ(again.run(false), 0) << read_all(again.log_path());
      struct stat after;
      ASSERT_EQ(stat("vm_image.qcow2", &after), 0);
      printf("qcow2 allocated: %lld KiB before the checkpoint, %lld KiB at the next start\n",
             static_cast<long long>(before.st_blocks / 2),
             static_cast<long long>(after.st_blocks / 2));
      EXPECT_LT(after.st_blocks, before.st_blocks + 4 * 2048);  // within 4 MiB
      again.cleanup();
    }
  }
}

}  // namespace

namespace {

// A port forwarded in an earlier run (the checkpoint keeps it) that another
// program has taken since: the VM gets a free one, in its command line and
// in the web application's port that the driver announces and checkpoints,
// both when the port was taken before the start's check and in the moment
// between the check and QEMU's start.
TEST_F(QemuInterruptTest, ABusyForwardedPortIsReplacedAndTheWebPortFollows) {
  steps("0 counter counter.txt\n");
  struct Case {
    const char* name;
    bool through_run;  // else start alone: the port is taken after the check
  };
  const Case cases[] = {{"taken before the start", true}, {"taken at the start", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.create_vm(), 0);
    int old_port = vm.job.pf_host_port;
    ASSERT_GT(old_port, 0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(old_port));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(c.through_run ? vm.run(false) : vm.start(), 0) << read_all(vm.log_path());
    EXPECT_TRUE(vm.online);
    EXPECT_NE(vm.job.pf_host_port, old_port);
    std::string cfg = read_all(vm.config_path());
    EXPECT_NE(cfg.find(":" + std::to_string(vm.job.pf_host_port) + "-:80"), std::string::npos)
        << cfg;
    EXPECT_EQ(cfg.find(":" + std::to_string(old_port) + "-:80"), std::string::npos) << cfg;
    close(fd);
    vm.cleanup();
  }
}

// smbd is looked up on PATH first; its state and sockets live in a short
// private directory outside the slot, gone when QEMU ends. A guest that
// never reaches the share (here: an smbd that cannot serve) is said to have
// failed within the bound, as the host's trouble.
TEST_F(QemuInterruptTest, TheShareComesUpThroughTheSmbdOnPathOrTheVmSaysItDidNot) {
  steps("0 counter counter.txt\n");
  std::string bin = slot.file("bin");
  mkdir(bin.c_str(), 0755);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  struct Case {
    const char* name;
    const char* smbd;  // the script on PATH
    bool reaches;
  };
  const Case cases[] = {
      {"an smbd on PATH", "#!/bin/sh\nexec /usr/sbin/smbd \"$@\"\n", true},
      {"an smbd that cannot serve", "#!/bin/sh\nexit 1\n", false},
  };
  if (access("/usr/sbin/smbd", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/smbd";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("shared/counter.txt");
    write_all(bin + "/smbd", c.smbd);
    chmod((bin + "/smbd").c_str(), 0755);
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(vm.smbd_path, bin + "/smbd");
    vm.share_timeout = 40;
    ASSERT_EQ(vm.run(false), 0);
    std::string rundir = vm.smb_rundir();
    struct stat st;
    ASSERT_EQ(stat(rundir.c_str(), &st), 0) << rundir;
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(rundir.find(slot.path()), std::string::npos) << rundir;
    EXPECT_LT(rundir.size(), 40u) << rundir;
    if (c.reaches) {
      ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 2; })) << read_all(vm.log_path());
      poll_until(vm, 5, [] { return false; });
      EXPECT_TRUE(vm.host_trouble.empty()) << vm.host_trouble;
    } else {
      EXPECT_TRUE(poll_until(vm, 90, [&] { return !vm.host_trouble.empty(); }))
          << read_all(vm.log_path());
      EXPECT_LT(counter(), 0);
    }
    vm.cleanup();
    EXPECT_NE(access(rundir.c_str(), F_OK), 0) << rundir << " is left";
  }
}

// Without smbd the share is served over 9p by QEMU itself: the wrapper sees
// the guest's first request on the share's device, and a guest that never
// sends one (here: the device's tag is not the one it mounts) is reported
// within the bound, as for SMB.
TEST_F(QemuInterruptTest, TheGuestReachingA9pShareIsSeenAndOneThatNeverDoesIsReported) {
  steps("0 counter counter.txt\n");
  struct Case {
    const char* name;
    const char* tag;  // the device's mount tag in the VM's command line
    bool reaches;
  };
  const Case cases[] = {{"the tag the guest mounts", "shared", true},
                        {"a tag the guest does not know", "elsewhere", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink("shared/counter.txt");
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    vm.smbd_path.clear();
    vm.share_timeout = 30;
    if (vm.is_vm_configuration_available()) {
      std::string cfg = read_all(vm.config_path());
      size_t at = cfg.find("mount_tag=shared");
      ASSERT_NE(at, std::string::npos) << cfg;
      write_all(vm.config_path(), cfg.replace(at, 16, std::string("mount_tag=") + c.tag));
    }
    ASSERT_EQ(vm.run(false), 0) << read_all(vm.log_path());
    ASSERT_NE(read_all(vm.config_path()).find(std::string("mount_tag=") + c.tag),
              std::string::npos);
    if (c.reaches) {
      ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 2; })) << read_all(vm.log_path());
      poll_until(vm, 3, [] { return false; });
      EXPECT_NE(read_all(vm.log_path()).find("reached the shared folder (9p)"), std::string::npos)
          << read_all(vm.log_path());
      EXPECT_TRUE(vm.host_trouble.empty()) << vm.host_trouble;
      ASSERT_EQ(vm.poweroff(), 0);
    } else {
      EXPECT_TRUE(poll_until(vm, 90, [&] { return !vm.host_trouble.empty(); }))
          << read_all(vm.log_path());
      EXPECT_LT(counter(), 0);
      vm.cleanup();
    }
  }
}

}  // namespace
