/*
 * Points descriptor 2 at a file and keeps a duplicate of the old one for restore(). Both
 * constructors open the file and then call start(); the file stays open until destruction, so
 * text() works after restore() too.
 */
#include "common/stderr_capture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "common/scratch_dir.h"

namespace tq_test {

StderrCapture::StderrCapture() {
  std::string tmpl = temp_root() + "/tq_stderr_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  fd_ = mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ >= 0) unlink(buf.data());
  start();
}

StderrCapture::StderrCapture(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  start();
}

void StderrCapture::start() {
  if (fd_ < 0) return;
  fflush(stderr);
  // The duplicate gets number 3 or higher, clear of the standard descriptors.
  saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_ >= 0 && dup2(fd_, 2) < 0) {
    close(saved_);
    saved_ = -1;
  }
}

StderrCapture::~StderrCapture() {
  restore();
  if (fd_ >= 0) close(fd_);
}

void StderrCapture::restore() {
  if (saved_ < 0) return;
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  saved_ = -1;
}

std::string StderrCapture::text() {
  fflush(stderr);
  std::string out;
  if (fd_ < 0) return out;
  char buf[4096];
  ssize_t n;
  off_t at = 0;
  // Reading by position leaves the offset shared with descriptor 2 where the next log line
  // belongs.
  while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace tq_test
