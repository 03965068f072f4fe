// The test guest's work unit (scripts/guest/workunit) run on the host by the
// guest's own busybox, on a scratch "shared folder" and a floppy image file
// whose host end is the wrapper's FloppyIO: the step format, the trigger
// files it leaves, and the floppy layout both ends must agree on, without
// booting a VM.
//
// busybox comes from the package the guest build downloads (it runs the
// build script, which reuses an up-to-date guest); the tests skip when that
// cannot be had.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "floppy/floppyio.h"
#include "guest/busybox.h"

namespace {

constexpr auto& read_all = tq_test::read_file;
using tq_test::write_file;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class WorkUnit : public ::testing::Test {
 protected:
  tq_test::ScratchDir dir{"workunit"};
  std::string bb, share, floppy;

  void SetUp() override {
    std::string why;
    bb = tq_guest_test::busybox(why);
    if (bb.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(dir.ok());
    share = dir.file("shared");
    floppy = dir.file("floppy.img");
    ASSERT_EQ(mkdir(share.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("run").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
  }

  // Plays `steps` for `seconds` seconds (the work unit never ends by itself).
  void play(const std::string& steps, int seconds) {
    write_file(share + "/workunit.steps", steps);
    std::string cmd = "TQ_SHARE='" + share + "' TQ_FLOPPY='" + floppy + "' TQ_RUN='" +
                      dir.file("run") + "' TQ_WWW='" + dir.file("www") + "' TQ_LIB='" +
                      TQ_SOURCE_DIR + "/guest/lib.sh' timeout " + std::to_string(seconds) + " '" +
                      bb + "' sh '" + TQ_SOURCE_DIR + "/scripts/guest/workunit' >'" +
                      dir.file("console.log") + "' 2>&1";
    int rc = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 124) << "the work unit ended by itself:\n" << console();
  }

  std::string console() { return read_all(dir.file("console.log")); }
  std::string shared(const std::string& name) { return read_all(share + "/" + name); }
};

TEST_F(WorkUnit, PlaysItsStepsInOrderIntoTheTriggerFiles) {
  play(
      "# a comment, then a blank line\n"
      "\n"
      "0 progress fraction_done 2\n"
      "0 counter counter.txt\n"
      "0 write sub/dir/trickle_up <t>1</t>\\n\n"
      "0 append log.txt one\\n\n"
      "1 append log.txt two\\ttab\\x41\\n\n"
      "1 upload result_1.dat 4096\n"
      "1 write gone.txt x\n"
      "later bad line\n"
      "1 remove gone.txt\n"
      "1 write ../outside x\n"
      "1 write /abs x\n"
      // Held back by its time: a later line with an earlier time waits for it.
      "2 write done.txt 0\\n1\\nall %s done\\n\n"
      "0 write after_done.txt y\n",
      5);
  EXPECT_EQ(shared("sub/dir/trickle_up"), "<t>1</t>\n");
  EXPECT_EQ(shared("log.txt"), "one\ntwo\ttabA\n");
  EXPECT_EQ(shared("result_1.dat").size(), 4096u);
  EXPECT_FALSE(exists(share + "/gone.txt"));
  EXPECT_FALSE(exists(dir.file("outside")));
  EXPECT_FALSE(exists(share + "/abs"));
  EXPECT_EQ(shared("done.txt"), "0\n1\nall %s done\n");
  EXPECT_EQ(shared("after_done.txt"), "y");
  EXPECT_NE(console().find("bad step line: later bad line"), std::string::npos) << console();
  EXPECT_NE(console().find("refused path '../outside'"), std::string::npos) << console();

  // One line a second, four decimals, rising to 1 and staying there.
  std::istringstream lines(shared("fraction_done"));
  std::string line, last;
  double prev = -1;
  int n = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.size(), 6u) << line;
    double f = std::stod(line);
    EXPECT_GE(f, prev);
    EXPECT_LE(f, 1.0);
    prev = f;
    last = line;
    n++;
  }
  EXPECT_GE(n, 3);
  EXPECT_EQ(last, "1.0000");
  // The clock's last value, also on the web server.
  long c = strtol(shared("counter.txt").c_str(), nullptr, 10);
  EXPECT_GE(c, 3);
  EXPECT_LE(c, 5);
  EXPECT_EQ(read_all(dir.file("www/counter")), shared("counter.txt"));
  // Every replacement went through a rename: no temporary file is left.
  EXPECT_EQ(system(("test -z \"$(find '" + share + "' -name '.tq-tmp*')\"").c_str()), 0);
}

// Both ends of the floppy channel: the wrapper's host end writes, the guest
// takes the message whole (also one that fills its area) and answers.
TEST_F(WorkUnit, ExchangesMessagesWithTheHostEndOfTheFloppy) {
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"init data lines", "ORVEX_USERNAME=someone\nORVEX_HOSTID=7\n"},
      {"a message that fills the host's area", std::string(14334, 'm')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FloppyIONS::FloppyIO host(floppy.c_str());
    ASSERT_TRUE(host.ready());
    ASSERT_EQ(host.send(c.message), static_cast<int>(c.message.size()));
    play(
        "0 floppy-read init_data.txt 3\n"
        "0 floppy-send reply\\nfrom the guest\\n\n",
        3);
    EXPECT_EQ(shared("init_data.txt"), c.message);
    const std::string reply = "reply\nfrom the guest\n";
    std::string got;
    ASSERT_EQ(host.receive(got), static_cast<int>(reply.size()));
    EXPECT_EQ(got, reply);
    // The guest marked the host's message taken.
    std::string image = read_all(floppy);
    ASSERT_EQ(image.size(), 28672u);
    EXPECT_EQ(image[28670], 0);
  }

  // No message: the read gives up after its timeout and the steps go on.
  unlink((share + "/init_data.txt").c_str());
  FloppyIONS::FloppyIO host(floppy.c_str());
  ASSERT_TRUE(host.ready());
  play("0 floppy-read init_data.txt 1\n0 write next.txt n\n", 4);
  EXPECT_FALSE(exists(share + "/init_data.txt"));
  EXPECT_EQ(shared("next.txt"), "n");
  EXPECT_NE(console().find("floppy-read timed out"), std::string::npos) << console();
}

}  // namespace
