// The job description's hypervisor choice: the full parse and the quiet look
// the driver takes before the VM object exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/scratch_dir.h"
#include "common/stderr_capture.h"
#include "job/vbox_job.h"

namespace {

TEST(JobHypervisorTest, ElementIsReadByTheParseAndByTheQuietLook) {
  tq_test::ScratchDir dir("job_hv");
  ASSERT_TRUE(dir.enter());
  struct Case {
    const char* body;  // null: no job file at all
    const char* peek;
    const char* parsed;
    bool require;
  } cases[] = {
      {"", "", "virtualbox", false},
      {"<hypervisor>qemu</hypervisor>", "qemu", "qemu", false},
      {"<hypervisor>\n  qemu \n</hypervisor><require_hardware_acceleration/>", "qemu", "qemu",
       true},
      {"<hypervisor>xen</hypervisor>", "xen", "xen", false},
      {"<hypervisor>qemu", "", "virtualbox", false},  // never closed
      {nullptr, "", "virtualbox", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body ? c.body : "(no file)");
    unlink("vbox_job.xml");
    if (c.body) std::ofstream("vbox_job.xml") << "<vbox_job>" << c.body << "</vbox_job>\n";
    tq_test::StderrCapture cap;
    EXPECT_EQ(peek_job_hypervisor(), c.peek);
    EXPECT_EQ(cap.text(), "");  // the look logs nothing
    VBOX_JOB job;
    job.parse();
    cap.restore();
    EXPECT_EQ(job.hypervisor, c.parsed);
    EXPECT_EQ(job.require_hardware_acceleration, c.require);
  }
}

}  // namespace
