#include "driver/wrapper.h"

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <iterator>

#include "driver/channels.h"
#include "driver/check_job.h"
#include "driver/hypervisor_choice.h"
#include "runtime/orvex_api.h"
#include "support/diagnostics.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/passing_trouble.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"

namespace {

constexpr const char* UNMANAGEABLE = "VM job unmanageable, restarting later.";

// How long a VM may take to come online after its start, seconds.
constexpr double ONLINE_TIMEOUT = 300;
// How much of the VM log's end the log checks read.
constexpr unsigned VM_LOG_TAIL = 8192;
// The loop measures the VM's CPU time, sends trigger-file trickles and
// uploads every this many passes.
constexpr int CPU_MEASURE_PASSES = 10;
// Elapsed seconds between two status reports in the log.
constexpr double STATUS_REPORT_INTERVAL = 6000;
// Passes between two queries of the VM's network traffic.
constexpr double NETWORK_QUERY_PASSES = 600;
// Pause before a failed start is retried later, so that the client sees the
// VM's process id in a last status report first.
constexpr double PAUSE_BEFORE_RETRY = 5.0;
// How long the quit that a stop signal starts may take before the VM is
// ended at once, seconds.
constexpr double STOP_SIGNAL_BOUND = 30;
// How long all the retries of one pass may take together before
// communication with the hypervisor counts as lost, seconds.
constexpr double PASS_RETRY_BOUND = 10;

const char* const HWACCEL_DISABLED_NOTE =
    "   NOTE: ORVEX has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: "
    "https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

// The VM process's id for the stop a signal forces on the timer thread
// (stop_vm_at_once): a copy, since the VM object belongs to the main thread.
std::atomic<int> g_vm_pid{0};

void publish_vm_pid(const VM& vm) { g_vm_pid.store(vm.vm_pid); }

// A second stop signal, or a quit that did not end in time. The wrapper can
// no longer ask the hypervisor for anything, and a VM left running would burn
// the volunteer's CPU with nobody to stop it: its process is killed. The next
// run finds the VM stopped and restores its last checkpoint.
void stop_vm_at_once() {
  int pid = g_vm_pid.load();
  if (pid > 0) kill(pid, SIGKILL);
}

// Without the hypervisor's service nothing else can stop the VM, and left
// running it would burn the volunteer's CPU until someone noticed: its
// process is killed by the id the wrapper knows. Only a process that still
// names this VM is ours: an id can be reused once its process has ended.
void end_vm_process(VM& vm) {
  if (vm.vm_pid <= 0 || !process_exists(vm.vm_pid)) return;
  std::string cmdline;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/cmdline", vm.vm_pid);
  if (FILE* f = fopen(path, "re")) {
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    cmdline.assign(buf, n);
  }
  if (cmdline.find(vm.vm_name) == std::string::npos) return;
  wrapper_log("Ending the VM process. (PID = '%d')", vm.vm_pid);
  if (kill_process(vm.vm_pid) != 0) wrapper_log("VM was NOT successfully terminated.");
}

// Also the end of a wait for the VM to come online.
void lost_contact_exit(VM& vm, DRIVER_RUNTIME& rt) {
  vm.restore_vm_priority();
  wrapper_log("ERROR: Tanquil lost communication with %s, rescheduling task for a later time.",
              vm.hypervisor_name());
  end_vm_process(vm);
  rt.temporary_exit(RETRY_DELAY, UNMANAGEABLE, false);
}

// The loop measures the VM's CPU time only every tenth pass; a checkpoint
// must carry the CPU time of the snapshot just taken, since a restart reads a
// CPU time of 0 as "no snapshot to restore" and boots the VM afresh.
void refresh_task_cpu_time(WRAPPER_STATE& st, VM& vm) {
  st.task_cpu_time = vm.query_vm_cpu_time() + st.starting_cpu_time;
}

// The VM can no longer be managed: it is powered off and the task is tried
// again in a day. Like every temporary exit, this returns only when the
// marker file cannot be written, and the caller then goes on.
void unmanageable_exit(VM& vm, DRIVER_RUNTIME& rt, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void unmanageable_exit(VM& vm, DRIVER_RUNTIME& rt, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  wrapper_log("%s", line);
  vm.poweroff();
  rt.temporary_exit(RETRY_DELAY, UNMANAGEABLE, false);
}

// The host, not the job, keeps the VM from working for now (a full disk, a
// checkpoint that did not load, a share the guest cannot reach): the VM is
// powered off, its disk and checkpoints kept, and the task is tried again.
// Such trouble usually passes within minutes: a short delay that doubles
// with each exit of the same kind in a row.
void host_trouble_exit(VM& vm, DRIVER_RUNTIME& rt) {
  wrapper_log(
      "NOTE: %s This is a temporary problem of the host; the task will be tried again "
      "later.",
      vm.host_trouble.c_str());
  vm.poweroff();
  // Each backend's sentence is fixed for its kind of trouble: it is the kind.
  rt.temporary_exit(passing_trouble_delay(vm.host_trouble), vm.host_trouble.c_str(), false);
}

// The checkpoint file is the only record of how far the task got: a snapshot
// whose checkpoint cannot be written would be restored with the times of the
// one before, so a failed write ends the run like a failed snapshot.
void checkpoint_failed_exit(int rc, VM& vm, DRIVER_RUNTIME& rt) {
  unmanageable_exit(
      vm, rt, "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (%d)", rc);
}

// Writes the checkpoint and tells the runtime; 0 or the write's error
// (logged with its reason).
int save_checkpoint(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  refresh_task_cpu_time(st, vm);
  int rc = st.checkpoint.update(st.elapsed_time, st.task_cpu_time);
  if (rc == 0) rt.checkpoint_completed();
  return rc;
}

// The snapshot a temporary exit leaves for the restart, with its checkpoint;
// a snapshot that fails leaves the previous one to restore.
void snapshot_before_exit(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  if (vm.take_snapshot(st.elapsed_time) != 0) return;
  if (int rc = save_checkpoint(st, vm, rt)) checkpoint_failed_exit(rc, vm, rt);
}

// A note with "{hypervisor}" standing for the hypervisor's name.
std::string hypervisor_text(const char* note, VM& vm) {
  static const char kMark[] = "{hypervisor}";
  std::string text = note;
  for (size_t at; (at = text.find(kMark)) != std::string::npos;) {
    text.replace(at, sizeof kMark - 1, vm.hypervisor_name());
  }
  return text;
}

// How a failed start of the VM ends the run: matched in order, the first
// class whose test holds decides.
struct RUN_FAILURE_CLASS {
  bool (*matches)(int rc, VM& vm);
  const char* note;          // explanation logged for the volunteer, or null
  const char* retry_reason;  // set: temporary exit with this reason; null: finish
  int finish_status;         // finish with this status; 0: with the failure's code
  bool cleanup;              // finish: clean up the VM first
  bool dump_logs;            // finish: report the hypervisor's logs
  bool power_off = false;    // temporary exit: power off whatever may have started
  // Temporary exit: trouble that usually passes within minutes, of this
  // kind; the delay is short and doubles with each such exit in a row.
  const char* passing_trouble = nullptr;
};

const char* const CLEANUP_NEEDED = "VM environment needed to be cleaned up.";

const RUN_FAILURE_CLASS RUN_FAILURES[] = {
    {[](int rc, VM&) { return rc == ERR_RECOVERABLE; },
     "    ORVEX will be notified that it needs to clean up the environment.\n"
     "    This is a temporary problem and so this job will be rescheduled for another time.\n",
     CLEANUP_NEEDED, 0, false, false},
    {[](int rc, VM&) { return rc == ERR_NOT_EXITED; },
     "   NOTE: VM was already running.\n"
     "    ORVEX will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     CLEANUP_NEEDED, 0, false, false},
    {[](int rc, VM&) { return rc == ERR_INVALID_PARAM; }, nullptr,
     "Please upgrade ORVEX to the latest version.", 0, false, false},
    // Another task's VM of the same name: nothing of it, and nothing of ours,
    // is touched.
    {[](int rc, VM&) { return rc == ERR_VM_NOT_OURS; },
     "   NOTE: Another task's VM of the same name is registered in {hypervisor}; it was left "
     "alone.\n",
     "Another task's VM of the same name is registered.", 0, false, false, false, "twin run"},
    {[](int rc, VM&) { return rc == ERR_VM_REGISTRATION_UNKNOWN; },
     "   NOTE: {hypervisor} could not tell whether the VM is registered; nothing was created or "
     "removed.\n"
     "    This is a temporary problem and so this job will be rescheduled for another time.\n",
     "Could not tell whether the VM is registered.", 0, false, false},
    // A start-up command that hangs is VirtualBox's trouble, not the job's:
    // whatever started is powered off, the VM and its disk are kept.
    {[](int rc, VM&) { return rc == ERR_TIMEOUT; },
     "   NOTE: A {hypervisor} command did not finish in time while the VM was being set up or "
     "started.\n"
     "    This is a temporary problem and so this job will be rescheduled for another time.\n",
     "VM Hypervisor did not answer in time.", 0, false, false, true},
    // The service is gone in the middle of a restore: clean-up would need
    // it, and the VM's state cannot be trusted any more.
    {[](int rc, VM&) { return rc == ERR_VM_HYPERVISOR_LOST; },
     "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
     "critical\n"
     "    operation and this job cannot be recovered.\n",
     nullptr, ERR_EXEC, false, false},
    {[](int rc, VM&) { return rc == ERR_VM_SESSION_LOCKED; },
     "   NOTE: VM session lock error encountered.\n"
     "    ORVEX will be notified that it needs to clean up the environment.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     CLEANUP_NEEDED, 0, false, false},
    {[](int, VM& vm) { return vm.start_failure() == START_FAILURE::HWACCEL_DISABLED; },
     HWACCEL_DISABLED_NOTE, nullptr, ERR_EXEC, true, false},
    {[](int, VM& vm) { return vm.start_failure() == START_FAILURE::HWACCEL_UNSUPPORTED; },
     "   NOTE: {hypervisor} has reported an improperly configured virtual machine. It was "
     "configured to require\n"
     "    hardware acceleration for virtual machines, but your processor does not support the "
     "required feature.\n"
     "    Please report this issue to the project so that it can be addresssed.\n",
     nullptr, 0, true, false},
    {[](int, VM& vm) { return vm.start_failure() == START_FAILURE::HWACCEL_IN_USE; },
     "   NOTE: {hypervisor} hypervisor reports that another hypervisor has locked the hardware "
     "acceleration\n"
     "    for virtual machines feature in exclusive mode.\n",
     "Forign VM Hypervisor locked hardware acceleration features.", 0, false, false},
    {[](int, VM& vm) { return vm.start_failure() == START_FAILURE::HOST_OUT_OF_MEMORY; },
     "   NOTE: {hypervisor} has failed to allocate enough memory to start the configured "
     "virtual machine.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     "VM Hypervisor was unable to allocate enough memory to start VM.", 0, false, false},
    {[](int, VM& vm) { return vm.start_failure() == START_FAILURE::HOST_PORT_IN_USE; },
     "   NOTE: {hypervisor} could not forward a host port that another program uses.\n"
     "    This might be a temporary problem and so this job will be rescheduled for another "
     "time.\n",
     "A forwarded host port is in use by another program.", 0, false, false},
    // The service went away while the VM was being made or started: nothing
    // can be cleaned up without it, and it is the host's trouble, not the
    // job's.
    {[](int rc, VM&) { return rc == ERR_VM_HYPERVISOR_UNREACHABLE; },
     "   NOTE: {hypervisor} could not be reached while the VM was being set up or started.\n"
     "    This is a temporary problem and so this job will be rescheduled for another time.\n",
     "VM Hypervisor could not be reached.", 0, false, false},
    // Anything else is not understood: the logs go to the project.
    {[](int, VM&) { return true; }, nullptr, nullptr, 0, true, true},
};

}  // namespace

double pick_random_checkpoint_offset() {
  struct stat image;
  time_t now = time(nullptr);
  if (stat("vm_image.vdi", &image) == 0) {
    // 32-bit product, wrapping like the unsigned arithmetic it is.
    srand(static_cast<unsigned>(now) * static_cast<unsigned>(image.st_mtime));
  } else {
    srand(static_cast<unsigned>(now));
  }
  return static_cast<int>(rand() / 2147483647.0 * 100000) % 600;
}

void set_vm_names(WRAPPER_STATE& st, VM& vm, bool standalone) {
  char buf[4096];
  vm.vm_name = "orvex_";
  vm.image_filename = "vm_image.vdi";
  if (standalone) {
    vm.vm_name += "standalone";
    vm.vm_description = "standalone";
    if (vm.job.enable_floppyio) {
      snprintf(buf, sizeof buf, "%s.%s", "vm_floppy", "img");
      vm.floppy_image_filename = buf;
    }
  } else {
    vm.vm_name += md5_string(st.init_data_copy.result_name).substr(0, 16);
    vm.vm_description = st.init_data_copy.result_name;
    if (st.settings.vm_image_option) {
      snprintf(buf, sizeof buf, "%s_%d.%s", "vm_image", st.settings.vm_image_option, "vdi");
      vm.image_filename = buf;
    }
    if (vm.job.enable_floppyio) {
      snprintf(buf, sizeof buf, "%s_%d.%s", "vm_floppy", st.init_data_copy.slot, "img");
      vm.floppy_image_filename = buf;
    }
  }
  if (vm.job.enable_cache_disk) vm.cache_disk_filename = "vm_cache.vdi";
  if (vm.job.enable_isocontextualization) vm.iso_image_filename = "vm_isocontext.iso";
}

std::string vm_cpu_count_for(double init_data_ncpus, double ncpus_option) {
  if (init_data_ncpus > 1.0 || ncpus_option > 1.0) {
    double n = ncpus_option != 0 ? ceil(ncpus_option) : ceil(init_data_ncpus);
    char buf[32];
    snprintf(buf, sizeof buf, "%d", static_cast<int>(n));
    return buf;
  }
  return "1";
}

void handle_run_failure(int rc, WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  st.temporary_delay = RETRY_DELAY;
  // The VM log is refreshed by poll only while the VM is online; a VM that
  // never came up left it empty, so the log checks read it afresh.
  vm.read_vm_log(vm.vm_log, true, VM_LOG_TAIL);
  const RUN_FAILURE_CLASS& f =
      *std::find_if(std::begin(RUN_FAILURES), std::end(RUN_FAILURES),
                    [&](const RUN_FAILURE_CLASS& c) { return c.matches(rc, vm); });

  if (rc == ERR_RECOVERABLE && !vm.host_trouble.empty()) {
    host_trouble_exit(vm, rt);
    return;
  }
  if (rc == ERR_VM_NOT_OURS && rt.is_standalone()) {
    // No client restarts a standalone run: whoever started it must act.
    wrapper_log(
        "ERROR: The VM '%s' named above is in the way; remove it (VBoxManage unregistervm) or "
        "run this job in its own folder.",
        vm.vm_name.c_str());
    rt.finish(rc);
    return;
  }
  if (f.retry_reason) {
    if (f.passing_trouble) st.temporary_delay = passing_trouble_delay(f.passing_trouble);
    if (f.power_off) vm.poweroff();
    if (vm.vm_pid) {
      rt.report_app_status_full(st.task_cpu_time, st.last_checkpoint_cpu_time, st.job_fraction_done,
                                vm.vm_pid, st.vm_bytes_sent, st.vm_bytes_received);
    }
    rt.sleep(PAUSE_BEFORE_RETRY);
    if (f.note) wrapper_log("\n%s", hypervisor_text(f.note, vm).c_str());
    rt.temporary_exit(st.temporary_delay, f.retry_reason, false);
    return;
  }
  if (f.cleanup) vm.cleanup();
  // The task ends here either way; a failed write has been logged.
  st.checkpoint.update(st.elapsed_time, st.task_cpu_time);
  if (f.note) wrapper_log("\n%s", hypervisor_text(f.note, vm).c_str());
  if (f.dump_logs) vm.report_hypervisor_logs(true);
  rt.finish(f.finish_status ? f.finish_status : rc);
}

namespace {

// The client's init data and the wrapper's own settings, before anything is
// asked of the hypervisor.
void read_task_settings(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  rt.parse_init_data_file();
  rt.get_init_data(st.init_data_copy);
  vm.task = vm_task_info_from(st.init_data_copy);
  vm.set_clock(rt);
  vm.task.client_wants_stop = [&rt] {
    const ORVEX_STATUS_FLAGS& flags = rt.status();
    return flags.no_heartbeat.load() || flags.quit_request.load();
  };
  vm.register_only = st.settings.register_only;
  if (!st.settings.hypervisor.empty() &&
      !choose_hypervisor(st.settings.hypervisor, std::string()).known) {
    wrapper_log("ERROR: Unknown hypervisor '%s' (known: virtualbox, qemu).",
                st.settings.hypervisor.c_str());
    wrapper_log("ERROR: Cannot parse job file: %d", ERR_XML_PARSE);
    rt.finish(ERR_XML_PARSE);
  }

  st.random_checkpoint_offset = pick_random_checkpoint_offset();
  // A local run sets the offset, to see a checkpoint within seconds.
  if (const char* offset = getenv("TANQUIL_CHECKPOINT_OFFSET")) {
    char* end = nullptr;
    long seconds = strtol(offset, &end, 10);
    if (*offset && !*end && seconds >= 0 && seconds < 600) {
      st.random_checkpoint_offset = static_cast<double>(seconds);
    } else {
      wrapper_log(
          "WARNING: TANQUIL_CHECKPOINT_OFFSET '%.32s' is no number of seconds below 600; "
          "ignored",
          offset);
    }
  }
  wrapper_log("Feature: Checkpoint interval offset (%d seconds)",
              static_cast<int>(st.random_checkpoint_offset));
  if (st.settings.trickle_period > 0) {
    wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", st.settings.trickle_period);
  }
}

// The hypervisor is there, answers, and may run this task on this host;
// otherwise the task ends or comes back later.
void check_hypervisor(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  // A hypervisor whose programs are missing is not asked anything: that
  // would only retry a command that cannot start.
  if (st.hypervisor_missing || vm.initialize()) {
    wrapper_log("Could not detect VM Hypervisor. Rescheduling execution for a later date.");
    rt.temporary_exit(RETRY_DELAY, "Detection of VM Hypervisor failed.", false);
  }
  if (!vm.hypervisor_version().empty())
    wrapper_log("Detected: %s", vm.hypervisor_version().c_str());

  const APP_INIT_DATA& aid = st.init_data_copy;
  if (orvex_file_exists((std::string(aid.project_dir) + "/app_info.xml").c_str())) {
    wrapper_log("Detected: Anonymous Platform Enabled");
  }
  if (aid.using_sandbox) wrapper_log("Detected: Sandbox Configuration Enabled");
  if (aid.vbox_window || rt.is_standalone()) {
    wrapper_log("Detected: Headless Mode Disabled");
    vm.headless = false;
  }
  if (aid.using_sandbox && aid.vbox_window) {
    wrapper_log("Invalid configuration detected.");
    wrapper_log(
        "NOTE: ORVEX cannot be installed as a service and run %s in headfull mode at the "
        "same time.",
        vm.hypervisor_name());
    rt.temporary_exit(RETRY_DELAY, "Incompatible configuration detected.", false);
  }

  if (vm.hypervisor_version_unsupported()) {
    wrapper_log("Incompatible version of %s detected. Please upgrade to a later version.",
                vm.hypervisor_name());
    std::string reason = std::string("Incompatible version of ") + vm.hypervisor_name() +
                         " detected; please upgrade.";
    rt.temporary_exit(RETRY_DELAY, reason.c_str(), true);
  }

  if (!vm.check_host_ready(st.message_text)) {
    wrapper_log(
        "Could not communicate with VM Hypervisor. Rescheduling execution for a later date.");
    rt.temporary_exit(RETRY_DELAY, st.message_text.c_str(), false);
  }
}

// The shared directory, with the job's files the guest is to find in it.
void prepare_shared_directory(VM& vm) {
  if (orvex_file_exists("shared")) {
    if (!is_dir("shared")) wrapper_log("ERROR: 'shared' exists but is not a directory.");
  } else {
    int e = orvex_mkdir("shared");
    if (e) wrapper_log("ERROR: couldn't created shared directory: %s.", orvex_error_string(e));
  }
  for (const std::string& f : vm.job.copy_to_shared) {
    // The guest writes in "shared": whatever it put there (a link included)
    // is left alone, and the copy never goes through a link.
    if (shared_entry_exists(f)) continue;
    if (copy_into_shared(f) == 0) {
      wrapper_log("Successfully copied '%s' to the shared directory.", f.c_str());
    } else {
      wrapper_log("Failed to copy '%s' to the shared directory.", f.c_str());
    }
  }
}

// Waits for the started VM to come online; a VM that does not is powered off
// and the task comes back later.
void wait_for_vm_online(VM& vm, DRIVER_RUNTIME& rt) {
  double deadline = rt.now() + ONLINE_TIMEOUT;
  double failing_since = -1;
  do {
    // One bound for all the retries of a stretch of failed polls, as for
    // a pass of the loop.
    double poll_start = rt.now();
    if (failing_since < 0) vm_set_retry_deadline(poll_start + PASS_RETRY_BOUND);
    if (vm.poll(false) != 0) {
      if (failing_since < 0) failing_since = poll_start;
      // A hypervisor that is gone does not come back within the wait for
      // the VM: the VM it started would run on with nobody to stop it.
      if (rt.now() - failing_since >= PASS_RETRY_BOUND) lost_contact_exit(vm, rt);
    } else {
      failing_since = -1;
    }
    if (vm.online && !vm.restoring) break;
    rt.sleep(1.0);
  } while (rt.now() <= deadline);
  vm_set_retry_deadline(0);

  vm.lower_vm_priority();
  vm.poll(true);

  if (!vm.online && rt.now() >= deadline) {
    wrapper_log("NOTE: VM failed to enter an online state within the timeout period.");
    wrapper_log(
        "  This might be a temporary problem and so this job will be rescheduled for another "
        "time.");
    vm.restore_vm_priority();
    vm.poweroff();
    vm.report_hypervisor_logs(true);
    rt.temporary_exit(RETRY_DELAY,
                      "VM Hypervisor failed to enter an online state in a timely fashion.", false);
  }
}

}  // namespace

int wrapper_startup(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  read_task_settings(st, vm, rt);
  check_hypervisor(st, vm, rt);

  int rc = vm.job.parse();
  if (rc) {
    wrapper_log("ERROR: Cannot parse job file: %d", rc);
    rt.finish(rc);
  }
  wrapper_log("Detected: Minimum checkpoint interval (%f seconds)",
              vm.job.minimum_checkpoint_interval);

  if (vm.job.enable_shared_directory) prepare_shared_directory(vm);

  set_vm_names(st, vm, rt.is_standalone());
  vm.vm_cpu_count = vm_cpu_count_for(st.init_data_copy.ncpus, st.settings.ncpus_option);

  st.checkpoint.parse();
  st.elapsed_time = st.checkpoint.elapsed_time;
  st.task_cpu_time = st.starting_cpu_time = st.last_checkpoint_cpu_time = st.checkpoint.cpu_time;
  st.last_checkpoint_elapsed_time = st.elapsed_time;
  vm.job.pf_host_port = st.checkpoint.webapi_port;
  vm.rd_host_port = st.checkpoint.remote_desktop_port;

  if (vm.job.job_duration != 0 && st.elapsed_time > vm.job.job_duration) {
    wrapper_log(
        "The job's run time (%g seconds) is already past its duration (%g seconds): "
        "the job is over.",
        st.elapsed_time, vm.job.job_duration);
    return EXIT_DURATION_USED_UP;
  }

  rc = vm.run(st.task_cpu_time > 0);
  publish_vm_pid(vm);
  if (rc == ERR_VM_REGISTERED_ONLY) {
    // Registration was all that was asked: keep the VM, start nothing.
    wrapper_log("Register-only run: VM '%s' is registered and was not started.",
                vm.vm_name.c_str());
    rt.finish(0);
  } else if (rc) {
    handle_run_failure(rc, st, vm, rt);
  }

  wrapper_log("Reporting VM Process ID to ORVEX.");
  rt.report_app_status_full(st.task_cpu_time, st.last_checkpoint_cpu_time, st.job_fraction_done,
                            vm.vm_pid, st.vm_bytes_sent, st.vm_bytes_received);

  wait_for_vm_online(vm, rt);

  send_init_data_to_floppy(st.init_data_copy, vm);
  report_web_application(rt, vm);
  report_remote_desktop(rt, vm);

  st.checkpoint.webapi_port = vm.job.pf_host_port;
  st.checkpoint.remote_desktop_port = vm.rd_host_port;
  if (int ckpt = st.checkpoint.update(st.elapsed_time, st.task_cpu_time)) {
    checkpoint_failed_exit(ckpt, vm, rt);
  }

  rt.set_reread_app_info(1);
  return 0;
}

void apply_preference_throttles(const APP_INIT_DATA& aid, VM& vm) {
  const GLOBAL_PREFS& prefs = aid.global_preferences;
  double cpu = prefs.cpu_usage_limit;
  if (cpu == 0) cpu = 100;
  if (cpu < 1) cpu = 1;
  vm.set_cpu_limit(static_cast<int>(cpu));

  double up = prefs.max_bytes_sec_up;
  double down = prefs.max_bytes_sec_down;
  if (down != 0 && (up == 0 || up > down)) up = down;
  if (up != 0) {
    // A limit of 0 tells the VM to drop all limits: one below a kilobyte per
    // second gets the smallest limit there is instead.
    int kilobytes = static_cast<int>(up / 1024);
    vm.set_network_limit(kilobytes > 0 ? kilobytes : 1);
  }
}

namespace {

// The exits of one pass, in the order monitor_pass checks them. Each ends the
// task through the runtime; a temporary exit that cannot write its marker
// returns, and the pass goes on with its next step.

// A poll that failed once is asked again within the pass, a few seconds in
// all, before communication counts as lost: a busy service must not cost
// the task a day.
bool poll_again(VM& vm, DRIVER_RUNTIME& rt) {
  for (double pause : {1.0, 2.0}) {
    if (rt.now() + pause > vm_retry_deadline()) break;
    rt.sleep(pause);
    if (vm.poll(true) == 0) return true;
  }
  return false;
}

// The client asked the task to stop for now (or stopped answering): the VM
// keeps its state for the restart when the job allows it. The cause comes
// first in the log, so that the hypervisor's lines after it read as its
// consequence.
void quit_exit(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  wrapper_log("%s; %s",
              rt.status().quit_request.load() ? "The ORVEX client asked the task to quit"
                                              : "The ORVEX client's heartbeat was lost",
              vm.job.enable_vm_savestate_usage ? "saving the VM's state for the restart."
                                               : "powering the VM off.");
  vm.restore_vm_priority();
  if (vm.job.enable_vm_savestate_usage) {
    snapshot_before_exit(st, vm, rt);
    vm.stop();
  } else {
    vm.poweroff();
  }
  rt.temporary_exit(RETRY_DELAY, nullptr, false);
}

void abort_exit(VM& vm, DRIVER_RUNTIME& rt) {
  wrapper_log("The ORVEX client asked the task to abort; removing the VM.");
  vm.restore_vm_priority();
  vm.cleanup();
  vm.report_hypervisor_logs(true);
  rt.finish(EXIT_ABORTED);
}

// The guest's message keeps its own full stop (or question or exclamation
// mark); the log line adds one only to a message that has none.
const char* sentence_end(const std::string& message) {
  char last = message.empty() ? '\0' : message.back();
  return last == '.' || last == '!' || last == '?' ? "" : ".";
}

void guest_completion_exit(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  wrapper_log("VM Completion File Detected.");
  read_completion_trigger(st.exit_code, st.is_notice, st.message_text, vm);
  // The message's last newline would leave an empty line where the client
  // expects the notice mark, and break the log line before its full stop.
  strip_trailing_newline(st.message_text);
  // The guest wrote it: one log line, whatever lines and bytes it holds, so
  // it cannot pass for lines of the wrapper.
  if (!st.message_text.empty()) {
    std::string text = escape_log_text(st.message_text);
    wrapper_log("VM Completion Message: %s%s", text.c_str(), sentence_end(text));
  }
  vm.restore_vm_priority();
  vm.cleanup();
  if (st.is_notice) {
    rt.finish_message(st.exit_code, st.message_text.c_str(), true);
  } else {
    rt.finish(st.exit_code);
  }
}

// The snapshot is taken whatever the job's saved-state setting: the guest
// asked for a restart, which should go on from here.
void guest_temporary_exit(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  wrapper_log("VM Temporary Exit File Detected.");
  read_temporary_exit_trigger(st.temporary_delay, st.is_notice, st.message_text, vm);
  strip_trailing_newline(st.message_text);
  if (!st.message_text.empty()) {
    std::string text = escape_log_text(st.message_text);
    wrapper_log("VM Temporary Exit Message: %s%s", text.c_str(), sentence_end(text));
  }
  delete_temporary_exit_trigger(vm);
  vm.restore_vm_priority();
  snapshot_before_exit(st, vm, rt);
  vm.poweroff();
  if (st.is_notice) {
    rt.temporary_exit(st.temporary_delay, st.message_text.c_str(), true);
  } else {
    rt.temporary_exit(st.temporary_delay, nullptr, false);
  }
}

// The VM is no longer running: the host ran out of memory (try again later),
// or the VM stopped early or crashed (its exit code), or it ended its work.
void vm_stopped_exit(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  // poll stops refreshing the VM log once the VM is offline.
  vm.read_vm_log(vm.vm_log, true, VM_LOG_TAIL);
  if (vm.log_shows_host_out_of_memory()) {
    wrapper_log("NOTE: %s has failed to allocate enough memory to continue.", vm.hypervisor_name());
    wrapper_log(
        "  This might be a temporary problem and so this job will be rescheduled for another "
        "time.");
    vm.restore_vm_priority();
    vm.poweroff();
    rt.temporary_exit(RETRY_DELAY, "VM Hypervisor was unable to allocate enough memory.", false);
    return;
  }
  // As polled before the clean-up: powering off a crashed VM (a guest panic
  // holds it paused) leaves it in an ordinary powered-off state.
  const bool crashed = vm.crashed;
  vm.cleanup();
  if (crashed || vm.job.job_duration > st.elapsed_time) {
    wrapper_log("VM Premature Shutdown Detected.");
    vm.report_hypervisor_logs(true);
    vm.query_vm_exit_code(st.exit_code);
    rt.finish(st.exit_code ? st.exit_code : EXIT_ABORTED);
  } else {
    wrapper_log("Virtual machine exited.");
    vm.report_hypervisor_logs(false);
    rt.finish(0);
  }
}

void guest_out_of_memory_exit(VM& vm, DRIVER_RUNTIME& rt) {
  wrapper_log("ERROR: VM reports there is not enough memory to finish the task.");
  vm.restore_vm_priority();
  vm.report_hypervisor_logs(true);
  // A finished task must not leave a registered VM behind.
  vm.cleanup();
  rt.finish(EXIT_GUEST_OUT_OF_MEMORY);
}

bool checkpoint_is_due(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  return rt.time_to_checkpoint() == 1 && st.elapsed_time >= vm.job.minimum_checkpoint_interval +
                                                                st.last_checkpoint_elapsed_time +
                                                                st.random_checkpoint_offset;
}

// 0, or the failure of the snapshot or of the checkpoint's write.
int take_periodic_checkpoint(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  // The random offset only spreads the first checkpoints of many tasks.
  if (st.random_checkpoint_offset > 0) st.random_checkpoint_offset = 0;
  if (int rc = vm.take_snapshot(st.elapsed_time)) return rc;
  if (int rc = save_checkpoint(st, vm, rt)) return rc;
  st.last_checkpoint_elapsed_time = st.elapsed_time;
  st.last_checkpoint_cpu_time = st.task_cpu_time;
  // The run got past whatever trouble made the earlier ones wait.
  passing_trouble_clear();
  return 0;
}

void duration_reached_exit(VM& vm, DRIVER_RUNTIME& rt) {
  vm.cleanup();
  if (vm.job.enable_vrel_dataformat) {
    FILE* out = fopen("output", "we");
    if (out) {
      fwrite("Work Unit completed!\n", 1, 21, out);
      fclose(out);
    }
  }
  rt.finish(0);
}

// The bookkeeping of a pass.

// Written every second: a failure is logged when it begins.
void save_graphics_status(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  if (!vm.job.enable_graphics_support) return;
  int rc = rt.save_graphics_status(st.task_cpu_time, st.elapsed_time, st.job_fraction_done);
  if (rc && !st.graphics_failure_logged) {
    wrapper_log("WARNING: Cannot write the graphics status file: %s (%d)", strerror(errno), rc);
  }
  st.graphics_failure_logged = rc != 0;
}

void log_status_report(WRAPPER_STATE& st, VM& vm) {
  st.last_status_report_time = st.elapsed_time;
  if (vm.job.job_duration != 0)
    wrapper_log("Status Report: Job Duration: '%f'", vm.job.job_duration);
  if (st.elapsed_time != 0) wrapper_log("Status Report: Elapsed Time: '%f'", st.elapsed_time);
  wrapper_log("Status Report: CPU Time: '%f'", st.task_cpu_time);
  if (st.init_data_copy.global_preferences.daily_xfer_limit_mb != 0) {
    wrapper_log("Status Report: Network Bytes Sent (Total): '%f'", st.vm_bytes_sent);
    wrapper_log("Status Report: Network Bytes Received (Total): '%f'", st.vm_bytes_received);
  }
  vm.on_status_report();
}

// CPU time, the guest's trickles and uploads, the fraction done and the
// status report of a running task.
void report_progress(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  if (st.loop_iteration % CPU_MEASURE_PASSES == 0) {
    refresh_task_cpu_time(st, vm);
    send_trigger_file_trickles(rt, vm);
    upload_intermediate_files(rt, vm);
    // A run of days must not grow stderr.txt without end.
    diagnostics_cycle_logs();
  }
  if (vm.job.job_duration != 0) {
    st.job_fraction_done = st.elapsed_time / vm.job.job_duration;
  } else if (!vm.job.fraction_done_filename.empty()) {
    read_fraction_done_file(st.job_fraction_done, st.fraction_done_refusal_logged, vm);
  }
  if (!(st.job_fraction_done >= 0)) st.job_fraction_done = 0;  // NaN included
  if (st.job_fraction_done > 1) st.job_fraction_done = 1;
  rt.report_app_status(st.task_cpu_time, st.last_checkpoint_cpu_time, st.job_fraction_done);
  if (st.elapsed_time - st.last_status_report_time >= STATUS_REPORT_INTERVAL) {
    log_status_report(st, vm);
  }
}

void reread_preferences(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  rt.set_reread_app_info(0);
  wrapper_log("Preference change detected");
  rt.parse_init_data_file();
  rt.get_init_data(st.init_data_copy);
  apply_preference_throttles(st.init_data_copy, vm);
  wrapper_log("Checkpoint Interval is now %d seconds.",
              static_cast<int>(st.init_data_copy.checkpoint_period));
}

void follow_network_suspension(const ORVEX_STATUS_FLAGS& status, VM& vm) {
  if (!vm.job.enable_network) return;
  if (status.network_suspended.load()) {
    if (!vm.network_suspended) vm.set_network_enabled(false);
  } else if (vm.network_suspended) {
    vm.set_network_enabled(true);
  }
}

// With a daily transfer limit, the VM's traffic is measured now and then and
// reported once it has changed (again at every pass until a report gets
// through).
void report_network_traffic(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  if (st.init_data_copy.global_preferences.daily_xfer_limit_mb != 0 && vm.job.enable_network &&
      !vm.suspended && --st.network_query_countdown <= 0) {
    st.network_query_countdown = NETWORK_QUERY_PASSES;
    double bytes = 0;
    if (vm.query_network_bytes_sent(bytes) == 0 && bytes != st.vm_bytes_sent) {
      st.vm_bytes_sent = bytes;
      st.report_network_bytes = true;
    }
    bytes = 0;
    if (vm.query_network_bytes_received(bytes) == 0 && bytes != st.vm_bytes_received) {
      st.vm_bytes_received = bytes;
      st.report_network_bytes = true;
    }
  }
  if (st.report_network_bytes &&
      rt.report_app_status_full(st.task_cpu_time, st.last_checkpoint_cpu_time, st.job_fraction_done,
                                vm.vm_pid, st.vm_bytes_sent, st.vm_bytes_received) == 0) {
    st.report_network_bytes = false;
  }
}

// The VM follows the client's suspension (read once by the caller).
void follow_client_suspension(bool running, WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  // Logged once per change, however many passes a pause or resume takes.
  if (running == st.client_suspension_logged) {
    wrapper_log(running ? "The ORVEX client resumed the task; resuming the VM."
                        : "The ORVEX client suspended the task; pausing the VM.");
    st.client_suspension_logged = !running;
  }
  if (!running && !vm.suspended && vm.pause() == ERR_VM_SESSION_LOCKED) {
    unmanageable_exit(vm, rt,
                      "ERROR: VM task failed to pause, rescheduling task for a later time.");
  }
  if (running && vm.suspended && vm.resume() == ERR_VM_SESSION_LOCKED) {
    unmanageable_exit(vm, rt,
                      "ERROR: VM task failed to resume, rescheduling task for a later time.");
  }
}

// The rest of a pass's second. A client's suspend, resume, quit or abort (or
// its lost heartbeat) that arrives meanwhile is acted on at once: the VM
// should stand still when the volunteer's client says so, not up to a second
// later. Polling and reports keep their rhythm of one pass a second.
void wait_out_pass(double seconds, const ORVEX_STATUS_FLAGS& status, WRAPPER_STATE& st, VM& vm,
                   DRIVER_RUNTIME& rt) {
  const double end = rt.now() + seconds;
  for (double left = seconds; left > 0;) {
    if (!rt.wait_for_control(left)) break;
    if (status.no_heartbeat.load() || status.quit_request.load()) quit_exit(st, vm, rt);
    if (status.abort_request.load()) abort_exit(vm, rt);
    follow_client_suspension(!status.suspended.load(), st, vm, rt);
    // A clock set back must not stretch the pass.
    left = std::min(end - rt.now(), left);
  }
}

// A pass lasts a second; elapsed time counts only while neither the client
// nor the VM holds the task suspended.
void pace_pass(double pass_start, const ORVEX_STATUS_FLAGS& status, WRAPPER_STATE& st, VM& vm,
               DRIVER_RUNTIME& rt) {
  double duration = rt.now() - pass_start;
  if (duration < 0 || duration > 60) duration = 0;
  double sleep_time = 1 - duration;
  if (sleep_time > 0) wait_out_pass(sleep_time, status, st, vm, rt);
  if (!status.suspended.load() && !vm.suspended) {
    st.elapsed_time += sleep_time > 0 ? 1.0 : duration;
  }
}

}  // namespace

void monitor_pass(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  const ORVEX_STATUS_FLAGS& status = rt.status();
  double pass_start = rt.now();
  st.loop_iteration++;
  publish_vm_pid(vm);
  vm_set_retry_deadline(pass_start + PASS_RETRY_BOUND);

  if (vm.poll(true) && !poll_again(vm, rt)) lost_contact_exit(vm, rt);
  if (!vm.host_trouble.empty()) host_trouble_exit(vm, rt);
  save_graphics_status(st, vm, rt);
  if (status.no_heartbeat.load() || status.quit_request.load()) quit_exit(st, vm, rt);
  if (status.abort_request.load()) abort_exit(vm, rt);
  if (completion_trigger_present(vm)) guest_completion_exit(st, vm, rt);
  if (temporary_exit_trigger_present(vm)) guest_temporary_exit(st, vm, rt);
  if (!vm.online) {
    vm_stopped_exit(st, vm, rt);
  } else if (vm.log_shows_guest_out_of_memory()) {
    guest_out_of_memory_exit(vm, rt);
  }

  // Read once: the steps down to the duration check are those of a task the
  // client lets run.
  const bool running = !status.suspended.load();
  follow_client_suspension(running, st, vm, rt);
  if (running) report_progress(st, vm, rt);
  if (running && checkpoint_is_due(st, vm, rt)) {
    if (int rc = take_periodic_checkpoint(st, vm, rt)) {
      // A hypervisor that stopped answering in the middle of the checkpoint
      // is lost, as it would be in the next poll: that exit ends its process.
      if (rc == ERR_TIMEOUT && vm.poll(true) && !poll_again(vm, rt)) lost_contact_exit(vm, rt);
      checkpoint_failed_exit(rc, vm, rt);
    }
  }
  if (running && st.settings.trickle_period != 0) {
    send_periodic_trickle(rt, st.elapsed_time, st.settings.trickle_period);
  }
  if (running && status.reread_app_info.load()) reread_preferences(st, vm, rt);
  if (running && vm.job.job_duration != 0 && st.elapsed_time > vm.job.job_duration) {
    duration_reached_exit(vm, rt);
  }

  follow_network_suspension(status, vm);
  report_network_traffic(st, vm, rt);
  pace_pass(pass_start, status, st, vm, rt);
}

void monitor_loop(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt) {
  for (;;) monitor_pass(st, vm, rt);
}

namespace {
// Owned for the life of the process: every end of the task leaves it alive.
WRAPPER_STATE* g_state = nullptr;
VM* g_vm = nullptr;
ORVEX_RUNTIME* g_runtime = nullptr;
}  // namespace

int wrapper_main(int argc, char** argv) {
  // Read first: help, version and the job check run before anything touches
  // the current directory (no stderr.txt, no lock) or a hypervisor.
  WRAPPER_SETTINGS settings;
  parse_command_line(argc, argv, settings);
  if (settings.show_help) {
    fputs(command_line_usage(), stdout);
    return 0;
  }
  if (settings.show_version) {
    printf("tanquil %d.%d.%d\n", TANQUIL_MAJOR_VERSION, TANQUIL_MINOR_VERSION, TANQUIL_RELEASE);
    return 0;
  }
  if (settings.check_job) return check_job(settings, stdout);

  // The low bits 0x7 that earlier versions passed are read by nothing.
  orvex_init_diagnostics(DIAG_REDIRECT_STDERR | DIAG_TRACE_TO_STDERR);
  ORVEX_OPTIONS options;
  memset(&options, 0, sizeof options);
  options.is_main_process = 1;
  options.watch_heartbeat = 1;
  options.accept_control = 1;
  orvex_init_options(&options);
  // A volunteer's Ctrl-C, a shutdown or a closed terminal quit the task as
  // the client's quit does, so that the VM keeps its state for the restart
  // instead of running on without its wrapper.
  orvex_catch_stop_signals(stop_vm_at_once, STOP_SIGNAL_BOUND, RETRY_DELAY);
  wrapper_log("tanquil (%d.%d.%d): starting", TANQUIL_MAJOR_VERSION, TANQUIL_MINOR_VERSION,
              TANQUIL_RELEASE);

  g_state = new WRAPPER_STATE;
  g_runtime = new ORVEX_RUNTIME;
  g_state->settings = settings;
  for (const std::string& arg : settings.unknown) {
    wrapper_log("NOTE: command-line argument '%.64s' not understood; ignored (see --help)",
                arg.c_str());
  }
  HYPERVISOR_CHOICE hv = choose_hypervisor(g_state->settings.hypervisor, peek_job_hypervisor());
  g_state->settings.hypervisor = hv.name;
  wrapper_log("Hypervisor: %s (%s).", hv.name.c_str(), hv.source.c_str());
  if (hv.known && !hv.installed) {
    wrapper_log("ERROR: %s", hv.missing.c_str());
    g_state->hypervisor_missing = true;
  }
  g_vm = make_vm(hv.name).release();

  int rc = wrapper_startup(*g_state, *g_vm, *g_runtime);
  if (rc) return rc;
  monitor_loop(*g_state, *g_vm, *g_runtime);
}
