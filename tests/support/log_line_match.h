// Recognising wrapper log lines in tests. Plain code rather than std::regex,
// whose headers trip GCC 12's uninitialized-use warning in sanitizer builds.
#ifndef TQ_TESTS_SUPPORT_LOG_LINE_MATCH_H
#define TQ_TESTS_SUPPORT_LOG_LINE_MATCH_H

#include <cctype>
#include <cstddef>
#include <string>

// Length of the "YYYY-MM-DD HH:MM:SS (PID): " prefix at s[at], or 0 when
// there is none there. With pid >= 0 the prefix must carry that process id.
inline size_t log_prefix_length(const std::string& s, size_t at = 0, long pid = -1) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd (";
  size_t i = at;
  for (const char* p = kShape; *p; p++, i++) {
    if (i >= s.size()) return 0;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (*p == 'd' ? !isdigit(c) : c != static_cast<unsigned char>(*p)) return 0;
  }
  size_t digits = i;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) i++;
  if (i == digits) return 0;
  if (pid >= 0 && s.substr(digits, i - digits) != std::to_string(pid)) return 0;
  if (s.compare(i, 3, "): ") != 0) return 0;
  return i + 3 - at;
}

#endif  // TQ_TESTS_SUPPORT_LOG_LINE_MATCH_H
