/*
 * Gives fuzz targets a private working directory, puts their input there as a file, diverts
 * standard error into memory and aborts when a property fails. File names are relative, so a
 * target enters the scratch directory before it writes its input.
 */
#include "fuzz_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

const std::string& enter_scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tq_fuzz_XXXXXX";
    if (!mkdtemp(&pattern[0]) || chdir(pattern.c_str()) != 0) {
      perror("scratch directory");
      abort();
    }
    return pattern;
  }();
  // The directory is made once, but every call changes back into it, in case the process has moved
  // since.
  if (chdir(dir.c_str()) != 0) abort();
  return dir;
}

void write_input_file(const std::string& name, const uint8_t* data, size_t size) {
  std::string tmp = name + ".fuzz_tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  // Renaming replaces the name itself, so a symbolic link left there is not written through.
  if (rename(tmp.c_str(), name.c_str()) != 0) abort();
}

StderrCapture::StderrCapture() {
  fflush(stderr);
  capture_fd_ = memfd_create("tq_fuzz_stderr", MFD_CLOEXEC);
  saved_fd_ = dup(STDERR_FILENO);
  if (capture_fd_ < 0 || saved_fd_ < 0 || dup2(capture_fd_, STDERR_FILENO) < 0) abort();
}

std::string StderrCapture::text() {
  std::string out;
  // A saved descriptor of -1 means the capture has ended, so the destructor's call after an
  // explicit text() does nothing.
  if (saved_fd_ < 0) return out;
  fflush(stderr);
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  saved_fd_ = -1;
  off_t end = lseek(capture_fd_, 0, SEEK_END);
  if (end > 0) {
    out.resize(static_cast<size_t>(end));
    if (pread(capture_fd_, &out[0], out.size(), 0) != end) out.clear();
  }
  close(capture_fd_);
  capture_fd_ = -1;
  return out;
}

StderrCapture::~StderrCapture() { text(); }

void property_failed(const char* what, const std::string& detail) {
  // End a running capture first: abort() runs no destructors, so the message would stay in the
  // memory file.
  fprintf(stderr, "PROPERTY FAILED: %s\n%s\n", what, detail.c_str());
  abort();
}
