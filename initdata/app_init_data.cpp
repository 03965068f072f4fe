// init_data.xml: the record, its parser and writer, copies, and the
// resolution of logical file names through soft-link files.
#include "initdata/app_init_data.h"

#include <stdlib.h>
#include <string.h>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/xml.h"

// The null initializer has to come before clear(), which frees project_preferences; without it the
// very first clear would pass an indeterminate pointer to free.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// Both clear() and copy() free the old project_preferences, so the pointer starts as null here
// too. The new record ends up with its own duplicate of the text, so the two records can be
// destroyed in either order.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
  clear();
  copy(other);
}

// Assigning a record to itself is a no-op. Otherwise copy() releases the text this record held
// before and takes a duplicate of the other one.
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
  if (this != &other) copy(other);
  return *this;
}

// The text is the one piece of heap memory released by hand here; free accepts null, so a record
// without project preferences needs no test.
APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

// Puts a record into the state the parser starts from, so a field missing from the file keeps the
// value set here. The pointer must be null or heap text from malloc or strdup when this is called.
// A new field needs a line here, in copy(), in the parser and in the writer; if it is forgotten
// here, a reused record carries the value of the previous file.
void APP_INIT_DATA::clear() {
  // Releasing here (instead of leaving it to every caller) means a clear can
  // never leak the text.
  free(project_preferences);
  // Nulling after the free lets clear() run again, or the destructor follow, without freeing the
  // same text twice.
  project_preferences = nullptr;
  major_version = 0;
  minor_version = 0;
  release = 0;
  app_version = 0;
  // Ending the string at its first byte is enough for the text fields: copy() stops at the
  // terminator, and the writer tests the first byte to decide whether to leave out an optional
  // element.
  app_name[0] = 0;
  symstore[0] = 0;
  acct_mgr_url[0] = 0;
  userid = 0;
  teamid = 0;
  hostid = 0;
  user_name[0] = 0;
  team_name[0] = 0;
  project_dir[0] = 0;
  orvex_dir[0] = 0;
  wu_name[0] = 0;
  result_name[0] = 0;
  authenticator[0] = 0;
  slot = 0;
  client_pid = 0;
  user_total_credit = 0;
  user_expavg_credit = 0;
  host_total_credit = 0;
  host_expavg_credit = 0;
  resource_share_fraction = 0;
  // A fresh host record, so coprocessors of an earlier parse do not linger.
  host_info.coprocs.clear();
  for (OPENCL_CPU_INFO& p : host_info.opencl_cpu_prop) p.clear();
  host_info.clear();
  proxy_info.clear();
  // Preferences fall back to their defaults rather than to zeros, so a file without a
  // global_preferences element still yields usable settings.
  global_preferences.set_defaults();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = 0;
  rsc_fpops_bound = 0;
  rsc_memory_bound = 0;
  rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = 0;
  fraction_done_end = 0;
  gpu_type[0] = 0;
  // Device numbers count from 0, so -1 marks that none was assigned; zero would name the first
  // device.
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

// Every field is copied by hand because the record owns heap text, and a plain member copy would
// leave two records freeing the same pointer. The source is not changed.
void APP_INIT_DATA::copy(const APP_INIT_DATA& a) {
  // Duplicate first: copying a record onto itself then still works.
  char* prefs = a.project_preferences ? strdup(a.project_preferences) : nullptr;
  free(project_preferences);
  project_preferences = prefs;

  major_version = a.major_version;
  minor_version = a.minor_version;
  release = a.release;
  app_version = a.app_version;
  // Source and destination arrays have the same size, so a terminated source text is never cut.
  strlcpy(app_name, a.app_name, sizeof(app_name));
  strlcpy(symstore, a.symstore, sizeof(symstore));
  strlcpy(acct_mgr_url, a.acct_mgr_url, sizeof(acct_mgr_url));
  userid = a.userid;
  teamid = a.teamid;
  hostid = a.hostid;
  strlcpy(user_name, a.user_name, sizeof(user_name));
  strlcpy(team_name, a.team_name, sizeof(team_name));
  strlcpy(project_dir, a.project_dir, sizeof(project_dir));
  strlcpy(orvex_dir, a.orvex_dir, sizeof(orvex_dir));
  strlcpy(wu_name, a.wu_name, sizeof(wu_name));
  strlcpy(result_name, a.result_name, sizeof(result_name));
  strlcpy(authenticator, a.authenticator, sizeof(authenticator));
  slot = a.slot;
  client_pid = a.client_pid;
  user_total_credit = a.user_total_credit;
  user_expavg_credit = a.user_expavg_credit;
  host_total_credit = a.host_total_credit;
  host_expavg_credit = a.host_expavg_credit;
  resource_share_fraction = a.resource_share_fraction;
  // memcpy must not be given overlapping memory, so these three are skipped when the record is
  // copied onto itself. They are copied byte by byte, which holds only while their types own no
  // memory and keep no pointers into themselves; an owning member added to one of them would end
  // up shared by both records.
  if (this != &a) {
    memcpy(static_cast<void*>(&host_info), &a.host_info, sizeof(host_info));
    memcpy(static_cast<void*>(&proxy_info), &a.proxy_info, sizeof(proxy_info));
    memcpy(static_cast<void*>(&global_preferences), &a.global_preferences,
           sizeof(global_preferences));
  }
  starting_elapsed_time = a.starting_elapsed_time;
  using_sandbox = a.using_sandbox;
  vm_extensions_disabled = a.vm_extensions_disabled;
  rsc_fpops_est = a.rsc_fpops_est;
  rsc_fpops_bound = a.rsc_fpops_bound;
  rsc_memory_bound = a.rsc_memory_bound;
  rsc_disk_bound = a.rsc_disk_bound;
  computation_deadline = a.computation_deadline;
  fraction_done_start = a.fraction_done_start;
  fraction_done_end = a.fraction_done_end;
  strlcpy(gpu_type, a.gpu_type, sizeof(gpu_type));
  gpu_device_num = a.gpu_device_num;
  gpu_opencl_dev_index = a.gpu_opencl_dev_index;
  gpu_usage = a.gpu_usage;
  ncpus = a.ncpus;
  vbox_window = a.vbox_window;
  checkpoint_period = a.checkpoint_period;
  shm_key = a.shm_key;
  wu_cpu_time = a.wu_cpu_time;
}

// Reads one token at a time and hands each tag to the first branch that recognizes it. The file
// stays open and belongs to the caller. An error after the start tag leaves the record partly
// filled, so its contents count only when the result is 0.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  IO_STREAM in;
  in.attach_file(f);
  XML_READER xp(&in);
  // This test runs before aid.clear(), so a file without the start tag leaves the caller's record
  // as it was.
  if (!xp.read_start_tag("app_init_data")) {
    fprintf(stderr, "%s: no start tag in app init data\n", format_local_time(dtime()));
    return ERR_XML_PARSE;
  }
  aid.clear();
  // A file that gives no fraction range means the task covers all of its progress, 0 to 1. clear()
  // sets the end to 0, which would be an empty range, so the end has to be set after it; elements
  // found later in the file override both values.
  aid.fraction_done_start = 0;
  aid.fraction_done_end = 1;

  for (;;) {
    // A nonzero result means no further token could be read. Reaching it before the end tag makes
    // the file incomplete, and it is rejected even if every field seen so far was good.
    if (xp.read_tag()) {
      fprintf(stderr, "%s: parse_init_data_file: no end tag\n", format_local_time(dtime()));
      return ERR_XML_PARSE;
    }
    if (!xp.token_is_tag) {
      // Never the text itself: a torn or malformed file can put the rest of
      // a password or of the account key here, after any element.
      fprintf(stderr, "%s: unexpected text in init_data.xml: %zu bytes skipped\n",
              format_local_time(dtime()), strlen(xp.token));
      continue;
    }
    // The loop has no other successful exit, so anything after the end tag is left unread.
    if (xp.match_tag("/app_init_data")) return 0;
    if (xp.match_tag("project_preferences")) {
      // A second element replaces the first without leaking it.
      char* text = nullptr;
      // The element is read from f directly, while xp reads the same f through its stream. This
      // relies on both sharing one file position, just past the start tag. On an error the
      // function returns before the free below, so the record still owns its earlier text.
      int rc = dup_element(f, "project_preferences", &text);
      if (rc) return rc;
      free(aid.project_preferences);
      aid.project_preferences = text;
      continue;
    }
    if (xp.match_tag("global_preferences")) {
      bool found_venue;
      PREFS_MASK mask;
      // The nested parser goes on with the same xp, and this loop resumes where it stops. The
      // parser requires the venue flag and the mask as outputs; neither is used here. Its error
      // ends the whole parse.
      int rc = aid.global_preferences.parse(xp, "", found_venue, mask);
      if (rc) return rc;
      continue;
    }
    if (xp.match_tag("host_info")) {
      aid.host_info.parse(xp, false);
      continue;
    }
    if (xp.match_tag("proxy_info")) {
      aid.proxy_info.parse(xp);
      continue;
    }
    // Each parse call returns true when the current tag is its own, and the loop then moves to the
    // next token; otherwise the next name is tried. Names are distinct, so the order of these
    // lines does not affect the result.
    if (xp.parse_int("major_version", aid.major_version)) continue;
    if (xp.parse_int("minor_version", aid.minor_version)) continue;
    if (xp.parse_int("release", aid.release)) continue;
    if (xp.parse_int("app_version", aid.app_version)) continue;
    if (xp.parse_text("app_name", aid.app_name, sizeof(aid.app_name))) continue;
    if (xp.parse_text("symstore", aid.symstore, sizeof(aid.symstore))) continue;
    if (xp.parse_text("acct_mgr_url", aid.acct_mgr_url, sizeof(aid.acct_mgr_url))) continue;
    if (xp.parse_int("userid", aid.userid)) continue;
    if (xp.parse_int("teamid", aid.teamid)) continue;
    if (xp.parse_int("hostid", aid.hostid)) continue;
    // The client escapes these two once more than the others.
    if (xp.parse_text("user_name", aid.user_name, sizeof(aid.user_name))) {
      // Done in place, which fits because an unescaped text is never longer than its escaped form.
      unescape_xml(aid.user_name);
      continue;
    }
    if (xp.parse_text("team_name", aid.team_name, sizeof(aid.team_name))) {
      unescape_xml(aid.team_name);
      continue;
    }
    if (xp.parse_text("project_dir", aid.project_dir, sizeof(aid.project_dir))) continue;
    if (xp.parse_text("orvex_dir", aid.orvex_dir, sizeof(aid.orvex_dir))) continue;
    if (xp.parse_text("authenticator", aid.authenticator, sizeof(aid.authenticator))) continue;
    if (xp.parse_text("wu_name", aid.wu_name, sizeof(aid.wu_name))) continue;
    if (xp.parse_text("result_name", aid.result_name, sizeof(aid.result_name))) continue;
    if (xp.parse_int("shm_key", aid.shm_key)) continue;
    if (xp.parse_int("slot", aid.slot)) continue;
    if (xp.parse_int("client_pid", aid.client_pid)) continue;
    if (xp.parse_double("user_total_credit", aid.user_total_credit)) continue;
    if (xp.parse_double("user_expavg_credit", aid.user_expavg_credit)) continue;
    if (xp.parse_double("host_total_credit", aid.host_total_credit)) continue;
    if (xp.parse_double("host_expavg_credit", aid.host_expavg_credit)) continue;
    if (xp.parse_double("resource_share_fraction", aid.resource_share_fraction)) continue;
    if (xp.parse_double("rsc_fpops_est", aid.rsc_fpops_est)) continue;
    if (xp.parse_double("rsc_fpops_bound", aid.rsc_fpops_bound)) continue;
    if (xp.parse_double("rsc_memory_bound", aid.rsc_memory_bound)) continue;
    if (xp.parse_double("rsc_disk_bound", aid.rsc_disk_bound)) continue;
    if (xp.parse_double("computation_deadline", aid.computation_deadline)) continue;
    if (xp.parse_double("wu_cpu_time", aid.wu_cpu_time)) continue;
    if (xp.parse_double("starting_elapsed_time", aid.starting_elapsed_time)) continue;
    if (xp.parse_bool("using_sandbox", aid.using_sandbox)) continue;
    if (xp.parse_bool("vm_extensions_disabled", aid.vm_extensions_disabled)) continue;
    if (xp.parse_double("checkpoint_period", aid.checkpoint_period)) continue;
    if (xp.parse_text("gpu_type", aid.gpu_type, sizeof(aid.gpu_type))) continue;
    if (xp.parse_int("gpu_device_num", aid.gpu_device_num)) continue;
    if (xp.parse_int("gpu_opencl_dev_index", aid.gpu_opencl_dev_index)) continue;
    if (xp.parse_double("gpu_usage", aid.gpu_usage)) continue;
    if (xp.parse_double("ncpus", aid.ncpus)) continue;
    if (xp.parse_double("fraction_done_start", aid.fraction_done_start)) continue;
    if (xp.parse_double("fraction_done_end", aid.fraction_done_end)) continue;
    if (xp.parse_bool("vbox_window", aid.vbox_window)) continue;
    // An element no branch knows is skipped instead of failing the file, so additions to the
    // format do not break this reader.
    xp.skip_element(xp.token, false, "parse_init_data_file");
  }
}

// Writes to the current position of f and neither closes nor flushes it. Numbers and flags are
// always written, while most texts are left out when empty; the parser then gives those the empty
// value from clear().
int write_init_data(FILE* f, const APP_INIT_DATA& aid) {
  fprintf(f,
          "<app_init_data>\n"
          "<major_version>%d</major_version>\n"
          "<minor_version>%d</minor_version>\n"
          "<release>%d</release>\n"
          "<app_version>%d</app_version>\n"
          "<userid>%d</userid>\n"
          "<teamid>%d</teamid>\n"
          "<hostid>%d</hostid>\n",
          aid.major_version, aid.minor_version, aid.release, aid.app_version, aid.userid,
          aid.teamid, aid.hostid);
  if (aid.app_name[0]) fprintf(f, "<app_name>%s</app_name>\n", aid.app_name);
  if (aid.symstore[0]) fprintf(f, "<symstore>%s</symstore>\n", aid.symstore);
  if (aid.acct_mgr_url[0]) fprintf(f, "<acct_mgr_url>%s</acct_mgr_url>\n", aid.acct_mgr_url);
  if (aid.project_preferences && aid.project_preferences[0]) {
    fprintf(f, "<project_preferences>\n%s</project_preferences>\n", aid.project_preferences);
  }
  // Large enough for either name: at most 255 characters, each growing to at most 6 when escaped,
  // make 1530 plus the terminator.
  char buf[2048];
  if (aid.team_name[0]) {
    escape_xml(aid.team_name, buf, sizeof(buf));
    fprintf(f, "<team_name>%s</team_name>\n", buf);
  }
  if (aid.user_name[0]) {
    escape_xml(aid.user_name, buf, sizeof(buf));
    fprintf(f, "<user_name>%s</user_name>\n", buf);
  }
  if (aid.project_dir[0]) fprintf(f, "<project_dir>%s</project_dir>\n", aid.project_dir);
  if (aid.orvex_dir[0]) fprintf(f, "<orvex_dir>%s</orvex_dir>\n", aid.orvex_dir);
  if (aid.authenticator[0]) fprintf(f, "<authenticator>%s</authenticator>\n", aid.authenticator);
  if (aid.wu_name[0]) fprintf(f, "<wu_name>%s</wu_name>\n", aid.wu_name);
  if (aid.result_name[0]) fprintf(f, "<result_name>%s</result_name>\n", aid.result_name);
  fprintf(f, "<shm_key>%d</shm_key>\n", aid.shm_key);
  // Values and format lines are matched by position alone, so a new element needs its argument at
  // the same place in the list. %f keeps six decimals: 0.1234567 is written as 0.123457, so very
  // small fractions do not come back exactly. Flags are written as 1 or 0.
  fprintf(f,
          "<slot>%d</slot>\n"
          "<client_pid>%d</client_pid>\n"
          "<wu_cpu_time>%f</wu_cpu_time>\n"
          "<starting_elapsed_time>%f</starting_elapsed_time>\n"
          "<using_sandbox>%d</using_sandbox>\n"
          "<vm_extensions_disabled>%d</vm_extensions_disabled>\n"
          "<user_total_credit>%f</user_total_credit>\n"
          "<user_expavg_credit>%f</user_expavg_credit>\n"
          "<host_total_credit>%f</host_total_credit>\n"
          "<host_expavg_credit>%f</host_expavg_credit>\n"
          "<resource_share_fraction>%f</resource_share_fraction>\n"
          "<checkpoint_period>%f</checkpoint_period>\n"
          "<fraction_done_start>%f</fraction_done_start>\n"
          "<fraction_done_end>%f</fraction_done_end>\n"
          "<gpu_type>%s</gpu_type>\n"
          "<gpu_device_num>%d</gpu_device_num>\n"
          "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
          "<gpu_usage>%f</gpu_usage>\n"
          "<ncpus>%f</ncpus>\n"
          "<rsc_fpops_est>%f</rsc_fpops_est>\n"
          "<rsc_fpops_bound>%f</rsc_fpops_bound>\n"
          "<rsc_memory_bound>%f</rsc_memory_bound>\n"
          "<rsc_disk_bound>%f</rsc_disk_bound>\n"
          "<computation_deadline>%f</computation_deadline>\n"
          "<vbox_window>%d</vbox_window>\n",
          aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time,
          aid.using_sandbox ? 1 : 0, aid.vm_extensions_disabled ? 1 : 0, aid.user_total_credit,
          aid.user_expavg_credit, aid.host_total_credit, aid.host_expavg_credit,
          aid.resource_share_fraction, aid.checkpoint_period, aid.fraction_done_start,
          aid.fraction_done_end, aid.gpu_type, aid.gpu_device_num, aid.gpu_opencl_dev_index,
          aid.gpu_usage, aid.ncpus, aid.rsc_fpops_est, aid.rsc_fpops_bound, aid.rsc_memory_bound,
          aid.rsc_disk_bound, aid.computation_deadline, aid.vbox_window ? 1 : 0);
  // The stream wraps the same FILE, so the three nested elements land after the lines printed
  // above and before the end tag.
  IO_STREAM out;
  out.attach_file(f);
  aid.host_info.write(out, true, true);
  aid.proxy_info.write(out);
  aid.global_preferences.write(out);
  // Must come last: the parser stops here, and it rejects a file whose writing was cut short
  // before this line.
  fprintf(f, "</app_init_data>\n");
  // Failed writes do not change the result; they show only in the error state of f, which the
  // caller still holds.
  return 0;
}

namespace {

// First line of a soft-link file, or empty when the name is a symbolic link
// (opened as it is later) or no readable file.
bool read_soft_link_line(const char* logical_name, char* line, int size) {
  // Opening a symbolic link would read its target, and a target that happens to begin with a
  // soft-link line would then be mistaken for the link itself.
  if (is_symlink(logical_name)) return false;
  FILE* f = orvex_fopen(logical_name, "r");
  // A missing file is no error: the caller keeps the logical name, which also suits an output file
  // that does not exist yet.
  if (!f) return false;
  line[0] = 0;
  // Takes at most size - 1 characters, 511 for both callers, and nothing beyond the first line, so
  // an element further down does not count. An empty file gives null, which the return below tests
  // before it looks at the text.
  char* got = fgets(line, size, f);
  fclose(f);
  return got && strstr(line, "<soft_link>");
}

}  // namespace

// Follows one level only: the name found is not resolved again. If the first line of in.dat holds
// a soft_link element with the text ../p/in_7, the result is ../p/in_7; if in.dat is ordinary
// data, the result is in.dat.
int orvex_resolve_logical_name(const char* logical_name, std::string& physical_name) {
  if (!logical_name) return ERR_NULL_POINTER;
  // Set first, so every path that finds no link already has its answer.
  physical_name = logical_name;
  char line[512];
  if (read_soft_link_line(logical_name, line, sizeof(line))) {
    line_parse_string(line, "<soft_link>", physical_name);
  }
  return 0;
}

int orvex_resolve_logical_name(const char* logical_name, char* physical_name, int len) {
  if (!logical_name || !physical_name) return ERR_NULL_POINTER;
  // With no room nothing is written, not even a terminator, and the result is still 0. The test
  // also keeps a negative length from becoming a huge size in the cast below.
  if (len <= 0) return 0;
  // A name that does not fit is cut to len - 1 characters without an error: with len 8, input.dat
  // becomes input.d.
  strlcpy(physical_name, logical_name, static_cast<size_t>(len));
  char line[512];
  if (read_soft_link_line(logical_name, line, sizeof(line))) {
    line_parse_text(line, "<soft_link>", physical_name, len);
  }
  return 0;
}
