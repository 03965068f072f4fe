// The volunteer's global preferences and the client's proxy settings, as
// carried in the global_preferences and proxy_info elements of init_data.xml.
//
// Usage: GLOBAL_PREFS::parse (or parse_override, to apply a document on top of
// the current values) continues an XML_READER positioned after the
// <global_preferences> start tag, optionally honouring the venue of the host,
// and reports in a PREFS_MASK which preferences the document set. Values out
// of range are corrected, never rejected. PROXY_INFO::parse reads a proxy_info
// element the same way. Both records are plain values without pointers and
// may be copied byte for byte. The proxy user names and passwords are secrets:
// nothing here logs them.
#ifndef TQ_INITDATA_PREFS_H
#define TQ_INITDATA_PREFS_H

#include <type_traits>

struct XML_READER;
struct IO_STREAM;

// Hours of the local day during which an activity may run.
struct HOUR_SPAN {
  bool present;
  double start_hour;
  double end_hour;

  // Whether the activity is suspended at the given hour of the day.
  bool suspended_at(double hour) const;
};

struct HOUR_SCHEDULE {
  // Applies to days without their own span; its `present` is not used.
  HOUR_SPAN every_day;
  // Indexed by day of the week, 0 = Sunday.
  HOUR_SPAN days[7];

  HOUR_SCHEDULE();
  // All hours 0, no day present.
  void clear();
  // `now` in seconds since the epoch, converted to local time.
  bool suspended_now(double now) const;
  // Days outside 0..6 are ignored.
  void set_day(int day, double start_hour, double end_hour);
  void clear_day(int day);
};

// Which preferences a parse has set.
struct PREFS_MASK {
  bool battery_charge_min_pct;
  bool battery_max_temperature;
  bool confirm_before_connecting;
  bool cpu_scheduling_period_minutes;
  bool cpu_usage_limit;
  bool daily_xfer_limit_mb;
  bool daily_xfer_period_days;
  bool disk_interval;
  bool disk_max_used_gb;
  bool disk_max_used_pct;
  bool disk_min_free_gb;
  bool dont_verify_images;
  bool end_hour;
  bool hangup_if_dialed;
  bool idle_time_to_run;
  bool leave_apps_in_memory;
  bool max_bytes_sec_down;
  bool max_bytes_sec_up;
  bool max_cpus;
  bool max_ncpus_pct;
  bool net_end_hour;
  bool net_start_hour;
  bool network_wifi_only;
  bool ram_max_used_busy_pct;
  bool ram_max_used_idle_pct;
  bool run_if_user_active;
  bool run_gpu_if_user_active;
  bool run_on_batteries;
  bool start_hour;
  bool suspend_cpu_usage;
  bool suspend_if_no_recent_input;
  bool vm_max_used_pct;
  bool work_buf_additional_days;
  bool work_buf_min_days;

  PREFS_MASK();
  void clear();
  bool any_set() const;
};

struct GLOBAL_PREFS {
  double mod_time;
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool confirm_before_connecting;
  double cpu_scheduling_period_minutes;
  HOUR_SCHEDULE cpu_hours;
  double cpu_usage_limit;  // percent
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  double disk_interval;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  bool dont_verify_images;
  bool hangup_if_dialed;
  double idle_time_to_run;
  bool leave_apps_in_memory;
  double max_bytes_sec_down;
  double max_bytes_sec_up;
  int max_cpus;
  double max_ncpus_pct;
  HOUR_SCHEDULE net_hours;
  bool network_wifi_only;
  double ram_max_used_busy_fraction;  // percent / 100 in the XML
  double ram_max_used_idle_fraction;
  bool run_gpu_if_user_active;
  bool run_if_user_active;
  bool run_on_batteries;
  double suspend_cpu_usage;
  double suspend_if_no_recent_input;
  double vm_max_used_fraction;
  double work_buf_additional_days;
  double work_buf_min_days;
  char source_project[256];
  char source_scheduler[256];
  bool host_specific;
  bool override_file_present;

  // Both schedules cleared, override_file_present false, then reset.
  GLOBAL_PREFS();
  void set_defaults();
  // set_defaults, then source_project/source_scheduler empty, mod_time 0,
  // host_specific false.
  void reset();
  // set_defaults plus the limits a new installation starts with.
  void set_limit_defaults();
  // The flags whose absence from a document means false (and
  // network_wifi_only true).
  void clear_flags_for_parse();

  // reset, clear_flags_for_parse, parse_override.
  int parse(XML_READER& xp, const char* host_venue, bool& found_venue, PREFS_MASK& mask);
  // Applies the document on top of the current values. With a non-empty
  // host_venue, the venue of that name replaces the values read so far and
  // ends the parse at its end tag; other venues are skipped.
  int parse_override(XML_READER& xp, const char* host_venue, bool& found_venue, PREFS_MASK& mask);
  // One preference element (start tag already read); false when it is none.
  bool parse_element(XML_READER& xp, PREFS_MASK& mask);
  // One day_prefs element (start tag already read).
  int parse_day(XML_READER& xp);
  // ERR_FOPEN when the file cannot be opened, else parse over it.
  int parse_file(const char* filename, const char* host_venue, bool& found_venue);
  int write(IO_STREAM& out) const;
  // Only the preferences set in the mask, then the day blocks; nothing at all
  // when no mask flag is set.
  int write_masked(IO_STREAM& out, const PREFS_MASK& mask) const;
};

struct PROXY_INFO {
  bool present;  // set by parse: a server name was given
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];
  bool env_proxy_checked;            // touched only by clear
  int autodetect_protocol;           // written only
  char autodetect_server_name[256];  // written only
  int autodetect_port;               // written only
  bool autodetect_checked;           // touched only by clear
  bool autodetect_pending;           // touched only by clear

  // Everything empty or false, the three ports 80.
  void clear();
  // Zeroes the whole record first, so ports not in the document read as 0.
  int parse(XML_READER& xp);
  // parse, then turn on the use_ flags for the servers and user given.
  int parse_with_inferred_flags(XML_READER& xp);
  int write(IO_STREAM& out) const;
};

static_assert(std::is_trivially_copyable<GLOBAL_PREFS>::value,
              "GLOBAL_PREFS is copied byte for byte");
static_assert(std::is_trivially_copyable<PROXY_INFO>::value, "PROXY_INFO is copied byte for byte");

#endif  // TQ_INITDATA_PREFS_H
