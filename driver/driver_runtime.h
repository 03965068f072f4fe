// The runtime services the wrapper driver uses, behind one interface.
//
// The driver talks to the client only through the runtime (runtime/orvex_api.h)
// and measures time only on the monotonic clock with orvex_sleep. Routing those calls through
// DRIVER_RUNTIME lets the start-up sequence, one monitoring pass and every
// job-side channel run against a test double that records reports, trickles
// and exits and keeps a simulated clock, with no client and no waiting.
//
//   ORVEX_RUNTIME rt;                       // the real runtime, already started
//   wrapper_startup(state, vm, rt);         // driver/wrapper.h
//
// The exits (finish, finish_message, temporary_exit) end the process in the
// real runtime; temporary_exit returns only when its marker file cannot be
// written, and the driver then carries on. A test double may throw from them
// to unwind the pass it is driving.
#ifndef TQ_DRIVER_DRIVER_RUNTIME_H
#define TQ_DRIVER_DRIVER_RUNTIME_H

#include <string>

#include "initdata/app_init_data.h"
#include "runtime/orvex_api.h"
#include "vm/vm_clock.h"

// Clock and pacing are now() and sleep() of VM_CLOCK: the driver gives the VM
// object this same clock, so one simulated clock drives both in a test.
class DRIVER_RUNTIME : public VM_CLOCK {
 public:
  ~DRIVER_RUNTIME() override;

  // Init data and the client's requests.
  virtual int parse_init_data_file() = 0;
  virtual void get_init_data(APP_INIT_DATA& aid) = 0;
  virtual bool is_standalone() = 0;
  virtual const ORVEX_STATUS_FLAGS& status() = 0;
  virtual void set_reread_app_info(int value) = 0;
  // Sleeps up to `seconds`; true as soon as a suspend, resume, quit or abort
  // from the client, or the loss of its heartbeat, is in status(). A
  // runtime that cannot tell sleeps it out and answers false.
  virtual bool wait_for_control(double seconds) {
    sleep(seconds);
    return false;
  }

  // Reports.
  virtual int report_app_status(double cpu_time, double checkpoint_cpu_time,
                                double fraction_done) = 0;
  virtual int report_app_status_full(double cpu_time, double checkpoint_cpu_time,
                                     double fraction_done, int other_pid, double bytes_sent,
                                     double bytes_received) = 0;
  // 0, or the error of the status file's write.
  virtual int save_graphics_status(double cpu_time, double elapsed_time, double fraction_done) = 0;

  // Checkpoints.
  virtual int time_to_checkpoint() = 0;
  virtual int checkpoint_completed() = 0;

  // Messages to the project and the volunteer.
  virtual int send_trickle_up(const char* variety, const char* text) = 0;
  virtual int upload_file(const std::string& name) = 0;
  virtual int upload_status(const std::string& name) = 0;
  virtual void web_graphics_url(const char* url) = 0;
  virtual void remote_desktop_addr(const char* addr) = 0;

  // Ends of the task.
  virtual void finish(int status) = 0;
  virtual void finish_message(int status, const char* message, bool is_notice) = 0;
  virtual int temporary_exit(int delay, const char* reason, bool is_notice) = 0;
};

// The process's real runtime: forwards every call to the orvex_ functions.
class ORVEX_RUNTIME : public DRIVER_RUNTIME {
 public:
  double now() override;
  void sleep(double seconds) override;
  int parse_init_data_file() override;
  void get_init_data(APP_INIT_DATA& aid) override;
  bool is_standalone() override;
  const ORVEX_STATUS_FLAGS& status() override;
  void set_reread_app_info(int value) override;
  bool wait_for_control(double seconds) override;
  int report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) override;
  int report_app_status_full(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                             int other_pid, double bytes_sent, double bytes_received) override;
  int save_graphics_status(double cpu_time, double elapsed_time, double fraction_done) override;
  int time_to_checkpoint() override;
  int checkpoint_completed() override;
  int send_trickle_up(const char* variety, const char* text) override;
  int upload_file(const std::string& name) override;
  int upload_status(const std::string& name) override;
  void web_graphics_url(const char* url) override;
  void remote_desktop_addr(const char* addr) override;
  void finish(int status) override;
  void finish_message(int status, const char* message, bool is_notice) override;
  int temporary_exit(int delay, const char* reason, bool is_notice) override;
};

#endif  // TQ_DRIVER_DRIVER_RUNTIME_H
