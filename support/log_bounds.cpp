#include "support/log_bounds.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

const char kLeftOutPrefix[] = "--- ";
const char kLeftOutSuffix[] = " bytes left out here ---\n";

bool pread_all(int fd, std::string& out, off_t from, size_t len) {
  out.assign(len, '\0');
  size_t done = 0;
  while (done < len) {
    ssize_t n = pread(fd, &out[done], len - done, from + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

bool pwrite_all(int fd, const std::string& data, off_t at) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Where the kept head ends: after its last line feed, or at `head` for a
// head without one.
off_t head_end_of(const std::string& head_text, off_t head) {
  size_t nl = head_text.rfind('\n', static_cast<size_t>(head) - 1);
  return nl == std::string::npos ? head : static_cast<off_t>(nl + 1);
}

// Where the kept tail starts in a file of `size` bytes, given its last
// bytes from `from` on: after the first line feed among them, so it begins
// on a whole line (at `from` for a tail without one).
off_t tail_start_of(const std::string& tail_text, off_t from) {
  size_t nl = tail_text.find('\n');
  return nl == std::string::npos || nl + 1 == tail_text.size() ? from
                                                               : from + static_cast<off_t>(nl + 1);
}

// A left-out line at the start of `text`: its length, and its count in
// `bytes`; 0 when there is none.
size_t parse_left_out_line(const std::string& text, long long& bytes) {
  size_t plen = sizeof kLeftOutPrefix - 1;
  if (text.compare(0, plen, kLeftOutPrefix) != 0) return 0;
  char* end = nullptr;
  long long n = strtoll(text.c_str() + plen, &end, 10);
  size_t at = static_cast<size_t>(end - text.c_str());
  size_t slen = sizeof kLeftOutSuffix - 1;
  if (at == plen || n < 0 || text.compare(at, slen, kLeftOutSuffix) != 0) return 0;
  bytes = n;
  return at + slen;
}

}  // namespace

std::string log_left_out_line(long long bytes) {
  return kLeftOutPrefix + std::to_string(bytes) + kLeftOutSuffix;
}

long long bound_log_file(int fd, off_t head, off_t tail) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (head <= 0 || tail <= 1 || st.st_size <= head + tail) return 0;
  std::string head_text;
  if (!pread_all(fd, head_text, 0, static_cast<size_t>(head))) return -1;
  off_t head_end = head_end_of(head_text, head);
  // A line from an earlier rewrite stays where it is, its count carried on.
  std::string after_head;
  if (!pread_all(fd, after_head, head_end, 64)) return -1;
  long long before = 0;
  off_t dropped_from = head_end + static_cast<off_t>(parse_left_out_line(after_head, before));

  off_t from = st.st_size - tail / 2;
  std::string tail_text;
  if (!pread_all(fd, tail_text, from, static_cast<size_t>(st.st_size - from))) return -1;
  // Another writer may have appended meanwhile: take that too.
  for (int i = 0; i < 3; ++i) {
    if (fstat(fd, &st) != 0) return -1;
    off_t have = from + static_cast<off_t>(tail_text.size());
    if (st.st_size <= have) break;
    std::string more;
    if (!pread_all(fd, more, have, static_cast<size_t>(st.st_size - have))) return -1;
    tail_text += more;
  }
  off_t tail_start = tail_start_of(tail_text, from);
  tail_text.erase(0, static_cast<size_t>(tail_start - from));
  long long left_out = tail_start - dropped_from;
  if (left_out <= 0) return 0;
  if (ftruncate(fd, head_end) != 0) return -1;
  if (!pwrite_all(fd, log_left_out_line(before + left_out) + tail_text, head_end)) return -1;
  return left_out;
}

long long write_bounded_copy(int src, off_t size, int dst, off_t head, off_t tail) {
  if (size <= head + tail || head <= 0 || tail <= 1) {
    std::string all;
    if (!pread_all(src, all, 0, static_cast<size_t>(size))) return -1;
    return pwrite_all(dst, all, 0) ? 0 : -1;
  }
  std::string head_text, tail_text;
  off_t from = size - tail / 2;
  if (!pread_all(src, head_text, 0, static_cast<size_t>(head)) ||
      !pread_all(src, tail_text, from, static_cast<size_t>(size - from)))
    return -1;
  off_t head_end = head_end_of(head_text, head);
  head_text.resize(static_cast<size_t>(head_end));
  long long before = 0;
  std::string after_head;
  if (!pread_all(src, after_head, head_end, 64)) return -1;
  off_t dropped_from = head_end + static_cast<off_t>(parse_left_out_line(after_head, before));
  off_t tail_start = tail_start_of(tail_text, from);
  tail_text.erase(0, static_cast<size_t>(tail_start - from));
  long long left_out = tail_start - dropped_from;
  if (left_out < 0) left_out = 0;
  std::string out = head_text + log_left_out_line(before + left_out) + tail_text;
  return pwrite_all(dst, out, 0) ? left_out : -1;
}
