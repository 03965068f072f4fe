#include "support/passing_trouble.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/atomic_file.h"

namespace {

// The count and kind of the file, or 0 when it is missing or not ours. Read
// without following a link, in one bounded read: it is a slot file, and a
// slot may hold anything.
int read_count(const std::string& path, std::string& kind) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  char* end = nullptr;
  long count = strtol(buf, &end, 10);
  if (end == buf || *end != ' ' || count < 1 || count > 1000) return 0;
  char* eol = strchr(end + 1, '\n');
  if (!eol) return 0;
  kind.assign(end + 1, eol);
  return static_cast<int>(count);
}

}  // namespace

int passing_trouble_delay_for(int count) {
  long long delay = PASSING_TROUBLE_FIRST_DELAY;
  for (int i = 1; i < count && delay < PASSING_TROUBLE_MAX_DELAY; ++i) delay *= 2;
  return delay > PASSING_TROUBLE_MAX_DELAY ? PASSING_TROUBLE_MAX_DELAY : static_cast<int>(delay);
}

int passing_trouble_delay(const std::string& kind, const std::string& path) {
  std::string clean;
  for (char c : kind) clean += c == '\n' || c == '\r' ? ' ' : c;
  std::string earlier;
  int count = read_count(path, earlier);
  count = earlier == clean ? count + 1 : 1;
  if (count > 1000) count = 1000;
  atomic_write_file(path, std::to_string(count) + " " + clean + "\n");
  return passing_trouble_delay_for(count);
}

void passing_trouble_clear(const std::string& path) { unlink(path.c_str()); }
