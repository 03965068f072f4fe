// Status reports, network requests, trickles, file uploads and graphics
// addresses: the application's calls and the timer thread's notices.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/orvex_api.h"
#include "runtime/runtime_internal.h"
#include "support/atomic_file.h"
#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/proc_util.h"
#include "support/str_util.h"
#include "support/xml.h"

namespace {

const char kUploadRequestPrefix[] = "orvex_ufr_";
const char kUploadStatusPrefix[] = "orvex_ufs_";
// The request file name (prefix + name) must fit a 256-byte name buffer.
const size_t kMaxLogicalName = 245;

const char kTrickleFile[] = "trickle_up.xml";
// Hidden, so that no directory scan of the slot takes a spooled trickle for
// a file of its own.
const char kTrickleSpoolPrefix[] = ".trickle_up_waiting_";
// A client that never collects must not fill the disk: beyond this many
// waiting trickles a new one is refused.
const size_t kMaxWaitingTrickles = 64;

// Until the client has removed the file, it has not taken that trickle. A
// directory in its place is no trickle: writing over it fails at once.
bool trickle_file_present() {
  struct stat st;
  if (lstat(kTrickleFile, &st) == 0) return !S_ISDIR(st.st_mode);
  return errno != ENOENT;
}

// What reaches the client is always sound: a fraction within 0 to 1, times
// and byte counts finite and not negative (0 in place of anything else).
double sane_fraction(double f) {
  if (!(f >= 0)) return 0;  // NaN included
  return f > 1 ? 1 : f;
}

double sane_amount(double v) { return std::isfinite(v) && v >= 0 ? v : 0; }

void append_optional_fields(char* buf, size_t size, double bytes_sent, double bytes_received) {
  bytes_sent = sane_amount(bytes_sent);
  bytes_received = sane_amount(bytes_received);
  char item[256];
  if (bytes_sent != 0) {
    snprintf(item, sizeof item, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    strlcat(buf, item, size);
  }
  if (bytes_received != 0) {
    snprintf(item, sizeof item, "<bytes_received>%f</bytes_received>\n", bytes_received);
    strlcat(buf, item, size);
  }
}

}  // namespace

bool send_progress(double cpu_time, double checkpoint_cpu_time) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.standalone.load() || !rt.segment) return true;
  char buf[MSG_CHANNEL_SIZE];
  char item[256];
  snprintf(buf, sizeof buf,
           "<current_cpu_time>%e</current_cpu_time>\n"
           "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
           sane_amount(cpu_time), sane_amount(checkpoint_cpu_time));
  if (rt.want_network.load()) strlcat(buf, "<want_network>1</want_network>\n", sizeof buf);
  double fd = rt.fraction_done.load();
  if (fd >= 0) {
    double start = rt.fraction_done_start.load();
    double end = rt.fraction_done_end.load();
    snprintf(item, sizeof item, "<fraction_done>%e</fraction_done>\n",
             sane_fraction(start + sane_fraction(fd) * (end - start)));
    strlcat(buf, item, sizeof buf);
  }
  append_optional_fields(buf, sizeof buf, rt.bytes_sent.load(), rt.bytes_received.load());
  std::lock_guard<std::mutex> hold(rt.status_out_lock);
  return rt.segment->status_out.post(buf);
}

int orvex_report_app_status_full(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                 int other_pid, double bytes_sent, double bytes_received) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.standalone.load() || !rt.segment) return 0;
  char buf[MSG_CHANNEL_SIZE];
  snprintf(buf, sizeof buf,
           "<current_cpu_time>%e</current_cpu_time>\n"
           "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
           "<fraction_done>%e</fraction_done>\n",
           sane_amount(cpu_time), sane_amount(checkpoint_cpu_time), sane_fraction(fraction_done));
  if (other_pid) {
    char item[64];
    snprintf(item, sizeof item, "<other_pid>%d</other_pid>\n", other_pid);
    strlcat(buf, item, sizeof buf);
  }
  append_optional_fields(buf, sizeof buf, bytes_sent, bytes_received);
  RUNTIME_LOCK hold(rt.status_out_lock);
  return rt.segment->status_out.post(buf) ? 0 : ERR_WRITE;
}

int orvex_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return orvex_report_app_status_full(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

void orvex_report_network_bytes(double sent, double received) {
  RUNTIME_STATE& rt = runtime_state();
  rt.bytes_sent.store(sent);
  rt.bytes_received.store(received);
}

void orvex_request_network() {
  RUNTIME_STATE& rt = runtime_state();
  rt.want_network.store(1);
  rt.network_available.store(false);
}

int orvex_poll_network() { return runtime_state().network_available.load() ? 0 : 1; }

void orvex_release_network() { runtime_state().want_network.store(0); }

int orvex_send_trickle_up(const char* variety, const char* text) {
  RUNTIME_STATE& rt = runtime_state();
  // Replaced whole: a trickle already announced but not yet read by the
  // client stays intact when this one does not fit on the disk.
  std::string content = std::string("<variety>") + variety + "</variety>\n" + text;
  RUNTIME_LOCK hold(rt.trickle_lock);
  // Without a client nobody takes the file: the newest one stands.
  bool wait = !rt.standalone.load() && (!rt.waiting_trickles.empty() || trickle_file_present());
  if (wait && rt.waiting_trickles.size() >= kMaxWaitingTrickles) return ERR_WRITE;
  std::string path = wait ? kTrickleSpoolPrefix + std::to_string(rt.next_trickle_spool++)
                          : std::string(kTrickleFile);
  int rc = atomic_write_file(path, content);
  if (rc == ERR_WRITE || rc == ERR_FSYNC) return ERR_WRITE;
  if (rc) return ERR_FOPEN;
  if (wait) {
    rt.waiting_trickles.push_back(path);
    rt.waiting_trickle_count.store(static_cast<int>(rt.waiting_trickles.size()));
  } else {
    rt.have_new_trickle_up.store(true);
  }
  return 0;
}

void release_waiting_trickle() {
  RUNTIME_STATE& rt = runtime_state();
  // Never wait here for the application's write: try again next second.
  std::unique_lock<std::mutex> hold(rt.trickle_lock, std::try_to_lock);
  if (!hold.owns_lock() || rt.waiting_trickles.empty() || trickle_file_present()) return;
  if (rename(rt.waiting_trickles.front().c_str(), kTrickleFile) == 0) {
    rt.have_new_trickle_up.store(true);
  } else if (errno != ENOENT) {
    return;  // kept for the next attempt
  }
  rt.waiting_trickles.pop_front();
  rt.waiting_trickle_count.store(static_cast<int>(rt.waiting_trickles.size()));
}

// What an earlier run wrote and the client never collected goes out first:
// the announced file, then its waiting trickles in the order they were sent.
void announce_leftover_trickle() {
  RUNTIME_STATE& rt = runtime_state();
  if (trickle_file_present()) rt.have_new_trickle_up.store(true);
  std::vector<unsigned> numbers;
  if (DIR* d = opendir(".")) {
    const size_t prefix_len = strlen(kTrickleSpoolPrefix);
    while (dirent* e = readdir(d)) {
      const char* digits = e->d_name + prefix_len;
      if (strncmp(e->d_name, kTrickleSpoolPrefix, prefix_len) != 0 || !*digits ||
          strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 9) {
        continue;
      }
      struct stat st;
      if (lstat(e->d_name, &st) != 0 || !S_ISREG(st.st_mode)) continue;
      numbers.push_back(static_cast<unsigned>(strtoul(digits, nullptr, 10)));
    }
    closedir(d);
  }
  std::sort(numbers.begin(), numbers.end());
  RUNTIME_LOCK hold(rt.trickle_lock);
  for (unsigned n : numbers) {
    rt.waiting_trickles.push_back(kTrickleSpoolPrefix + std::to_string(n));
    if (n >= rt.next_trickle_spool) rt.next_trickle_spool = n + 1;
  }
  rt.waiting_trickle_count.store(static_cast<int>(rt.waiting_trickles.size()));
}

int wait_for_trickles_collected(double seconds) {
  RUNTIME_STATE& rt = runtime_state();
  for (double end = dtime() + seconds; dtime() < end;) {
    if (rt.waiting_trickle_count.load() == 0 && !rt.have_new_trickle_up.load()) return 0;
    orvex_sleep(0.05);
  }
  return rt.waiting_trickle_count.load();
}

int orvex_upload_file(const std::string& name) {
  // The name becomes part of a file name in the slot: keep it there.
  if (name.empty() || name.size() > kMaxLogicalName || name.find('/') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
    return ERR_INVALID_PARAM;
  }
  std::string path = kUploadRequestPrefix + name;
  FILE* f = orvex_fopen(path.c_str(), "w");
  if (!f) return ERR_FOPEN;
  RUNTIME_STATE& rt = runtime_state();
  rt.have_new_upload_file.store(true);
  fclose(f);
  rt.watch_trickle_down.store(true);
  return 0;
}

int orvex_upload_status(const std::string& name) {
  RUNTIME_STATE& rt = runtime_state();
  RUNTIME_LOCK hold(rt.upload_lock);
  auto it = rt.upload_statuses.find(name);
  return it == rt.upload_statuses.end() ? ERR_NOT_FOUND : it->second;
}

void send_trickle_flags() {
  RUNTIME_STATE& rt = runtime_state();
  if (!rt.segment) return;
  // Take the flags first: one set again meanwhile is announced next time.
  bool trickle = rt.have_new_trickle_up.exchange(false);
  bool upload = rt.have_new_upload_file.exchange(false);
  char buf[MSG_CHANNEL_SIZE];
  buf[0] = 0;
  if (trickle) strlcat(buf, "<have_new_trickle_up/>\n", sizeof buf);
  if (upload) strlcat(buf, "<have_new_upload_file/>\n", sizeof buf);
  if (!buf[0]) return;
  if (!rt.segment->trickle_up_out.post(buf)) {
    if (trickle) rt.have_new_trickle_up.store(true);
    if (upload) rt.have_new_upload_file.store(true);
  }
}

void process_trickle_down_message() {
  RUNTIME_STATE& rt = runtime_state();
  if (!rt.segment) return;
  char buf[MSG_CHANNEL_SIZE];
  if (!rt.segment->trickle_down_in.take(buf)) return;
  if (strstr(buf, "<have_trickle_down/>")) rt.have_trickle_down.store(true);
  if (strstr(buf, "<upload_file_status/>")) read_upload_status_files();
}

void read_upload_status_files() {
  RUNTIME_STATE& rt = runtime_state();
  // The current directory by its relative name: this runs on the timer
  // thread, whose stack has no room to spare for a 4 KB path.
  DIR_SCANNER scanner(".");
  std::string name;
  char prefix[256];
  const size_t prefix_len = strlen(kUploadStatusPrefix);
  while (scanner.scan(name)) {
    char line[256];
    strlcpy(line, name.c_str(), sizeof line);
    if (strncmp(line, kUploadStatusPrefix, prefix_len) != 0) continue;
    char logical_name[256];
    strlcpy(logical_name, line + prefix_len, sizeof logical_name);
    // read(2), not stdio: a main thread held by a suspend inside fopen,
    // fclose or fflush(nullptr) keeps stdio's list of streams locked.
    // Without blocking and regular files only: a FIFO or device under such
    // a name would hold this thread in open or read for ever, and with it
    // every quit, suspend and heartbeat check.
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      runtime_log("%s handle_file_upload_status: %s is not a regular file\n",
                  timer_log_prefix(prefix, sizeof prefix), name.c_str());
      continue;
    }
    if (fd < 0) {
      runtime_log("%s handle_file_upload_status: can't open %s\n",
                  timer_log_prefix(prefix, sizeof prefix), name.c_str());
      continue;
    }
    // The first line; an empty file leaves the name in line for the message.
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    bool got_line = n > 0;
    if (got_line) {
      line[n] = 0;
      if (char* newline = strchr(line, '\n')) newline[1] = 0;
    }
    int status;
    if (got_line && line_parse_int(line, "<status>", status)) {
      // The client rewrites a status file when a retry changes the outcome:
      // the latest reading replaces what was known.
      std::lock_guard<std::mutex> hold(rt.upload_lock);
      rt.upload_statuses[logical_name] = status;
    } else {
      runtime_log("%s handle_upload_file_status: can't parse %s\n",
                  timer_log_prefix(prefix, sizeof prefix), line);
    }
  }
}

bool orvex_next_trickle_down(char* buf, int size) {
  RUNTIME_STATE& rt = runtime_state();
  rt.watch_trickle_down.store(true);
  if (!rt.have_trickle_down.load()) return false;
  char dir[4096];
  relative_to_absolute("", dir);
  DIR_SCANNER scanner(dir);
  std::string name;
  while (scanner.scan(name)) {
    if (name.find("trickle_down") == std::string::npos) continue;
    if (size > 0) strlcpy(buf, name.c_str(), static_cast<size_t>(size));
    return true;
  }
  rt.have_trickle_down.store(false);
  return false;
}

void orvex_web_graphics_url(const char* url) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.standalone.load()) return;
  RUNTIME_LOCK hold(rt.graphics_lock);
  strlcpy(rt.web_graphics_url, url, sizeof rt.web_graphics_url);
  rt.web_graphics_url_pending = true;
}

void orvex_remote_desktop_addr(const char* addr) {
  RUNTIME_STATE& rt = runtime_state();
  if (rt.standalone.load()) return;
  RUNTIME_LOCK hold(rt.graphics_lock);
  strlcpy(rt.remote_desktop_addr, addr, sizeof rt.remote_desktop_addr);
  rt.remote_desktop_addr_pending = true;
}

void send_graphics_info() {
  RUNTIME_STATE& rt = runtime_state();
  if (!rt.segment) return;
  std::lock_guard<std::mutex> hold(rt.graphics_lock);
  char buf[MSG_CHANNEL_SIZE];
  if (rt.web_graphics_url_pending && !rt.segment->graphics_info_out.is_full()) {
    snprintf(buf, sizeof buf, "<web_graphics_url>%s</web_graphics_url>", rt.web_graphics_url);
    rt.segment->graphics_info_out.post(buf);
    rt.web_graphics_url_pending = false;
  }
  if (rt.remote_desktop_addr_pending && !rt.segment->graphics_info_out.is_full()) {
    snprintf(buf, sizeof buf, "<remote_desktop_addr>%s</remote_desktop_addr>",
             rt.remote_desktop_addr);
    rt.segment->graphics_info_out.post(buf);
    rt.remote_desktop_addr_pending = false;
  }
}
