// Tests of the wrapper's log line writer, on a real descriptor 2.
#include "support/wrapper_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/stderr_capture.h"
#include "support/log_line_match.h"

namespace {

using CapturedStderr = tq_test::StderrCapture;

// What follows a well-formed prefix with our pid, or "<no prefix>".
std::string after_prefix(const std::string& line) {
  // Zero from the matcher means no well-formed prefix with this pid. The marker returned then
  // equals none of the expected texts, so a bad prefix fails the caller's comparison instead of
  // passing as an empty body.
  size_t n = log_prefix_length(line, 0, getpid());
  return n ? line.substr(n) : "<no prefix>";
}

TEST(WrapperLogTest, LineFormats) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so the logging call is put off
    // until the loop runs it under the capture; a result computed in the table would be written
    // too early.
    int (*write)();
    std::string want;  // the output after the prefix
  } cases[] = {
      {"one letter", [] { return wrapper_log("%s", "x"); }, "x\n"},
      {"arguments", [] { return wrapper_log("ERROR: %d %s", -108, "v"); }, "ERROR: -108 v\n"},
      {"leading newline ends the prefix line", [] { return wrapper_log("\nline one\nline two"); },
       "\nline one\nline two\n"},
      {"percent sign", [] { return wrapper_log("100%% done"); }, "100% done\n"},
      {"control bytes and broken UTF-8 escaped",
       [] { return wrapper_log("Guest Log: %s", "\x1b]0;title\x07 caf\xc3\xa9 \xff"); },
       "Guest Log: \\x1b]0;title\\x07 caf\xc3\xa9 \\xff\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    int rc = 0;
    {
      CapturedStderr cap;
      rc = c.write();
      // Descriptor 2 goes back before the text is read, so the checks below run with the normal
      // stderr.
      cap.restore();
      out = cap.text();
    }
    EXPECT_EQ(after_prefix(out), c.want) << out;
    EXPECT_GT(rc, 0);
    // The stamp is the local time now.
    struct tm tm = {};
    ASSERT_NE(strptime(out.c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << out;
    // A negative value lets mktime work out whether daylight saving applies; the zero from the
    // initializer could put the result an hour off in summer.
    tm.tm_isdst = -1;
    EXPECT_LE(std::abs(difftime(mktime(&tm), time(nullptr))), 2.0) << out;
  }
}

TEST(WrapperLogTest, NullFormatWritesNothing) {
  CapturedStderr cap;
  const char* no_format = nullptr;
  int rc = wrapper_log(no_format);
  cap.restore();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cap.text(), "");
}

TEST(WrapperLogTest, LongMessageIsWrittenWhole) {
  std::string big(100000, 'q');
  big += "END";
  CapturedStderr cap;
  int rc = wrapper_log("%s", big.c_str());
  cap.restore();
  // The count covers the message alone, 100000 letters plus END, so 100003; the prefix and the
  // added newline are not in it.
  EXPECT_EQ(rc, static_cast<int>(big.size()));
  std::string out = cap.text();
  EXPECT_EQ(after_prefix(out), big + "\n");
}

// The timer thread and the main thread log at the same time; no line may be
// torn apart by the other's.
TEST(WrapperLogTest, ConcurrentLinesStayWhole) {
  const int kLines = 300;
  CapturedStderr cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) wrapper_log("%s %d", body.c_str(), i);
    });
  }
  for (auto& th : threads) th.join();
  cap.restore();
  std::istringstream in(cap.text());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::string body = after_prefix(line);
    char letter = body.empty() ? '?' : body[0];
    // The shortest whole body is 200 letters, a space and one digit, hence 202. An empty body
    // gives a question mark and the no-prefix marker starts with an angle bracket, so both fail
    // the letter range.
    bool whole = letter >= 'a' && letter <= 'd' && body.size() >= 202 &&
                 body.compare(0, 200, std::string(200, letter)) == 0 && body[200] == ' ' &&
                 body.find_first_not_of("0123456789", 201) == std::string::npos;
    EXPECT_TRUE(whole) << line;
    lines++;
  }
  EXPECT_EQ(lines, 4 * kLines);
}

}  // namespace
