// Global preferences and proxy settings: defaults, parsers, writers.
#include "initdata/prefs.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "support/error_numbers.h"
#include "support/proc_util.h"
#include "support/xml.h"

// ---------------------------------------------------------------- hours

bool HOUR_SPAN::suspended_at(double hour) const {
  // Equal hours mean no restriction at all, which is what the cleared span of 0 to 0 relies on.
  // The span 0 to 24 says the same thing explicitly.
  if (start_hour == end_hour) return false;
  if (start_hour == 0 && end_hour == 24) return false;
  // The reversed full day, 24 to 0, means the activity is suspended at every hour.
  if (start_hour == 24 && end_hour == 0) return true;
  // The span gives the hours when activity is allowed, so being outside it means suspended. With 9
  // to 17, 8.5 and 17.5 are suspended while 9 and 17 are not. With 22 to 6 the wrapped test below
  // applies: 12 is suspended, 23 and 3 are not, and 6 is suspended again.
  if (start_hour < end_hour) return hour < start_hour || hour > end_hour;
  // The span wraps past midnight.
  return hour >= end_hour && hour < start_hour;
}

HOUR_SCHEDULE::HOUR_SCHEDULE() { clear(); }

// Zero hours in every_day make suspended_at answer false, so a cleared schedule restricts nothing.
// With no day marked present, each weekday falls back to every_day.
void HOUR_SCHEDULE::clear() {
  every_day = HOUR_SPAN{false, 0, 0};
  for (HOUR_SPAN& d : days) d = HOUR_SPAN{false, 0, 0};
}

// Takes seconds since the epoch and judges them in the machine's local time zone. A weekday entry
// replaces every_day completely and the two are never combined, so a present day with equal hours
// lifts the general restriction for that day. If the time cannot be converted, the answer is not
// suspended.
bool HOUR_SCHEDULE::suspended_now(double now) const {
  time_t t = static_cast<time_t>(now);
  struct tm tm;
  if (!localtime_r(&t, &tm)) return false;
  // The time of day becomes fractional hours to match the units of the spans: 13:30:00 gives
  // (46800 + 1800 + 0) / 3600 = 13.5.
  double hour = (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) / 3600.0;
  const HOUR_SPAN& span = (tm.tm_wday >= 0 && tm.tm_wday < 7 && days[tm.tm_wday].present)
                              ? days[tm.tm_wday]
                              : every_day;
  return span.suspended_at(hour);
}

// Days are numbered as in tm_wday, 0 for Sunday to 6 for Saturday, and other numbers are ignored.
// The whole span is replaced and marked present, so from then on suspended_now no longer looks at
// every_day for that weekday.
void HOUR_SCHEDULE::set_day(int day, double start_hour, double end_hour) {
  if (day < 0 || day > 6) return;
  days[day] = HOUR_SPAN{true, start_hour, end_hour};
}

// The old hours stay in the entry, but without the present mark suspended_now ignores them and
// write_day_blocks leaves them out.
void HOUR_SCHEDULE::clear_day(int day) {
  if (day < 0 || day > 6) return;
  days[day].present = false;
}

// ---------------------------------------------------------------- mask

PREFS_MASK::PREFS_MASK() { clear(); }

// Writing zero bytes over the whole object works only while the mask holds nothing but plain
// flags; a member with its own constructor or a virtual method would be destroyed by it.
void PREFS_MASK::clear() { memset(this, 0, sizeof(*this)); }

// Compares raw bytes with a freshly cleared mask, so a new flag is covered without touching this
// method. That needs an object without padding bytes, which the assertion below guarantees.
bool PREFS_MASK::any_set() const {
  PREFS_MASK none;
  return memcmp(this, &none, sizeof(*this)) != 0;
}

// The count must be raised together with each flag added to the mask. A member of another type or
// any padding breaks the equality, and with it the byte comparison in any_set.
static_assert(sizeof(PREFS_MASK) == 34 * sizeof(bool), "PREFS_MASK holds only its flags");

// ---------------------------------------------------------------- GLOBAL_PREFS

GLOBAL_PREFS::GLOBAL_PREFS() {
  cpu_hours.clear();
  net_hours.clear();
  // Set here because reset leaves this flag alone: a later parse of a preferences file must not
  // lose it.
  override_file_present = false;
  reset();
}

// Covers the preference values only. The source, modification time, host_specific and
// override_file_present are left as they are, which lets parse_override call this in the middle of
// a file without forgetting where the preferences came from. Clearing the two schedules also drops
// their weekday entries.
void GLOBAL_PREFS::set_defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  confirm_before_connecting = true;
  cpu_scheduling_period_minutes = 60;
  cpu_hours.clear();
  cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  disk_interval = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  dont_verify_images = false;
  hangup_if_dialed = false;
  idle_time_to_run = 3;
  leave_apps_in_memory = false;
  max_bytes_sec_down = 0;
  max_bytes_sec_up = 0;
  max_cpus = 0;
  max_ncpus_pct = 0;
  net_hours.clear();
  network_wifi_only = false;
  ram_max_used_busy_fraction = 0.5;
  ram_max_used_idle_fraction = 0.9;
  run_gpu_if_user_active = false;
  run_if_user_active = true;
  run_on_batteries = false;
  suspend_cpu_usage = 25;
  suspend_if_no_recent_input = 0;
  vm_max_used_fraction = 0.75;
  work_buf_additional_days = 0.5;
  work_buf_min_days = 0.1;
}

// The full restart before a parse: the preference defaults plus the fields that identify the
// source of the preferences. override_file_present is deliberately outside its reach.
void GLOBAL_PREFS::reset() {
  set_defaults();
  source_project[0] = 0;
  source_scheduler[0] = 0;
  mod_time = 0;
  host_specific = false;
}

// Starts from the ordinary defaults and then replaces those that differ, so set_defaults has to
// run first or it would overwrite the values below.
void GLOBAL_PREFS::set_limit_defaults() {
  set_defaults();
  disk_max_used_gb = 100;
  disk_min_free_gb = 1;
  daily_xfer_limit_mb = 10000;
  daily_xfer_period_days = 30;
  max_bytes_sec_down = 102400;
  max_bytes_sec_up = 102400;
  cpu_hours.every_day.start_hour = 0;
  cpu_hours.every_day.end_hour = 23.983;
  net_hours.every_day.start_hour = 0;
  net_hours.every_day.end_hour = 23.983;
}

// Sets what an absent element means in a preferences file, which differs from the defaults for
// some flags: run_if_user_active and confirm_before_connecting default to true but become false
// when the file does not name them. It must therefore run after set_defaults and before any
// element is read.
void GLOBAL_PREFS::clear_flags_for_parse() {
  run_on_batteries = false;
  run_if_user_active = false;
  leave_apps_in_memory = false;
  confirm_before_connecting = false;
  hangup_if_dialed = false;
  dont_verify_images = false;
  network_wifi_only = true;
}

// Reads a complete set of preferences: everything is reset first, so nothing of the earlier
// contents survives except override_file_present. parse_override, called directly, instead lays
// the elements it finds over the present values.
int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue, bool& found_venue,
                        PREFS_MASK& mask) {
  reset();
  clear_flags_for_parse();
  return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

// A double preference with its mask flag; corrections are applied by the
// caller after a successful read.
bool parse_pref(XML_READER& xp, const char* name, double& value, bool& flag) {
  // The flag is only ever raised here, never lowered, so the mask collects the names seen over
  // many calls. It records that the element was given, even when the caller then corrects the
  // value.
  if (!xp.parse_double(name, value)) return false;
  flag = true;
  return true;
}

// The overload is picked by the type of the field, so changing the type of a preference also
// changes how its text is read.
bool parse_pref(XML_READER& xp, const char* name, bool& value, bool& flag) {
  if (!xp.parse_bool(name, value)) return false;
  flag = true;
  return true;
}

// Integer form, with the same rule: value read first, then the flag raised.
bool parse_pref(XML_READER& xp, const char* name, int& value, bool& flag) {
  if (!xp.parse_int(name, value)) return false;
  flag = true;
  return true;
}

}  // namespace

// Reads up to the closing tag, or up to the end of a venue that matches host_venue. Top-level
// elements are applied as they come and a matching venue then starts over from the defaults. At
// the end of input the result is ERR_XML_PARSE, and the fields and mask keep what was read until
// then.
int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue, bool& found_venue,
                                 PREFS_MASK& mask) {
  char attrs[256];
  bool in_venue = false;
  bool in_right_venue = false;
  found_venue = false;
  mask.clear();
  // A null venue is treated like an empty one, which matches no venue block.
  if (!host_venue) host_venue = "";

  while (!xp.read_tag(attrs, sizeof(attrs))) {
    if (!xp.token_is_tag) continue;
    // An XML declaration ahead of a preferences file is no element to skip.
    if (xp.token[0] == '?') continue;
    if (xp.match_tag("global_preferences")) continue;
    if (xp.match_tag("/global_preferences")) return 0;
    if (in_venue) {
      if (xp.match_tag("/venue")) {
        // The matching venue ends the parse at once. What follows it in the stream, including the
        // closing global_preferences tag, is left unread, so later top-level elements cannot
        // override the venue.
        if (in_right_venue) return 0;
        in_venue = false;
        continue;
      }
      // Inside another venue every token is dropped one at a time until its end tag; without this
      // its elements would be applied as top-level preferences.
      if (!in_right_venue) continue;
    } else if (strstr(xp.token, "venue")) {
      char venue_name[256];
      line_parse_attr(attrs, "name", venue_name, sizeof(venue_name));
      in_venue = true;
      // A host without a venue uses the top-level preferences only, so an
      // unnamed venue never matches it.
      if (host_venue[0] && !strcmp(venue_name, host_venue)) {
        // A venue replaces the top-level preferences instead of refining them. If the top level
        // sets run_on_batteries to 1 and the matching venue holds only a cpu_usage_limit of 50,
        // the result has run_on_batteries false, the limit 50, and a mask with cpu_usage_limit
        // alone. Clearing the mask together with the values keeps the two in step.
        set_defaults();
        clear_flags_for_parse();
        mask.clear();
        in_right_venue = true;
        found_venue = true;
      }
      continue;
    }

    // An element that no branch recognises is skipped as a whole, so that tags nested in it are
    // not mistaken for preferences.
    if (parse_element(xp, mask)) continue;
    xp.skip_element(xp.token, false, "GLOBAL_PREFS::parse_override");
  }
  return ERR_XML_PARSE;
}

// One preference element (its start tag read) into its field and the mask;
// false when the element is none of them.
bool GLOBAL_PREFS::parse_element(XML_READER& xp, PREFS_MASK& mask) {
  if (xp.parse_text("source_project", source_project, sizeof(source_project))) return true;
  if (xp.parse_text("source_scheduler", source_scheduler, sizeof(source_scheduler))) return true;
  if (xp.parse_double("mod_time", mod_time)) {
    // A modification time in the future is pulled back to the current time, as after a clock that
    // ran ahead.
    double now = dtime();
    if (mod_time > now) mod_time = now;
    return true;
  }
  if (parse_pref(xp, "battery_charge_min_pct", battery_charge_min_pct, mask.battery_charge_min_pct))
    return true;
  if (parse_pref(xp, "battery_max_temperature", battery_max_temperature,
                 mask.battery_max_temperature))
    return true;
  if (parse_pref(xp, "run_on_batteries", run_on_batteries, mask.run_on_batteries)) return true;
  if (parse_pref(xp, "run_if_user_active", run_if_user_active, mask.run_if_user_active))
    return true;
  if (parse_pref(xp, "run_gpu_if_user_active", run_gpu_if_user_active, mask.run_gpu_if_user_active))
    return true;
  if (parse_pref(xp, "idle_time_to_run", idle_time_to_run, mask.idle_time_to_run)) return true;
  if (parse_pref(xp, "suspend_if_no_recent_input", suspend_if_no_recent_input,
                 mask.suspend_if_no_recent_input))
    return true;
  if (parse_pref(xp, "suspend_cpu_usage", suspend_cpu_usage, mask.suspend_cpu_usage)) return true;
  if (parse_pref(xp, "start_hour", cpu_hours.every_day.start_hour, mask.start_hour)) return true;
  if (parse_pref(xp, "end_hour", cpu_hours.every_day.end_hour, mask.end_hour)) return true;
  if (parse_pref(xp, "net_start_hour", net_hours.every_day.start_hour, mask.net_start_hour))
    return true;
  if (parse_pref(xp, "net_end_hour", net_hours.every_day.end_hour, mask.net_end_hour)) return true;
  // The result of parse_day is not passed on: a block with a missing or bad day number is dropped
  // and the remaining preferences are still read. Weekday entries carry their own present marks
  // instead of mask flags.
  if (xp.match_tag("day_prefs")) {
    parse_day(xp);
    return true;
  }
  if (parse_pref(xp, "leave_apps_in_memory", leave_apps_in_memory, mask.leave_apps_in_memory))
    return true;
  if (parse_pref(xp, "confirm_before_connecting", confirm_before_connecting,
                 mask.confirm_before_connecting))
    return true;
  if (parse_pref(xp, "hangup_if_dialed", hangup_if_dialed, mask.hangup_if_dialed)) return true;
  if (parse_pref(xp, "dont_verify_images", dont_verify_images, mask.dont_verify_images))
    return true;
  // Here and in the branches below, a value out of range is corrected after the flag was raised,
  // so the preference still counts as given: -2 is stored as 0 and the mask flag is true.
  if (parse_pref(xp, "work_buf_min_days", work_buf_min_days, mask.work_buf_min_days)) {
    if (work_buf_min_days < 0) work_buf_min_days = 0;
    return true;
  }
  if (parse_pref(xp, "work_buf_additional_days", work_buf_additional_days,
                 mask.work_buf_additional_days)) {
    if (work_buf_additional_days < 0) work_buf_additional_days = 0;
    return true;
  }
  if (parse_pref(xp, "max_ncpus_pct", max_ncpus_pct, mask.max_ncpus_pct)) {
    if (max_ncpus_pct < 0) max_ncpus_pct = 0;
    if (max_ncpus_pct > 100) max_ncpus_pct = 100;
    return true;
  }
  if (parse_pref(xp, "max_cpus", max_cpus, mask.max_cpus)) {
    if (max_cpus < 0) max_cpus = 0;
    return true;
  }
  if (parse_pref(xp, "disk_interval", disk_interval, mask.disk_interval)) {
    if (disk_interval < 0) disk_interval = 0;
    return true;
  }
  if (parse_pref(xp, "cpu_scheduling_period_minutes", cpu_scheduling_period_minutes,
                 mask.cpu_scheduling_period_minutes)) {
    // Zero, negative and tiny periods fall back to the default of 60 minutes instead of being
    // clamped to the nearest limit.
    if (cpu_scheduling_period_minutes < 0.0001) cpu_scheduling_period_minutes = 60;
    return true;
  }
  if (parse_pref(xp, "disk_max_used_gb", disk_max_used_gb, mask.disk_max_used_gb)) return true;
  if (parse_pref(xp, "disk_max_used_pct", disk_max_used_pct, mask.disk_max_used_pct)) return true;
  if (parse_pref(xp, "disk_min_free_gb", disk_min_free_gb, mask.disk_min_free_gb)) return true;
  // Percentages in the file are kept as fractions in memory, so they pass through this scratch
  // variable: 75 becomes 0.75. The write methods multiply by 100 again. It holds a value only
  // after a read has succeeded.
  double dtemp;
  if (parse_pref(xp, "vm_max_used_pct", dtemp, mask.vm_max_used_pct)) {
    vm_max_used_fraction = dtemp / 100;
    return true;
  }
  if (parse_pref(xp, "ram_max_used_busy_pct", dtemp, mask.ram_max_used_busy_pct)) {
    // For the two memory percentages 0 means no reduction: it is read as 100 and stored as 1.0.
    // vm_max_used_pct above has no such rule, and its 0 stays 0.
    if (!dtemp) dtemp = 100;
    ram_max_used_busy_fraction = dtemp / 100;
    return true;
  }
  if (parse_pref(xp, "ram_max_used_idle_pct", dtemp, mask.ram_max_used_idle_pct)) {
    if (!dtemp) dtemp = 100;
    ram_max_used_idle_fraction = dtemp / 100;
    return true;
  }
  if (parse_pref(xp, "max_bytes_sec_up", max_bytes_sec_up, mask.max_bytes_sec_up)) {
    if (max_bytes_sec_up < 0) max_bytes_sec_up = 0;
    return true;
  }
  if (parse_pref(xp, "max_bytes_sec_down", max_bytes_sec_down, mask.max_bytes_sec_down)) {
    if (max_bytes_sec_down < 0) max_bytes_sec_down = 0;
    return true;
  }
  if (parse_pref(xp, "cpu_usage_limit", cpu_usage_limit, mask.cpu_usage_limit)) {
    if (cpu_usage_limit < 0) cpu_usage_limit = 0;
    if (cpu_usage_limit > 100) cpu_usage_limit = 100;
    return true;
  }
  // Read without parse_pref because a negative number must leave both the field and its flag
  // untouched. The element still counts as handled, so it returns true and is not skipped as
  // unknown.
  if (xp.parse_double("daily_xfer_limit_mb", dtemp)) {
    if (dtemp >= 0) {
      daily_xfer_limit_mb = dtemp;
      mask.daily_xfer_limit_mb = true;
    }
    return true;
  }
  int itemp;
  // Same rule as for the transfer limit: a negative period is consumed and ignored, while 0 is
  // accepted and flagged.
  if (xp.parse_int("daily_xfer_period_days", itemp)) {
    if (itemp >= 0) {
      daily_xfer_period_days = itemp;
      mask.daily_xfer_period_days = true;
    }
    return true;
  }
  if (xp.parse_bool("network_wifi_only", network_wifi_only)) return true;
  if (xp.parse_bool("host_specific", host_specific)) return true;
  return false;
}

// Collects the block into local variables and stores them only after its end tag and a check of
// the day number, so a truncated or invalid block changes neither schedule. The order of elements
// inside the block does not matter, and a second block for the same day replaces the spans it
// gives.
int GLOBAL_PREFS::parse_day(XML_READER& xp) {
  // Starts outside the valid range, so a block that never names its day is refused below instead
  // of landing on Sunday.
  int day_of_week = -1;
  bool has_cpu = false, has_net = false;
  double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
  for (;;) {
    if (xp.read_tag()) return ERR_XML_PARSE;
    if (!xp.token_is_tag) continue;
    if (xp.match_tag("/day_prefs")) break;
    if (xp.parse_int("day_of_week", day_of_week)) continue;
    // Either hour alone is enough to create the entry and the other stays 0. A lone start_hour of
    // 9 gives the span 9 to 0, which wraps: suspended from midnight to 9, allowed for the rest of
    // the day.
    if (xp.parse_double("start_hour", start_hour) || xp.parse_double("end_hour", end_hour)) {
      has_cpu = true;
      continue;
    }
    if (xp.parse_double("net_start_hour", net_start_hour) ||
        xp.parse_double("net_end_hour", net_end_hour)) {
      has_net = true;
      continue;
    }
    xp.skip_element(xp.token, true, "GLOBAL_PREFS::parse_day");
  }
  if (day_of_week < 0 || day_of_week > 6) return ERR_XML_PARSE;
  // The processor and network spans are stored independently, so a day may override one while the
  // other still follows every_day.
  if (has_cpu) cpu_hours.set_day(day_of_week, start_hour, end_hour);
  if (has_net) net_hours.set_day(day_of_week, net_start_hour, net_end_hour);
  return 0;
}

// A file that cannot be opened leaves the preferences as they were, and found_venue unset. Once it
// is open, parse resets everything first, so a file that ends too early leaves defaults mixed with
// the elements read before the end.
int GLOBAL_PREFS::parse_file(const char* filename, const char* host_venue, bool& found_venue) {
  FILE* f = fopen(filename, "re");
  if (!f) return ERR_FOPEN;
  IO_STREAM in;
  in.attach_file(f);
  XML_READER xp(&in);
  PREFS_MASK mask;
  // The result is kept until the file is closed, so success and failure both release it.
  int rc = parse(xp, host_venue, found_venue, mask);
  fclose(f);
  return rc;
}

namespace {

// Writes one block for each weekday that has an entry in either schedule, holding just the pairs
// that are present. An omitted pair matters: parse_day then creates no entry, and that day goes on
// following every_day. Hours are rounded to two decimals here, so 8.333333 is written as 8.33,
// while the everyday hours are written with six.
void write_day_blocks(IO_STREAM& out, const GLOBAL_PREFS& p) {
  for (int i = 0; i < 7; i++) {
    const HOUR_SPAN& cpu = p.cpu_hours.days[i];
    const HOUR_SPAN& net = p.net_hours.days[i];
    if (!cpu.present && !net.present) continue;
    out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", i);
    if (cpu.present) {
      out.printf("      <start_hour>%.02f</start_hour>\n      <end_hour>%.02f</end_hour>\n",
                 cpu.start_hour, cpu.end_hour);
    }
    if (net.present) {
      out.printf(
          "      <net_start_hour>%.02f</net_start_hour>\n"
          "      <net_end_hour>%.02f</net_end_hour>\n",
          net.start_hour, net.end_hour);
    }
    out.printf("   </day_prefs>\n");
  }
}

}  // namespace

// Writes the full set whatever a mask may say, in the names and units parse_element reads, so the
// fractions go out as percentages. The arguments must stay in the order of the format lines, with
// bools turned into 0 or 1 for %d. Not all of it is read back: parse_element has no branch for
// override_file_present.
int GLOBAL_PREFS::write(IO_STREAM& out) const {
  out.printf(
      "<global_preferences>\n"
      "   <source_project>%s</source_project>\n"
      "   <mod_time>%f</mod_time>\n"
      "   <battery_charge_min_pct>%f</battery_charge_min_pct>\n"
      "   <battery_max_temperature>%f</battery_max_temperature>\n"
      "   <run_on_batteries>%d</run_on_batteries>\n"
      "   <run_if_user_active>%d</run_if_user_active>\n"
      "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
      "   <suspend_if_no_recent_input>%f</suspend_if_no_recent_input>\n"
      "   <suspend_cpu_usage>%f</suspend_cpu_usage>\n"
      "   <start_hour>%f</start_hour>\n"
      "   <end_hour>%f</end_hour>\n"
      "   <net_start_hour>%f</net_start_hour>\n"
      "   <net_end_hour>%f</net_end_hour>\n"
      "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
      "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
      "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
      "   <dont_verify_images>%d</dont_verify_images>\n"
      "   <work_buf_min_days>%f</work_buf_min_days>\n"
      "   <work_buf_additional_days>%f</work_buf_additional_days>\n"
      "   <max_ncpus_pct>%f</max_ncpus_pct>\n"
      "   <cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n"
      "   <disk_interval>%f</disk_interval>\n"
      "   <disk_max_used_gb>%f</disk_max_used_gb>\n"
      "   <disk_max_used_pct>%f</disk_max_used_pct>\n"
      "   <disk_min_free_gb>%f</disk_min_free_gb>\n"
      "   <vm_max_used_pct>%f</vm_max_used_pct>\n"
      "   <ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n"
      "   <idle_time_to_run>%f</idle_time_to_run>\n"
      "   <max_bytes_sec_up>%f</max_bytes_sec_up>\n"
      "   <max_bytes_sec_down>%f</max_bytes_sec_down>\n"
      "   <cpu_usage_limit>%f</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
      "   <override_file_present>%d</override_file_present>\n"
      "   <network_wifi_only>%d</network_wifi_only>\n",
      source_project, mod_time, battery_charge_min_pct, battery_max_temperature,
      run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
      suspend_if_no_recent_input, suspend_cpu_usage, cpu_hours.every_day.start_hour,
      cpu_hours.every_day.end_hour, net_hours.every_day.start_hour, net_hours.every_day.end_hour,
      leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0,
      dont_verify_images ? 1 : 0, work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
      cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb, disk_max_used_pct,
      disk_min_free_gb, vm_max_used_fraction * 100, ram_max_used_busy_fraction * 100,
      ram_max_used_idle_fraction * 100, idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down,
      cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days, override_file_present ? 1 : 0,
      network_wifi_only ? 1 : 0);
  // Left out when 0, which is also the value reset gives, so parse restores it. A reader that uses
  // parse_override keeps its present max_cpus instead.
  if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
  write_day_blocks(out, *this);
  out.printf("</global_preferences>\n");
  return 0;
}

// Writes just the preferences whose flag is set, so that parse_override on the result changes
// those and keeps the rest. With an empty mask nothing at all is written, not even the enclosing
// element.
int GLOBAL_PREFS::write_masked(IO_STREAM& out, const PREFS_MASK& mask) const {
  if (!mask.any_set()) return 0;
  out.printf("<global_preferences>\n");
  // The three helpers use one name for both the opening and closing tag and differ in format:
  // flags as 0 or 1, numbers with six decimals, integers plain.
  auto flag = [&](bool set, const char* name, bool value) {
    if (set) out.printf("   <%s>%d</%s>\n", name, value ? 1 : 0, name);
  };
  auto num = [&](bool set, const char* name, double value) {
    if (set) out.printf("   <%s>%f</%s>\n", name, value, name);
  };
  auto integer = [&](bool set, const char* name, int value) {
    if (set) out.printf("   <%s>%d</%s>\n", name, value, name);
  };
  flag(mask.run_on_batteries, "run_on_batteries", run_on_batteries);
  flag(mask.run_if_user_active, "run_if_user_active", run_if_user_active);
  flag(mask.run_gpu_if_user_active, "run_gpu_if_user_active", run_gpu_if_user_active);
  num(mask.idle_time_to_run, "idle_time_to_run", idle_time_to_run);
  num(mask.suspend_if_no_recent_input, "suspend_if_no_recent_input", suspend_if_no_recent_input);
  num(mask.suspend_cpu_usage, "suspend_cpu_usage", suspend_cpu_usage);
  num(mask.start_hour, "start_hour", cpu_hours.every_day.start_hour);
  num(mask.end_hour, "end_hour", cpu_hours.every_day.end_hour);
  num(mask.net_start_hour, "net_start_hour", net_hours.every_day.start_hour);
  num(mask.net_end_hour, "net_end_hour", net_hours.every_day.end_hour);
  flag(mask.leave_apps_in_memory, "leave_apps_in_memory", leave_apps_in_memory);
  num(mask.battery_charge_min_pct, "battery_charge_min_pct", battery_charge_min_pct);
  num(mask.battery_max_temperature, "battery_max_temperature", battery_max_temperature);
  flag(mask.confirm_before_connecting, "confirm_before_connecting", confirm_before_connecting);
  flag(mask.hangup_if_dialed, "hangup_if_dialed", hangup_if_dialed);
  flag(mask.dont_verify_images, "dont_verify_images", dont_verify_images);
  num(mask.work_buf_min_days, "work_buf_min_days", work_buf_min_days);
  num(mask.work_buf_additional_days, "work_buf_additional_days", work_buf_additional_days);
  num(mask.max_ncpus_pct, "max_ncpus_pct", max_ncpus_pct);
  integer(mask.max_cpus, "max_cpus", max_cpus);
  num(mask.cpu_scheduling_period_minutes, "cpu_scheduling_period_minutes",
      cpu_scheduling_period_minutes);
  num(mask.disk_interval, "disk_interval", disk_interval);
  num(mask.disk_max_used_gb, "disk_max_used_gb", disk_max_used_gb);
  num(mask.disk_max_used_pct, "disk_max_used_pct", disk_max_used_pct);
  num(mask.disk_min_free_gb, "disk_min_free_gb", disk_min_free_gb);
  // Flag and element are named for the percentage while the field holds a fraction, so a stored
  // 0.75 is written as 75.000000. The two memory limits below work the same way.
  num(mask.vm_max_used_pct, "vm_max_used_pct", vm_max_used_fraction * 100);
  num(mask.ram_max_used_busy_pct, "ram_max_used_busy_pct", ram_max_used_busy_fraction * 100);
  num(mask.ram_max_used_idle_pct, "ram_max_used_idle_pct", ram_max_used_idle_fraction * 100);
  num(mask.max_bytes_sec_up, "max_bytes_sec_up", max_bytes_sec_up);
  num(mask.max_bytes_sec_down, "max_bytes_sec_down", max_bytes_sec_down);
  num(mask.cpu_usage_limit, "cpu_usage_limit", cpu_usage_limit);
  num(mask.daily_xfer_limit_mb, "daily_xfer_limit_mb", daily_xfer_limit_mb);
  integer(mask.daily_xfer_period_days, "daily_xfer_period_days", daily_xfer_period_days);
  flag(mask.network_wifi_only, "network_wifi_only", network_wifi_only);
  // Weekday entries are not tied to a single mask flag: once any flag is set, each present day is
  // written.
  write_day_blocks(out, *this);
  out.printf("</global_preferences>\n");
  return 0;
}

// ---------------------------------------------------------------- PROXY_INFO

void PROXY_INFO::clear() {
  // Zeroing the bytes empties every name and lowers every flag, and the ports must be set after it
  // or they would be wiped too.
  memset(this, 0, sizeof(*this));
  http_server_port = 80;
  socks_server_port = 80;
  autodetect_port = 80;
}

// Begins with zero bytes instead of clear, so a port the element does not name ends up 0, not 80.
// The autodetect fields have no branch here and stay empty.
int PROXY_INFO::parse(XML_READER& xp) {
  memset(this, 0, sizeof(*this));
  while (!xp.read_tag()) {
    if (xp.match_tag("/proxy_info")) {
      // Derived at the end tag, when both names have had their chance to be read. On a truncated
      // element it therefore stays false, even if a server name was already stored.
      present = http_server_name[0] || socks_server_name[0];
      return 0;
    }
    if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
    if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
    if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
    if (xp.parse_text("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
    if (xp.parse_int("socks_server_port", socks_server_port)) continue;
    if (xp.parse_text("http_server_name", http_server_name, sizeof(http_server_name))) continue;
    if (xp.parse_int("http_server_port", http_server_port)) continue;
    if (xp.parse_text("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
    if (xp.parse_text("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd)))
      continue;
    if (xp.parse_text("http_user_name", http_user_name, sizeof(http_user_name))) continue;
    if (xp.parse_text("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
    if (xp.parse_text("no_proxy", no_proxy, sizeof(no_proxy))) continue;
  }
  return ERR_XML_PARSE;
}

// For input that gives names but not the use flags: a server name switches its proxy on and an
// HTTP user name switches authentication on. Flags are only ever raised, so one set explicitly
// without a name stays set. After a failed parse nothing is inferred.
int PROXY_INFO::parse_with_inferred_flags(XML_READER& xp) {
  int rc = parse(xp);
  if (rc) return rc;
  if (http_server_name[0]) use_http_proxy = true;
  if (socks_server_name[0]) use_socks_proxy = true;
  if (http_user_name[0]) use_http_auth = true;
  return 0;
}

int PROXY_INFO::write(IO_STREAM& out) const {
  // Escaping can lengthen a text up to six times, so each buffer has room for 341 bytes of input
  // in the worst case: 341 * 6 + 1 = 2047.
  char s5un[2048], s5up[2048], hun[2048], hup[2048];
  escape_xml(socks5_user_name, s5un, sizeof(s5un));
  escape_xml(socks5_user_passwd, s5up, sizeof(s5up));
  escape_xml(http_user_name, hun, sizeof(hun));
  escape_xml(http_user_passwd, hup, sizeof(hup));
  // A use flag is written as an empty element when true and omitted when false. That reads back
  // correctly because parse starts with all flags false.
  out.printf(
      "<proxy_info>\n"
      "%s%s%s"
      "    <socks_server_name>%s</socks_server_name>\n"
      "    <socks_server_port>%d</socks_server_port>\n"
      "    <http_server_name>%s</http_server_name>\n"
      "    <http_server_port>%d</http_server_port>\n"
      "    <socks5_user_name>%s</socks5_user_name>\n"
      "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
      "    <http_user_name>%s</http_user_name>\n"
      "    <http_user_passwd>%s</http_user_passwd>\n"
      "    <no_proxy>%s</no_proxy>\n",
      use_http_proxy ? "    <use_http_proxy/>\n" : "",
      use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
      use_http_auth ? "    <use_http_auth/>\n" : "", socks_server_name, socks_server_port,
      http_server_name, http_server_port, s5un, s5up, hun, hup, no_proxy);
  // The autodetect results are written only when a server was found, so a default port of 80 does
  // not appear on its own.
  if (autodetect_server_name[0]) {
    out.printf(
        "    <autodetect_protocol>%d</autodetect_protocol>\n"
        "    <autodetect_server_name>%s</autodetect_server_name>\n"
        "    <autodetect_port>%d</autodetect_port>\n",
        autodetect_protocol, autodetect_server_name, autodetect_port);
  }
  out.printf("</proxy_info>\n");
  return 0;
}
