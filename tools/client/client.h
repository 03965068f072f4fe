// Internal declarations of the client stand-in (tq_client): settings, the
// schedule, the JSON record, the slot preparation and the session loop. See
// README.md in this folder for what the program does and its file formats.
#ifndef TQ_TOOLS_CLIENT_CLIENT_H
#define TQ_TOOLS_CLIENT_CLIENT_H

#include <sys/types.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct APP_INIT_DATA;
struct SHARED_CHANNELS;

namespace tq_client {

// ---- JSON ----------------------------------------------------------------

// A JSON text built piece by piece: object members are added in order.
class JsonObject {
 public:
  JsonObject& add(const std::string& key, const std::string& value);
  JsonObject& add(const std::string& key, const char* value);  // null for a null pointer
  JsonObject& add(const std::string& key, double value);
  JsonObject& add(const std::string& key, int value);
  JsonObject& add(const std::string& key, bool value);
  JsonObject& add_null(const std::string& key);
  // value is already JSON (an object, an array...).
  JsonObject& add_raw(const std::string& key, const std::string& json);
  std::string str() const { return "{" + body_ + "}"; }

 private:
  void key(const std::string& k);
  std::string body_;
};

// "text" with JSON escapes; bytes of 0x80 and above become \u00XX, so every
// record line is plain ASCII whatever the task sent.
std::string json_string(const std::string& text);
std::string json_number(double value);
std::string json_array(const std::vector<std::string>& json_items);

// ---- settings ------------------------------------------------------------

class Settings {
 public:
  Settings();
  // Reads "key = value" lines; false with a message in *error.
  bool load_file(const std::string& path, std::string* error);
  // One "key=value" (or "key = value"); false with a message for unknown keys.
  bool apply(const std::string& assignment, std::string* error);
  bool set(const std::string& key, const std::string& value, std::string* error);

  bool has(const std::string& key) const;
  std::string get(const std::string& key, const std::string& fallback = "") const;
  double get_double(const std::string& key, double fallback) const;
  int get_int(const std::string& key, int fallback) const;
  bool get_bool(const std::string& key, bool fallback) const;
  const std::vector<std::string>& list(const std::string& key) const;
  // Every key=value pair with the given prefix (e.g. "pref."), in key order.
  std::vector<std::pair<std::string, std::string>> with_prefix(const std::string& prefix) const;

  // Whether a key's value must never appear in a log or record.
  static bool is_secret(const std::string& key);
  // "key=value" with the value masked when the key is secret.
  static std::string printable(const std::string& assignment);

 private:
  std::map<std::string, std::string> values_;
  std::map<std::string, std::vector<std::string>> lists_;
};

// Fills aid from the settings. client_pid and shm_key are passed resolved
// (the caller knows the proxy process and the chosen key). false with a
// message when a preference, host or proxy value cannot be parsed.
bool build_init_data(const Settings& settings, const std::string& slot_dir, int client_pid,
                     int shm_key, APP_INIT_DATA& aid, std::string* error);
// Writes init_data.xml into the slot atomically.
bool write_init_data_file(const std::string& slot_dir, const APP_INIT_DATA& aid,
                          std::string* error);

// ---- schedule ------------------------------------------------------------

struct Event {
  int run = 0;      // 0: relative to the first run's start; else that run's start
  double time = 0;  // seconds (after the trigger file appeared, when there is one)
  // "@NAME": the event waits for the slot file NAME (a relative path) to
  // exist, so a test can tie it to a point the task has reached rather than
  // to a clock the task may lag behind.
  std::string trigger_file;
  double trigger_seen = -1;  // when the client first saw the file
  std::string action;
  std::vector<std::string> args;
  std::string line;  // as written, for the record (secrets masked)
  bool played = false;
};

// Parses one schedule line ("TIME ACTION ARGS"); false with a message.
// Blank and comment lines give true with an empty action.
bool parse_event(const std::string& line, Event* event, std::string* error);
bool load_schedule(const std::string& path, std::vector<Event>* events, std::string* error);

// ---- slot files ----------------------------------------------------------

// Writes data to dir/name through a temporary dot-file beside it (so that the
// task's directory scans never see a half-written file), fsync, rename.
bool write_file_atomically(const std::string& dir, const std::string& name, const std::string& data,
                           std::string* error);
// The file's contents, without following a final symbolic link; false when it
// cannot be read.
bool read_slot_file(const std::string& path, std::string* out);
std::string absolute_path(const std::string& path);

// The client's half of the shared segment.
class Segment {
 public:
  Segment() = default;
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // key -1: the mapped file "orvex_mmap_file" in the slot; key 0: pick a free
  // System V key; other: that System V key. false with a message.
  bool create(const std::string& slot_dir, int key, std::string* error);
  // All channels empty, as a new task expects.
  void clear();
  // Unmaps; removes a System V segment.
  void destroy();
  // Unmaps and leaves the segment (or file) for another client to use.
  void release();
  SHARED_CHANNELS* channels() const { return channels_; }
  int key() const { return key_; }

 private:
  SHARED_CHANNELS* channels_ = nullptr;
  int key_ = -1;
  bool sysv_ = false;
};

// ---- session -------------------------------------------------------------

struct Options {
  std::string slot_dir;
  std::string job_dir;
  std::string record_path;
  std::string report_path;
  std::vector<std::string> path_prepend;
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  int restarts = 0;
  double restart_delay = 1;
  double timeout = 600;
  bool prepare_only = false;
  int live = -1;  // -1: when standard error is a terminal
  bool quiet = false;
  std::vector<std::string> argv;  // the program and its arguments
};

// Prepares the slot and runs the session; returns the client's exit status.
int run_session(const Options& options, Settings& settings, std::vector<Event>& events);

}  // namespace tq_client

#endif  // TQ_TOOLS_CLIENT_CLIENT_H
