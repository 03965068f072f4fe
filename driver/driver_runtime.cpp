/*
 * Connects the driver's runtime interface to the process-wide orvex_ functions. Each method passes
 * its arguments straight on and hands back the result, keeping no state of its own, so the calls
 * act on whatever runtime the process has started. Time is the exception in its source: it comes
 * from the monotonic clock helper, which changes to the wall clock do not disturb.
 */
#include "driver/driver_runtime.h"

#include "runtime/graphics.h"
#include "support/monotonic_clock.h"
#include "support/proc_util.h"

DRIVER_RUNTIME::~DRIVER_RUNTIME() = default;

double ORVEX_RUNTIME::now() { return monotonic_seconds(); }
void ORVEX_RUNTIME::sleep(double seconds) { orvex_sleep(seconds); }
int ORVEX_RUNTIME::parse_init_data_file() { return orvex_parse_init_data_file(); }
void ORVEX_RUNTIME::get_init_data(APP_INIT_DATA& aid) { orvex_get_init_data(aid); }
bool ORVEX_RUNTIME::is_standalone() { return orvex_is_standalone() != 0; }
const ORVEX_STATUS_FLAGS& ORVEX_RUNTIME::status() { return orvex_status_flags(); }
void ORVEX_RUNTIME::set_reread_app_info(int value) { orvex_set_reread_app_info(value); }
// Replaces the base class's plain sleep, so a control request can end the wait early; the int
// answer becomes a bool.
bool ORVEX_RUNTIME::wait_for_control(double seconds) {
  return orvex_wait_for_control(seconds) != 0;
}

int ORVEX_RUNTIME::report_app_status(double cpu_time, double checkpoint_cpu_time,
                                     double fraction_done) {
  return orvex_report_app_status(cpu_time, checkpoint_cpu_time, fraction_done);
}

int ORVEX_RUNTIME::report_app_status_full(double cpu_time, double checkpoint_cpu_time,
                                          double fraction_done, int other_pid, double bytes_sent,
                                          double bytes_received) {
  return orvex_report_app_status_full(cpu_time, checkpoint_cpu_time, fraction_done, other_pid,
                                      bytes_sent, bytes_received);
}

// The second argument is elapsed time, where report_app_status takes the checkpoint's CPU time.
// All are doubles, so the compiler will not notice a mix-up.
int ORVEX_RUNTIME::save_graphics_status(double cpu_time, double elapsed_time,
                                        double fraction_done) {
  return orvex_save_graphics_status(cpu_time, elapsed_time, fraction_done);
}

int ORVEX_RUNTIME::time_to_checkpoint() { return orvex_time_to_checkpoint(); }
int ORVEX_RUNTIME::checkpoint_completed() { return orvex_checkpoint_completed(); }

int ORVEX_RUNTIME::send_trickle_up(const char* variety, const char* text) {
  return orvex_send_trickle_up(variety, text);
}

int ORVEX_RUNTIME::upload_file(const std::string& name) { return orvex_upload_file(name); }
int ORVEX_RUNTIME::upload_status(const std::string& name) { return orvex_upload_status(name); }
void ORVEX_RUNTIME::web_graphics_url(const char* url) { orvex_web_graphics_url(url); }
void ORVEX_RUNTIME::remote_desktop_addr(const char* addr) { orvex_remote_desktop_addr(addr); }

void ORVEX_RUNTIME::finish(int status) { orvex_finish(status); }

void ORVEX_RUNTIME::finish_message(int status, const char* message, bool is_notice) {
  orvex_finish_message(status, message, is_notice);
}

// The result matters because a return means the process is still running.
int ORVEX_RUNTIME::temporary_exit(int delay, const char* reason, bool is_notice) {
  return orvex_temporary_exit(delay, reason, is_notice);
}
