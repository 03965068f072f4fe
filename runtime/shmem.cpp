// Shared message channels and the segments that carry them.
#include "runtime/shmem.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/error_numbers.h"
#include "support/str_util.h"

// The full byte is the only synchronisation between the two processes (and
// between the two threads of one side): the text must be complete before the
// reader can see full set, and copied out before the writer can see it clear.
static bool load_full(const char* full) { return __atomic_load_n(full, __ATOMIC_ACQUIRE) != 0; }
static void store_full(char* full, char value) { __atomic_store_n(full, value, __ATOMIC_RELEASE); }

// Checking and copying are separate steps with no lock, so this relies on one writer at a time:
// two threads posting together could both find the channel empty.
bool MESSAGE_CHANNEL::post(const char* msg) {
  if (load_full(&full)) return false;
  // The text field holds 1023 bytes, so a 2000-character message keeps its first 1022 and a NUL.
  strlcpy(text, msg, sizeof text);
  store_full(&full, 1);
  return true;
}

void MESSAGE_CHANNEL::overwrite(const char* msg) {
  strlcpy(text, msg, sizeof text);
  store_full(&full, 1);
}

bool MESSAGE_CHANNEL::take(char* buf) {
  if (!load_full(&full)) return false;
  // The peer may have left the text unterminated; never read past it.
  memcpy(buf, text, sizeof text);
  buf[sizeof text - 1] = 0;
  // Must come last: once full reads 0 the writer may start replacing the text.
  store_full(&full, 0);
  return true;
}

bool MESSAGE_CHANNEL::is_full() const { return load_full(&full); }

void SHARED_CHANNELS::clear_channels() { memset(static_cast<void*>(this), 0, sizeof *this); }

// Segments are for the client and its task only: owner and group.
static const int kSegmentMode = 0660;

int attach_shmem(int key, void** pp, size_t* size_out) {
  // Size 0 without IPC_CREAT finds a segment of whatever size and fails if the key has none,
  // rather than creating one.
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return ERR_SHMGET;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return ERR_SHMAT;
  }
  // A failed stat reports size 0 while the attach still succeeds, so a caller's minimum-size check
  // refuses the segment.
  if (size_out) {
    struct shmid_ds ds;
    *size_out = shmctl(id, IPC_STAT, &ds) == 0 ? ds.shm_segsz : 0;
  }
  *pp = p;
  return 0;
}

int shmem_create(int key, int size, gid_t gid, void** pp) {
  // An existing segment under this key is reused with its contents, and one smaller than size
  // makes the call fail.
  int id = shmget(key, size, IPC_CREAT | kSegmentMode);
  if (id < 0) id = shmget(key, size, IPC_CREAT | 0600);
  if (id < 0) {
    perror("shmget");
    fprintf(stderr, "shmem size: %d\n", size);
    return ERR_SHMGET;
  }
  if (gid) {
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds)) {
      perror("shmget: shmctl STAT");
      return ERR_SHMGET;
    }
    // IPC_SET writes owner, group and mode together, so the current values are read first and just
    // the group is changed.
    ds.shm_perm.gid = gid;
    if (shmctl(id, IPC_SET, &ds)) {
      perror("shmget: shmctl IPC_SET");
      return ERR_SHMGET;
    }
  }
  return attach_shmem(key, pp);
}

int shmem_destroy(int key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return 0;
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds)) {
    perror("shmctl STAT");
    return ERR_SHMCTL;
  }
  // Removal only marks the segment: processes still attached keep their mapping, and the memory
  // goes with the last detach.
  if (shmctl(id, IPC_RMID, nullptr)) {
    perror("shmctl RMID");
    return ERR_SHMCTL;
  }
  return 0;
}

int shmem_detach(void* p) { return shmdt(p); }

int shmem_print_info(int key) {
  int id = shmget(key, 0, 0);
  if (id < 0) return ERR_SHMGET;
  struct shmid_ds ds;
  // If the stat below fails, the line prints zeros instead of stack contents.
  memset(&ds, 0, sizeof ds);
  shmctl(id, IPC_STAT, &ds);
  fprintf(stderr, "shmem key: %x\t\tid: %d, size: %d, nattach: %d\n", static_cast<unsigned>(key),
          id, static_cast<int>(ds.shm_segsz), static_cast<int>(ds.shm_nattch));
  return 0;
}

int mmap_file_attach(const char* path, void** pp, size_t* size_out) {
  *pp = nullptr;
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return ERR_SHMGET;
  struct stat st;
  if (fstat(fd, &st) || st.st_size <= 0 ||
      static_cast<unsigned long long>(st.st_size) > static_cast<size_t>(-1)) {
    close(fd);
    return ERR_SHMGET;
  }
  size_t len = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping outlives the descriptor, so nothing needs to keep it open.
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  if (size_out) *size_out = len;
  return 0;
}

int mmap_file_create(const char* path, size_t size, void** pp) {
  *pp = nullptr;
  if (size == 0) return ERR_SHMGET;
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, kSegmentMode);
  if (fd < 0) return ERR_SHMGET;
  struct stat st;
  // Exactly owner and group, whatever the umask took away.
  if (fstat(fd, &st) || fchmod(fd, kSegmentMode)) {
    close(fd);
    return ERR_SHMGET;
  }
  // Touching a mapped page wholly past the end of the file raises SIGBUS, so a short file is grown
  // first. For size 8192 and an empty file, one zero byte goes to offset 8191 and the gap before
  // it reads as zeros; existing bytes are kept.
  if (static_cast<unsigned long long>(st.st_size) < size) {
    char zero = 0;
    if (pwrite(fd, &zero, 1, static_cast<off_t>(size) - 1) != 1) {
      close(fd);
      return ERR_SHMGET;
    }
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return ERR_SHMGET;
  *pp = p;
  return 0;
}

// The size is the mapped length: what attach reported, or what create was given.
int mmap_file_detach(void* p, size_t size) { return munmap(p, size); }

int mmap_file_destroy(int) { return 0; }
