// The wrapper's log line writer. Every message of the driver, the VM control
// and the job files goes through it, onto standard error (which the start-up
// redirects to the slot's stderr.txt):
//
//   wrapper_log("ERROR: Could not create VM (%d).", rc);
//   -> "2026-12-22 05:40:01 (4711): ERROR: Could not create VM (-108).\n"
//
// The prefix is the local time and the process id. A message that starts with
// "\n" ends the prefix line at once; continuation lines of multi-line messages
// carry no prefix. Control bytes other than line feed and tab, and bytes
// that are not well-formed UTF-8, are written escaped (escape_log_text in
// support/str_util.h). The whole line is written with one write() so that lines of
// the main thread and the timer thread never interleave.
#ifndef TQ_SUPPORT_WRAPPER_LOG_H
#define TQ_SUPPORT_WRAPPER_LOG_H

// Returns what the formatted write returned (bytes written or a negative
// value), or 0 without writing when format is null.
int wrapper_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // TQ_SUPPORT_WRAPPER_LOG_H
