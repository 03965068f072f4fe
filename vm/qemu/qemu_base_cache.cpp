// The shared cache of qcow2 base disks (see qemu_base_cache.h).
#include "vm/qemu/qemu_base_cache.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/filesys.h"
#include "support/wrapper_log.h"
#include "vm/qemu/qemu_util.h"

namespace qemu {

namespace {

constexpr size_t MIB = 1 << 20;
// A VDI's header is 512 bytes; its block map has 4 bytes per block. 4 Mi
// blocks of the usual 1 MiB are a 4 TiB disk: beyond that the ends of the
// file stand in for the map.
constexpr uint32_t VDI_SIGNATURE = 0xbeda107f;
constexpr size_t VDI_HEADER = 512;
// At 4 bytes an entry this caps the block map read into memory at 16 MiB.
constexpr uint64_t VDI_MAX_BLOCKS = 4u << 20;

// The top byte is widened to unsigned before its shift, since 0x80 or more would not fit a signed
// int there. The bytes 7f 10 da be give 0xbeda107f.
uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Appends to `out` rather than replacing it, so image_identity can gather its digest input in one
// string. Asking for 0 bytes succeeds and adds nothing.
bool read_at(int fd, off_t at, size_t n, std::string& out) {
  size_t old = out.size();
  out.resize(old + n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, &out[old + got], n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // At the end of the file or on an error, only the bytes that arrived stay; the unread tail of
  // the resize would otherwise remain as zeros.
  out.resize(old + got);
  return got == n;
}

// Also used on the cache directory itself, which a read-only open allows. fsync flushes the file's
// data whichever descriptor wrote it.
bool sync_file(const std::string& path) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  return fd && fsync(fd.get()) == 0;
}

// Keys become file names, so this also keeps slashes and dots out of the paths built from them.
bool is_key(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

std::string image_identity(const std::string& path, std::string& why) {
  unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = std::string("cannot read it: ") + (fd ? "not a regular file" : strerror(errno));
    return std::string();
  }
  char head[96];
  snprintf(head, sizeof head, "size=%lld mtime=%lld.%09ld\n", static_cast<long long>(st.st_size),
           static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
  std::string data = head;
  std::string hdr;
  // A file shorter than the header fails read_at first, so the signature is never looked up in a
  // short buffer.
  bool vdi = read_at(fd.get(), 0, VDI_HEADER, hdr) &&
             le32(reinterpret_cast<const unsigned char*>(&hdr[0x40])) == VDI_SIGNATURE;
  bool mapped = false;
  if (vdi) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(hdr.data());
    uint64_t map_at = le32(h + 0x154);
    uint64_t blocks = le32(h + 0x180);
    data += "vdi\n" + hdr;
    // Both fields come from the file. The sum is taken in 64 bits and cannot wrap; a map that is
    // too large or runs past the end of the file falls through to the digest of the ends, with the
    // header still included.
    if (blocks <= VDI_MAX_BLOCKS && map_at + blocks * 4 <= static_cast<uint64_t>(st.st_size)) {
      if (!read_at(fd.get(), static_cast<off_t>(map_at), blocks * 4, data)) {
        why = "cannot read its block map";
        return std::string();
      }
      mapped = true;
    }
  }
  if (!mapped) {
    uint64_t size = static_cast<uint64_t>(st.st_size);
    size_t first = static_cast<size_t>(std::min<uint64_t>(size, MIB));
    // Counts only what the first part left, so the two never overlap: a 1.5 MiB file gives 1 MiB
    // and 0.5 MiB, a 300 KiB file gives all of it and then nothing.
    size_t last = static_cast<size_t>(std::min<uint64_t>(size - first, MIB));
    data += "ends\n";
    if (!read_at(fd.get(), 0, first, data) ||
        !read_at(fd.get(), static_cast<off_t>(size - last), last, data)) {
      why = "cannot read it";
      return std::string();
    }
  }
  // Room for the 32 digits that is_key expects and the closing NUL.
  char out[33];
  md5_block(data.data(), data.size(), out);
  return out;
}

std::string BASE_CACHE::default_dir() {
  const char* named = getenv("TANQUIL_QEMU_BASE_CACHE");
  // Taken as it stands, even when relative; usable() then refuses a path that does not start with
  // a slash.
  if (named && *named) return named;
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/tanquil/bases";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/tanquil/bases";
  return std::string();
}

uint64_t BASE_CACHE::default_bound() {
  const char* mb = getenv("TANQUIL_QEMU_BASE_CACHE_MB");
  if (mb && *mb) {
    char* end = nullptr;
    unsigned long long v = strtoull(mb, &end, 10);
    // Trailing text such as "20x" makes the whole value count as unset, while "0" is a real bound
    // of nothing: trimming then removes each base that is neither held nor the one to keep.
    if (end && *end == '\0') return static_cast<uint64_t>(v) * MIB;
  }
  return DEFAULT_BOUND_MB * MIB;
}

bool BASE_CACHE::usable(std::string& why) {
  if (dir_.empty() || dir_[0] != '/') {
    why = "no absolute cache directory (HOME is not set)";
    return false;
  }
  mkdir_p(dir_, 0700);
  struct stat st;
  if (lstat(dir_.c_str(), &st) != 0) {
    why = std::string("cannot make it: ") + strerror(errno);
    return false;
  }
  // The lstat above does not follow a symbolic link, so a link in the directory's place is refused
  // here even if it leads to a directory.
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    why = "not a directory of this user";
    return false;
  }
  // Bases hold the job's image: for the wrapper's user alone.
  if ((st.st_mode & 07777) != 0700 && chmod(dir_.c_str(), 0700) != 0) {
    why = std::string("cannot make it private: ") + strerror(errno);
    return false;
  }
  if (access(dir_.c_str(), W_OK | X_OK) != 0) {
    why = std::string("cannot write it: ") + strerror(errno);
    return false;
  }
  return true;
}

// Waits for as long as another process converts. The caller owns the descriptor, and closing it
// releases the lock. The lock file is not removed by evictions, so it needs no check like the one
// in hold_use.
int BASE_CACHE::lock_cache(std::string& why) {
  std::string path = dir_ + "/lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    why = std::string("cannot open its lock: ") + strerror(errno);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      why = std::string("cannot lock it: ") + strerror(errno);
      close(fd);
      return -1;
    }
  }
  return fd;
}

// Share-locks KEY.use and checks that the locked file is still the one of
// that name: an eviction removes it only while it holds it exclusively.
bool BASE_CACHE::hold_use(const std::string& key, unique_fd& use) {
  std::string path = use_path(key);
  // Each further round means the file changed between open and lock: this one opened inode 7, an
  // eviction unlinked it, and the name is now gone or is inode 9. The stale descriptor closes at
  // the end of the round, and the next open makes or finds the current file.
  for (int attempt = 0; attempt < 100; attempt++) {
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    while (flock(fd.get(), LOCK_SH) != 0) {
      if (errno != EINTR) return false;
    }
    struct stat held, named;
    if (fstat(fd.get(), &held) == 0 && lstat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      // The use record's time orders the bases for eviction.
      futimens(fd.get(), nullptr);
      use = std::move(fd);
      return true;
    }
  }
  return false;
}

bool BASE_CACHE::hold(const std::string& key, unique_fd& use) {
  if (!is_key(key)) return false;
  unique_fd fd;
  if (!hold_use(key, fd)) return false;
  struct stat st;
  // Looked at only after the lock is held; checked earlier, the base could be evicted before the
  // lock was taken. On failure the caller's `use` is left untouched.
  if (lstat(base_path(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  use = std::move(fd);
  return true;
}

// Only the holder of the cache lock converts, so every temporary file seen
// under it is the left-over of a conversion that was killed.
void BASE_CACHE::remove_parts() {
  DIR* d = opendir(dir_.c_str());
  if (!d) return;
  std::vector<std::string> parts;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) parts.push_back(name);
  }
  closedir(d);
  // Deleted only after the scan is closed, so that readdir does not run over a directory that is
  // changing.
  for (const std::string& name : parts) {
    wrapper_log("Removing the unfinished base disk '%s/%s' of an interrupted conversion.",
                dir_.c_str(), name.c_str());
    unlink((dir_ + "/" + name).c_str());
  }
}

bool BASE_CACHE::acquire(const std::string& image, std::string& base, std::string& key,
                         unique_fd& use, std::string& why) {
  key = image_identity(image, why);
  if (key.empty()) return false;
  base = base_path(key);
  // Tried without the cache lock first, so a start whose base is ready does not wait for the
  // conversion of another image.
  if (hold(key, use)) {
    wrapper_log("Using the base disk '%s' of the image '%s'.", base.c_str(), image.c_str());
    return true;
  }
  unique_fd lock(lock_cache(why));
  if (!lock) return false;
  // Another first start may have made it while this one waited.
  if (hold(key, use)) {
    wrapper_log("Using the base disk '%s' of the image '%s'.", base.c_str(), image.c_str());
    return true;
  }
  // Kept local until the base has its final name, so each failure below drops the use lock and
  // leaves `use` unset.
  unique_fd mine;
  if (!hold_use(key, mine)) {
    why = std::string("cannot make its use record: ") + strerror(errno);
    return false;
  }
  remove_parts();
  std::string part = base + ".part";
  wrapper_log("Converting the image '%s' to the base disk '%s'.", image.c_str(), base.c_str());
  double t0 = mono_now();
  if (!convert_(image, part, why)) {
    unlink(part.c_str());
    return false;
  }
  // On disk before its name says it is whole: qemu-img writes without
  // flushing, and after a power cut every overlay would read a torn base.
  // Read-only from here on: the slots' overlays are the only writable layer.
  if (!sync_file(part) || chmod(part.c_str(), 0400) != 0 ||
      rename(part.c_str(), base.c_str()) != 0) {
    // Built before the unlink, which could overwrite errno.
    why = std::string("cannot finish it: ") + strerror(errno);
    unlink(part.c_str());
    return false;
  }
  // Makes the rename itself durable. Its result is ignored because the base is already usable.
  sync_file(dir_);
  wrapper_log("Base disk made in %.2f seconds.", mono_now() - t0);
  use = std::move(mine);
  // Not trim(): that would open the lock file again, and its flock would wait forever for the one
  // this function still holds.
  trim_locked(key);
  return true;
}

void BASE_CACHE::trim(const std::string& keep) {
  std::string why;
  unique_fd lock(lock_cache(why));
  if (!lock) {
    wrapper_log("NOTE: the base disk cache '%s' is not trimmed: %s", dir_.c_str(), why.c_str());
    return;
  }
  trim_locked(keep);
}

// The caller must hold the cache lock. Bases are listed with their sizes first, and nothing is
// locked or removed unless their sum exceeds the bound.
void BASE_CACHE::trim_locked(const std::string& keep) {
  struct BASE {
    std::string key;
    uint64_t bytes;
    struct timespec used;
  };
  std::vector<BASE> bases;
  uint64_t total = 0;
  DIR* d = opendir(dir_.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // 38 is the 32 digits plus ".qcow2", which also leaves out unfinished ".qcow2.part" files.
    if (name.size() != 38 || name.compare(32, 6, ".qcow2") != 0) continue;
    std::string key = name.substr(0, 32);
    if (!is_key(key)) continue;
    struct stat st, us;
    if (lstat(base_path(key).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Counts allocated 512-byte units rather than the file's length, so holes cost nothing. The
    // base's own mtime serves as its last use when there is no use record.
    BASE b{key, static_cast<uint64_t>(st.st_blocks) * 512, st.st_mtim};
    if (lstat(use_path(key).c_str(), &us) == 0) b.used = us.st_mtim;
    total += b.bytes;
    bases.push_back(b);
  }
  closedir(d);
  if (total <= bound_) return;
  std::sort(bases.begin(), bases.end(), [](const BASE& a, const BASE& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                          : a.used.tv_nsec < b.used.tv_nsec;
  });
  wrapper_log("The base disk cache '%s' holds %llu MiB, above its bound of %llu MiB.", dir_.c_str(),
              static_cast<unsigned long long>(total / MIB),
              static_cast<unsigned long long>(bound_ / MIB));
  for (const BASE& b : bases) {
    // With a bound of 20 GiB and bases of 8, 7 and 9 GiB, oldest first, removing the first brings
    // 24 down to 16 and the loop stops.
    if (total <= bound_) break;
    if (b.key == keep) continue;
    unique_fd fd(open(use_path(b.key).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // Must not wait: a running VM's wrapper keeps its shared lock, and waiting here would hold up
    // every conversion behind the cache lock.
    if (!fd || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      wrapper_log("The base disk '%s' is in use and stays.", base_path(b.key).c_str());
      continue;
    }
    wrapper_log("Removing the least recently used base disk '%s' (%llu MiB).",
                base_path(b.key).c_str(), static_cast<unsigned long long>(b.bytes / MIB));
    // The base first: with the record gone first, a newcomer could make a
    // new record, lock it and find the base still there as it goes.
    unlink(base_path(b.key).c_str());
    // Still under the exclusive lock. A hold_use waiting on this file gets its lock once `fd`
    // closes, finds that the name no longer matches, and tries again.
    unlink(use_path(b.key).c_str());
    total -= b.bytes;
  }
  if (total > bound_) {
    wrapper_log(
        "The base disk cache '%s' stays above its bound (%llu MiB): the rest is in use or is "
        "the base just made.",
        dir_.c_str(), static_cast<unsigned long long>(total / MIB));
  }
}

}  // namespace qemu
