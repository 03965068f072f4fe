// The QEMU backend's decisions that need no running QEMU: the acceleration
// rule, the state names the driver sees, and a host without QEMU.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "common/stderr_capture.h"
#include "common/wait_until.h"
#include "support/error_numbers.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace {

using tq_test::write_file;

// Each case passes three paths to probe_kvm in place of the CPU info file, the KVM device and the
// kvm_pvm entry, so the outcome doesn't depend on the host. The UNSUPPORTED cases use /dev/null as
// the device, which can't create a VM either. They therefore also pin the precedence: a CPU or
// kvm_pvm obstacle must win over DISABLED.
TEST(QemuAccelTest, KvmOnlyWithVirtualisationFlagsNoPvmAndAUsableDevice) {
  tq_test::ScratchDir dir("qemu_accel");
  ASSERT_TRUE(dir.ok());
  // The second processor has no vmx. The case with a device that can't create a VM still expects
  // DISABLED, so one processor with the flag is enough to pass the CPU check.
  const std::string with_vmx =
      "processor\t: 0\nflags\t\t: fpu vme sse2 vmx ssse3\n\nprocessor\t: 1\nflags\t\t: fpu\n";
  const std::string with_svm = "flags\t\t: fpu svm lm\n";
  // Like this build machine: a hypervisor flag, no vmx/svm, kvm_pvm loaded.
  const std::string without = "flags\t\t: fpu hypervisor sse4_2 avx2 vmxnet svmx\n";
  write_file(dir.file("vmx"), with_vmx);
  write_file(dir.file("svm"), with_svm);
  // vmxnet and svmx contain vmx and svm as substrings. The case is UNSUPPORTED only if flags are
  // compared as whole words.
  write_file(dir.file("none"), without);
  mkdir(dir.file("kvm_pvm").c_str(), 0755);
  // A regular file in place of /dev/kvm: opens, but creating a VM fails.
  write_file(dir.file("not_kvm"), "");
  struct Case {
    const char* name;
    std::string cpuinfo, kvm, pvm;
    qemu::ACCEL_PROBE::Result want;
  } cases[] = {
      {"no vmx or svm", dir.file("none"), "/dev/null", dir.file("absent"),
       qemu::ACCEL_PROBE::UNSUPPORTED},
      {"kvm_pvm module", dir.file("vmx"), "/dev/null", dir.file("kvm_pvm"),
       qemu::ACCEL_PROBE::UNSUPPORTED},
      {"no /dev/kvm", dir.file("svm"), dir.file("absent_kvm"), dir.file("absent"),
       qemu::ACCEL_PROBE::DISABLED},
      {"device cannot create a VM", dir.file("vmx"), dir.file("not_kvm"), dir.file("absent"),
       qemu::ACCEL_PROBE::DISABLED},
      {"unreadable cpuinfo", dir.file("absent_cpuinfo"), "/dev/null", dir.file("absent"),
       qemu::ACCEL_PROBE::UNSUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qemu::ACCEL_PROBE p = qemu::probe_kvm(c.cpuinfo, c.kvm, c.pvm);
    EXPECT_EQ(p.result, c.want);
    EXPECT_FALSE(p.reason.empty());
  }
}

TEST(QemuHostTest, MissingEmulatorOrDiskToolIsNamedAndLeavesNoVersion) {
  tq_test::ScratchDir dir("qemu_host");
  ASSERT_TRUE(dir.ok());
  // A PATH with an emulator but no qemu-img, and one with neither.
  std::string only_emu = dir.file("only_emu");
  mkdir(only_emu.c_str(), 0755);
  // The script answers with a version line, so in the "no disk tool" case an emulator can be found
  // and queried. The version text must still stay empty, because initialize fails as a whole.
  write_file(only_emu + "/qemu-system-x86_64", "#!/bin/sh\necho 'QEMU emulator version 9.9.9'\n");
  chmod((only_emu + "/qemu-system-x86_64").c_str(), 0755);
  const char* old_path = getenv("PATH");
  // Copied into a string because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old_path ? old_path : "";
  struct Case {
    const char* name;
    std::string path;
    const char* named;  // TANQUIL_QEMU, or null
    const char* missing;
  } cases[] = {
      {"no emulator", dir.file("empty"), nullptr, "qemu-system-x86_64"},
      {"TANQUIL_QEMU names nothing", only_emu, "/nonexistent/qemu-kvm", "/nonexistent/qemu-kvm"},
      {"no disk tool", only_emu, nullptr, "qemu-img"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // dir.file("empty") is never created, so a search of that PATH finds neither tool.
    setenv("PATH", c.path.c_str(), 1);
    if (c.named) {
      // only_emu holds a working emulator in this case, so the expected failure shows that the
      // variable takes precedence over PATH, with no fallback when it names a missing file.
      setenv("TANQUIL_QEMU", c.named, 1);
    } else {
      unsetenv("TANQUIL_QEMU");
    }
    qemu::QEMU_VM vm;
    tq_test::StderrCapture cap;
    int rc = vm.initialize();
    std::string log = cap.text();
    cap.restore();
    EXPECT_EQ(rc, ERR_NOT_FOUND);
    EXPECT_NE(log.find(c.missing), std::string::npos) << log;
    EXPECT_TRUE(vm.vbox_version_text.empty());
  }
  setenv("PATH", saved.c_str(), 1);
  unsetenv("TANQUIL_QEMU");
}

// A disk tool the backend runs (a conversion, a snapshot's deletion) dies
// with a wrapper killed while it runs: left alone, it would go on writing
// the image that the client's restart opens next.
TEST(QemuToolTest, AToolDiesWithTheWrapperKilledWhileItRuns) {
  tq_test::ScratchDir dir("qemu_tool");
  ASSERT_TRUE(dir.ok());
  const std::string pid_file = dir.file("tool.pid");
  pid_t wrapper = fork();
  ASSERT_GE(wrapper, 0);
  if (wrapper == 0) {
    std::string out;
    qemu::run_tool({"/bin/sh", "-c", "echo $$ >" + pid_file + ".tmp; mv " + pid_file +
                                         ".tmp " + pid_file + "; exec sleep 60"},
                   out, 120);
    _exit(0);
  }
  ASSERT_TRUE(tq_test::wait_until([&] { return !tq_test::read_file(pid_file).empty(); }));
  pid_t tool = atoi(tq_test::read_file(pid_file).c_str());
  ASSERT_GT(tool, 0);
  kill(wrapper, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(wrapper, &status, 0), wrapper);
  // Gone, or a zombie that nobody here reaps.
  bool ended = tq_test::wait_until([&] {
    std::string stat = tq_test::read_file("/proc/" + std::to_string(tool) + "/stat");
    size_t at = stat.rfind(')');
    return stat.empty() || (at != std::string::npos && stat.compare(at, 3, ") Z") == 0);
  });
  EXPECT_TRUE(ended) << "the tool outlived the wrapper";
  if (!ended) kill(tool, SIGKILL);
}

}  // namespace
