// The wrapper driver: the start-up sequence that brings a VM job up and the
// monitoring loop that supervises it to the end of the task.
//
//   WRAPPER_STATE st;                       // one per process
//   ORVEX_RUNTIME rt;                       // after orvex_init_options
//   VBOX_BASE& vm = *new vboxmanage::VBOX_VM;   // lives until the process ends
//   parse_command_line(argc, argv, st.settings);
//   int rc = wrapper_startup(st, vm, rt);   // 197: duration used up, return it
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
#include "vm/vbox_base.h"

struct WRAPPER_STATE {
  APP_INIT_DATA init_data_copy;
  VBOX_CHECKPOINT checkpoint;
  WRAPPER_SETTINGS settings;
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
  double network_query_countdown = 600.0;
  int loop_iteration = 0;
  std::string message_text;
  int exit_code = 0;
  bool is_notice = false;
  int temporary_delay = 86400;
  // Failures of files written at every pass are logged when they begin.
  bool graphics_failure_logged = false;
  bool fraction_done_refusal_logged = false;
};

// Seeds rand() as the wrapper does (time, times the modification time of
// vm_image.vdi when there is one) and gives the first checkpoint's extra
// delay, 0 to 599 seconds.
double pick_random_checkpoint_offset();

// Names the VM and its image files from the init data and the settings.
void set_vm_names(WRAPPER_STATE& st, VBOX_BASE& vm, bool standalone);

// "1", or the ceiling of the CPU count asked for on the command line or in
// the init data.
std::string vm_cpu_count_for(double init_data_ncpus, double ncpus_option);

// From the init data's fetch through the VM coming online (state, VM and
// runtime already set up, command line already read). Returns 0 to go on with
// the loop or 197 when the job's duration was used up in earlier runs; every
// other outcome ends the task through the runtime.
int wrapper_startup(WRAPPER_STATE& st, VBOX_BASE& vm, DRIVER_RUNTIME& rt);

// What the driver does when `run` fails with rc: cleans up or not, logs the
// reason, and finishes or exits temporarily.
void handle_run_failure(int rc, WRAPPER_STATE& st, VBOX_BASE& vm, DRIVER_RUNTIME& rt);

// Sets the VM's CPU cap and network limit from the volunteer's preferences.
void apply_preference_throttles(const APP_INIT_DATA& aid, VBOX_BASE& vm);

// One pass of the monitoring loop, pacing sleep included.
void monitor_pass(WRAPPER_STATE& st, VBOX_BASE& vm, DRIVER_RUNTIME& rt);
[[noreturn]] void monitor_loop(WRAPPER_STATE& st, VBOX_BASE& vm, DRIVER_RUNTIME& rt);

// The whole program: diagnostics, runtime, VM object, start-up and loop.
int wrapper_main(int argc, char** argv);

#endif  // TQ_DRIVER_WRAPPER_H
