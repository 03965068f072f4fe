// The task's graphics status file and per-slot graphics segments.
//
// The application writes "graphics_status.xml" in its slot directory so that
// a separate graphics program can show progress and state without talking to
// the client:
//
//   orvex_save_graphics_status(cpu_time, elapsed_time, fraction_done);
//
// The file is replaced atomically (written beside, then renamed), so a reader
// in another process sees the old file or the new one, never a torn one. The
// graphics program reads it back with orvex_load_graphics_status.
//
// Graphics segments are mapped files named "orvex_<program>_<slot>" in the
// slot directory, created with mode 0660; the wrapper itself does not use
// them.
#ifndef TQ_RUNTIME_GRAPHICS_H
#define TQ_RUNTIME_GRAPHICS_H

#include "runtime/orvex_api.h"

// Writes the file with the current time and the status flags at this moment.
// 0, or the atomic writer's error (errno tells why); the previous file then
// stays as it was.
int orvex_save_graphics_status(double cpu_time, double elapsed_time, double fraction_done);
// 0, ERR_FOPEN (no file; outputs untouched) or ERR_XML_PARSE (outputs hold
// what was read before the failure). Fields of status the file does not carry
// are 0.
int orvex_load_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                               double* fraction_done, ORVEX_STATUS* status);
// "orvex_<prog_name>_<slot>" into out (4096 bytes).
void orvex_graphics_segment_name(const char* prog_name, char* out);
// The mapped memory, or null.
void* orvex_create_graphics_segment(const char* prog_name, int size);
void* orvex_attach_graphics_segment(const char* prog_name);

#endif  // TQ_RUNTIME_GRAPHICS_H
