// The guest kit (guest/) on the real test guest, whose init hands over to
// the kit's agent: the agent finds the shared folder of each kind the QEMU
// backend offers (SMB with smbd, 9p without), and the kit's commands, run
// by the work unit, write the trigger files into it and speak on the floppy
// channel.
#include <gtest/gtest.h>

#include <string>

#include "floppy/floppyio.h"
#include "qemu/qemu_fixture.h"
#include "vm/qemu/qemu_vm.h"

namespace {

using qemutest::read_all;

class QemuKitTest : public qemutest::QemuTest {};

TEST_F(QemuKitTest, TheKitMountsEitherShareAndWritesTheTriggerFilesInIt) {
  const char* kinds[] = {"cifs", "9p"};
  for (const char* kind : kinds) {
    SCOPED_TRACE(kind);
    system("rm -rf shared && mkdir -m 0777 shared");
    steps(
        "0 runwait tanquil-guest floppy-read -w 60 got_init.txt\n"
        "0 runwait tanquil-guest fraction 0.25\n"
        "0 runwait printf '<p>1</p>\\n' | tanquil-guest trickle trickle_up\n"
        "0 runwait head -c 3000 /dev/urandom >/tmp/r.dat && tanquil-guest upload result.dat "
        "/tmp/r.dat\n"
        "0 runwait tanquil-guest floppy-send 'reply from the guest'\n"
        "0 runwait tanquil-guest complete 0 1 'finished with the kit'\n");
    qemu::QEMU_VM vm;
    configure(vm);
    ASSERT_EQ(vm.initialize(), 0);
    if (std::string(kind) == "9p") vm.smbd_path.clear();  // as on a host without samba
    if (std::string(kind) == "cifs" && vm.smbd_path.empty()) {
      GTEST_SKIP() << "smbd is not installed";
    }
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_EQ(vm.floppy_send("ORVEX_HOSTID=7\n"), 0);
    ASSERT_TRUE(poll_until(vm, 90, [&] { return !read_all("shared/done.txt").empty(); }))
        << read_all(vm.log_path());
    std::string log = read_all(vm.log_path());
    EXPECT_NE(log.find("Guest Log: tanquil-guest: share: " + std::string(kind) + " on /mnt/shared"),
              std::string::npos)
        << log;
    EXPECT_EQ(read_all("shared/got_init.txt"), "ORVEX_HOSTID=7\n");
    EXPECT_EQ(read_all("shared/fraction_done"), "0.25\n");
    EXPECT_EQ(read_all("shared/trickle_up"), "<p>1</p>\n");
    EXPECT_EQ(read_all("shared/result.dat").size(), 3000u);
    EXPECT_EQ(read_all("shared/done.txt"), "0\n1\nfinished with the kit\n");
    EXPECT_EQ(system("test -z \"$(find shared -name '.tq-tmp*')\""), 0);
    std::string reply;
    ASSERT_TRUE(vm.floppy);
    EXPECT_EQ(vm.floppy->receive(reply), 20);
    EXPECT_EQ(reply, "reply from the guest");
    EXPECT_EQ(log.find("run failed"), std::string::npos) << log;
    vm.cleanup();
  }
}

}  // namespace
