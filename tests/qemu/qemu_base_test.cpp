// The shared base disk against real QEMU: two slots starting together on
// one new image after a wrapper was killed in the middle of converting it; a
// slot whose base was evicted (or whose cache moved) restarting from its
// saved state, its base kept from eviction while it runs; a cache that
// cannot be written.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/stderr_capture.h"
#include "qemu/qemu_fixture.h"
#include "support/error_numbers.h"
#include "vm/qemu/qemu_base_cache.h"

namespace {

using qemutest::read_all;
using qemutest::write_all;

std::vector<std::string> with_suffix(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(dir + "/" + n);
  }
  closedir(d);
  return out;
}

std::string backing_of(const std::string& qcow2) {
  std::string cmd = "qemu-img info -U --output=json '" + qcow2 + "' >'" + qcow2 + ".info' 2>&1";
  if (system(cmd.c_str()) != 0) return "";
  nlohmann::json info = nlohmann::json::parse(read_all(qcow2 + ".info"), nullptr, false);
  unlink((qcow2 + ".info").c_str());
  return info.is_object() ? info.value("backing-filename", std::string()) : std::string();
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class QemuBaseTest : public qemutest::QemuTest {
 protected:
  std::string cache() { return bases.file("bases"); }

  // A child process as a wrapper in slot `dir`: the VM made and started,
  // the guest's clock seen ticking, the VM powered off (its disk kept).
  // `create_only`: it only makes the VM (to be killed meanwhile).
  pid_t wrapper_in(const std::string& dir, const std::string& log, bool create_only) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (chdir(dir.c_str()) != 0) _exit(2);
    tq_test::StderrCapture cap(log);
    qemu::QEMU_VM vm;
    configure(vm);
    vm.job.enable_network = false;
    if (vm.initialize() != 0) _exit(3);
    if (create_only) _exit(vm.create_vm() == 0 ? 0 : 4);
    if (vm.run(false) != 0) _exit(5);
    bool ticked = poll_until(vm, 120, [&] {
      std::string t = read_all("shared/counter.txt");
      return !t.empty() && atoi(t.c_str()) >= 2;
    });
    vm.poweroff();
    _exit(ticked ? 0 : 6);
  }

  // A slot under the test's slot that links to the shared image.
  std::string make_slot(const std::string& name, const std::string& image_path) {
    std::string dir = slot.file(name);
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/shared").c_str(), 0777);
    write_all(dir + "/shared/workunit.steps", "0 counter counter.txt\n");
    EXPECT_EQ(symlink(image_path.c_str(), (dir + "/vm_image.vdi").c_str()), 0);
    return dir;
  }
};

TEST_F(QemuBaseTest, SlotsStartingTogetherAfterAKilledConversionShareOneCleanBase) {
  // The test guest grown by 192 MiB, 128 MiB of it random data, so that the
  // conversion takes long enough to be killed in.
  std::string big = bases.file("big.vdi");
  std::string raw = bases.file("big.raw");
  std::string grow = "qemu-img convert -O raw vm_image.vdi '" + raw + "' && truncate -s +192M '" +
                     raw + "' && dd if=/dev/urandom of='" + raw +
                     "' bs=1M count=128 seek=64 conv=notrunc status=none && qemu-img convert "
                     "-O vdi '" +
                     raw + "' '" + big + "' && rm '" + raw + "'";
  ASSERT_EQ(system(grow.c_str()), 0);
  std::string a = make_slot("a", big), b = make_slot("b", big);

  // Both first starts killed once the base is being written.
  pid_t ka = wrapper_in(a, slot.file("a.log0"), true);
  pid_t kb = wrapper_in(b, slot.file("b.log0"), true);
  double end = qemutest::now() + 60;
  while (qemutest::now() < end && with_suffix(cache(), ".part").empty()) usleep(2000);
  ASSERT_FALSE(with_suffix(cache(), ".part").empty()) << read_all(slot.file("a.log0"));
  kill(ka, SIGKILL);
  kill(kb, SIGKILL);
  waitpid(ka, nullptr, 0);
  waitpid(kb, nullptr, 0);
  ASSERT_TRUE(with_suffix(cache(), ".qcow2").empty()) << "the kill came after the rename";

  // The restarts, together again: one conversion, one base, both guests run.
  pid_t ra = wrapper_in(a, slot.file("a.log"), false);
  pid_t rb = wrapper_in(b, slot.file("b.log"), false);
  int sa = 0, sb = 0;
  waitpid(ra, &sa, 0);
  waitpid(rb, &sb, 0);
  std::string logs = read_all(slot.file("a.log")) + read_all(slot.file("b.log"));
  EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0) << read_all(slot.file("a.log"));
  EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0) << read_all(slot.file("b.log"));
  EXPECT_EQ(count_of(logs, "Converting the image"), 1u) << logs;
  std::vector<std::string> made = with_suffix(cache(), ".qcow2");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(with_suffix(cache(), ".part").empty());
  std::string check = "qemu-img check -q '" + made[0] + "'";
  EXPECT_EQ(system(check.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(made[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // Each slot's disk is an overlay on that base, far smaller than it.
  for (const std::string& dir : {a, b}) {
    std::string disk = dir + "/vm_image.qcow2";
    EXPECT_EQ(backing_of(disk), made[0]);
    ASSERT_EQ(stat(disk.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 64 << 20) << disk;
  }
}

TEST_F(QemuBaseTest, ASlotWhoseBaseIsGoneResumesItsSavedStateOnABaseMadeAgain) {
  steps("0 counter counter.txt\n");
  long at_stop = -1;
  {
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 3; })) << read_all(vm.log_path());
    ASSERT_EQ(vm.stop(), 0);
    at_stop = counter();
  }
  std::string first = backing_of("vm_image.qcow2");
  ASSERT_EQ(first.compare(0, cache().size(), cache()), 0) << first;

  struct Case {
    const char* name;
    std::string cache_dir;  // the cache at the restart; the old one is wiped
  } cases[] = {
      {"the cache wiped", cache()},
      {"the cache moved elsewhere", bases.file("moved")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wipe = "rm -rf '" + cache() + "' '" + bases.file("moved") + "'";
    ASSERT_EQ(system(wipe.c_str()), 0);
    setenv("TANQUIL_QEMU_BASE_CACHE", c.cache_dir.c_str(), 1);
    tq_test::StderrCapture cap;
    qemu::QEMU_VM again;
    configure(again);
    ASSERT_EQ(again.initialize(), 0);
    ASSERT_EQ(again.run(true), 0) << cap.text();
    // The clock goes on from where it stood: the overlay's saved state fits
    // the new base.
    ASSERT_TRUE(poll_until(again, 20, [&] { return counter() > at_stop; }));
    EXPECT_LE(counter(), at_stop + 5);
    EXPECT_EQ(read_all(again.log_path()).find("tq-guest: ready"), std::string::npos)
        << "the guest booted again instead of resuming";
    EXPECT_NE(cap.text().find("is gone; it is made again"), std::string::npos) << cap.text();
    std::string now_on = backing_of("vm_image.qcow2");
    EXPECT_EQ(now_on.compare(0, c.cache_dir.size(), c.cache_dir), 0) << now_on;
    EXPECT_EQ(access(now_on.c_str(), R_OK), 0);
    // While its VM runs the base stays, however small the bound.
    qemu::BASE_CACHE(c.cache_dir, 0, nullptr).trim("");
    EXPECT_EQ(access(now_on.c_str(), R_OK), 0) << "a base in use was evicted";
    ASSERT_TRUE(poll_until(again, 30, [&] { return counter() >= at_stop + 2; }));
    ASSERT_EQ(again.stop(), 0);
    at_stop = counter();
  }
}

TEST_F(QemuBaseTest, ACacheThatCannotBeWrittenGivesTheSlotAFullDiskOfItsOwn) {
  steps("0 counter counter.txt\n");
  write_all(bases.file("file"), "not a directory\n");
  setenv("TANQUIL_QEMU_BASE_CACHE", bases.file("file/bases").c_str(), 1);
  qemu::QEMU_VM vm;
  configure(vm);
  vm.job.enable_network = false;
  ASSERT_EQ(vm.initialize(), 0);
  tq_test::StderrCapture cap;
  ASSERT_EQ(vm.create_vm(), 0) << cap.text();
  EXPECT_NE(cap.text().find("NOTE: the base disk cache '" + bases.file("file/bases") +
                            "' cannot be used"),
            std::string::npos)
      << cap.text();
  EXPECT_NE(cap.text().find("Disk image converted in"), std::string::npos);
  EXPECT_EQ(backing_of("vm_image.qcow2"), "");
  // Its next start uses that disk as it is.
  ASSERT_EQ(vm.register_vm(), 0);
  ASSERT_EQ(vm.start(), 0) << cap.text();
  ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 1; })) << read_all(vm.log_path());
  vm.poweroff();
}

}  // namespace
