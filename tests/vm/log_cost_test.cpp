// The cost of the VM-log work that poll does every second must not grow with
// the log: VirtualBox's logs reach tens of megabytes over a long task. The
// test measures that work (refreshing the local copy, reading the tail,
// relaying guest entries) with a 10 KB and a 100 MB log that keeps growing,
// and a whole poll against the stand-in for the record.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/proc_util.h"
#include "tests/vm/vm_fixture.h"
#include "vm/vbox/vbox_vm.h"

namespace {

using vmtest::read_all;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class LogCostTest : public vmtest::VmFixture {
 protected:
  // A log of about `bytes` bytes of time-stamped lines in the VM's folder.
  std::string make_log(const std::string& vm_name, size_t bytes) {
    std::string dir = slot + "/" + vm_name;
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/Logs").c_str(), 0755);
    std::string path = dir + "/Logs/VBox.log";
    FILE* f = fopen(path.c_str(), "we");
    std::string line = "00:00:00.000001 VMMDev: some ordinary line of the VM log, about 80 bytes\n";
    for (size_t n = 0; n < bytes; n += line.size()) fwrite(line.data(), 1, line.size(), f);
    fclose(f);
    return path;
  }

  struct FIGURES {
    double log_work;  // seconds, median per poll
    double poll;      // seconds, median per whole poll
  };

  FIGURES measure(const std::string& vm_name, size_t bytes) {
    std::string path = make_log(vm_name, bytes);
    vboxmanage::VBOX_VM vm;
    vm.vm_name = vm.vm_target = vm_name;
    vmtest::STDERR_CAPTURE cap(root + "/stderr_" + vm_name);
    vm.read_vm_log(vm.vm_log, true, 8192);  // the first copy is whole
    std::vector<double> work, polls;
    for (int i = 1; i <= 200; ++i) {
      char line[96];
      snprintf(line, sizeof line, "00:10:%02d.%06d VMMDev: Guest Log: entry %d\n", i / 100, i, i);
      vmtest::append_all(path, line);
      double t0 = dtime();
      vm.read_vm_log(vm.vm_log, true, 8192);
      vm.report_guest_log_entries();
      work.push_back(dtime() - t0);
    }
    sim_conf("on showvminfo: stdout VMState=\"running\"\\n\n");
    for (int i = 0; i < 30; ++i) {
      vmtest::append_all(path, "00:20:00.000000 more\n");
      double t0 = dtime();
      EXPECT_EQ(vm.poll(false), 0);
      polls.push_back(dtime() - t0);
    }
    // The copy is the log, or for a log past the copy's bounds its head and
    // its tail with the line between them (compared without printing them).
    std::string copy = read_all(slot + "/VBox.log"), log = read_all(path);
    if (log.size() <= static_cast<size_t>(VM_BASE::VM_LOG_HEAD + VM_BASE::VM_LOG_TAIL)) {
      EXPECT_TRUE(copy == log);
    } else {
      EXPECT_LE(copy.size(), static_cast<size_t>(VM_BASE::VM_LOG_HEAD + VM_BASE::VM_LOG_TAIL));
      size_t cut = copy.find(" bytes left out here ---\n");
      EXPECT_NE(cut, std::string::npos);
      if (cut == std::string::npos) cut = 0;
      size_t tail_at = cut + strlen(" bytes left out here ---\n");
      EXPECT_EQ(log.compare(0, 1000, copy, 0, 1000), 0);
      EXPECT_EQ(log.compare(log.size() - (copy.size() - tail_at), std::string::npos, copy, tail_at,
                            std::string::npos),
                0);
    }
    EXPECT_NE(vm.vm_log.find("Guest Log: entry 200\n"), std::string::npos);
    EXPECT_EQ(vmtest::count_of(cap.text(), "Guest Log: entry "), 200);
    remove((slot + "/VBox.log").c_str());
    return {median(work), median(polls)};
  }
};

TEST_F(LogCostTest, PollLogWorkDoesNotGrowWithTheLog) {
  FIGURES small = measure("orvex_small", 10 * 1024);
  FIGURES large = measure("orvex_large", 100u * 1024 * 1024);
  printf("per-poll log work: 10 KB log %.1f us, 100 MB log %.1f us\n", small.log_work * 1e6,
         large.log_work * 1e6);
  printf("whole poll (one VBoxManage call): 10 KB log %.2f ms, 100 MB log %.2f ms\n",
         small.poll * 1e3, large.poll * 1e3);
  // Copying 100 MB takes tens of milliseconds; the margin only absorbs noise.
  EXPECT_LT(large.log_work, 3 * small.log_work + 0.002);
}

}  // namespace
