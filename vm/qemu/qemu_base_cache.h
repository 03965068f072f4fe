// The shared cache of qcow2 base disks: a job's image is converted once per
// host, and each slot's disk is a small qcow2 overlay on that base.
//
// Layout of the cache directory (the wrapper's user's, mode 0700):
//   KEY.qcow2        a finished base, mode 0400; never opened writable
//   KEY.use          its use record, mode 0600: every wrapper whose VM reads
//                    the base holds a shared flock on it, and its mtime is
//                    the base's last use (for the least-recently-used order)
//   KEY.qcow2.part   a conversion under way, or the left-over of one killed
//   lock             an exclusive flock on it serialises conversions and
//                    evictions, so two first starts convert once
//
// KEY is the image's identity (image_identity): its size, its modification
// time and a digest of its header and block map, so a new image under the
// old name never passes for the old one.
//
// A base is taken into use by opening and share-locking its use file before
// looking at it; an eviction takes the cache lock, then the use file's lock
// exclusively without waiting, and only then removes the base and then the
// use file. A user that locked a use file which was removed meanwhile sees
// that its descriptor no longer names the file and starts again. The locks
// are the wrapper process's: QEMU dies with the wrapper, so a base is never
// evicted under a running VM, and a SIGKILLed wrapper leaves no lock behind.
#ifndef TQ_VM_QEMU_QEMU_BASE_CACHE_H
#define TQ_VM_QEMU_QEMU_BASE_CACHE_H

#include <stdint.h>

#include <functional>
#include <string>

#include "support/os_handles.h"

namespace qemu {

// The identity of an image file as a 32-digit hex key, or empty (with
// `why`) when it cannot be read. For a VDI the digest covers its header and
// its block allocation table (read bounded); for any other file its first
// and last MiB.
std::string image_identity(const std::string& path, std::string& why);

class BASE_CACHE {
 public:
  // The cache directory: $TANQUIL_QEMU_BASE_CACHE, else
  // $XDG_CACHE_HOME/tanquil/bases, else $HOME/.cache/tanquil/bases; empty
  // when none can be named.
  static std::string default_dir();
  // The size bound, bytes: $TANQUIL_QEMU_BASE_CACHE_MB (MiB), else 20 GiB.
  static uint64_t default_bound();
  static constexpr uint64_t DEFAULT_BOUND_MB = 20 * 1024;

  // Converts `image` into the new file `out`; false with a reason.
  using CONVERTER =
      std::function<bool(const std::string& image, const std::string& out, std::string& why)>;

  BASE_CACHE(std::string dir, uint64_t bound_bytes, CONVERTER convert)
      : dir_(std::move(dir)), bound_(bound_bytes), convert_(std::move(convert)) {}

  // Makes the directory if needed; false (with `why`) when it cannot be
  // made, is not a directory of this user, or cannot be written.
  bool usable(std::string& why);

  // The base of `image` (converted now if the cache has none), with its use
  // lock held in `use` for as long as the caller keeps it. `key` is the
  // image's identity. False with `why` when the image cannot be read or the
  // cache cannot make the base; the caller then does without the cache.
  bool acquire(const std::string& image, std::string& base, std::string& key, unique_fd& use,
               std::string& why);

  // Holds the use lock of an existing base (by its key) without converting;
  // false when the base is not there (any more).
  bool hold(const std::string& key, unique_fd& use);

  // Removes least-recently-used bases that no one holds until the bases
  // fit the bound; `keep` (a key) is never removed. Takes the cache lock.
  void trim(const std::string& keep);

  const std::string& dir() const { return dir_; }
  std::string base_path(const std::string& key) const { return dir_ + "/" + key + ".qcow2"; }
  std::string use_path(const std::string& key) const { return dir_ + "/" + key + ".use"; }

 private:
  std::string dir_;
  uint64_t bound_;
  CONVERTER convert_;

  int lock_cache(std::string& why);
  bool hold_use(const std::string& key, unique_fd& use);
  void remove_parts();
  void trim_locked(const std::string& keep);
};

}  // namespace qemu

#endif  // TQ_VM_QEMU_QEMU_BASE_CACHE_H
