// The CPU cap: a cgroup when one can be written, else a duty cycle.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "support/error_numbers.h"
#include "support/proc_util.h"
#include "support/filesys.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"
#include "vm/qemu/qemu_vm.h"

namespace qemu {

using json = nlohmann::json;

// Twin runs of one task in two slots have the same VM name: the slot's
// path keeps their cgroups (and their caps) apart.
std::string QEMU_VM::cgroup_name() const {
  return "tanquil_" + vm_name + "_" +
         md5_string(slot_path.empty() ? real_path(".") : slot_path).substr(0, 8);
}

bool QEMU_VM::cap_with_cgroup2(int percent) {
  std::string self;
  if (!read_text("/proc/self/cgroup", self)) return false;
  size_t at = self.find("0::");
  if (at == std::string::npos) return false;
  std::string rel = self.substr(at + 3, self.find('\n', at) - at - 3);
  std::string mountinfo, root;
  read_text("/proc/self/mountinfo", mountinfo);
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream f(line);
    std::string id, parent, dev, r, mnt;
    f >> id >> parent >> dev >> r >> mnt;
    root = mnt;
    break;
  }
  if (root.empty()) return false;
  std::string base = root + (rel == "/" ? "" : rel);
  std::string controllers;
  if (!read_text(base + "/cgroup.controllers", controllers)) return false;
  std::istringstream words(controllers);
  std::string w;
  bool cpu = false;
  while (words >> w) cpu = cpu || w == "cpu";
  if (!cpu) return false;
  std::string dir = base + "/" + cgroup_name();
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  write_text(base + "/cgroup.subtree_control", "+cpu");
  int ncpu = atoi(vm_cpu_count.c_str());
  if (ncpu < 1) ncpu = 1;
  std::string max =
      percent >= 100 ? "max 100000" : std::to_string(percent * 1000 * ncpu) + " 100000";
  if (!write_text(dir + "/cpu.max", max) ||
      !write_text(dir + "/cgroup.procs", std::to_string(vm_pid))) {
    rmdir(dir.c_str());
    return false;
  }
  cgroup_dir = dir;
  return true;
}

bool QEMU_VM::cap_with_cgroup1(int percent) {
  std::string root = "/sys/fs/cgroup/cpu";
  if (access((root + "/cpu.cfs_quota_us").c_str(), W_OK) != 0) return false;
  std::string dir = root + "/" + cgroup_name();
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  int ncpu = atoi(vm_cpu_count.c_str());
  if (ncpu < 1) ncpu = 1;
  std::string quota = percent >= 100 ? "-1" : std::to_string(percent * 1000 * ncpu);
  if (!write_text(dir + "/cpu.cfs_period_us", "100000") ||
      !write_text(dir + "/cpu.cfs_quota_us", quota) ||
      !write_text(dir + "/cgroup.procs", std::to_string(vm_pid))) {
    rmdir(dir.c_str());
    return false;
  }
  cgroup_dir = dir;
  return true;
}

namespace {

// CPU seconds used by all threads of a process, from /proc/PID/stat.
double process_cpu_seconds(pid_t pid) {
  std::string stat;
  if (!read_text("/proc/" + std::to_string(pid) + "/stat", stat)) return -1;
  size_t rp = stat.rfind(')');
  if (rp == std::string::npos) return -1;
  std::istringstream fields(stat.substr(rp + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  // Fields 3.. follow the name; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; i++) {
    if (i == 14) utime = strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

void QEMU_VM::duty_loop() {
  // A 100 ms period: the VM runs for `run_us`, then stands still. QEMU uses
  // a little more than its virtual CPUs while it runs (its I/O thread), and
  // the wake-ups of a loaded host come late, so the run time is corrected
  // once a second from what the VM really used.
  std::unique_lock<std::mutex> lock(duty_mutex);
  int ncpu = atoi(vm_cpu_count.c_str());
  if (ncpu < 1) ncpu = 1;
  int applied = -1;
  pid_t applied_pid = 0;
  double run_us = 0;
  double window_cpu = -1, window_start = 0;
  int periods = 0;
  while (!duty_quit) {
    int p = duty_percent;
    pid_t pid = duty_pid;
    if (pid <= 0 || p >= 100 || p <= 0) {
      applied = -1;
      duty_cv.wait(lock);
      continue;
    }
    if (p != applied || pid != applied_pid) {
      applied = p;
      applied_pid = pid;
      run_us = p * 1000.0;
      window_cpu = process_cpu_seconds(pid);
      window_start = mono_now();
      periods = 0;
    }
    kill(pid, SIGCONT);
    duty_cv.wait_for(lock, std::chrono::microseconds(static_cast<long>(run_us)));
    if (duty_quit || duty_percent != p || duty_pid != pid) continue;
    kill(pid, SIGSTOP);
    duty_cv.wait_for(lock, std::chrono::microseconds(100000 - static_cast<long>(run_us)));
    kill(pid, SIGCONT);
    if (++periods < 10) continue;
    double cpu = process_cpu_seconds(pid);
    double now = mono_now();
    if (cpu >= 0 && window_cpu >= 0 && now > window_start) {
      double used = (cpu - window_cpu) / (now - window_start);  // CPUs
      double target = p / 100.0 * ncpu;
      // Half the error per second; bounded so that an idle guest (which
      // uses less than it may) does not wind the run time up to no cap.
      run_us += (target - used) * 100000.0 * 0.5;
      run_us = std::max(p * 500.0, std::min(run_us, std::min(p * 1500.0, 99000.0)));
    }
    window_cpu = cpu;
    window_start = now;
    periods = 0;
  }
}

void QEMU_VM::stop_duty_cycle() {
  if (!duty_thread.joinable()) return;
  pid_t pid;
  {
    std::lock_guard<std::mutex> g(duty_mutex);
    duty_quit = true;
    pid = duty_pid;
  }
  duty_cv.notify_all();
  duty_thread.join();
  if (pid > 0) kill(pid, SIGCONT);
  std::lock_guard<std::mutex> g(duty_mutex);
  duty_quit = false;
  duty_pid = 0;
  if (cpu_cap_method == "signals") cpu_cap_method.clear();
}

int QEMU_VM::set_cpu_limit(int percent) {
  wrapper_log("Setting CPU throttle for VM. (%d%%)", percent);
  if (percent <= 0) percent = 100;
  if (percent > 100) percent = 100;
  {
    std::lock_guard<std::mutex> g(duty_mutex);
    duty_percent = percent;
  }
  if (vm_pid <= 0) return 0;  // applied when the VM starts
  if (cpu_cap_method == "signals") {
    {
      std::lock_guard<std::mutex> g(duty_mutex);
      duty_pid = vm_pid;
    }
    duty_cv.notify_all();
    return 0;
  }
  if (cpu_cap_method == "cgroup2" || cpu_cap_method == "cgroup1") {
    int ncpu = atoi(vm_cpu_count.c_str());
    if (ncpu < 1) ncpu = 1;
    bool ok = cpu_cap_method == "cgroup2"
                  ? write_text(cgroup_dir + "/cpu.max",
                               percent >= 100 ? "max 100000"
                                              : std::to_string(percent * 1000 * ncpu) + " 100000")
                  : write_text(cgroup_dir + "/cpu.cfs_quota_us",
                               percent >= 100 ? "-1" : std::to_string(percent * 1000 * ncpu));
    return ok ? 0 : ERR_FWRITE;
  }
  if (percent >= 100) return 0;
  const char* forced = getenv("TQ_QEMU_CPU_CAP");
  std::string only = forced ? forced : "";
  if ((only.empty() || only == "cgroup2") && cap_with_cgroup2(percent)) {
    cpu_cap_method = "cgroup2";
  } else if ((only.empty() || only == "cgroup1") && cap_with_cgroup1(percent)) {
    cpu_cap_method = "cgroup1";
  } else {
    cpu_cap_method = "signals";
    {
      std::lock_guard<std::mutex> g(duty_mutex);
      duty_pid = vm_pid;
    }
    if (!duty_thread.joinable()) duty_thread = std::thread([this] { duty_loop(); });
    duty_cv.notify_all();
  }
  wrapper_log("CPU throttle applied through %s.", cpu_cap_method == "cgroup2" ? "cgroup v2 cpu.max"
                                                  : cpu_cap_method == "cgroup1"
                                                      ? "cgroup v1 cpu.cfs_quota_us"
                                                      : "a SIGSTOP/SIGCONT duty cycle of 100 ms");
  return 0;
}

}  // namespace qemu
