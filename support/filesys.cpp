// File system utilities: retrying open and delete, mode-exact mkdir, copies,
// whole-file and tail reads, the slot lock file and a directory iterator.
#include "support/filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/error_numbers.h"
#include "support/monotonic_clock.h"
#include "support/proc_util.h"
#include "support/str_util.h"

char orvex_failed_file[4096];

namespace {

// Sets close-on-exec on the file's descriptor. The "e" mode flag already did
// so atomically when the C library honours it; this covers one that does not.
void set_cloexec(FILE* f) {
  int fd = fileno(f);
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// fopen with "e" added to the mode, so that no other thread can fork and
// exec a child between the open and setting close-on-exec.
FILE* fopen_cloexec(const char* path, const char* mode) {
  char m[32];
  size_t n = strlen(mode);
  FILE* f;
  if (strchr(mode, 'e') || n + 2 > sizeof m) {
    f = fopen(path, mode);
  } else {
    memcpy(m, mode, n);
    m[n] = 'e';
    m[n + 1] = 0;
    f = fopen(path, m);
  }
  if (f) set_cloexec(f);
  return f;
}

// Uniform in [0, 1]; separate processes colliding on one file should not
// retry in step.
double random_fraction() { return rand() / 2147483647.0; }

// The destination of a copy, truncated or created, as fopen mode "w" would,
// except that a symbolic link in its place is refused rather than followed:
// copies go into the shared directory, where the guest could have planted a
// link to a file outside the slot.
FILE* fopen_for_copy(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) {
    int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}

}  // namespace

FILE* orvex_fopen(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !orvex_file_exists(path)) return nullptr;
  FILE* f = fopen_cloexec(path, mode);
  if (f) return f;
  for (int i = 0; i < 5; i++) {
    int saved = errno;
    orvex_sleep(random_fraction());
    if (saved != EINTR) {
      errno = saved;
      return nullptr;
    }
    f = fopen_cloexec(path, mode);
    if (f) return f;
  }
  return nullptr;
}

bool orvex_file_exists(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0;
}

bool is_dir(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_symlink(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int file_size(const char* path, double& size) {
  struct stat sb;
  if (stat(path, &sb) != 0) return ERR_NOT_FOUND;
  size = static_cast<double>(sb.st_size);
  return 0;
}

int orvex_mkdir(const char* path) {
  if (is_dir(path)) return 0;
  // mkdir applies the umask; the exact mode is set afterwards rather than by
  // clearing the umask, which would race with other threads creating files.
  if (mkdir(path, 0771) != 0) return ERR_MKDIR;
  // Not following a symbolic link: if the new entry was swapped for one, the
  // link's target must not be made group-writable.
  if (fchmodat(AT_FDCWD, path, 0771, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  // The C library answers EOPNOTSUPP both for a link and when it cannot
  // chmod without following at all (no /proc); only a real directory gets
  // the plain chmod.
  if (!is_dir(path) || chmod(path, 0771) != 0) return ERR_MKDIR;
  return 0;
}

int orvex_delete_file(const char* path) {
  if (!orvex_file_exists(path)) return 0;
  if (unlink(path) == 0) return 0;
  double start = monotonic_seconds();
  do {
    orvex_sleep(2 * random_fraction());
    if (unlink(path) == 0) return 0;
  } while (monotonic_seconds() - start < 5);
  int saved = errno;
  strlcpy(orvex_failed_file, path, sizeof orvex_failed_file);
  errno = saved;
  return ERR_UNLINK;
}

int orvex_copy(const char* src, const char* dst) {
  FILE* in = orvex_fopen(src, "r");
  if (!in) return ERR_FOPEN;
  FILE* out = fopen_for_copy(dst);
  if (!out) {
    fclose(in);
    return ERR_FOPEN;
  }
  int retval = 0;
  static const size_t kChunk = 65536;
  char* chunk = static_cast<char*>(malloc(kChunk));
  if (!chunk) {
    retval = ERR_MALLOC;
  } else {
    for (;;) {
      size_t n = fread(chunk, 1, kChunk, in);
      if (n == 0) break;
      if (fwrite(chunk, 1, n, out) != n) {
        retval = ERR_FWRITE;
        break;
      }
    }
    free(chunk);
    // A read error looks like the end of the file to fread; a truncated copy
    // must not be reported as a good one.
    if (!retval && ferror(in)) retval = ERR_FREAD;
  }
  // The source's attributes come from the open descriptor, not from lstat of
  // the path: a source that is a symbolic link (mode 0777) must not make the
  // copy world-writable.
  struct stat sb;
  bool have_mode = fstat(fileno(in), &sb) == 0;
  if (have_mode) {
    if (fchown(fileno(out), sb.st_uid, sb.st_gid) != 0) {
      // Only root may give a file away; the owner stays ours.
    }
    fchmod(fileno(out), sb.st_mode & 07777);
  }
  fclose(in);
  // Buffered data is written at fclose; a failure there is a failed copy too.
  if (fclose(out) != 0 && !retval) retval = ERR_FWRITE;
  return retval;
}

int read_file(const char* path, char*& buf, size_t max_len, bool tail) {
  double size;
  int retval = file_size(path, size);
  if (retval) return retval;
  FILE* f = fopen(path, "rbe");
  if (!f) return ERR_FOPEN;
  set_cloexec(f);
  double want = size;
  if (max_len && size > static_cast<double>(max_len)) {
    if (tail) fseeko(f, static_cast<off_t>(size) - static_cast<off_t>(max_len), SEEK_SET);
    want = static_cast<double>(max_len);
  }
  // On a 32-bit host a large file may not be addressable at all.
  if (want >= static_cast<double>(SIZE_MAX)) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t n = static_cast<size_t>(want);
  char* p = static_cast<char*>(malloc(n + 1));
  if (!p) {
    fclose(f);
    return ERR_MALLOC;
  }
  size_t got = n ? fread(p, 1, n, f) : 0;
  p[got] = 0;
  fclose(f);
  buf = p;
  return 0;
}

int read_file_string(const char* path, std::string& out, size_t max_len, bool tail) {
  out.clear();
  char* buf;
  int retval = read_file(path, buf, max_len, tail);
  if (retval) return retval;
  out = buf;
  free(buf);
  return 0;
}

void relative_to_absolute(const char* relname, char* out) {
  if (!getcwd(out, 4096)) {
    // No usable current directory: an empty result fails loudly in the
    // caller instead of naming a file at the root.
    out[0] = 0;
    return;
  }
  if (relname[0]) {
    strlcat(out, "/", 4096);
    strlcat(out, relname, 4096);
  }
}

LOCK_FILE::LOCK_FILE() : fd(-1), locked(false) {}

LOCK_FILE::~LOCK_FILE() {
  if (fd >= 0) close(fd);
}

int LOCK_FILE::lock(const char* filename) {
  if (fd == -1) {
    fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0) {
      fd = -1;
      return ERR_OPEN;
    }
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_SETLK, &fl) != 0) return ERR_FCNTL;
  locked = true;
  return 0;
}

int LOCK_FILE::unlock(const char* filename) {
  if (fd >= 0) close(fd);
  fd = -1;
  orvex_delete_file(filename);
  locked = false;
  return 0;
}

DIR_SCANNER::DIR_SCANNER(const std::string& path) : dirp(opendir(path.c_str())) {}

DIR_SCANNER::~DIR_SCANNER() {
  if (dirp) closedir(dirp);
}

bool DIR_SCANNER::scan(std::string& name) {
  if (!dirp) return false;
  while (struct dirent* de = readdir(dirp)) {
    if (de->d_name[0] == '.') continue;
    name = de->d_name;
    return true;
  }
  return false;
}
