// Preference and proxy records: defaults, corrections, venues, day blocks,
// hour spans, writers and round trips.
#include "initdata/prefs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/scratch_dir.h"
#include "support/error_numbers.h"
#include "support/proc_util.h"
#include "support/xml.h"

namespace {

// Collects what one parse reports beside the filled record: the return code and the two values
// that the parser hands back through reference arguments.
struct Parsed {
  int rc;
  bool found_venue;
  PREFS_MASK mask;
};

// Runs one document through GLOBAL_PREFS::parse. The record p is passed on as the caller left it,
// so a test can fill it with stale values first and see whether the parser resets them. The reader
// is handed over at the start of the text: unlike parse_proxy, no opening tag is consumed here.
Parsed parse_prefs(const std::string& doc, GLOBAL_PREFS& p, const char* venue = "") {
  IO_STREAM in;
  in.attach_read_buffer(doc.c_str());
  XML_READER xp(&in);
  Parsed r;
  r.found_venue = true;  // must be reset by the parser
  // Another stale value: one flag is raised before the parse, so that any_set() can only come back
  // false if the parser clears the mask itself.
  r.mask.battery_charge_min_pct = true;
  r.rc = p.parse(xp, venue, r.found_venue, r.mask);
  return r;
}

// Returns the written document as a string, built from the buffer and its length, so the
// comparison covers exactly the bytes that were written.
std::string write_prefs(const GLOBAL_PREFS& p) {
  MFILE mf;
  IO_STREAM out;
  out.attach_memory_file(&mf);
  // EXPECT and not ASSERT: the fatal gtest macros return without a value and therefore compile
  // only in functions returning void.
  EXPECT_EQ(0, p.write(out));
  return std::string(mf.buf, mf.len);
}

// Same capture as write_prefs, but for the writer that is restricted by a mask. An empty mask
// yields an empty string and still counts as success.
std::string write_masked(const GLOBAL_PREFS& p, const PREFS_MASK& m) {
  MFILE mf;
  IO_STREAM out;
  out.attach_memory_file(&mf);
  EXPECT_EQ(0, p.write_masked(out, m));
  return std::string(mf.buf, mf.len);
}

// PROXY_INFO parses from inside its element, so the opening tag has to be read first; text without
// any tag is reported as ERR_XML_PARSE before the record is touched. With inferred set, the use
// flags are derived from the names found instead of from flag elements.
int parse_proxy(const std::string& doc, PROXY_INFO& pi, bool inferred = false) {
  IO_STREAM in;
  in.attach_read_buffer(doc.c_str());
  XML_READER xp(&in);
  if (xp.read_tag()) return ERR_XML_PARSE;
  return inferred ? pi.parse_with_inferred_flags(xp) : pi.parse(xp);
}

}  // namespace

TEST(GlobalPrefsParse, EmptyElementGivesDefaultsAndParseFlags) {
  GLOBAL_PREFS p;
  // A leftover that must not survive: the empty element has to bring it back to the default of
  // 100, which shows that parsing resets the record before it reads.
  p.cpu_usage_limit = 3;
  Parsed r = parse_prefs("<global_preferences></global_preferences>", p);
  ASSERT_EQ(0, r.rc);
  EXPECT_FALSE(r.found_venue);
  EXPECT_FALSE(r.mask.any_set());
  EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(90, p.battery_charge_min_pct);
  EXPECT_DOUBLE_EQ(40, p.battery_max_temperature);
  EXPECT_DOUBLE_EQ(60, p.cpu_scheduling_period_minutes);
  EXPECT_DOUBLE_EQ(60, p.disk_interval);
  EXPECT_DOUBLE_EQ(90, p.disk_max_used_pct);
  EXPECT_DOUBLE_EQ(0.1, p.disk_min_free_gb);
  EXPECT_DOUBLE_EQ(3, p.idle_time_to_run);
  EXPECT_DOUBLE_EQ(0.5, p.ram_max_used_busy_fraction);
  EXPECT_DOUBLE_EQ(0.9, p.ram_max_used_idle_fraction);
  EXPECT_DOUBLE_EQ(25, p.suspend_cpu_usage);
  EXPECT_DOUBLE_EQ(0.75, p.vm_max_used_fraction);
  EXPECT_DOUBLE_EQ(0.5, p.work_buf_additional_days);
  EXPECT_DOUBLE_EQ(0.1, p.work_buf_min_days);
  // Flags missing from a document do not all have the value that a newly constructed record has.
  // The next record shows the difference: run_if_user_active and confirm_before_connecting are
  // true there but false after a parse, and network_wifi_only goes from false to true.
  EXPECT_FALSE(p.run_if_user_active);
  EXPECT_FALSE(p.confirm_before_connecting);
  EXPECT_TRUE(p.network_wifi_only);
  EXPECT_FALSE(p.run_on_batteries);

  GLOBAL_PREFS fresh;
  EXPECT_TRUE(fresh.run_if_user_active);
  EXPECT_TRUE(fresh.confirm_before_connecting);
  EXPECT_FALSE(fresh.network_wifi_only);

  // The text ends inside an element and the closing tag of the root never comes, so the parse must
  // fail instead of returning the 5 that was read so far.
  GLOBAL_PREFS cut;
  EXPECT_EQ(ERR_XML_PARSE, parse_prefs("<global_preferences><cpu_usage_limit>5", cut).rc);
}

// One row of the correction table: a single element, the value the record must hold afterwards
// and, where a flag is checked, whether the element counts as given. Values are compared as double
// so that integer fields can share the table.
struct PrefCase {
  const char* element;  // complete element text
  std::function<double(const GLOBAL_PREFS&)> value;
  double expected;
  std::function<bool(const PREFS_MASK&)> flag;  // null: no mask flag
  bool flag_expected;
};

// Feeds one element at a time to the parser and checks both the stored value and its mask flag.
// The two are separate: a corrected value can still count as given, while another correction
// leaves the flag down.
TEST(GlobalPrefsParse, ValuesAreCorrectedAndMasked) {
  auto limit = [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit; };
  auto limit_flag = [](const PREFS_MASK& m) { return m.cpu_usage_limit; };
  auto ncpus = [](const GLOBAL_PREFS& p) { return p.max_ncpus_pct; };
  auto period = [](const GLOBAL_PREFS& p) { return p.cpu_scheduling_period_minutes; };
  auto busy = [](const GLOBAL_PREFS& p) { return p.ram_max_used_busy_fraction; };
  auto idle = [](const GLOBAL_PREFS& p) { return p.ram_max_used_idle_fraction; };
  auto vm = [](const GLOBAL_PREFS& p) { return p.vm_max_used_fraction; };
  auto xfer = [](const GLOBAL_PREFS& p) { return p.daily_xfer_limit_mb; };
  auto xfer_flag = [](const PREFS_MASK& m) { return m.daily_xfer_limit_mb; };
  auto days = [](const GLOBAL_PREFS& p) { return double(p.daily_xfer_period_days); };
  auto days_flag = [](const PREFS_MASK& m) { return m.daily_xfer_period_days; };
  auto up = [](const GLOBAL_PREFS& p) { return p.max_bytes_sec_up; };
  auto cpus = [](const GLOBAL_PREFS& p) { return double(p.max_cpus); };
  auto minbuf = [](const GLOBAL_PREFS& p) { return p.work_buf_min_days; };
  auto disk_interval = [](const GLOBAL_PREFS& p) { return p.disk_interval; };

  // An out of range cpu_usage_limit is clamped to 0..100 and still flagged: 150 becomes 100 and -5
  // becomes 0. Text that is no number keeps the default of 100 without a flag. Negative transfer
  // limits become 0 and are not flagged. Percentages are stored as fractions, so 40 gives 0.4, but
  // a RAM percentage of 0 gives 1. A scheduling period of 0 falls back to 60.
  const PrefCase cases[] = {
      {"<cpu_usage_limit>150</cpu_usage_limit>", limit, 100, limit_flag, true},
      {"<cpu_usage_limit>-5</cpu_usage_limit>", limit, 0, limit_flag, true},
      {"<cpu_usage_limit>42.5</cpu_usage_limit>", limit, 42.5, limit_flag, true},
      {"<cpu_usage_limit>lots</cpu_usage_limit>", limit, 100, limit_flag, false},
      {"<max_ncpus_pct>250</max_ncpus_pct>", ncpus, 100, nullptr, false},
      {"<max_ncpus_pct>-1</max_ncpus_pct>", ncpus, 0, nullptr, false},
      {"<cpu_scheduling_period_minutes>0</cpu_scheduling_period_minutes>", period, 60, nullptr,
       false},
      {"<cpu_scheduling_period_minutes>5</cpu_scheduling_period_minutes>", period, 5, nullptr,
       false},
      {"<ram_max_used_busy_pct>0</ram_max_used_busy_pct>", busy, 1, nullptr, false},
      {"<ram_max_used_busy_pct>40</ram_max_used_busy_pct>", busy, 0.4, nullptr, false},
      {"<ram_max_used_idle_pct>0</ram_max_used_idle_pct>", idle, 1, nullptr, false},
      {"<vm_max_used_pct>80</vm_max_used_pct>", vm, 0.8, nullptr, false},
      {"<daily_xfer_limit_mb>-3</daily_xfer_limit_mb>", xfer, 0, xfer_flag, false},
      {"<daily_xfer_limit_mb>500</daily_xfer_limit_mb>", xfer, 500, xfer_flag, true},
      {"<daily_xfer_period_days>-1</daily_xfer_period_days>", days, 0, days_flag, false},
      {"<daily_xfer_period_days>7</daily_xfer_period_days>", days, 7, days_flag, true},
      {"<max_bytes_sec_up>-10</max_bytes_sec_up>", up, 0, nullptr, false},
      {"<max_cpus>-4</max_cpus>", cpus, 0, nullptr, false},
      {"<work_buf_min_days>-2</work_buf_min_days>", minbuf, 0, nullptr, false},
      {"<disk_interval>-2</disk_interval>", disk_interval, 0, nullptr, false},
  };
  // Each row gets its own record, so no value can leak from one case into the next.
  for (const PrefCase& c : cases) {
    SCOPED_TRACE(c.element);
    GLOBAL_PREFS p;
    // A nested unknown element follows the tested one. The parser has to skip it whole, with the
    // inner tag, and still find the closing tag of the root; otherwise the return code below would
    // not be 0.
    Parsed r = parse_prefs(std::string("<global_preferences>") + c.element +
                               "<unknown><deep>1</deep></unknown></global_preferences>",
                           p);
    ASSERT_EQ(0, r.rc);
    EXPECT_DOUBLE_EQ(c.expected, c.value(p));
    // An empty std::function converts to false, so rows with nullptr skip the flag check, and
    // their flag_expected has no meaning.
    if (c.flag) {
      EXPECT_EQ(c.flag_expected, c.flag(r.mask));
    }
  }

  // Fractions are written back as percentages.
  GLOBAL_PREFS p;
  // 80 is stored as 0.8 and has to be multiplied by 100 again on output. Without that step the
  // file would say 0.8, and the next parse would read it as less than one percent.
  parse_prefs("<global_preferences><vm_max_used_pct>80</vm_max_used_pct></global_preferences>", p);
  EXPECT_NE(std::string::npos,
            write_prefs(p).find("   <vm_max_used_pct>80.000000</vm_max_used_pct>\n"));
}

// A time stamp one hour ahead is replaced by the current time, while one an hour back is kept.
TEST(GlobalPrefsParse, ModTimeInTheFutureBecomesNow) {
  GLOBAL_PREFS p;
  double now = dtime();
  char doc[200];
  snprintf(doc, sizeof doc, "<global_preferences><mod_time>%f</mod_time></global_preferences>",
           now + 3600);
  ASSERT_EQ(0, parse_prefs(doc, p).rc);
  // The parser reads the clock itself, at some moment between the two dtime() calls, so the result
  // is only bounded from both sides, with a second of slack. The uncorrected value would exceed
  // the upper bound by far.
  EXPECT_GE(p.mod_time, now - 1);
  EXPECT_LE(p.mod_time, dtime() + 1);

  snprintf(doc, sizeof doc, "<global_preferences><mod_time>%f</mod_time></global_preferences>",
           now - 3600);
  ASSERT_EQ(0, parse_prefs(doc, p).rc);
  // %f keeps six decimals, so the value read back can differ slightly from the double that was
  // printed; hence a tolerance and not an exact comparison.
  EXPECT_NEAR(now - 3600, p.mod_time, 1e-3);
}

// Parses one document for different host venues. Settings stand before, inside and after the venue
// elements, so each expected value tells which parts were applied.
TEST(GlobalPrefsParse, Venues) {
  const std::string doc =
      "<global_preferences>"
      "<cpu_usage_limit>20</cpu_usage_limit><idle_time_to_run>9</idle_time_to_run>"
      "<venue name=\"work\"><cpu_usage_limit>70</cpu_usage_limit></venue>"
      "<venue name=\"home\"><cpu_usage_limit>50</cpu_usage_limit>"
      "<day_prefs><day_of_week>2</day_of_week><start_hour>1</start_hour>"
      "<end_hour>2</end_hour></day_prefs></venue>"
      "<max_bytes_sec_up>777</max_bytes_sec_up>"
      "</global_preferences>";
  // For "home", idle_time_to_run is 3 and not 9 because the matching venue starts again from the
  // defaults, and max_bytes_sec_up is 0 and not 777 because nothing after that venue is read. The
  // "work" venue in front of it is skipped, so the limit is 50 and not 70. With no match, the top
  // level values 20, 9 and 777 all hold.
  struct Case {
    const char* venue;
    bool found;
    double cpu_usage_limit;
    double idle_time_to_run;
    double max_bytes_sec_up;
    bool tuesday;
  } cases[] = {
      // The venue replaces what was read before it and ends the parse.
      {"home", true, 50, 3, 0, true},
      {"work", true, 70, 3, 0, false},
      // Without a host venue (or with an unknown one) every venue is skipped.
      {"", false, 20, 9, 777, false},
      {"school", false, 20, 9, 777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.venue);
    GLOBAL_PREFS p;
    Parsed r = parse_prefs(doc, p, c.venue);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(c.found, r.found_venue);
    EXPECT_DOUBLE_EQ(c.cpu_usage_limit, p.cpu_usage_limit);
    EXPECT_DOUBLE_EQ(c.idle_time_to_run, p.idle_time_to_run);
    EXPECT_DOUBLE_EQ(c.max_bytes_sec_up, p.max_bytes_sec_up);
    // Index 2 matches the day_of_week 2 given inside the "home" venue only, so the day span
    // appears for that venue and for no other row.
    EXPECT_EQ(c.tuesday, p.cpu_hours.days[2].present);
    // The limit is given at the top level and in both venues, so its flag is up in every row.
    EXPECT_TRUE(r.mask.cpu_usage_limit);
    // The left side is true for "home" and "work", the two rows with a match. There the mask must
    // have been cleared together with the values, since idle_time_to_run was given only before the
    // venue.
    EXPECT_EQ(c.venue[0] == 'h' || c.venue[0] == 'w', !r.mask.idle_time_to_run);
  }

  // An unnamed venue is not the venue of a host that has none.
  GLOBAL_PREFS p;
  // Were the unnamed venue taken as a match, its 60 would replace the 20 read before it.
  ASSERT_EQ(0, parse_prefs("<global_preferences><cpu_usage_limit>20</cpu_usage_limit>"
                           "<venue><cpu_usage_limit>60</cpu_usage_limit></venue>"
                           "</global_preferences>",
                           p)
                   .rc);
  EXPECT_DOUBLE_EQ(20, p.cpu_usage_limit);
}

// Checks that day blocks fill the CPU and network schedules separately, that a bad day number or
// unknown tag does not stop the parse, and that the writer prints only the days that are set.
TEST(GlobalPrefsParse, DayBlocks) {
  GLOBAL_PREFS p;
  // Capturing has to start before the parse, since the warning about the unknown tag is printed to
  // stderr while parsing.
  testing::internal::CaptureStderr();
  Parsed r = parse_prefs(
      "<global_preferences>"
      "<day_prefs><day_of_week>7</day_of_week><start_hour>1</start_hour></day_prefs>"
      "<day_prefs><day_of_week>1</day_of_week><net_start_hour>2.5</net_start_hour>"
      "<net_end_hour>4</net_end_hour><colour>red</colour></day_prefs>"
      "<day_prefs><day_of_week>3</day_of_week><start_hour>8</start_hour>"
      "<end_hour>17</end_hour></day_prefs>"
      "<start_hour>6</start_hour><end_hour>22</end_hour>"
      "</global_preferences>",
      p);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(0, r.rc);
  // day 7 is refused and changes nothing; it does not fail the document.
  for (int d : {0, 2, 4, 5, 6}) {
    EXPECT_FALSE(p.cpu_hours.days[d].present) << d;
    EXPECT_FALSE(p.net_hours.days[d].present) << d;
  }
  // The block for day 1 gives network hours only, so the CPU schedule has no span for that day and
  // goes on using its general hours. Day 3 is the opposite case.
  EXPECT_FALSE(p.cpu_hours.days[1].present);
  ASSERT_TRUE(p.net_hours.days[1].present);
  EXPECT_DOUBLE_EQ(2.5, p.net_hours.days[1].start_hour);
  EXPECT_DOUBLE_EQ(4, p.net_hours.days[1].end_hour);
  ASSERT_TRUE(p.cpu_hours.days[3].present);
  EXPECT_DOUBLE_EQ(8, p.cpu_hours.days[3].start_hour);
  EXPECT_FALSE(p.net_hours.days[3].present);
  // Hours outside a day block belong to every_day, even when they come after the blocks: 6 and 22
  // must not overwrite the 8 and 17 of day 3.
  EXPECT_DOUBLE_EQ(6, p.cpu_hours.every_day.start_hour);
  EXPECT_DOUBLE_EQ(22, p.cpu_hours.every_day.end_hour);
  EXPECT_TRUE(r.mask.start_hour);
  // The unknown tag only causes a warning. The hours in the same block were still stored, as the
  // checks for day 1 show.
  EXPECT_NE(std::string::npos,
            err.find("Unrecognized XML tag '<colour>' in GLOBAL_PREFS::parse_day; skipping"))
      << err;

  // Day blocks are printed in day order with two decimals, and each holds only the spans that are
  // present. Day 2 leaves no empty block between 1 and 3, and the closing root tag in the expected
  // text shows that the blocks come last.
  const std::string out = write_prefs(p);
  EXPECT_NE(std::string::npos,
            out.find("   <day_prefs>\n      <day_of_week>1</day_of_week>\n"
                     "      <net_start_hour>2.50</net_start_hour>\n"
                     "      <net_end_hour>4.00</net_end_hour>\n   </day_prefs>\n"
                     "   <day_prefs>\n      <day_of_week>3</day_of_week>\n"
                     "      <start_hour>8.00</start_hour>\n      <end_hour>17.00</end_hour>\n"
                     "   </day_prefs>\n</global_preferences>\n"))
      << out;
}

// A span gives the hours in which activity is allowed, so suspended means outside it. With start
// below end, both ends are allowed: 8 to 17 is active at 8.0 and at 17.0. With start above end the
// span wraps past midnight and its end is excluded: 22 to 6 is active at 5.9 but suspended at 6.0.
// Equal ends never suspend, while 24 to 0 suspends at both hours tried.
TEST(HourSpan, SuspendedAt) {
  struct Case {
    double start, end, hour;
    bool suspended;
  } cases[] = {
      {22, 6, 6.0, true}, {22, 6, 12, true},    {22, 6, 23.5, false}, {22, 6, 5.9, false},
      {8, 17, 7.9, true}, {8, 17, 17.5, true},  {8, 17, 17.0, false}, {8, 17, 8.0, false},
      {0, 24, 3, false},  {0, 24, 23.9, false}, {24, 0, 3, true},     {24, 0, 0, true},
      {5, 5, 5, false},   {5, 5, 12, false},
  };
  for (const Case& c : cases) {
    HOUR_SPAN s{true, c.start, c.end};
    EXPECT_EQ(c.suspended, s.suspended_at(c.hour)) << c.start << "-" << c.end << " at " << c.hour;
  }
}

// Follows one weekday through general hours, its own span and back again, with the next day as a
// control that must stay unaffected.
TEST(HourSchedule, DaySpanOverridesEveryDay) {
  // Local noon of a given date, so the test holds in any time zone.
  auto local_time = [](int mday, int hour) {
    struct tm tm = {};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;  // December
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    // A negative value lets mktime work out whether daylight saving time applies; a fixed value
    // could shift the hour in some zones.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // mktime fills in tm_wday from the date, so it may be read only after that call. It counts
    // from 0 for Sunday, which serves as the index for set_day.
    return std::make_pair(static_cast<double>(t), tm.tm_wday);
  };
  auto [mon7, wday] = local_time(21, 7);
  auto [tue7, wday2] = local_time(22, 7);
  // Guards the control: if both dates had the same weekday, the check for the second day would
  // prove nothing about other days.
  ASSERT_NE(wday, wday2);

  HOUR_SCHEDULE s;
  s.every_day = HOUR_SPAN{false, 0, 24};
  EXPECT_FALSE(s.suspended_now(mon7));
  // 07:00 lies before 8, so the day's own span suspends although the general hours 0 to 24 would
  // not. The other day has no span and keeps the general hours.
  s.set_day(wday, 8, 17);
  EXPECT_TRUE(s.suspended_now(mon7));
  EXPECT_FALSE(s.suspended_now(tue7));
  // Day numbers run from 0 to 6, so 9 must be dropped without changing the schedule.
  s.set_day(9, 8, 17);  // ignored
  // Clearing a day removes the override, and the general hours decide again.
  s.clear_day(wday);
  EXPECT_FALSE(s.suspended_now(mon7));
}

// Writes a filled record, compares the exact text, parses it back and writes it again, then
// repeats the trip through the masked writer. Many values differ from the parse defaults, for
// instance 30 against 60 for the scheduling period, so an element lost on the way shows up as a
// default.
TEST(GlobalPrefsWrite, RoundTripAndMaskedOutput) {
  GLOBAL_PREFS p;
  snprintf(p.source_project, sizeof p.source_project, "%s", "http://project.example/");
  p.mod_time = 1700000000;
  p.battery_charge_min_pct = 80;
  p.battery_max_temperature = 45;
  p.run_on_batteries = true;
  p.run_if_user_active = false;
  p.run_gpu_if_user_active = true;
  p.suspend_if_no_recent_input = 30;
  p.suspend_cpu_usage = 50;
  p.cpu_hours.every_day = HOUR_SPAN{false, 1.5, 23};
  p.net_hours.every_day = HOUR_SPAN{false, 2, 20.25};
  p.leave_apps_in_memory = true;
  p.confirm_before_connecting = true;
  p.hangup_if_dialed = true;
  p.dont_verify_images = true;
  p.work_buf_min_days = 1.5;
  p.work_buf_additional_days = 2.5;
  p.max_ncpus_pct = 75;
  p.cpu_scheduling_period_minutes = 30;
  p.disk_interval = 120;
  p.disk_max_used_gb = 20;
  p.disk_max_used_pct = 50;
  p.disk_min_free_gb = 2;
  // These fractions and their percentages (50, 25 and 75) are exact in binary, so multiplying and
  // dividing by 100 leaves no rounding error in the text comparison.
  p.vm_max_used_fraction = 0.5;
  p.ram_max_used_busy_fraction = 0.25;
  p.ram_max_used_idle_fraction = 0.75;
  p.idle_time_to_run = 7;
  p.max_bytes_sec_up = 1000;
  p.max_bytes_sec_down = 2000;
  p.cpu_usage_limit = 60;
  p.daily_xfer_limit_mb = 300;
  p.daily_xfer_period_days = 5;
  p.network_wifi_only = false;
  p.max_cpus = 3;
  // Day 0 gets both kinds of span and day 6 only network hours, which covers a full and a partial
  // block. Day blocks carry two decimals, so values such as 3.25 and 4.75 survive the trip
  // unchanged.
  p.cpu_hours.set_day(0, 9, 18.5);
  p.net_hours.set_day(0, 1, 2);
  p.net_hours.set_day(6, 3.25, 4.75);

  const std::string doc = write_prefs(p);
  // Character for character: the round trip below cannot see an element
  // written in the wrong place or form.
  EXPECT_EQ(
      "<global_preferences>\n"
      "   <source_project>http://project.example/</source_project>\n"
      "   <mod_time>1700000000.000000</mod_time>\n"
      "   <battery_charge_min_pct>80.000000</battery_charge_min_pct>\n"
      "   <battery_max_temperature>45.000000</battery_max_temperature>\n"
      "   <run_on_batteries>1</run_on_batteries>\n"
      "   <run_if_user_active>0</run_if_user_active>\n"
      "   <run_gpu_if_user_active>1</run_gpu_if_user_active>\n"
      "   <suspend_if_no_recent_input>30.000000</suspend_if_no_recent_input>\n"
      "   <suspend_cpu_usage>50.000000</suspend_cpu_usage>\n"
      "   <start_hour>1.500000</start_hour>\n"
      "   <end_hour>23.000000</end_hour>\n"
      "   <net_start_hour>2.000000</net_start_hour>\n"
      "   <net_end_hour>20.250000</net_end_hour>\n"
      "   <leave_apps_in_memory>1</leave_apps_in_memory>\n"
      "   <confirm_before_connecting>1</confirm_before_connecting>\n"
      "   <hangup_if_dialed>1</hangup_if_dialed>\n"
      "   <dont_verify_images>1</dont_verify_images>\n"
      "   <work_buf_min_days>1.500000</work_buf_min_days>\n"
      "   <work_buf_additional_days>2.500000</work_buf_additional_days>\n"
      "   <max_ncpus_pct>75.000000</max_ncpus_pct>\n"
      "   <cpu_scheduling_period_minutes>30.000000</cpu_scheduling_period_minutes>\n"
      "   <disk_interval>120.000000</disk_interval>\n"
      "   <disk_max_used_gb>20.000000</disk_max_used_gb>\n"
      "   <disk_max_used_pct>50.000000</disk_max_used_pct>\n"
      "   <disk_min_free_gb>2.000000</disk_min_free_gb>\n"
      "   <vm_max_used_pct>50.000000</vm_max_used_pct>\n"
      "   <ram_max_used_busy_pct>25.000000</ram_max_used_busy_pct>\n"
      "   <ram_max_used_idle_pct>75.000000</ram_max_used_idle_pct>\n"
      "   <idle_time_to_run>7.000000</idle_time_to_run>\n"
      "   <max_bytes_sec_up>1000.000000</max_bytes_sec_up>\n"
      "   <max_bytes_sec_down>2000.000000</max_bytes_sec_down>\n"
      "   <cpu_usage_limit>60.000000</cpu_usage_limit>\n"
      "   <daily_xfer_limit_mb>300.000000</daily_xfer_limit_mb>\n"
      "   <daily_xfer_period_days>5</daily_xfer_period_days>\n"
      "   <override_file_present>0</override_file_present>\n"
      "   <network_wifi_only>0</network_wifi_only>\n"
      "   <max_cpus>3</max_cpus>\n"
      "   <day_prefs>\n"
      "      <day_of_week>0</day_of_week>\n"
      "      <start_hour>9.00</start_hour>\n"
      "      <end_hour>18.50</end_hour>\n"
      "      <net_start_hour>1.00</net_start_hour>\n"
      "      <net_end_hour>2.00</net_end_hour>\n"
      "   </day_prefs>\n"
      "   <day_prefs>\n"
      "      <day_of_week>6</day_of_week>\n"
      "      <net_start_hour>3.25</net_start_hour>\n"
      "      <net_end_hour>4.75</net_end_hour>\n"
      "   </day_prefs>\n"
      "</global_preferences>\n",
      doc);
  GLOBAL_PREFS g;
  Parsed r = parse_prefs(doc, g);
  ASSERT_EQ(0, r.rc);
  // Writing the parsed record again must give the same text, which compares every written element
  // at once. An element that is written but not read back would show here with its default.
  EXPECT_EQ(doc, write_prefs(g));
  EXPECT_DOUBLE_EQ(0.25, g.ram_max_used_busy_fraction);
  EXPECT_EQ(3, g.max_cpus);
  EXPECT_TRUE(g.net_hours.days[6].present);
  EXPECT_DOUBLE_EQ(4.75, g.net_hours.days[6].end_hour);

  // Every preference of the document is in the mask, so the masked writer
  // of the parsed record carries every value again.
  EXPECT_TRUE(r.mask.max_cpus);
  EXPECT_FALSE(r.mask.network_wifi_only);  // read without a mask flag
  const std::string masked = write_masked(g, r.mask);
  GLOBAL_PREFS m;
  ASSERT_EQ(0, parse_prefs(masked, m).rc);
  EXPECT_DOUBLE_EQ(60, m.cpu_usage_limit);
  EXPECT_DOUBLE_EQ(0.75, m.ram_max_used_idle_fraction);
  // The day span has no part in choosing the flags here, yet it is carried along: the masked
  // writer adds day blocks as soon as it writes a document.
  EXPECT_TRUE(m.cpu_hours.days[0].present);

  // max_cpus 0 is omitted by write but written by write_masked when masked.
  GLOBAL_PREFS z;
  z.cpu_hours.set_day(2, 1, 2);
  EXPECT_EQ(std::string::npos, write_prefs(z).find("max_cpus"));
  PREFS_MASK only;
  // Without a flag nothing is written, not even the root element, although this record has a day
  // span.
  EXPECT_EQ("", write_masked(z, only));
  only.max_cpus = true;
  // One flag is enough for the root element, the flagged value and the day blocks. The 0 is
  // printed because the flag marks it as given, whereas write treats 0 as nothing to say.
  EXPECT_EQ(
      "<global_preferences>\n   <max_cpus>0</max_cpus>\n   <day_prefs>\n"
      "      <day_of_week>2</day_of_week>\n      <start_hour>1.00</start_hour>\n"
      "      <end_hour>2.00</end_hour>\n   </day_prefs>\n</global_preferences>\n",
      write_masked(z, only));
}

// Separates three resets: set_defaults restores preference values but keeps the source project,
// reset also clears the source, time and host_specific, and set_limit_defaults puts in its own set
// of limits.
TEST(GlobalPrefs, ResetsAndLimitDefaults) {
  GLOBAL_PREFS p;
  snprintf(p.source_project, sizeof p.source_project, "%s", "x");
  p.mod_time = 5;
  p.host_specific = true;
  p.cpu_usage_limit = 1;
  p.set_defaults();
  EXPECT_STREQ("x", p.source_project);
  EXPECT_DOUBLE_EQ(100, p.cpu_usage_limit);
  p.reset();
  EXPECT_STREQ("", p.source_project);
  EXPECT_DOUBLE_EQ(0, p.mod_time);
  EXPECT_FALSE(p.host_specific);

  // These limits differ from the ordinary defaults: disk_min_free_gb is 1 here and 0.1 after an
  // empty parse. The end hours stop just short of 24.
  p.set_limit_defaults();
  EXPECT_DOUBLE_EQ(100, p.disk_max_used_gb);
  EXPECT_DOUBLE_EQ(1, p.disk_min_free_gb);
  EXPECT_DOUBLE_EQ(10000, p.daily_xfer_limit_mb);
  EXPECT_EQ(30, p.daily_xfer_period_days);
  EXPECT_DOUBLE_EQ(102400, p.max_bytes_sec_down);
  EXPECT_DOUBLE_EQ(102400, p.max_bytes_sec_up);
  EXPECT_DOUBLE_EQ(23.983, p.cpu_hours.every_day.end_hour);
  EXPECT_DOUBLE_EQ(23.983, p.net_hours.every_day.end_hour);
}

// Reads preferences through a path, first with no file there and then with an XML declaration in
// front of the root, which the parser has to pass over.
TEST(GlobalPrefs, ParseFile) {
  tq_test::ScratchDir dir("prefs");
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file("prefs.xml");
  bool found = true;
  GLOBAL_PREFS p;
  EXPECT_EQ(ERR_FOPEN, p.parse_file(path.c_str(), "", found));

  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  fputs(
      "<?xml version=\"1.0\"?>\n<global_preferences>\n<venue name=\"home\">\n"
      "<max_bytes_sec_down>5</max_bytes_sec_down>\n</venue>\n</global_preferences>\n",
      f);
  // Closing flushes the buffered text to disk; if the file were parsed earlier, it could still
  // look empty.
  fclose(f);
  EXPECT_EQ(0, p.parse_file(path.c_str(), "home", found));
  EXPECT_TRUE(found);
  EXPECT_DOUBLE_EQ(5, p.max_bytes_sec_down);
}

// Checks the difference between a cleared and a parsed record, and between flags that are read and
// flags that are inferred.
TEST(ProxyInfo, PortsFlagsAndPresence) {
  PROXY_INFO pi;
  pi.clear();
  EXPECT_EQ(80, pi.http_server_port);
  EXPECT_EQ(80, pi.socks_server_port);
  EXPECT_EQ(80, pi.autodetect_port);
  EXPECT_FALSE(pi.present);

  const std::string doc =
      "<proxy_info><http_server_name>proxy.example</http_server_name>"
      "<http_user_name>u</http_user_name> text <unknown>x</unknown></proxy_info>";
  // The same record is used on purpose after clear(): the document names no port, and the ports go
  // from 80 to 0, so the parse starts from zeros and not from the values of clear(). Loose text
  // and the unknown element are skipped.
  ASSERT_EQ(0, parse_proxy(doc, pi));
  EXPECT_TRUE(pi.present);
  // A server or user name alone does not turn the flags on in the plain parse; they need their own
  // elements.
  EXPECT_FALSE(pi.use_http_proxy);
  EXPECT_FALSE(pi.use_http_auth);
  EXPECT_EQ(0, pi.http_server_port);
  EXPECT_EQ(0, pi.socks_server_port);

  PROXY_INFO inferred;
  // Here the server name implies use_http_proxy and the user name implies use_http_auth. The
  // document has no SOCKS name, so that flag stays off.
  ASSERT_EQ(0, parse_proxy(doc, inferred, true));
  EXPECT_TRUE(inferred.use_http_proxy);
  EXPECT_TRUE(inferred.use_http_auth);
  EXPECT_FALSE(inferred.use_socks_proxy);

  PROXY_INFO none;
  ASSERT_EQ(0, parse_proxy("<proxy_info><no_proxy>a,b</no_proxy></proxy_info>", none));
  // An exclusion list alone does not count as a proxy, although the list itself is stored.
  EXPECT_FALSE(none.present);
  EXPECT_STREQ("a,b", none.no_proxy);
  EXPECT_EQ(ERR_XML_PARSE, parse_proxy("<proxy_info><no_proxy>a</no_proxy>", none));
}

// Fills the fields, checks the exact text and parses it back. Names and passwords contain
// characters that XML must escape, so an error on either side would change them.
TEST(ProxyInfo, RoundTripWithEveryField) {
  PROXY_INFO pi;
  pi.clear();
  pi.use_http_proxy = true;
  pi.use_http_auth = true;
  pi.use_socks_proxy = true;
  snprintf(pi.http_server_name, sizeof pi.http_server_name, "%s", "http.example");
  pi.http_server_port = 3128;
  snprintf(pi.http_user_name, sizeof pi.http_user_name, "%s", "user<&>\"");
  // The last byte is 233 and is written as the numeric reference &#233;. It has to end the
  // literal, because a hex escape swallows every hex digit that follows. Of the markup characters,
  // only & and < are escaped, while > and the quote stay as they are.
  snprintf(pi.http_user_passwd, sizeof pi.http_user_passwd, "%s", "p&ss<wd>\xe9");
  snprintf(pi.socks_server_name, sizeof pi.socks_server_name, "%s", "socks.example");
  pi.socks_server_port = 1080;
  snprintf(pi.socks5_user_name, sizeof pi.socks5_user_name, "%s", "s5 user");
  snprintf(pi.socks5_user_passwd, sizeof pi.socks5_user_passwd, "%s", "s5&pw");
  snprintf(pi.no_proxy, sizeof pi.no_proxy, "%s", "localhost,.example");
  pi.autodetect_protocol = 2;
  snprintf(pi.autodetect_server_name, sizeof pi.autodetect_server_name, "%s", "auto.example");
  pi.autodetect_port = 8080;

  MFILE mf;
  IO_STREAM out;
  out.attach_memory_file(&mf);
  ASSERT_EQ(0, pi.write(out));
  const std::string doc(mf.buf, mf.len);
  EXPECT_EQ(
      "<proxy_info>\n"
      "    <use_http_proxy/>\n"
      "    <use_socks_proxy/>\n"
      "    <use_http_auth/>\n"
      "    <socks_server_name>socks.example</socks_server_name>\n"
      "    <socks_server_port>1080</socks_server_port>\n"
      "    <http_server_name>http.example</http_server_name>\n"
      "    <http_server_port>3128</http_server_port>\n"
      "    <socks5_user_name>s5 user</socks5_user_name>\n"
      "    <socks5_user_passwd>s5&amp;pw</socks5_user_passwd>\n"
      "    <http_user_name>user&lt;&amp;>\"</http_user_name>\n"
      "    <http_user_passwd>p&amp;ss&lt;wd>&#233;</http_user_passwd>\n"
      "    <no_proxy>localhost,.example</no_proxy>\n"
      "    <autodetect_protocol>2</autodetect_protocol>\n"
      "    <autodetect_server_name>auto.example</autodetect_server_name>\n"
      "    <autodetect_port>8080</autodetect_port>\n"
      "</proxy_info>\n",
      doc);

  PROXY_INFO g;
  ASSERT_EQ(0, parse_proxy(doc, g));
  EXPECT_TRUE(g.present);
  EXPECT_TRUE(g.use_http_proxy);
  EXPECT_TRUE(g.use_http_auth);
  EXPECT_TRUE(g.use_socks_proxy);
  EXPECT_STREQ(pi.http_server_name, g.http_server_name);
  EXPECT_EQ(3128, g.http_server_port);
  EXPECT_STREQ(pi.http_user_name, g.http_user_name);
  // The numeric reference must turn back into the single byte it came from, or the password would
  // no longer match.
  EXPECT_STREQ(pi.http_user_passwd, g.http_user_passwd);
  EXPECT_STREQ(pi.socks_server_name, g.socks_server_name);
  EXPECT_EQ(1080, g.socks_server_port);
  EXPECT_STREQ(pi.socks5_user_name, g.socks5_user_name);
  EXPECT_STREQ(pi.socks5_user_passwd, g.socks5_user_passwd);
  EXPECT_STREQ(pi.no_proxy, g.no_proxy);
  // The autodetect elements are written only.
  EXPECT_STREQ("", g.autodetect_server_name);
  // 0 and not the 80 that clear() sets: the parse zeroes the port and then ignores the element
  // holding 8080.
  EXPECT_EQ(0, g.autodetect_port);

  // Without flags or an autodetect server those lines are absent.
  PROXY_INFO plain;
  plain.clear();
  MFILE mf2;
  IO_STREAM out2;
  out2.attach_memory_file(&mf2);
  plain.write(out2);
  const std::string pdoc(mf2.buf, mf2.len);
  // A match at position 0 ties the text to the start of the document: the SOCKS name follows the
  // root tag directly, so no flag line lies between them. Empty names are still written as empty
  // elements.
  EXPECT_EQ(0u, pdoc.find("<proxy_info>\n    <socks_server_name></socks_server_name>\n"));
  // clear() sets autodetect_port to 80, so the port alone must not cause these lines to be
  // written; they depend on an autodetect server being named.
  EXPECT_EQ(std::string::npos, pdoc.find("autodetect"));
}
