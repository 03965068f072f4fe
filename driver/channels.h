// Job-side channels between the wrapper, the guest and the client.
//
// The guest talks to the wrapper through files it writes into the slot's
// shared directory, under names the job description gives (always relative
// to "shared"): a completion file and a temporary-exit file (first line a
// number, second line a notice flag, then free text), a fraction-done file
// (the guest appends one number per line), trickle trigger files (each one
// becomes one trickle message) and intermediate upload files. In the other
// direction the wrapper hands the guest its init data through the floppy
// channel and tells the client where the VM's web application and remote
// desktop can be reached.
//
// Everything under "shared" is written by the guest and so untrusted: those
// files are opened without following symbolic links, only when they are
// regular files, never blocking on a FIFO, and read with bounds. A refused
// file is logged; a refused trickle trigger is also deleted.
//
// The start-up sequence calls send_init_data_to_floppy, report_web_application
// and report_remote_desktop once; the monitoring loop calls the rest.
#ifndef TQ_DRIVER_CHANNELS_H
#define TQ_DRIVER_CHANNELS_H

#include <stddef.h>

#include <string>

#include "driver/driver_runtime.h"
#include "initdata/app_init_data.h"
#include "vm/vm.h"

// Bounds on what is read from guest-written files.
inline constexpr size_t MAX_TRICKLE_TRIGGER_BYTES = 1024 * 1024;
inline constexpr size_t MAX_TRIGGER_MESSAGE_BYTES = 64 * 1024;

// Elapsed time at the last periodic trickle (process-wide).
extern double last_trickle_time;

bool completion_trigger_present(VM& vm);
bool temporary_exit_trigger_present(VM& vm);
// 0 or the error of the removal.
int delete_temporary_exit_trigger(VM& vm);

// Trigger files: status (or delay) and message are reset first; the notice
// flag only changes when the file has a second line. Message lines keep their
// newlines.
void read_completion_trigger(int& status, bool& notice, std::string& message, VM& vm);
void read_temporary_exit_trigger(int& delay, bool& notice, std::string& message, VM& vm);

// The last number that begins a line in the last 32 bytes of the file,
// clamped to 0..1; `fraction` is unchanged when the file cannot be read.
// The file is read at every pass: a refusal is logged when it begins, not
// once a second for as long as the guest leaves the entry there;
// `refusal_logged` (kept by the caller) says whether it has been.
void read_fraction_done_file(double& fraction, bool& refusal_logged, VM& vm);

// "cpu_time" trickle once `period` seconds of elapsed time have passed since
// the last one.
void send_periodic_trickle(DRIVER_RUNTIME& rt, double elapsed, double period);
// One trickle per trigger file present (variety = its name); each file is
// deleted afterwards.
void send_trigger_file_trickles(DRIVER_RUNTIME& rt, VM& vm);
// Requests each present upload file once, then polls its status until done.
void upload_intermediate_files(DRIVER_RUNTIME& rt, VM& vm);

void report_web_application(DRIVER_RUNTIME& rt, VM& vm);
void report_remote_desktop(DRIVER_RUNTIME& rt, VM& vm);
// init_data.xml (or, with the vrel format, six KEY=VALUE lines) to the guest.
// 0, or the channel's negative error code when the text could not be written
// (logged here, once); the guest then starts without its init data.
int send_init_data_to_floppy(const APP_INIT_DATA& aid, VM& vm);

// The text sent to the floppy channel in the vrel format.
std::string vrel_init_data_lines(const APP_INIT_DATA& aid);

// Whether "shared/<name>" exists as an entry of its own: a symbolic link
// counts as present and is not followed.
bool shared_entry_exists(const std::string& name);
// Copies the slot file `name` to a new file "shared/<name>" (0 or ERR_...).
// Nothing under "shared" is followed if it is a symbolic link, so a link the
// guest planted there cannot make the copy land outside the slot.
int copy_into_shared(const std::string& name);

// The "shared" folder is opened once and watched for changes (absent
// trigger files are then known absent without a lookup); this drops that
// handle, for a process whose working directory changed.
void forget_shared_folder();

// Removes one trailing newline, if there is one.
void strip_trailing_newline(std::string& text);

#endif  // TQ_DRIVER_CHANNELS_H
