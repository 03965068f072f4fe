// Shared pieces of the fuzz targets: a scratch slot directory to work in,
// writing the input to a file, and capturing what the code under test
// prints on standard error.
#ifndef TQ_FUZZ_FUZZ_UTIL_H
#define TQ_FUZZ_FUZZ_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

// Creates (once per process) an empty directory under TMPDIR and makes it
// the current directory; returns its path.
const std::string& enter_scratch_dir();

// Replaces `name` (relative to the current directory) with the bytes.
void write_input_file(const std::string& name, const uint8_t* data, size_t size);

// Standard error goes to a private file from construction until text() or
// destruction; text() returns what was written in between.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text();

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

// Aborts with a message: a property of the code under test does not hold.
[[noreturn]] void property_failed(const char* what, const std::string& detail);

#endif  // TQ_FUZZ_FUZZ_UTIL_H
