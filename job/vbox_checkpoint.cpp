// The checkpoint file and the two port-report files of the slot directory.
#include "job/vbox_checkpoint.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>
#include <cmath>
#include <string>

#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/os_handles.h"
#include "support/wrapper_log.h"
#include "support/xml.h"

namespace {

const char CHECKPOINT_FILENAME[] = "vbox_checkpoint.xml";
const char WEBAPI_FILENAME[] = "vbox_webapi.xml";
const char REMOTE_DESKTOP_FILENAME[] = "vbox_remote_desktop.xml";

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sized to the text: "%f" of a large double alone runs to hundreds of
// digits, and a cut text would be a torn checkpoint.
std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  int n = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(n));
  }
  va_end(args);
  return text;
}

// The atomic write, logged with its reason when it fails.
int write_state_file(const char* name, const std::string& text) {
  int rc = atomic_write_file(name, text);
  if (rc) wrapper_log("ERROR: Cannot write %s: %s (%d)", name, strerror(errno), rc);
  return rc;
}

// Times are finite and not negative, ports 0..65535: anything else in the
// file (or handed to the writer) cannot be right and becomes 0, once logged.
double sane_time(double value, const char* element) {
  if (std::isfinite(value) && value >= 0) return value;
  wrapper_log("ERROR: checkpoint: %s %g cannot be right; using 0", element, value);
  return 0;
}

int sane_port(int value, const char* element) {
  if (value >= 0 && value <= 65535) return value;
  wrapper_log("ERROR: checkpoint: %s %d is not a TCP port; using 0", element, value);
  return 0;
}

}  // namespace

VBOX_CHECKPOINT::VBOX_CHECKPOINT() { clear(); }

VBOX_CHECKPOINT::~VBOX_CHECKPOINT() {}

void VBOX_CHECKPOINT::clear() {
  elapsed_time = 0;
  cpu_time = 0;
  webapi_port = 0;
  remote_desktop_port = 0;
}

namespace {

// The shortest text that reads back as the same double ("0.2", never
// "0.20000000000000001").
std::string shortest_text(double v) {
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

int VBOX_CHECKPOINT::write() {
  // Replaced atomically: a crash or a full disk while writing leaves the
  // previous checkpoint whole. Times are written as the shortest text that
  // reads back equal.
  int rc =
      write_state_file(CHECKPOINT_FILENAME,
                       format_text("<vbox_checkpoint>\n"
                                   "    <elapsed_time>%s</elapsed_time>\n"
                                   "    <cpu_time>%s</cpu_time>\n"
                                   "    <webapi_port>%d</webapi_port>\n"
                                   "    <remote_desktop_port>%d</remote_desktop_port>\n"
                                   "</vbox_checkpoint>\n",
                                   shortest_text(sane_time(elapsed_time, "elapsed_time")).c_str(),
                                   shortest_text(sane_time(cpu_time, "cpu_time")).c_str(),
                                   sane_port(webapi_port, "webapi_port"),
                                   sane_port(remote_desktop_port, "remote_desktop_port")));
  // The port reports keep the ports of the first write for the whole task; a
  // missing one is written again at the next checkpoint.
  if (!orvex_file_exists(WEBAPI_FILENAME)) {
    int port_rc = write_state_file(
        WEBAPI_FILENAME,
        format_text("<webapi>\n  <host_port>%d</host_port>\n</webapi>\n", webapi_port));
    if (!rc) rc = port_rc;
  }
  if (!orvex_file_exists(REMOTE_DESKTOP_FILENAME)) {
    int port_rc = write_state_file(
        REMOTE_DESKTOP_FILENAME,
        format_text("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
                    remote_desktop_port));
    if (!rc) rc = port_rc;
  }
  return rc;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
  elapsed_time = elapsed;
  cpu_time = cpu;
  return write();
}

int VBOX_CHECKPOINT::parse() {
  int rc = parse_file();
  elapsed_time = sane_time(elapsed_time, "elapsed_time");
  cpu_time = sane_time(cpu_time, "cpu_time");
  webapi_port = sane_port(webapi_port, "webapi_port");
  remote_desktop_port = sane_port(remote_desktop_port, "remote_desktop_port");
  return rc;
}

int VBOX_CHECKPOINT::parse_file() {
  unique_file file(orvex_fopen(CHECKPOINT_FILENAME, "r"));
  if (!file) return ERR_FOPEN;
  IO_STREAM in;
  in.attach_file(file.get());
  XML_READER xp(&in);
  if (!xp.read_start_tag("vbox_checkpoint")) return ERR_XML_PARSE;
  while (!xp.read_tag()) {
    if (!xp.token_is_tag) {
      wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.token);
      continue;
    }
    if (xp.match_tag("/vbox_checkpoint")) return 0;
    if (xp.parse_double("elapsed_time", elapsed_time)) continue;
    if (xp.parse_double("cpu_time", cpu_time)) continue;
    if (xp.parse_int("webapi_port", webapi_port)) continue;
    if (xp.parse_int("remote_desktop_port", remote_desktop_port)) continue;
    wrapper_log("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.token);
  }
  return ERR_XML_PARSE;
}
