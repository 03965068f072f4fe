// Checkpoints that save the guest's memory while it runs, against real QEMU
// and the test guest: what a crash in the middle of one leaves, whether the
// guest's memory comes back as it was, and the snapshot-save path beside it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qemu/qemu_fixture.h"
#include "support/error_numbers.h"

namespace {

using qemutest::now;
using qemutest::read_all;

class QemuCheckpointTest : public qemutest::QemuTest {
 protected:
  // The files of the VM folder that hold memory states.
  std::vector<std::string> state_files() {
    std::vector<std::string> out;
    DIR* d = opendir("orvex_test");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.find(".state") != std::string::npos) out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // `qemu-img check` of the slot's image: its exit status (0: clean).
  int image_check() {
    return WEXITSTATUS(system("qemu-img check vm_image.qcow2 >qemu-img-check.txt 2>&1"));
  }

  // The first checkpoint after a restore replaces the restored one: its
  // snapshot and state file are all that is left, and once the VM is off
  // the image is clean.
  void checkpoint_replaces_the_restored_one(qemu::QEMU_VM& vm) {
    ASSERT_EQ(vm.take_snapshot(30), 0);
    std::vector<std::string> snaps;
    ASSERT_EQ(vm.list_snapshots(snaps), 0);
    EXPECT_EQ(snaps, (std::vector<std::string>{"orvex_30"}));
    EXPECT_EQ(state_files(), (std::vector<std::string>{"orvex_30.state"}));
    ASSERT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(image_check(), 0) << read_all("qemu-img-check.txt");
  }
};

// A checkpoint is cut short by SIGKILL while QEMU writes its memory state:
// the wrapper and its QEMU die together. The next start must resume from the
// checkpoint before, memory and disk: the bytes the guest put into memory
// before it read back the same, and the guest does not boot again. The
// leftovers of the cut attempt go with the next checkpoint, and the image is
// clean.
TEST_F(QemuCheckpointTest, AKillDuringALiveCheckpointResumesFromTheWholeOneBefore) {
  // The digest is read again at 14 s of the work unit's clock: after the
  // restore, from the memory the checkpoint kept.
  steps("0 counter counter.txt\n0 fill 32 fill.md5\n14 fill-check fill.after\n");
  pid_t wrapper = fork();
  if (wrapper == 0) {
    qemu::QEMU_VM vm;
    configure(vm);
    vm.job.memory_size_mb = 256;  // the guest's own files take most of 128
    if (vm.initialize() || vm.run(false)) _exit(2);
    if (!poll_until(vm, 90, [&] { return !read_all("shared/fill.md5").empty(); })) _exit(3);
    if (vm.take_snapshot(10)) _exit(4);
    qemutest::write_all("first_done", std::to_string(counter()) + "\n");
    sleep(1);
    vm.take_snapshot(20);
    _exit(5);  // the kill should have come first
  }
  ASSERT_GT(wrapper, 0);
  // Killed while the second state file is half written.
  std::string tmp = "orvex_test/orvex_20.state.tmp";
  double end = now() + 150;
  struct stat st;
  while (now() < end && !(stat(tmp.c_str(), &st) == 0 && st.st_size > (8 << 20))) usleep(500);
  int qemu_pid = atoi(read_all("orvex_test/pid").c_str());
  kill(wrapper, SIGKILL);
  int status = 0;
  waitpid(wrapper, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the wrapper ended on its own: " << WEXITSTATUS(status);
  ASSERT_TRUE(now() < end) << "the second checkpoint's state file never grew";
  for (int i = 0; i < 200 && !pid_gone(qemu_pid); i++) usleep(10 * 1000);
  ASSERT_TRUE(pid_gone(qemu_pid)) << "QEMU outlived its wrapper";
  std::string digest = read_all("shared/fill.md5");
  long at_checkpoint = strtol(read_all("first_done").c_str(), nullptr, 10);
  ASSERT_FALSE(digest.empty());
  EXPECT_EQ(read_all("orvex_test/checkpoint"), "orvex_10 orvex_10.state\n");

  qemu::QEMU_VM again;
  configure(again);
  again.job.memory_size_mb = 256;
  ASSERT_EQ(again.initialize(), 0);
  ASSERT_EQ(again.run(true), 0) << read_all(again.log_path());
  std::string log = read_all(again.log_path());
  ASSERT_TRUE(poll_until(again, 40, [&] { return !read_all("shared/fill.after").empty(); }))
      << read_all(again.log_path());
  EXPECT_EQ(read_all("shared/fill.after"), digest) << "the guest's memory did not come back";
  EXPECT_LE(counter(), at_checkpoint + 20);
  EXPECT_EQ(read_all(again.log_path()).find("tq-guest: ready"), std::string::npos)
      << "the guest booted again instead of resuming";

  // The next checkpoint leaves its own pair alone.
  checkpoint_replaces_the_restored_one(again);
}

// Where the live method is not to be had, checkpoints are taken with
// snapshot-save; a slot checkpointed that way, as by an earlier
// version, restores after the upgrade, and its next checkpoint is a live one
// that replaces it.
TEST_F(QemuCheckpointTest, SnapshotSaveCheckpointsRestoreAndGiveWayToLiveOnes) {
  steps("0 counter counter.txt\n");
  qemu::QEMU_VM vm;
  configure(vm);
  vm.force_snapshot_save = true;
  ASSERT_EQ(vm.initialize(), 0);
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 3; })) << read_all(vm.log_path());
  ASSERT_EQ(vm.take_snapshot(10), 0);
  ASSERT_EQ(vm.take_snapshot(20), 0);
  long at_checkpoint = counter();
  EXPECT_TRUE(state_files().empty());
  EXPECT_NE(access("orvex_test/checkpoint", F_OK), 0);
  ASSERT_EQ(vm.poweroff(), 0);

  qemu::QEMU_VM again;
  configure(again);
  ASSERT_EQ(again.initialize(), 0);
  ASSERT_EQ(again.run(true), 0) << read_all(again.log_path());
  ASSERT_TRUE(poll_until(again, 10, [&] { return counter() > at_checkpoint; }));
  EXPECT_EQ(read_all(again.log_path()).find("tq-guest: ready"), std::string::npos)
      << "the guest booted again instead of resuming";
  checkpoint_replaces_the_restored_one(again);
  EXPECT_EQ(again.checkpoint_method, qemu::QEMU_VM::CHECKPOINT_METHOD::LIVE);
}

}  // namespace
