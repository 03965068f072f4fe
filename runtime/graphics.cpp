// The graphics status file and per-slot graphics segments.
#include "runtime/graphics.h"

#include <sys/stat.h>

#include <cstdio>

#include "runtime/runtime_internal.h"
#include "runtime/shmem.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/proc_util.h"
#include "support/xml.h"

namespace {

// Carries progress figures and runtime flags to another process through a small XML file, and maps
// per-slot memory files under a shared naming scheme. Saving and loading meet only in the file
// name and the tag names, so a tag changed in one must be changed in the other. Loading hands the
// nested status element to a helper that reads on from the same tag stream. Creating and attaching
// a segment derive the same relative name, so both sides need the same program name, slot and
// current directory.
const char kGraphicsStatusFile[] = "graphics_status.xml";

// Reads the nested status element; false at end of input.
bool parse_status_element(XML_READER& xp, ORVEX_STATUS& s) {
  // Reads through the closing tag, so the caller's loop resumes at the element that follows.
  while (!xp.read_tag()) {
    if (xp.match_tag("/orvex_status")) return true;
    if (xp.parse_int("no_heartbeat", s.no_heartbeat)) continue;
    if (xp.parse_int("suspended", s.suspended)) continue;
    if (xp.parse_int("quit_request", s.quit_request)) continue;
    if (xp.parse_int("abort_request", s.abort_request)) continue;
    if (xp.parse_int("network_suspended", s.network_suspended)) continue;
  }
  return false;
}

}  // namespace

int orvex_save_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
  // Each flag is loaded on its own, so the five values are not one joint snapshot.
  const ORVEX_STATUS_FLAGS& f = orvex_status_flags();
  char buf[2048];
  int n = snprintf(buf, sizeof buf,
                   "<graphics_status>\n"
                   "    <updated_time>%f</updated_time>\n"
                   "    <cpu_time>%f</cpu_time>\n"
                   "    <elapsed_time>%f</elapsed_time>\n"
                   "    <fraction_done>%f</fraction_done>\n"
                   "    <orvex_status>\n"
                   "        <no_heartbeat>%d</no_heartbeat>\n"
                   "        <suspended>%d</suspended>\n"
                   "        <quit_request>%d</quit_request>\n"
                   "        <abort_request>%d</abort_request>\n"
                   "        <network_suspended>%d</network_suspended>\n"
                   "    </orvex_status>\n"
                   "</graphics_status>\n",
                   dtime(), cpu_time, elapsed_time, fraction_done, f.no_heartbeat.load(),
                   f.suspended.load(), f.quit_request.load(), f.abort_request.load(),
                   f.network_suspended.load());
  // snprintf returns the length the whole text needs: 2047 still fits with its terminator, 2048 or
  // more means it was cut, and the existing file is then left alone.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return ERR_BUFFER_OVERFLOW;
  // Written beside and renamed, so a reader never sees half a file.
  return atomic_write_file(kGraphicsStatusFile, buf, static_cast<size_t>(n));
}

int orvex_load_graphics_status(double* updated_time, double* cpu_time, double* elapsed_time,
                               double* fraction_done, ORVEX_STATUS* status) {
  FILE* f = orvex_fopen(kGraphicsStatusFile, "r");
  if (!f) return ERR_FOPEN;
  *updated_time = *cpu_time = *elapsed_time = *fraction_done = 0;
  *status = ORVEX_STATUS{};
  IO_STREAM in;
  in.attach_file(f);
  XML_READER xp(&in);
  // Only the closing root tag turns this into 0; a wrong root or input that ends early keeps the
  // error.
  int rc = ERR_XML_PARSE;
  if (xp.read_start_tag("graphics_status")) {
    while (!xp.read_tag()) {
      if (!xp.token_is_tag) continue;
      if (xp.match_tag("/graphics_status")) {
        rc = 0;
        break;
      }
      if (xp.parse_double("updated_time", *updated_time)) continue;
      if (xp.parse_double("cpu_time", *cpu_time)) continue;
      if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
      if (xp.parse_double("fraction_done", *fraction_done)) continue;
      // A completed status element makes this condition false and the loop goes on; unknown tags
      // pass through here unreported.
      if (xp.match_tag("orvex_status") && !parse_status_element(xp, *status)) break;
    }
  }
  fclose(f);
  return rc;
}

void orvex_graphics_segment_name(const char* prog_name, char* out) {
  // Only the slot number: a whole copy of the init data (some 45 KB) would
  // not fit the timer thread's stack, where an application callback may ask.
  RUNTIME_STATE& rt = runtime_state();
  int slot;
  {
    RUNTIME_LOCK hold(rt.init_data_lock);
    slot = rt.init_data.slot;
  }
  // The bound is the size the caller's buffer must have. Program "viewer" in slot 3 gives
  // "orvex_viewer_3".
  snprintf(out, 4096, "orvex_%s_%d", prog_name, slot);
}

void* orvex_create_graphics_segment(const char* prog_name, int size) {
  char name[4096];
  orvex_graphics_segment_name(prog_name, name);
  void* p = nullptr;
  // The size is tested before the cast, which would turn -1 into an enormous size_t.
  if (size <= 0 || mmap_file_create(name, static_cast<size_t>(size), &p)) return nullptr;
  chmod(name, 0660);
  return p;
}

void* orvex_attach_graphics_segment(const char* prog_name) {
  char name[4096];
  orvex_graphics_segment_name(prog_name, name);
  void* p = nullptr;
  // The mapped length is not passed on, so the caller must already know it.
  if (mmap_file_attach(name, &p)) return nullptr;
  return p;
}
