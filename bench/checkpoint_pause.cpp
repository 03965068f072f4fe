// Drives the QEMU backend through checkpoints of a busy test guest for
// bench/run, which watches the guest's vCPU thread from outside:
//
//   tq_bench_checkpoint VDI SLOT MEMORY_MB FILL_MIB CHECKPOINTS GAP_S
//
// In the empty directory SLOT it runs the guest (MEMORY_MB of memory) with a
// work unit that fills FILL_MIB MiB of its memory and then spins; once the
// fill is there it takes CHECKPOINTS checkpoints GAP_S seconds apart, powers
// the VM off and starts it again from the last checkpoint. Each step is one
// JSON line on stdout (times on the monotonic clock, seconds):
//   {"event":"ready","qemu_pid":P}
//   {"event":"checkpoint","start":T0,"end":T1,"wrapper_pause_ms":W,"qemu_downtime_ms":D}
//   {"event":"restored","seconds":S}   (restart to a running guest)
// Exits 1 when a step failed (its reason on stderr).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vm/qemu/qemu_vm.h"

namespace {

double mono() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void configure(qemu::QEMU_VM& vm, int memory_mb) {
  vm.vm_name = "bench_vm";
  vm.vm_target = vm.vm_name;
  vm.image_filename = "vm_image.vdi";
  vm.job.memory_size_mb = memory_mb;
  vm.vm_cpu_count = "1";
  vm.job.enable_shared_directory = true;
}

template <class F>
bool poll_until(qemu::QEMU_VM& vm, double timeout, F done) {
  double end = mono() + timeout;
  while (mono() < end) {
    vm.poll(false);
    if (done()) return true;
    usleep(100 * 1000);
  }
  return done();
}

int fail(const char* what) {
  fprintf(stderr, "tq_bench_checkpoint: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return fail("usage: VDI SLOT MEMORY_MB FILL_MIB CHECKPOINTS GAP_S");
  std::string vdi = argv[1];
  int memory_mb = atoi(argv[3]), fill = atoi(argv[4]), n = atoi(argv[5]);
  double gap = atof(argv[6]);
  if (chdir(argv[2]) != 0) return fail("cannot enter the slot");
  std::string cp = "cp '" + vdi + "' vm_image.vdi";
  if (system(cp.c_str()) != 0) return fail("cannot copy the guest");
  mkdir("shared", 0777);
  {
    std::ofstream steps("shared/workunit.steps");
    steps << "0 fill " << fill << " fill.md5\n0 busy on\n";
  }
  qemu::QEMU_VM vm;
  configure(vm, memory_mb);
  if (vm.initialize() || vm.run(false)) return fail("the VM did not start");
  // Told by the console: as an unprivileged user the guest may not be able
  // to write into the share.
  std::string filled = "workunit: fill: " + std::to_string(fill) + " MiB in memory";
  if (!poll_until(vm, 900,
                  [&] { return slurp(vm.log_path()).find(filled) != std::string::npos; })) {
    vm.poweroff();
    return fail("the guest did not fill its memory");
  }
  sleep(2);
  printf("{\"event\":\"ready\",\"qemu_pid\":%d}\n", vm.vm_pid);
  fflush(stdout);
  sleep(1);
  for (int i = 0; i < n; i++) {
    double t0 = mono();
    if (vm.take_snapshot(10.0 * (i + 1))) {
      vm.poweroff();
      return fail("a checkpoint failed");
    }
    double t1 = mono();
    printf(
        "{\"event\":\"checkpoint\",\"start\":%.6f,\"end\":%.6f,\"wrapper_pause_ms\":%.3f,"
        "\"qemu_downtime_ms\":%.1f}\n",
        t0, t1, vm.last_checkpoint_pause * 1000, vm.last_checkpoint_downtime);
    fflush(stdout);
    poll_until(vm, gap, [] { return false; });
  }
  vm.poweroff();
  qemu::QEMU_VM again;
  configure(again, memory_mb);
  double t0 = mono();
  if (again.initialize() || again.restore_snapshot() || again.start())
    return fail("the restart from the checkpoint failed");
  double restored = mono() - t0;
  printf("{\"event\":\"restored\",\"seconds\":%.3f}\n", restored);
  fflush(stdout);
  again.cleanup();
  return 0;
}
