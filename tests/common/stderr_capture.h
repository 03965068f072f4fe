// Captures what the process writes to descriptor 2 (where the product's log
// lines go), for tests that assert on the log. Children started meanwhile
// inherit the capture.
//
//   tq_test::StderrCapture cap;
//   run_the_code();
//   std::string log = cap.text();
#ifndef TQ_TESTS_COMMON_STDERR_CAPTURE_H
#define TQ_TESTS_COMMON_STDERR_CAPTURE_H

#include <string>

namespace tq_test {

class StderrCapture {
 public:
  // Into an unnamed file under the tests' temporary folder.
  StderrCapture();
  // Into the file at path (made or emptied), which stays for the test to
  // look at.
  explicit StderrCapture(const std::string& path);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything captured so far; the capture goes on until restore().
  std::string text();
  // Descriptor 2 as it was before; text() still returns what was captured.
  void restore();

 private:
  void start();
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace tq_test

#endif  // TQ_TESTS_COMMON_STDERR_CAPTURE_H
