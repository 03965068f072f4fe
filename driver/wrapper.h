// The wrapper driver: the start-up sequence that brings a VM job up and the
// monitoring loop that supervises it to the end of the task.
//
//   WRAPPER_STATE st;                       // one per process
//   ORVEX_RUNTIME rt;                       // after orvex_init_options
//   VM& vm = *make_vm(name).release();    // lives until the process ends
//   parse_command_line(argc, argv, st.settings);
//   int rc = wrapper_startup(st, vm, rt);   // EXIT_DURATION_USED_UP: return it
//   monitor_loop(st, vm, rt);               // never returns
//
// Every end of the task is a call of the runtime's finish or temporary exit,
// which end the process. monitor_pass runs exactly one pass of the loop and
// returns, so that a test can drive the loop's decisions pass by pass with a
// scripted VM and a recording runtime (driver/driver_runtime.h).
#ifndef TQ_DRIVER_WRAPPER_H
#define TQ_DRIVER_WRAPPER_H

#include <string>

#include "driver/cmdline.h"
#include "driver/driver_runtime.h"
#include "initdata/app_init_data.h"
#include "job/vbox_checkpoint.h"
#include "vm/vm.h"

// Exit statuses the driver gives the task (besides 0, the guest's own status
// and the error codes of a failed start).
inline constexpr int EXIT_ABORTED = 194;           // client abort; VM stopped early without a code
inline constexpr int EXIT_DURATION_USED_UP = 197;  // wrapper_startup's return
inline constexpr int EXIT_GUEST_OUT_OF_MEMORY = 205;
// Seconds after which the client starts again a task that stopped on a
// problem of the host or of VirtualBox, or on the client's own quit.
inline constexpr int RETRY_DELAY = 86400;

struct WRAPPER_STATE {
  APP_INIT_DATA init_data_copy;
  VBOX_CHECKPOINT checkpoint;
  WRAPPER_SETTINGS settings;
  // The chosen hypervisor's programs are not installed (logged): the start
  // takes the exit of a hypervisor that cannot be detected.
  bool hypervisor_missing = false;
  double random_checkpoint_offset = 0;
  double elapsed_time = 0;
  double task_cpu_time = 0;
  double starting_cpu_time = 0;
  double last_checkpoint_elapsed_time = 0;
  double last_checkpoint_cpu_time = 0;
  double job_fraction_done = 0;
  double last_status_report_time = 0;
  double vm_bytes_sent = 0;
  double vm_bytes_received = 0;
  bool report_network_bytes = false;
  double network_query_countdown = 600.0;  // passes until the next traffic query
  int loop_iteration = 0;
  std::string message_text;
  int exit_code = 0;
  bool is_notice = false;
  int temporary_delay = RETRY_DELAY;
  // Failures of files written at every pass are logged when they begin.
  bool graphics_failure_logged = false;
  bool fraction_done_refusal_logged = false;
  // The client's suspension has been logged (and its end not yet).
  bool client_suspension_logged = false;
};

// Gives the first checkpoint's extra delay, 0 to 599 seconds, so that the
// tasks of one host, started together from the same image, do not all take
// their snapshots at once. rand() is seeded with the time, multiplied by the
// modification time of vm_image.vdi when there is one: tasks started in the
// same second still differ when their images were copied at other times.
double pick_random_checkpoint_offset();

// Names the VM and its image files from the init data and the settings.
void set_vm_names(WRAPPER_STATE& st, VM& vm, bool standalone);

// "1", or the ceiling of the CPU count asked for on the command line or in
// the init data.
std::string vm_cpu_count_for(double init_data_ncpus, double ncpus_option);

// From the init data's fetch through the VM coming online (state, VM and
// runtime already set up, command line already read). Returns 0 to go on with
// the loop or EXIT_DURATION_USED_UP when the job's duration was used up in
// earlier runs; every other outcome ends the task through the runtime.
int wrapper_startup(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt);

// What the driver does when `run` fails with rc: cleans up or not, logs the
// reason, and finishes or exits temporarily.
void handle_run_failure(int rc, WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt);

// Sets the VM's CPU cap and network limit from the volunteer's preferences.
void apply_preference_throttles(const APP_INIT_DATA& aid, VM& vm);

// One pass of the monitoring loop, pacing sleep included.
void monitor_pass(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt);
[[noreturn]] void monitor_loop(WRAPPER_STATE& st, VM& vm, DRIVER_RUNTIME& rt);

// The whole program: diagnostics, runtime, VM object, start-up and loop.
int wrapper_main(int argc, char** argv);

#endif  // TQ_DRIVER_WRAPPER_H
