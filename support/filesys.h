// File system utilities for a slot directory that other processes (the
// client, VirtualBox, scanners, indexers) touch at the same time.
//
// They wrap the POSIX calls with the policies the wrapper and the runtime
// rely on:
//   - orvex_fopen retries briefly when interrupted and always returns a
//     close-on-exec file, so VBoxManage and the VM never inherit it;
//   - orvex_delete_file retries for about five seconds and, when it gives
//     up, leaves the path in orvex_failed_file for the caller's report;
//   - orvex_mkdir creates directories with mode exactly 0771 without
//     touching the process umask (other threads may be creating files);
//   - LOCK_FILE holds an exclusive fcntl lock on one file (the slot lock);
//   - read_file reads a whole file, or its head or tail, into memory;
//   - md5_block / md5_string give RFC 1321 digests in lower-case hex.
//
// Results are 0 or a negative ERR_... code; nothing is printed, and errno is
// left as the failing call set it.
#ifndef TQ_SUPPORT_FILESYS_H
#define TQ_SUPPORT_FILESYS_H

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Path of the last file orvex_delete_file gave up on (cut to 4095 bytes);
// never cleared.
extern "C" char orvex_failed_file[4096];

// fopen that never leaks the descriptor into children and retries (up to five
// times, random 0-1 s pauses) while interrupted. A missing file opened for
// reading gives null at once.
FILE* orvex_fopen(const char* path, const char* mode);
// stat succeeds (a dangling symbolic link does not exist).
bool orvex_file_exists(const char* path);
// lstat: a real directory / a symbolic link (links are not followed).
bool is_dir(const char* path);
bool is_symlink(const char* path);
// 0 with the size in bytes, or ERR_NOT_FOUND.
int file_size(const char* path, double& size);
// An existing directory is fine; otherwise mkdir with mode exactly 0771
// (intermediate directories are not created). 0 or ERR_MKDIR.
int orvex_mkdir(const char* path);
// Missing file: 0. Retries for about 5 s; ERR_UNLINK when it gives up.
int orvex_delete_file(const char* path);
// Copies contents, then owner, group and permission bits of the source.
// A symbolic link in the destination's place is not followed (ERR_FOPEN).
// 0, ERR_FOPEN, ERR_FREAD, ERR_FWRITE or ERR_MALLOC.
int orvex_copy(const char* src, const char* dst);
// Reads the file into a new NUL-terminated heap buffer (caller frees with
// free()). max_len 0 reads it all; otherwise at most max_len bytes, the last
// ones when tail is set. 0, ERR_NOT_FOUND, ERR_FOPEN or ERR_MALLOC.
int read_file(const char* path, char*& buf, size_t max_len = 0, bool tail = false);
// As read_file; the text up to its first NUL byte goes into the string.
int read_file_string(const char* path, std::string& out, size_t max_len = 0, bool tail = false);
// Current directory + "/" + name (just the directory for ""); out holds at
// least 4096 bytes.
void relative_to_absolute(const char* relname, char* out);

// Exclusive write lock on one file, held until unlock() or destruction.
// Record locks belong to the process: they exclude other processes only.
struct LOCK_FILE {
  int fd;  // open descriptor or -1
  bool locked;

  LOCK_FILE();
  ~LOCK_FILE();
  LOCK_FILE(const LOCK_FILE&) = delete;
  LOCK_FILE& operator=(const LOCK_FILE&) = delete;

  // Opens (creating, mode 0664) and locks without waiting. ERR_OPEN, or
  // ERR_FCNTL while another process holds the lock (the descriptor stays
  // open so a later call retries on it).
  int lock(const char* filename);
  // Closes the descriptor (releasing the lock) and deletes the file.
  // Always 0.
  int unlock(const char* filename);
};

// The names in one directory, hidden ones ("." and ".." included) skipped,
// in readdir order.
struct DIR_SCANNER {
  DIR* dirp;  // null when the directory could not be opened

  explicit DIR_SCANNER(const std::string& path);
  ~DIR_SCANNER();
  DIR_SCANNER(const DIR_SCANNER&) = delete;
  DIR_SCANNER& operator=(const DIR_SCANNER&) = delete;

  // true with the next name; false at the end (or when not opened).
  bool scan(std::string& name);
};

// RFC 1321 digest of the bytes as 32 lower-case hex digits plus a NUL in out
// (33 bytes). Returns 0.
int md5_block(const void* data, size_t length, char* out);
std::string md5_string(const std::string& data);

#endif  // TQ_SUPPORT_FILESYS_H
