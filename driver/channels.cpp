#include "driver/channels.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <vector>

#include "floppy/floppyio.h"
#include "support/filesys.h"
#include "support/os_handles.h"
#include "support/str_util.h"
#include "support/wrapper_log.h"

double last_trickle_time = 0;

namespace {

constexpr const char* SHARED_DIR = "shared";
// Longest file name the job may give; longer ones are treated as absent.
constexpr size_t MAX_NAME = 255;

enum class GuestOpen { OK, ABSENT, REFUSED };

// What the folder's watch reports: anything that can change what a name in
// it leads to. The folder's own removal or move drops the handle.
constexpr uint32_t WATCHED_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// The slot's "shared" folder, opened once and kept, with an inotify watch on
// it. The loop looks for its trigger files at every pass, and they are
// absent nearly always: with the watch, a name found absent stays known
// absent until the folder reports a change, so an idle pass costs one
// FIONREAD per lookup and no failing system call. Names below a
// subdirectory are not covered by the watch and are looked up every time,
// through the kept handle. Without inotify (the instance limit reached)
// every lookup goes to the folder.
class SHARED_FOLDER {
 public:
  // The folder's handle after taking note of its changes; -1 without one.
  int dir() {
    refresh();
    return dir_.get();
  }
  // Counts the changes seen; a lookup made at the same count with the watch
  // in place still holds.
  uint64_t generation() const { return generation_; }
  bool watched() const { return dir_.get() >= 0 && notify_.get() >= 0; }
  void forget() {
    notify_.reset();
    dir_.reset();
    ++generation_;
  }

 private:
  void refresh() {
    if (dir_.get() >= 0) {
      if (notify_.get() >= 0) {
        int pending = 0;
        if (ioctl(notify_.get(), FIONREAD, &pending) != 0) {
          forget();
        } else if (pending > 0) {
          drain(static_cast<size_t>(pending));
        }
      } else {
        // Nothing is cached then; only a removed folder must be noticed.
        ++generation_;
        struct stat st;
        if (fstat(dir_.get(), &st) != 0 || st.st_nlink == 0) forget();
      }
      if (dir_.get() >= 0) return;
    }
    ++generation_;
    dir_ = unique_fd(open(SHARED_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_.get() < 0) return;
    // The watch is set after the handle is opened and every lookup after
    // both: a change between the two is seen by the lookup itself.
    notify_ = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (notify_.get() >= 0 && inotify_add_watch(notify_.get(), SHARED_DIR, WATCHED_EVENTS) < 0) {
      notify_.reset();
    }
  }

  void drain(size_t pending) {
    ++generation_;
    std::vector<char> buf(pending);
    ssize_t n = read(notify_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) forget();
      return;
    }
    for (size_t at = 0; at + sizeof(struct inotify_event) <= static_cast<size_t>(n);) {
      struct inotify_event ev;
      memcpy(&ev, buf.data() + at, sizeof ev);
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        forget();
        return;
      }
      at += sizeof ev + ev.len;
    }
    // The folder's own removal is reported only once the last handle to it
    // is closed, and this one is kept: a removed folder has no links.
    struct stat st;
    if (fstat(dir_.get(), &st) != 0 || st.st_nlink == 0) forget();
  }

  unique_fd dir_;
  unique_fd notify_;
  uint64_t generation_ = 0;
};

SHARED_FOLDER& shared_folder() {
  static SHARED_FOLDER* folder = new SHARED_FOLDER;  // alive through exit
  return *folder;
}

// Whether each plain name was there at the folder's generation of the
// lookup.
struct PRESENCE {
  uint64_t generation = 0;
  bool present = false;
};
std::map<std::string, PRESENCE>& presence_cache() {
  static auto* cache = new std::map<std::string, PRESENCE>;
  return *cache;
}

// The directory that holds `name` inside "shared", and the last component.
// No component is followed if it is a symbolic link, so a guest cannot
// redirect the wrapper to a host file through a link anywhere on the path.
// `dir` is the kept folder's handle for a plain name, else `owned`'s.
struct GUEST_PARENT {
  int dir = -1;
  unique_fd owned;
  std::string leaf;
  bool plain = false;  // directly in the folder
};

GuestOpen open_guest_parent(const std::string& name, GUEST_PARENT& parent) {
  if (name.empty() || name.size() > MAX_NAME) return GuestOpen::ABSENT;
  int root = shared_folder().dir();
  if (root < 0) return GuestOpen::ABSENT;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  if (parts.empty()) return GuestOpen::ABSENT;
  parent.dir = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") return GuestOpen::REFUSED;
    unique_fd next(
        openat(parent.dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno == ENOENT ? GuestOpen::ABSENT : GuestOpen::REFUSED;
    parent.owned = std::move(next);
    parent.dir = parent.owned.get();
  }
  parent.leaf = parts.back();
  parent.plain = parts.size() == 1;
  if (parent.leaf == "..") return GuestOpen::REFUSED;
  return GuestOpen::OK;
}

// Whether the entry is there (a link counts as itself); for a plain name
// under the watch, the answer of the last lookup while nothing changed.
bool entry_present(const GUEST_PARENT& parent) {
  SHARED_FOLDER& folder = shared_folder();
  const bool cacheable = parent.plain && folder.watched();
  if (cacheable) {
    auto it = presence_cache().find(parent.leaf);
    if (it != presence_cache().end() && it->second.generation == folder.generation()) {
      return it->second.present;
    }
  }
  struct stat st;
  bool present = fstatat(parent.dir, parent.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (cacheable) presence_cache()[parent.leaf] = {folder.generation(), present};
  return present;
}

// Opens a guest-written file for reading: a regular file only, never through
// a symbolic link, and without blocking on a FIFO or device.
GuestOpen open_guest_file(const std::string& name, unique_fd& fd, struct stat& st) {
  GUEST_PARENT parent;
  GuestOpen r = open_guest_parent(name, parent);
  if (r != GuestOpen::OK) return r;
  if (!entry_present(parent)) return GuestOpen::ABSENT;
  fd = unique_fd(
      openat(parent.dir, parent.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? GuestOpen::ABSENT : GuestOpen::REFUSED;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return GuestOpen::REFUSED;
  return GuestOpen::OK;
}

// Whether `name` exists at all under "shared" (a link counts as itself).
bool guest_entry_exists(const std::string& name) {
  GUEST_PARENT parent;
  if (open_guest_parent(name, parent) != GuestOpen::OK) return false;
  return entry_present(parent);
}

// Whether the folder may have changed since `seen` (updated): false only
// for a plain name under the watch, when nothing happened in the folder.
bool guest_file_may_have_changed(const std::string& name, uint64_t& seen) {
  SHARED_FOLDER& folder = shared_folder();
  folder.dir();
  bool same =
      folder.watched() && name.find('/') == std::string::npos && seen == folder.generation();
  seen = folder.generation();
  return !same;
}

// Removes the entry itself (a link, never its target).
int delete_guest_file(const std::string& name) {
  GUEST_PARENT parent;
  if (open_guest_parent(name, parent) != GuestOpen::OK) return ERR_UNLINK;
  if (unlinkat(parent.dir, parent.leaf.c_str(), 0) == 0) return 0;
  // A directory under a trigger name would otherwise stay and be taken for
  // the trigger again at every pass and every restart; an empty one goes.
  if ((errno == EISDIR || errno == EPERM) &&
      unlinkat(parent.dir, parent.leaf.c_str(), AT_REMOVEDIR) == 0) {
    return 0;
  }
  return ERR_UNLINK;
}

// Reads up to `max` bytes from `offset`; `truncated` tells whether more was there.
bool read_fd(int fd, off_t offset, size_t max, std::string& out, bool& truncated) {
  out.clear();
  truncated = false;
  char buf[8192];
  while (out.size() <= max) {
    size_t want = sizeof buf;
    if (max + 1 - out.size() < want) want = max + 1 - out.size();
    ssize_t n = pread(fd, buf, want, offset + static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > max) {
    out.resize(max);
    truncated = true;
  }
  return true;
}

// Splits text into the pieces fgets with a buffer of `bufsize` bytes would
// return: each ends at a newline or after bufsize - 1 characters.
std::vector<std::string> fgets_lines(const std::string& text, size_t bufsize) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = 0;
    while (pos + n < text.size() && n < bufsize - 1) {
      ++n;
      if (text[pos + n - 1] == '\n') break;
    }
    lines.push_back(text.substr(pos, n));
    pos += n;
  }
  return lines;
}

void read_trigger(const std::string& name, int& value, bool& notice, std::string& message,
                  const char* what) {
  value = 0;
  message.clear();
  unique_fd fd;
  struct stat st;
  GuestOpen r = open_guest_file(name, fd, st);
  if (r == GuestOpen::REFUSED) {
    wrapper_log("ERROR: Refusing to read the %s file '%s': not a regular file.", what,
                name.c_str());
    return;
  }
  if (r != GuestOpen::OK) return;
  std::string text;
  bool truncated = false;
  if (!read_fd(fd.get(), 0, MAX_TRIGGER_MESSAGE_BYTES, text, truncated)) return;
  if (truncated) {
    wrapper_log("WARNING: The %s file '%s' is longer than %u bytes; the rest is ignored.", what,
                name.c_str(), static_cast<unsigned>(MAX_TRIGGER_MESSAGE_BYTES));
  }
  std::vector<std::string> lines = fgets_lines(text, 1024);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) {
      value = atoi(lines[i].c_str());
    } else if (i == 1) {
      notice = atoi(lines[i].c_str()) != 0;
    } else {
      message += lines[i];
    }
  }
}

}  // namespace

// Presence is judged by the same link-free walk that reads and deletes the
// trigger: a trigger seen through a link could be neither read nor removed,
// and a temporary exit would then be taken again at every restart.
bool completion_trigger_present(VM& vm) {
  return !vm.job.completion_trigger_file.empty() &&
         guest_entry_exists(vm.job.completion_trigger_file);
}

bool temporary_exit_trigger_present(VM& vm) {
  return !vm.job.temporary_exit_trigger_file.empty() &&
         guest_entry_exists(vm.job.temporary_exit_trigger_file);
}

int delete_temporary_exit_trigger(VM& vm) {
  return delete_guest_file(vm.job.temporary_exit_trigger_file);
}

void read_completion_trigger(int& status, bool& notice, std::string& message, VM& vm) {
  read_trigger(vm.job.completion_trigger_file, status, notice, message, "completion");
}

void read_temporary_exit_trigger(int& delay, bool& notice, std::string& message, VM& vm) {
  read_trigger(vm.job.temporary_exit_trigger_file, delay, notice, message, "temporary exit");
}

void read_fraction_done_file(double& fraction, bool& refusal_logged, VM& vm) {
  // Read at every pass: while the folder reports no change the file says
  // what it said last time, and `fraction` already holds that.
  static uint64_t seen_generation = 0;
  static std::string seen_name;
  if (seen_name != vm.job.fraction_done_filename) {
    seen_name = vm.job.fraction_done_filename;
    seen_generation = 0;
  }
  if (!guest_file_may_have_changed(seen_name, seen_generation)) return;
  unique_fd fd;
  struct stat st;
  GuestOpen r = open_guest_file(vm.job.fraction_done_filename, fd, st);
  if (r == GuestOpen::REFUSED) {
    if (!refusal_logged) {
      wrapper_log("ERROR: Refusing to read the fraction done file '%s': not a regular file.",
                  vm.job.fraction_done_filename.c_str());
    }
    refusal_logged = true;
    return;
  }
  refusal_logged = false;
  if (r != GuestOpen::OK) return;
  // Only the tail matters: the guest appends one line per update.
  off_t offset = st.st_size >= 32 ? st.st_size - 32 : 0;
  std::string text;
  bool truncated = false;
  if (!read_fd(fd.get(), offset, 32, text, truncated)) return;
  double f = 0;
  for (const std::string& line : fgets_lines(text, 256)) {
    double v;
    if (sscanf(line.c_str(), "%lf", &v) == 1) f = v;
  }
  // A "nan" line must not reach the client as a fraction.
  if (!(f >= 0)) f = 0;
  if (f > 1) f = 1;
  fraction = f;
}

void send_periodic_trickle(DRIVER_RUNTIME& rt, double elapsed, double period) {
  if (period > elapsed - last_trickle_time) return;
  last_trickle_time = elapsed;
  wrapper_log("Status Report: Trickle-Up Event.");
  char text[256];
  snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", last_trickle_time);
  int r = rt.send_trickle_up("cpu_time", text);
  if (r) wrapper_log("Sending Trickle-Up Event failed (%d).", r);
}

void send_trigger_file_trickles(DRIVER_RUNTIME& rt, VM& vm) {
  for (const std::string& name : vm.job.trickle_trigger_files) {
    if (!guest_entry_exists(name)) continue;
    wrapper_log("Reporting a trickle. (%s)", name.c_str());
    unique_fd fd;
    struct stat st;
    std::string text;
    bool truncated = false;
    GuestOpen r = open_guest_file(name, fd, st);
    if (r == GuestOpen::REFUSED) {
      wrapper_log("ERROR: Refusing trickle trigger file %s: not a regular file.", name.c_str());
    } else if (r != GuestOpen::OK ||
               !read_fd(fd.get(), 0, MAX_TRICKLE_TRIGGER_BYTES, text, truncated)) {
      wrapper_log("ERROR: can't read trickle trigger file %s", name.c_str());
    } else if (truncated) {
      wrapper_log("ERROR: Refusing trickle trigger file %s: larger than %u bytes.", name.c_str(),
                  static_cast<unsigned>(MAX_TRICKLE_TRIGGER_BYTES));
    } else {
      int rc = rt.send_trickle_up(name.c_str(), text.c_str());
      if (rc) {
        wrapper_log("orvex_send_trickle_up() failed: %s (%d)", orvex_error_string(rc), rc);
      }
    }
    delete_guest_file(name);
  }
}

void upload_intermediate_files(DRIVER_RUNTIME& rt, VM& vm) {
  for (VBOX_INTERMEDIATE_UPLOAD& e : vm.job.intermediate_upload_files) {
    if (e.file.empty() || e.file.size() > MAX_NAME) continue;
    if (!e.reported && !e.ignore) {
      // The client reads and sends whatever the name leads to: a link the
      // guest planted must not make it upload a host file.
      unique_fd fd;
      struct stat st;
      GuestOpen found = open_guest_file(e.file, fd, st);
      if (found == GuestOpen::ABSENT) continue;
      if (found == GuestOpen::REFUSED) {
        wrapper_log("ERROR: Refusing to upload intermediate file %s: not a regular file.",
                    e.file.c_str());
        e.ignore = true;
        continue;
      }
      wrapper_log("Reporting an intermediate file. (%s)", e.file.c_str());
      int r = rt.upload_file(e.file);
      if (r) {
        wrapper_log("orvex_upload_file() failed: %s", orvex_error_string(r));
        e.ignore = true;
      } else {
        e.reported = true;
      }
    } else if (e.reported && !e.ignore) {
      if (!guest_entry_exists(e.file)) continue;
      if (rt.upload_status(e.file) == 0) {
        wrapper_log("Intermediate file uploaded. (%s)", e.file.c_str());
        e.ignore = true;
      }
    }
  }
}

void report_web_application(DRIVER_RUNTIME& rt, VM& vm) {
  if (!vm.job.pf_host_port || orvex_file_exists("graphics_app")) return;
  char url[256];
  snprintf(url, sizeof url, "http://localhost:%d", vm.job.pf_host_port);
  wrapper_log("Detected: Web Application Enabled (%s)", url);
  rt.web_graphics_url(url);
}

void report_remote_desktop(DRIVER_RUNTIME& rt, VM& vm) {
  if (!vm.rd_host_port) return;
  char addr[256];
  snprintf(addr, sizeof addr, "localhost:%d", vm.rd_host_port);
  wrapper_log("Detected: Remote Desktop Enabled (%s)", addr);
  rt.remote_desktop_addr(addr);
}

std::string vrel_init_data_lines(const APP_INIT_DATA& aid) {
  char line[512];
  std::string text;
  text += std::string("ORVEX_USERNAME=") + aid.user_name + "\n";
  text += std::string("ORVEX_AUTHENTICATOR=") + aid.authenticator + "\n";
  snprintf(line, sizeof line, "ORVEX_USERID=%d\n", aid.userid);
  text += line;
  snprintf(line, sizeof line, "ORVEX_HOSTID=%d\n", aid.hostid);
  text += line;
  snprintf(line, sizeof line, "ORVEX_USER_TOTAL_CREDIT=%.17g\n", aid.user_total_credit);
  text += line;
  snprintf(line, sizeof line, "ORVEX_HOST_TOTAL_CREDIT=%.17g\n", aid.host_total_credit);
  text += line;
  return text;
}

int send_init_data_to_floppy(const APP_INIT_DATA& aid, VM& vm) {
  if (!vm.job.enable_floppyio) return 0;
  std::string text;
  if (!vm.job.enable_vrel_dataformat) {
    if (read_file_string("init_data.xml", text) != 0) {
      text.clear();
      wrapper_log("WARNING: Cannot write init_data.xml to floppy abstration device");
    }
  } else {
    text = vrel_init_data_lines(aid);
  }
  int rc = vm.floppy_send(text);
  if (rc < 0) {
    // The text carries the account key: only the failure is logged.
    wrapper_log("WARNING: Cannot send the init data through the floppy channel: %s (%d)",
                vm.floppy ? vm.floppy->error_text.c_str() : "", rc);
  }
  return rc < 0 ? rc : 0;
}

bool shared_entry_exists(const std::string& name) { return guest_entry_exists(name); }

void forget_shared_folder() {
  shared_folder().forget();
  presence_cache().clear();
}

int copy_into_shared(const std::string& name) {
  unique_fd in(open(name.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ERR_FOPEN;
  GUEST_PARENT parent;
  if (open_guest_parent(name, parent) != GuestOpen::OK) return ERR_FOPEN;
  unique_fd out(openat(parent.dir, parent.leaf.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (out.get() < 0) return ERR_FOPEN;
  int rc = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = ERR_FREAD;
      break;
    }
    if (n == 0) break;
    if (!write_all(out.get(), buf, static_cast<size_t>(n))) {
      rc = ERR_FWRITE;
      break;
    }
  }
  if (!rc) fchmod(out.get(), st.st_mode & 0777);
  if (!rc && close(out.release()) != 0) rc = ERR_FWRITE;
  // A half-written copy would pass for a good one at the next start.
  if (rc) unlinkat(parent.dir, parent.leaf.c_str(), 0);
  return rc;
}

void strip_trailing_newline(std::string& text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
}
