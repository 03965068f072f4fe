// The wrapper's log line writer.
#include "support/wrapper_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "support/os_handles.h"
#include "support/str_util.h"

int wrapper_log(const char* format, ...) {
  if (!format) return 0;

  char stamp[256] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

  char prefix[300];
  int prefix_len = snprintf(prefix, sizeof prefix, "%s (%d): ", stamp, static_cast<int>(getpid()));
  if (prefix_len < 0) prefix_len = 0;
  if (static_cast<size_t>(prefix_len) >= sizeof prefix) prefix_len = sizeof prefix - 1;

  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  char small[1024];
  int msg_len = vsnprintf(small, sizeof small, format, ap);
  va_end(ap);

  // The whole line goes out in one write() so that lines written by different
  // threads at the same moment stay whole.
  std::string message;
  if (msg_len >= 0 && static_cast<size_t>(msg_len) < sizeof small) {
    message.assign(small, static_cast<size_t>(msg_len));
  } else if (msg_len >= 0) {
    std::string big(static_cast<size_t>(msg_len) + 1, '\0');
    vsnprintf(&big[0], big.size(), format, ap2);
    message.assign(big.data(), static_cast<size_t>(msg_len));
  }
  va_end(ap2);
  // Messages carry names and texts from files the guest wrote; stderr.txt
  // goes back to the project, so no control byte or broken UTF-8 reaches it.
  std::string line(prefix, static_cast<size_t>(prefix_len));
  line += escape_log_text(message, true);
  line += '\n';

  // Anything already buffered in stderr by other writers goes out first.
  fflush(stderr);
  write_all(STDERR_FILENO, line.data(), line.size());
  return msg_len;
}
