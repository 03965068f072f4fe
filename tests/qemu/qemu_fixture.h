// Scaffolding for the tests that drive the QEMU backend against real QEMU
// and the test guest: a fresh slot per test (the process's current directory,
// as in a task), the guest's disk as the job's image, a shared folder with
// the work unit's steps, and helpers that wait on what the guest writes.
//
// Tests skip, saying why, when qemu-system-x86_64 or qemu-img is missing or
// the guest cannot be built. The guest is built once into
// <build>/guest/test-guest.vdi by scripts/build-test-guest.sh (or named by
// TQ_TEST_GUEST).
#ifndef TQ_TESTS_QEMU_QEMU_FIXTURE_H
#define TQ_TESTS_QEMU_QEMU_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "vm/qemu/qemu_vm.h"

namespace qemutest {

inline constexpr auto& read_all = tq_test::read_file;
inline constexpr auto& write_all = tq_test::write_file;

inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline bool on_path(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// The guest image, built on first use; empty (and `why` set) when it cannot be.
inline std::string guest_image(std::string& why) {
  const char* named = getenv("TQ_TEST_GUEST");
  if (named && *named) return named;
  std::string out = std::string(TQ_BINARY_DIR) + "/guest";
  std::string vdi = out + "/test-guest.vdi";
  std::string script = std::string(TQ_SOURCE_DIR) + "/scripts/build-test-guest.sh";
  if (access(script.c_str(), X_OK) == 0) {
    // The script reuses an up-to-date image and serialises parallel builds.
    std::string cmd = script + " " + out + " >" + out + ".log 2>&1";
    mkdir(out.c_str(), 0755);
    if (system(cmd.c_str()) != 0) {
      why = "building the test guest failed, see " + out + ".log";
      return std::string();
    }
  }
  if (access(vdi.c_str(), R_OK) != 0) {
    why = "no test guest: " + script + " is missing and " + vdi + " does not exist";
    return std::string();
  }
  return vdi;
}

class QemuTest : public ::testing::Test {
 protected:
  tq_test::ScratchDir slot{"qemu"};
  // The shared base disks of this test's VMs, not the user's cache.
  tq_test::ScratchDir bases{"qemu_bases"};
  std::string image;

  void SetUp() override {
    if (!on_path("qemu-system-x86_64") || !on_path("qemu-img")) {
      GTEST_SKIP() << "QEMU is not installed (qemu-system-x86_64 and qemu-img on PATH)";
    }
    std::string why;
    image = guest_image(why);
    if (image.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(bases.ok());
    setenv("TANQUIL_QEMU_BASE_CACHE", bases.file("bases").c_str(), 1);
    ASSERT_TRUE(slot.enter());
    std::string cp = "cp '" + image + "' vm_image.vdi";
    ASSERT_EQ(system(cp.c_str()), 0);
    mkdir("shared", 0777);
  }

  void TearDown() override {
    // Nothing of a failed test may keep running.
    std::string pid = read_all(slot.file("orvex_test/pid"));
    if (!pid.empty() && atoi(pid.c_str()) > 0) kill(atoi(pid.c_str()), SIGKILL);
  }

  // A VM as the driver sets it up: 128 MB, one CPU, network with the web
  // port forwarded, the shared folder, the floppy channel.
  void configure(qemu::QEMU_VM& vm) {
    vm.vm_name = "orvex_test";
    vm.vm_target = vm.vm_name;
    vm.image_filename = "vm_image.vdi";
    vm.job.memory_size_mb = 128;
    vm.vm_cpu_count = "1";
    vm.job.enable_network = true;
    vm.job.pf_guest_port = 80;
    vm.job.enable_shared_directory = true;
    vm.job.enable_floppyio = true;
    vm.floppy_image_filename = "vm_floppy_0.img";
  }

  void steps(const std::string& text) { write_all("shared/workunit.steps", text); }

  // The work unit's clock as it last wrote it to shared/counter.txt, or -1.
  long counter() {
    std::string t = read_all("shared/counter.txt");
    if (t.empty()) return -1;
    return strtol(t.c_str(), nullptr, 10);
  }

  // Polls the VM (as the driver's loop does) until `done` or `timeout` s.
  template <class F>
  bool poll_until(qemu::QEMU_VM& vm, double timeout, F done) {
    double end = now() + timeout;
    while (now() < end) {
      vm.poll(false);
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  // QEMU started from the VM's configuration by another process and left
  // running, as a wrapper of an earlier version left it (today's QEMU ends
  // with its wrapper): not a child of this process. Its pid, once it has
  // written its pid file and made its QMP socket.
  int start_foreign_qemu(qemu::QEMU_VM& vm) {
    nlohmann::json cfg = nlohmann::json::parse(read_all(vm.config_path()), nullptr, false);
    std::vector<std::string> argv;
    for (const auto& a : cfg["argv"]) argv.push_back(a.get<std::string>());
    argv[0] = vm.qemu_path;
    std::vector<char*> av;
    for (std::string& a : argv) av.push_back(&a[0]);
    av.push_back(nullptr);
    unlink(vm.pid_file_path().c_str());
    unlink(vm.qmp_socket_path().c_str());
    pid_t mid = fork();
    if (mid == 0) {
      setsid();
      if (fork() == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execv(av[0], av.data());
        _exit(127);
      }
      _exit(0);
    }
    int status = 0;
    waitpid(mid, &status, 0);
    double end = now() + 10;
    while (now() < end && (atoi(read_all(vm.pid_file_path()).c_str()) <= 0 ||
                           access(vm.qmp_socket_path().c_str(), F_OK) != 0)) {
      usleep(20 * 1000);
    }
    return atoi(read_all(vm.pid_file_path()).c_str());
  }

  bool pid_gone(int pid) {
    std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
    size_t rp = stat.rfind(')');
    return stat.empty() || (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z');
  }
};

}  // namespace qemutest

#endif  // TQ_TESTS_QEMU_QEMU_FIXTURE_H
