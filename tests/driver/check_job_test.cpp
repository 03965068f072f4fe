// tanquil --check-job on broken jobs: each problem is named, with what a run
// would do about it, the exit status is 1, and nothing is created.
#include "driver/check_job.h"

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

bool have_qemu_img() { return access("/usr/bin/qemu-img", X_OK) == 0; }

// A job that a run takes as it is, under the VirtualBox stand-in.
const char* const GOOD =
    "<vbox_job>\n"
    "  <os_name>Linux26_64</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_network/>\n"
    "  <enable_shared_directory/>\n"
    "  <pf_guest_port>80</pf_guest_port>\n"
    "  <port_forward><host_port>8080</host_port><guest_port>8080</guest_port></port_forward>\n"
    "  <completion_trigger_file>done.txt</completion_trigger_file>\n"
    "</vbox_job>\n";

std::string good_with(const std::string& extra) {
  std::string job = GOOD;
  job.insert(job.find("</vbox_job>"), extra);
  return job;
}

enum IMAGE { VDI, NO_IMAGE, TRUNCATED_VDI };

struct Case {
  const char* name;
  std::string job;  // empty: no vbox_job.xml
  IMAGE image;
  bool hypervisors_on_path;
  int status;
  std::vector<std::string> says;
};

TEST(CheckJobTest, BrokenJobsTable) {
  if (!have_qemu_img()) GTEST_SKIP() << "qemu-img makes the images";
  const Case cases[] = {
      {"good",
       GOOD,
       VDI,
       true,
       0,
       {"hypervisor: virtualbox (default), installed", "disk image: vm_image.vdi (format vdi",
        "no problems found"}},
      {"typos",
       "<vbox_job><memory_sise_mb>1024</memory_sise_mb><enable_netwrok/>"
       "<pf_guest_port>80</pf_guest_port></vbox_job>",
       VDI,
       true,
       1,
       {"problem: unknown element <memory_sise_mb> in <vbox_job> (did you mean "
        "<memory_size_mb>?); a run skips it whole",
        "problem: unknown element <enable_netwrok> in <vbox_job> (did you mean "
        "<enable_network>?)",
        "problem: memory_size_mb is not set",
        "problem: port forwards are given but enable_network is not set: a run drops them",
        "4 problems found"}},
      {"typo in a port forward",
       good_with("<port_forward><host_prot>1</host_prot><guest_port>2</guest_port>"
                 "</port_forward>"),
       VDI,
       true,
       1,
       {"unknown element <host_prot> in <port_forward> (did you mean <host_port>?)",
        "unspecified host port"}},
      {"nothing like a known name",
       good_with("<frobnicate>1</frobnicate>"),
       VDI,
       true,
       1,
       {"problem: unknown element <frobnicate> in <vbox_job>; a run skips it whole"}},
      {"value that is no number",
       good_with("<memory_size_mb>lots</memory_size_mb>"),
       VDI,
       true,
       1,
       {"<memory_size_mb> in <vbox_job> holds a value that cannot be read"}},
      {"negative memory",
       good_with("<memory_size_mb>-5</memory_size_mb>"),
       VDI,
       true,
       1,
       {"memory_size_mb -5 cannot be right; using 0"}},
      {"port out of range",
       good_with("<pf_guest_port>70000</pf_guest_port>"),
       VDI,
       true,
       1,
       {"pf_guest_port 70000 is not a TCP port"}},
      {"negative duration",
       good_with("<job_duration>-1</job_duration>"),
       VDI,
       true,
       1,
       {"job_duration is negative"}},
      {"unknown controller",
       good_with("<vm_disk_controller_type>nvme</vm_disk_controller_type>"),
       VDI,
       true,
       1,
       {"vm_disk_controller_type 'nvme' is none of ide, sata, scsi, sas"}},
      {"trigger without shared directory",
       "<vbox_job><memory_size_mb>256</memory_size_mb>"
       "<completion_trigger_file>done.txt</completion_trigger_file></vbox_job>",
       VDI,
       true,
       1,
       {"enable_shared_directory is not set"}},
      {"unsafe name",
       good_with("<copy_to_shared>../secret</copy_to_shared>"),
       VDI,
       true,
       1,
       {"unsafe file name in job description: ../secret", "cannot be parsed (-112)"}},
      {"missing copy",
       good_with("<copy_to_shared>input.dat</copy_to_shared>"),
       VDI,
       true,
       1,
       {"copy_to_shared file 'input.dat' is missing"}},
      {"duration hides the progress file (a warning only)",
       good_with("<job_duration>3600</job_duration>"
                 "<fraction_done_filename>progress.txt</fraction_done_filename>"),
       VDI,
       true,
       0,
       {"warning: job_duration is set", "'progress.txt' is never read"}},
      {"unclosed",
       "<vbox_job><memory_size_mb>256</memory_size_mb>",
       VDI,
       true,
       1,
       {"cannot be parsed (-112)"}},
      {"no job file",
       "",
       VDI,
       true,
       1,
       {"can't open job file vbox_job.xml", "cannot be parsed (-108)"}},
      {"no image", GOOD, NO_IMAGE, true, 1, {"disk image 'vm_image.vdi' is missing"}},
      {"image qemu-img cannot read",
       GOOD,
       TRUNCATED_VDI,
       true,
       1,
       {"disk image 'vm_image.vdi' cannot be read by qemu-img: qemu-img: Could not open"}},
      {"unknown hypervisor",
       good_with("<hypervisor>virtualbox xen</hypervisor>"),
       VDI,
       true,
       1,
       {"hypervisor 'xen' (job description) is unknown"}},
      {"hypervisor not installed",
       good_with("<hypervisor>virtualbox qemu</hypervisor>"),
       VDI,
       false,
       1,
       {"problem: hypervisor: virtualbox (job description), not installed here: No hypervisor "
        "installed for this job (virtualbox: VBoxManage not found in PATH="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq_test::ScratchDir dir("check_job");
    tq_test::ScratchDir tools("check_job_tools");
    ASSERT_TRUE(dir.ok() && tools.ok());
    if (!c.job.empty()) {
      ASSERT_TRUE(tq_test::write_file(dir.file("vbox_job.xml"), c.job));
    }
    if (c.image != NO_IMAGE) {
      std::string cmd = "qemu-img create -q -f vdi '" + dir.file("vm_image.vdi") + "' 16M";
      ASSERT_EQ(system(cmd.c_str()), 0);
      if (c.image == TRUNCATED_VDI) {
        ASSERT_EQ(truncate(dir.file("vm_image.vdi").c_str(), 200), 0);
      }
    }
    // qemu-img alone, or with the VirtualBox stand-in.
    symlink("/usr/bin/qemu-img", tools.file("qemu-img").c_str());
    std::string path = tools.path();
    if (c.hypervisors_on_path) path += std::string(":") + TQ_SIM_BIN_DIR;
    std::vector<std::string> before = entries(dir.path());
    tq_test::TANQUIL_RESULT r = tq_test::run_tanquil({"--check-job", dir.path()}, "/", path);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), c.status) << r.output;
    for (const std::string& s : c.says) EXPECT_NE(r.output.find(s), std::string::npos) << r.output;
    EXPECT_EQ(entries(dir.path()), before);
  }
}

TEST(CheckJobTest, NearestNameByEditDistance) {
  const std::vector<std::string> known = {"enable_network", "network_bridged_mode",
                                          "memory_size_mb"};
  struct Case {
    const char* name;
    const char* nearest;
    size_t distance;
  } cases[] = {
      {"enable_network", "enable_network", 0},
      {"enable_netwrok", "enable_network", 2},
      {"memory_sise_mb", "memory_size_mb", 1},
      {"memorysizemb", "memory_size_mb", 2},
      {"", "enable_network", 14},
  };
  for (const Case& c : cases) {
    size_t d = 99;
    EXPECT_EQ(nearest_name(c.name, known, d), c.nearest) << c.name;
    EXPECT_EQ(d, c.distance) << c.name;
  }
}

}  // namespace
