// The program's entry: --help and --version answer at once, in a slot or
// anywhere, and leave the current directory and the hypervisors alone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "driver/run_tanquil.h"

namespace {

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

TEST(EntryTest, HelpAndVersionTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    const char* prints;
  } cases[] = {
      {{"--help"}, "Usage: tanquil [OPTION...]"},
      {{"-h"}, "--check-job [DIR]"},
      {{"--version"}, "tanquil 7.5.26163\n"},
      {{"--trickle", "60", "--version"}, "tanquil 7.5.26163\n"},
      {{"--hypervisor=qemu", "--help"}, "--hypervisor NAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    tq_test::ScratchDir slot("entry");
    tq_test::ScratchDir bin("entry_bin");
    ASSERT_TRUE(slot.ok() && bin.ok());
    // A job and a VBoxManage that leaves a mark when anything runs it.
    ASSERT_TRUE(
        tq_test::write_file(slot.file("vbox_job.xml"),
                            "<vbox_job><hypervisor>virtualbox qemu</hypervisor></vbox_job>\n"));
    const std::string mark = bin.file("ran");
    for (const char* tool : {"VBoxManage", "qemu-system-x86_64", "qemu-img"}) {
      ASSERT_TRUE(tq_test::write_file(bin.file(tool), "#!/bin/sh\necho \"$0\" >>" + mark + "\n"));
      chmod(bin.file(tool).c_str(), 0755);
    }
    tq_test::TANQUIL_RESULT r = tq_test::run_tanquil(c.args, slot.path(), bin.path());
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.output;
    EXPECT_NE(r.output.find(c.prints), std::string::npos) << r.output;
    EXPECT_EQ(entries(slot.path()), std::vector<std::string>{"vbox_job.xml"});
    EXPECT_EQ(access(mark.c_str(), F_OK), -1) << tq_test::read_file(mark);
  }
}

// Arguments the wrapper does not know are named in the log of a run, so a
// typo in a project's command line is seen; "--name=value" works like
// "--name value".
TEST(EntryTest, RunLogsUnknownArgumentsAndTakesJoinedValues) {
  tq_test::ScratchDir slot("entry_run");
  ASSERT_TRUE(slot.ok());
  ASSERT_TRUE(tq_test::write_file(slot.file("vbox_job.xml"), "<vbox_job></vbox_job>\n"));
  tq_test::TANQUIL_RESULT r = tq_test::run_tanquil({"--hypervisor=qemu", "--trickel", "60"},
                                                   slot.path(), "/nonexistent-dir");
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  std::string log = tq_test::read_file(slot.file("stderr.txt"));
  EXPECT_NE(log.find("NOTE: command-line argument '--trickel' not understood; ignored"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Hypervisor: qemu (command line)."), std::string::npos) << log;
}

}  // namespace
