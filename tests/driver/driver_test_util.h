// Test doubles for the driver: a scripted VM (no VBoxManage, no processes), a
// recording runtime with a simulated clock, and a scratch slot directory that
// is the working directory for the test's lifetime.
#ifndef TQ_TESTS_DRIVER_DRIVER_TEST_UTIL_H
#define TQ_TESTS_DRIVER_DRIVER_TEST_UTIL_H

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/scratch_dir.h"
#include "common/stderr_capture.h"
#include "driver/channels.h"
#include "driver/driver_runtime.h"
#include "floppy/floppyio.h"
#include "vm/vm.h"

namespace driver_test {

// A fresh directory that is the current directory until destruction. The
// channels' kept handle of "shared" belonged to the previous one.
class ScratchSlot : public tq_test::ScratchDir {
 public:
  ScratchSlot() : ScratchDir("driver"), entered_(enter()) { forget_shared_folder(); }
  bool ok() const { return entered_; }

 private:
  bool entered_;
};

using tq_test::write_file;

// access() follows links, so a dangling link counts as missing; use lstat() to ask about the link
// itself.
inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline constexpr auto& read_all = tq_test::read_file;

// Collects what is written to standard error (where the wrapper's log lines
// go).
using tq_test::StderrCapture;

// How a task ended in a test: thrown by the recording runtime's exits so that
// the pass or the start-up sequence under test stops there.
struct TASK_END {
  enum Kind { FINISH, FINISH_MESSAGE, TEMPORARY_EXIT } kind;
  int status;  // exit status, or delay for a temporary exit
  std::string reason;
  // Tells a null reason from an empty one, since both leave reason as "".
  bool has_reason;
  bool notice;
};

struct TRICKLE {
  std::string variety;
  std::string text;
};

// Stands in for the runtime: the code under test reads the answers a test has set in the fields,
// and what it reports is kept in the lists and counters. The three exits throw TASK_END, so a test
// catches that to see how the task ended.
class FakeRuntime : public DRIVER_RUNTIME {
 public:
  // Simulated seconds, moved on by sleep() and by ScriptedVm::poll(), so long periods pass without
  // real waiting.
  double clock = 1000.0;
  ORVEX_STATUS_FLAGS flags;
  APP_INIT_DATA init_data;
  bool standalone = false;
  int checkpoint_due = 0;
  int status_result = 0;   // what report_app_status(_full) answers
  int trickle_result = 0;  // what send_trickle_up answers
  int upload_result = 0;   // what upload_file answers
  // The default keeps an upload unfinished; a test sets 0 to let it complete.
  int upload_status_result = ERR_NOT_FOUND;
  int graphics_result = 0;            // what save_graphics_status answers
  bool temporary_exit_fails = false;  // the marker file cannot be written

  // Holds just the calls that have no list or counter of their own; trickles, uploads and
  // fractions are not repeated here, so its size can serve to count upload status queries.
  std::vector<std::string> calls;
  std::vector<TRICKLE> trickles;
  std::vector<std::string> uploads;
  std::vector<double> fractions;
  int checkpoints_completed = 0;
  int status_full_reports = 0;
  std::string web_url;
  std::string rd_addr;

  double now() override { return clock; }
  void sleep(double seconds) override { clock += seconds; }
  int parse_init_data_file() override {
    calls.push_back("parse_init_data_file");
    return 0;
  }
  void get_init_data(APP_INIT_DATA& aid) override { aid = init_data; }
  bool is_standalone() override { return standalone; }
  const ORVEX_STATUS_FLAGS& status() override { return flags; }
  // Writes to the same flags that status() hands out, so the code under test sees the change at
  // its next look.
  void set_reread_app_info(int value) override { flags.reread_app_info = value; }
  // Keeps the fraction alone; the other figures are dropped.
  int report_app_status(double, double, double fraction) override {
    fractions.push_back(fraction);
    return status_result;
  }
  int report_app_status_full(double, double, double, int, double, double) override {
    status_full_reports++;
    return status_result;
  }
  int save_graphics_status(double, double, double) override {
    calls.push_back("graphics");
    return graphics_result;
  }
  int time_to_checkpoint() override { return checkpoint_due; }
  int checkpoint_completed() override {
    checkpoints_completed++;
    return 0;
  }
  int send_trickle_up(const char* variety, const char* text) override {
    // Recorded before the answer is given, so a send that is scripted to fail is counted too.
    trickles.push_back({variety, text});
    return trickle_result;
  }
  int upload_file(const std::string& name) override {
    uploads.push_back(name);
    return upload_result;
  }
  int upload_status(const std::string& name) override {
    calls.push_back("upload_status " + name);
    return upload_status_result;
  }
  void web_graphics_url(const char* url) override { web_url = url; }
  void remote_desktop_addr(const char* addr) override { rd_addr = addr; }
  void finish(int status) override { throw TASK_END{TASK_END::FINISH, status, "", false, false}; }
  // Throws instead of returning, so nothing after the call runs; a null message becomes "" with
  // has_reason false.
  void finish_message(int status, const char* message, bool is_notice) override {
    throw TASK_END{TASK_END::FINISH_MESSAGE, status, message ? message : "", message != nullptr,
                   is_notice};
  }
  int temporary_exit(int delay, const char* reason, bool is_notice) override {
    // The one exit that can return: the caller gets ERR_FOPEN and has to carry on, and the attempt
    // is left in calls.
    if (temporary_exit_fails) {
      calls.push_back("temporary_exit failed");
      return ERR_FOPEN;
    }
    throw TASK_END{TASK_END::TEMPORARY_EXIT, delay, reason ? reason : "", reason != nullptr,
                   is_notice};
  }
};

// A VM whose every operation is scripted by fields and recorded in `calls`.
class ScriptedVm : public VM {
 public:
  std::vector<std::string> calls;
  FakeRuntime* rt = nullptr;  // for a clock that VM operations advance
  double poll_seconds = 0;    // simulated duration of each poll
  int poll_result = 0;
  bool online_after_poll = true;
  int run_result = 0;
  int initialize_result = 0;
  bool host_ready = true;
  std::string host_message;
  int pause_result = 0;
  int resume_result = 0;
  int snapshot_result = 0;
  double cpu_time = 0;
  int exit_code = 0;
  double bytes_sent = 0, bytes_received = 0;
  int network_queries = 0;
  std::string vm_log_on_disk;  // what read_vm_log finds in the VM log
  // What the VM log shows once the driver has read it.
  START_FAILURE failure_in_log = START_FAILURE::NONE;
  bool host_oom_in_log = false;
  bool version_unsupported = false;
  bool guest_oom = false;
  VM_CLOCK* given_clock = nullptr;
  std::string version_text;
  std::vector<int> cpu_limits;
  std::vector<int> network_limits;
  std::string floppy_text;
  bool floppy_sent = false;
  bool real_floppy = false;  // send through the channel in `floppy`, as the VM does

  // Compares whole strings: called("run") is false when only "run restore" was recorded.
  bool called(const std::string& what) const {
    for (const std::string& c : calls)
      if (c == what) return true;
    return false;
  }
  int count(const std::string& what) const {
    int n = 0;
    for (const std::string& c : calls) n += c == what;
    return n;
  }

  void set_clock(VM_CLOCK& clock) override { given_clock = &clock; }
  const char* hypervisor_name() const override { return "VirtualBox"; }
  std::string hypervisor_version() const override { return version_text; }
  bool hypervisor_version_unsupported() override { return version_unsupported; }
  int initialize() override {
    calls.push_back("initialize");
    return initialize_result;
  }
  bool check_host_ready(std::string& message) override {
    message = host_message;
    return host_ready;
  }
  int run(bool restore) override {
    calls.push_back(restore ? "run restore" : "run");
    return run_result;
  }
  int poll(bool) override {
    calls.push_back("poll");
    if (rt) rt->clock += poll_seconds;
    online = online_after_poll;
    return poll_result;
  }
  int stop() override {
    calls.push_back("stop");
    return 0;
  }
  int poweroff() override {
    calls.push_back("poweroff");
    online = false;
    return 0;
  }
  int pause() override {
    calls.push_back("pause");
    if (pause_result == 0) suspended = true;
    return pause_result;
  }
  int resume() override {
    calls.push_back("resume");
    if (resume_result == 0) suspended = false;
    return resume_result;
  }
  int take_snapshot(double) override {
    calls.push_back("snapshot");
    return snapshot_result;
  }
  void cleanup() override {
    calls.push_back("cleanup");
    online = false;
  }
  START_FAILURE start_failure() override {
    return called("read_vm_log") ? failure_in_log : START_FAILURE::NONE;
  }
  bool log_shows_host_out_of_memory() override { return called("read_vm_log") && host_oom_in_log; }
  bool log_shows_guest_out_of_memory() override { return guest_oom; }
  int read_vm_log(std::string& out, bool, unsigned int) override {
    calls.push_back("read_vm_log");
    out = vm_log_on_disk;
    return 0;
  }
  void report_hypervisor_logs(bool include) override {
    calls.push_back(include ? "logs full" : "logs short");
  }
  void on_status_report() override { calls.push_back("on_status_report"); }
  int query_network_bytes_sent(double& b) override {
    network_queries++;
    b = bytes_sent;
    return 0;
  }
  int query_network_bytes_received(double& b) override {
    b = bytes_received;
    return 0;
  }
  int query_vm_exit_code(int& code) override {
    code = exit_code;
    return 0;
  }
  double query_vm_cpu_time() override { return cpu_time; }
  int set_network_enabled(bool enabled) override {
    calls.push_back(enabled ? "network on" : "network off");
    network_suspended = !enabled;
    return 0;
  }
  int set_cpu_limit(int percent) override {
    cpu_limits.push_back(percent);
    return 0;
  }
  int set_network_limit(int kilobytes) override {
    network_limits.push_back(kilobytes);
    return 0;
  }
  // With real_floppy the text goes through the channel in `floppy`, as the
  // VM sends it, so that its write errors reach the driver.
  int floppy_send(const std::string& data) override {
    floppy_sent = true;
    floppy_text = data;
    if (!real_floppy) return 0;
    if (!job.enable_floppyio || !floppy) return 1;
    int sent = floppy->send(data);
    return sent < 0 ? sent : 0;
  }
  void lower_vm_priority() override { calls.push_back("lower_priority"); }
  void restore_vm_priority() override { calls.push_back("restore_priority"); }
};

}  // namespace driver_test

#endif  // TQ_TESTS_DRIVER_DRIVER_TEST_UTIL_H
