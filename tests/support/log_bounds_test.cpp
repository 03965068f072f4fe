// Tests of the bounds of a growing log: head, left-out line, rolling tail.
#include "support/log_bounds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "common/scratch_dir.h"

namespace {

// Lines "line N\n", numbered from `first`, `count` of them.
std::string numbered_lines(int first, int count) {
  std::string s;
  for (int i = first; i < first + count; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

class LogBounds : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no test sees another's log.
  tq_test::ScratchDir dir{"log_bounds"};
  std::string path() { return dir.file("VBox.log"); }
  // O_APPEND puts each write at the file's current end, even after a rewrite has shortened the
  // log. O_TRUNC is absent, so existing contents stay.
  int open_log() { return open(path().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }
  void append(int fd, const std::string& text) {
    // A short write fails too, but the assertion returns only from this helper; the test itself
    // runs on.
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

TEST_F(LogBounds, ALogPastItsBoundsKeepsWholeLinesOfHeadAndTailAndCountsTheRest) {
  // Together the bounds allow 300 bytes: twenty lines make 151 and stay whole, 300 'x' fit
  // exactly, and a thousand lines make 8893 and get cut.
  const off_t head = 100, tail = 200;
  struct Case {
    const char* name;
    std::string text;
    long long want_left_out;  // -1: the result is checked against the text
  } cases[] = {
      {"within the bounds", numbered_lines(1, 20), 0},
      {"just within", std::string(300, 'x'), 0},
      {"past them", numbered_lines(1, 1000), -1},
      {"one long line", std::string(5000, 'y'), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, and without this the appended text would follow the previous
    // case's log.
    unlink(path().c_str());
    int fd = open_log();
    append(fd, c.text);
    long long left = bound_log_file(fd, head, tail);
    close(fd);
    std::string got = tq_test::read_file(path());
    if (c.want_left_out == 0) {
      EXPECT_EQ(left, 0);
      EXPECT_EQ(got, c.text);
      continue;
    }
    std::string line = log_left_out_line(left);
    size_t at = got.find(line);
    ASSERT_NE(at, std::string::npos) << got;
    std::string kept_head = got.substr(0, at), kept_tail = got.substr(at + line.size());
    EXPECT_LE(kept_head.size(), static_cast<size_t>(head));
    // A rewrite keeps at most half the tail bound, here 100 of 200 bytes, so the log can grow
    // again before the next one.
    EXPECT_LE(kept_tail.size(), static_cast<size_t>(tail / 2));
    // The kept parts are the text's own start and end, nothing in between
    // is lost unnoticed, and lines are whole where the text has lines.
    EXPECT_EQ(c.text.compare(0, kept_head.size(), kept_head), 0);
    EXPECT_EQ(c.text.compare(c.text.size() - kept_tail.size(), kept_tail.size(), kept_tail), 0);
    // The count is in bytes, not lines, and excludes the inserted line itself.
    EXPECT_EQ(static_cast<size_t>(left) + kept_head.size() + kept_tail.size(), c.text.size());
    if (c.text.find('\n') != std::string::npos) {
      EXPECT_EQ(kept_head.back(), '\n');
      EXPECT_EQ(kept_tail.compare(0, 5, "line "), 0) << kept_tail;
    }
  }
}

TEST_F(LogBounds, RepeatedRewritesAddUpWhatWasLeftOutAndAnotherWriterGoesOn) {
  const off_t head = 256, tail = 1024;
  // This open must come first, since it creates the file and the second one has no O_CREAT.
  int ours = open_log();
  // QEMU's own descriptor of its log.
  int other = open(path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(other, 0);
  std::string all;
  long long left_out = 0;
  off_t largest = 0;
  for (int round = 0; round < 200; ++round) {
    std::string ours_text = numbered_lines(round * 10, 5);
    std::string other_text = "qemu: warning " + std::to_string(round) + "\n";
    append(ours, ours_text);
    append(other, other_text);
    all += ours_text + other_text;
    long long n = bound_log_file(ours, head, tail);
    ASSERT_GE(n, 0);
    // Each call returns only the bytes it dropped itself, while the line in the file carries the
    // running total, so the sum must match that line at the end.
    left_out += n;
    largest = std::max(largest, lseek(ours, 0, SEEK_END));
  }
  append(other, "qemu: the last word\n");
  all += "qemu: the last word\n";
  close(ours);
  close(other);
  std::string got = tq_test::read_file(path());
  EXPECT_LE(largest, head + tail + 200);
  EXPECT_NE(got.find(log_left_out_line(left_out)), std::string::npos) << got;
  // Taking off one left-out line must balance the sizes exactly, so a second such line or a lost
  // write would show here.
  EXPECT_EQ(got.size() + static_cast<size_t>(left_out) - log_left_out_line(left_out).size(),
            all.size());
  // The head still dates from round 0, however many rewrites followed.
  EXPECT_EQ(got.compare(0, 8, "line 0\nl"), 0);
  EXPECT_EQ(got.substr(got.size() - 20), "qemu: the last word\n");
}

TEST_F(LogBounds, ABoundedCopyOfALongSourceIsWhatTheRewriteLeavesOfIt) {
  const off_t head = 4096, tail = 16384;
  std::string text = numbered_lines(1, 100000);
  tq_test::write_file(dir.file("source"), text);
  int src = open(dir.file("source").c_str(), O_RDONLY | O_CLOEXEC);
  int copy = open(dir.file("copy").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The source is open read-only and about 1 MB long; the copy must match the in-place rewrite
  // byte for byte, left-out line included.
  long long copied_out = write_bounded_copy(src, static_cast<off_t>(text.size()), copy, head, tail);
  close(src);
  close(copy);
  int fd = open_log();
  append(fd, text);
  long long rewritten_out = bound_log_file(fd, head, tail);
  close(fd);
  EXPECT_GT(copied_out, 0);
  EXPECT_EQ(copied_out, rewritten_out);
  EXPECT_EQ(tq_test::read_file(dir.file("copy")), tq_test::read_file(path()));
}

}  // namespace
