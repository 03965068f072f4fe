// What a guest running as root tries against the host, on the real guest:
// reaching the host's own services, making host metadata through the 9p
// share, flooding its console, and what another local user can do with the
// files of the VM and the share.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qemu/qemu_fixture.h"
#include "vm/qemu/qemu_vm.h"

namespace {

using qemutest::now;
using qemutest::read_all;
using QemuConfinementTest = qemutest::QemuTest;

// Size of a file, or -1.
long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(QemuConfinementTest, AConsoleFloodLeavesTheSerialFileAndTheVmLogsBounded) {
  // About 8 MB of console lines (with their prefixes, more in the VM log):
  // several times every bound, and the last line says where the flood ended.
  steps(
      "0 counter counter.txt\n"
      "1 run yes 'flood: the guest writes this line to its console again and again' | "
      "head -c 8000000; echo; echo tq-flood-end\n");
  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  double t0 = now();
  ASSERT_EQ(vm.run(false), 0);
  double flood_start = 0;
  long long peak_serial = 0, peak_log = 0, peak_copy = 0;
  std::string text;
  bool ended = poll_until(vm, 600, [&] {
    peak_serial = std::max(peak_serial, file_size(vm.serial_path()));
    peak_log = std::max(peak_log, file_size(vm.log_path()));
    peak_copy = std::max(peak_copy, file_size("qemu.log"));
    if (!flood_start && peak_serial > 0 &&
        read_all(vm.log_path()).find("Guest Log: workunit: 1 run") != std::string::npos)
      flood_start = now();
    // The VM log's tail, as the driver reads it every second.
    vm.read_vm_log(text, true, 16384);
    return text.find("Guest Log: tq-flood-end") != std::string::npos;
  });
  double flood_time = now() - (flood_start ? flood_start : t0);
  printf(
      "flood of 8000000 bytes in %.1f s (%.0f KB/s); largest sizes seen: serial.log %lld, "
      "VM log %lld, slot copy %lld\n",
      flood_time, 8000000 / 1024.0 / flood_time, peak_serial, peak_log, peak_copy);
  vm.poll(false);
  printf("at the end: serial.log %lld, VM log %lld, slot copy %lld; wall time %.1f s\n",
         file_size(vm.serial_path()), file_size(vm.log_path()), file_size("qemu.log"), now() - t0);
  ASSERT_TRUE(ended) << "the flood did not end in time";
  // A few megabytes each, however long the guest goes on.
  EXPECT_LE(peak_serial, 4ll << 20);
  EXPECT_LE(peak_log, 5ll << 20);
  EXPECT_LE(peak_copy, 5ll << 20);
  // The head (the boot) and the tail (the flood's end) are both kept, with a
  // line between them saying how much was left out.
  for (const std::string& path : {vm.serial_path(), vm.log_path(), std::string("qemu.log")}) {
    SCOPED_TRACE(path);
    std::string all = read_all(path);
    EXPECT_NE(all.find("tq-guest: network:"), std::string::npos);
    EXPECT_NE(all.find("tq-flood-end"), std::string::npos);
    EXPECT_NE(all.find("bytes left out"), std::string::npos);
  }
  vm.cleanup();
}

}  // namespace
