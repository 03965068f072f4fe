// String utilities and the message table of the error codes.
#include "support/str_util.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "support/error_numbers.h"

// Maps error codes and times to display text, and copies, appends and trims strings within the
// space the caller already has. The functions that return text hand out either a string literal or
// a buffer owned by the calling thread, so callers must not free the result and must copy it if
// they need it past the thread's next call. The bounded copy and append are compiled only when the
// C library lacks them, and format_local_time() uses whichever version is present. Both trim
// functions share one whitespace test, so they agree on which bytes to remove.
const char* orvex_error_string(int code) {
  // There is no default case: a code without an entry leaves the switch and reaches the numeric
  // fallback below. Two constants with the same value would not compile here, so a listed code has
  // exactly one text.
  switch (code) {
    case ORVEX_SUCCESS:
      return "Success";
    case ERR_HTTP_NOT_FOUND:
      return "HTTP file not found";
    case ERR_HTTP_PROXY_AUTH:
      return "HTTP proxy authentication failure";
    case ERR_HTTP_RANGE:
      return "HTTP range request error";
    case ERR_HTTP_EXPECTATION_FAILED:
      return "HTTP expectation failed";
    case ERR_HTTP_INTERNAL_SERVER_ERROR:
      return "HTTP internal server error";
    case ERR_HTTP_NOT_IMPLEMENTED:
      return "HTTP not implemented";
    case ERR_HTTP_BAD_GATEWAY:
      return "HTTP bad gateway";
    case ERR_HTTP_SERVICE_UNAVAILABLE:
      return "HTTP service unavailable";
    case ERR_HTTP_GATEWAY_TIMEOUT:
      return "HTTP gateway timeout";
    case ERR_SELECT:
      return "select() failed";
    case ERR_MALLOC:
      return "malloc() failed";
    case ERR_READ:
      return "read() failed";
    case ERR_WRITE:
      return "write() failed";
    case ERR_FREAD:
      return "fread() failed";
    case ERR_FWRITE:
      return "fwrite() failed";
    case ERR_IO:
      return "system I/O error";
    case ERR_CONNECT:
      return "connect() failed";
    case ERR_FOPEN:
      return "fopen() failed";
    case ERR_RENAME:
      return "rename() failed";
    case ERR_UNLINK:
      return "unlink() failed";
    case ERR_OPENDIR:
      return "opendir() failed";
    // dup_element() and copy_element_contents() also return this code when the input ends before
    // the end tag, so the message can mean cut-off text as well as bad syntax.
    case ERR_XML_PARSE:
      return "unexpected XML tag or syntax";
    case ERR_GETHOSTBYNAME:
      return "can't resolve hostname";
    case ERR_GIVEUP_DOWNLOAD:
      return "file download timed out";
    case ERR_GIVEUP_UPLOAD:
      return "file upload timed out";
    // MFILE::flush() returns this when no file is open, so it need not point to a bad pointer
    // argument.
    case ERR_NULL_POINTER:
      return "unexpected null pointer";
    case ERR_NEG:
      return "unexpected negative value";
    case ERR_BUFFER_OVERFLOW:
      return "buffer overflow";
    case ERR_MD5_FAILED:
      return "MD5 checksum failed for file";
    case ERR_RSA_FAILED:
      return "RSA key check failed for file";
    case ERR_OPEN:
      return "open() failed";
    case ERR_DUP2:
      return "dup() failed";
    case ERR_NO_SIGNATURE:
      return "no signature";
    case ERR_THREAD:
      return "thread failure";
    case ERR_SIGNAL_CATCH:
      return "caught signal";
    case ERR_BAD_FORMAT:
      return "bad file format";
    case ERR_UPLOAD_TRANSIENT:
      return "transient upload error";
    case ERR_UPLOAD_PERMANENT:
      return "permanent upload error";
    case ERR_IDLE_PERIOD:
      return "user preferences say can't start work";
    case ERR_ALREADY_ATTACHED:
      return "already attached to project";
    case ERR_FILE_TOO_BIG:
      return "file size too big";
    case ERR_GETRUSAGE:
      return "getrusage() failed";
    case ERR_BENCHMARK_FAILED:
      return "benchmark failed";
    case ERR_BAD_HEX_FORMAT:
      return "hex format key data bad";
    case ERR_GETADDRINFO:
      return "getaddrinfo() failed";
    case ERR_DB_NOT_FOUND:
      return "no database rows found in lookup/enumerate";
    case ERR_DB_NOT_UNIQUE:
      return "database lookup not unique";
    case ERR_DB_CANT_CONNECT:
      return "can't connect to database";
    case ERR_GETS:
      return "gets()/fgets() failedj";
    case ERR_SCANF:
      return "scanf()/fscanf() failed";
    case ERR_READDIR:
      return "readdir() failed";
    case ERR_SHMGET:
      return "shmget() failed";
    case ERR_SHMCTL:
      return "shmctl() failed";
    case ERR_SHMAT:
      return "shmat() failed";
    case ERR_FORK:
      return "fork() failed";
    case ERR_EXEC:
      return "exec() failed";
    case ERR_NOT_EXITED:
      return "process didn't exit";
    case ERR_NOT_IMPLEMENTED:
      return "system call not implemented";
    case ERR_GETHOSTNAME:
      return "gethostname() failed";
    case ERR_NETOPEN:
      return "netopen() failed";
    case ERR_SOCKET:
      return "socket() failed";
    case ERR_FCNTL:
      return "fcntl() failed";
    case ERR_AUTHENTICATOR:
      return "authentication error";
    case ERR_SCHED_SHMEM:
      return "scheduler shared memory contents bad";
    case ERR_ASYNCSELECT:
      return "async select() failed";
    case ERR_BAD_RESULT_STATE:
      return "bad result state";
    case ERR_DB_CANT_INIT:
      return "can't init database";
    case ERR_NOT_UNIQUE:
      return "state files have redundant entries";
    case ERR_NOT_FOUND:
      return "not found";
    case ERR_NO_EXIT_STATUS:
      return "no exit status in scheduler request";
    case ERR_FILE_MISSING:
      return "file missing";
    case ERR_KILL:
      return "kill() or TerminateProcess() failed";
    case ERR_SEMGET:
      return "semget() failed";
    case ERR_SEMCTL:
      return "semctl() failed";
    case ERR_SEMOP:
      return "semop() failed";
    case ERR_FTOK:
      return "ftok() failed";
    case ERR_SOCKS_UNKNOWN_FAILURE:
      return "SOCKS: unknown error";
    case ERR_SOCKS_REQUEST_FAILED:
      return "SOCKS: request failed";
    case ERR_SOCKS_BAD_USER_PASS:
      return "SOCKS: bad user password";
    case ERR_SOCKS_UNKNOWN_SERVER_VERSION:
      return "SOCKS: unknown server version";
    case ERR_SOCKS_UNSUPPORTED:
      return "SOCKS: unsupported";
    case ERR_SOCKS_CANT_REACH_HOST:
      return "SOCKS: can't reach host";
    case ERR_SOCKS_CONN_REFUSED:
      return "SOCKS: connection refused";
    case ERR_TIMER_INIT:
      return "timer init";
    case ERR_INVALID_PARAM:
      return "invalid parameter";
    case ERR_SIGNAL_OP:
      return "signal op";
    case ERR_BIND:
      return "bind() failed";
    case ERR_LISTEN:
      return "listen() failed";
    case ERR_TIMEOUT:
      return "timeout";
    case ERR_PROJECT_DOWN:
      return "project down";
    case ERR_HTTP_TRANSIENT:
      return "transient HTTP error";
    case ERR_RESULT_START:
      return "result start failed";
    case ERR_RESULT_DOWNLOAD:
      return "result download failed";
    case ERR_RESULT_UPLOAD:
      return "result upload failed";
    case ERR_INVALID_URL:
      return "invalid URL";
    case ERR_MAJOR_VERSION:
      return "bad major version";
    case ERR_NO_OPTION:
      return "no option";
    case ERR_MKDIR:
      return "mkdir() failed";
    case ERR_INVALID_EVENT:
      return "invalid event";
    case ERR_ALREADY_RUNNING:
      return "already running";
    case ERR_NO_APP_VERSION:
      return "no app version";
    case ERR_WU_USER_RULE:
      return "user already did result for this workunit";
    case ERR_ABORTED_VIA_GUI:
      return "result aborted via GUI";
    case ERR_INSUFFICIENT_RESOURCE:
      return "insufficient resources";
    case ERR_RETRY:
      return "retry";
    case ERR_WRONG_SIZE:
      return "wrong size";
    case ERR_USER_PERMISSION:
      return "user permission";
    case ERR_SHMEM_NAME:
      return "can't get shared mem segment name";
    case ERR_NO_NETWORK_CONNECTION:
      return "no available network connection";
    case ERR_IN_PROGRESS:
      return "operation in progress";
    case ERR_BAD_EMAIL_ADDR:
      return "bad email address";
    case ERR_BAD_PASSWD:
      return "bad password";
    case ERR_ACCT_CREATION_DISABLED:
      return "account creation disabled";
    case ERR_ATTACH_FAIL_INIT:
      return "Couldn't start master page download";
    case ERR_ATTACH_FAIL_DOWNLOAD:
      return "Couldn't download master page";
    case ERR_ATTACH_FAIL_PARSE:
      return "Couldn't parse master page";
    case ERR_ATTACH_FAIL_BAD_KEY:
      return "Invalid account key";
    case ERR_ATTACH_FAIL_FILE_WRITE:
      return "Couldn't write account file";
    case ERR_FFLUSH:
      return "fflush() failed";
    case ERR_FSYNC:
      return "fsync() failed";
    case ERR_TRUNCATE:
      return "truncate() failed";
    case ERR_GETGRNAM:
      return "getgrnam() failed";
    case ERR_CHOWN:
      return "chown() failed";
    case ERR_HTTP_PERMANENT:
      return "permanent HTTP error";
    case ERR_BAD_FILENAME:
      return "file name is empty or has '..'";
    case ERR_TOO_MANY_EXITS:
      return "application exited too many times";
    case ERR_RMDIR:
      return "rmdir() failed";
    case ERR_SYMLINK:
      return "symlink() failed";
    case ERR_DB_CONN_LOST:
      return "DB connection lost during enumeration";
    case ERR_CRYPTO:
      return "encryption error";
    case ERR_ABORTED_ON_EXIT:
      return "job was aborted on client exit";
    case ERR_PROC_PARSE:
      return "a /proc entry was not parsed correctly";
    case ERR_PIPE:
      return "pipe() failed";
    case ERR_NEED_HTTPS:
      return "HTTPS needed";
  }
  // One buffer per thread: the timer thread and the main thread both log
  // error texts, and must not overwrite each other's.
  thread_local char unknown[32];
  // The longest result is "Error -2147483648": 6 characters, 11 for the number and the NUL make 18
  // bytes, which fits in 32.
  snprintf(unknown, sizeof unknown, "Error %d", code);
  return unknown;
}

#ifndef TQ_LIBC_HAS_STRLCPY
// The whole of src is measured first, so it must be terminated even when only part of it is
// copied, and it must not overlap dst. With size 4 and src "abcdef", n is 3, dst becomes "abc" and
// the result is 6, which tells the caller that text was cut.
extern "C" size_t strlcpy(char* dst, const char* src, size_t size) {
  size_t len = strlen(src);
  // With size 0, size - 1 would wrap to a huge value and the copy would write into a buffer that
  // has no room.
  if (size) {
    size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
  }
  return len;
}

// With size 8, dst "abcde" and src "xyz", dst_len is 5 and room is 2, so dst becomes "abcdexy".
// The result is 8, and as with strlcpy() a result of size or more means text was cut.
extern "C" size_t strlcat(char* dst, const char* src, size_t size) {
  size_t src_len = strlen(src);
  // Never look past the buffer for the terminator of dst.
  size_t dst_len = size ? strnlen(dst, size) : 0;
  // Catches size 0, a buffer that is already full, and one with no terminator within size bytes.
  // In the first and last case the subtraction for room would wrap around. Without a terminator
  // dst_len equals size, so the result counts size bytes for dst.
  if (dst_len + 1 >= size) return dst_len + src_len;
  size_t room = size - dst_len - 1;
  size_t n = src_len < room ? src_len : room;
  // The copy starts on the old terminator, so a new one must follow. Since n is at most room,
  // dst_len + n is at most size - 1 and the NUL stays inside the buffer.
  memcpy(dst + dst_len, src, n);
  dst[dst_len + n] = 0;
  return dst_len + src_len;
}
#endif

namespace {

// isspace() on a byte of 0x80 or above is undefined for a signed char and
// locale-dependent otherwise; such bytes belong to multi-byte text.
bool is_ascii_space(unsigned char c) { return c < 0x80 && isspace(c); }

}  // namespace

// Shifts the text to the front first, then cuts the tail; inner whitespace stays, so " a b \n"
// becomes "a b". The text must be writable and terminated. If it is all whitespace, the scan stops
// at the NUL, only that byte is moved and the result is empty.
void trim_whitespace(char* str) {
  char* p = str;
  while (is_ascii_space(static_cast<unsigned char>(*p))) p++;
  // Source and target overlap, which memmove() allows and memcpy() does not. The extra byte
  // carries the terminator along.
  if (p != str) memmove(str, p, strlen(p) + 1);
  // Measured after the shift, since the old length would count the bytes just removed.
  size_t n = strlen(str);
  while (n > 0 && is_ascii_space(static_cast<unsigned char>(str[n - 1]))) str[--n] = 0;
}

// Works by size, not by terminator, so a NUL inside the string is an ordinary character that ends
// the trimming. Each end is scanned first and then erased in one step, which avoids moving the
// text once per blank.
void trim_whitespace(std::string& str) {
  size_t begin = 0;
  while (begin < str.size() && is_ascii_space(static_cast<unsigned char>(str[begin]))) begin++;
  str.erase(0, begin);
  // Taken after the front is erased, so the index fits the shortened string; it is 0 when
  // everything was whitespace.
  size_t end = str.size();
  while (end > 0 && is_ascii_space(static_cast<unsigned char>(str[end - 1]))) end--;
  str.erase(end);
}

// Zero, a value outside the range and a failed conversion all give "---", so the caller gets
// printable text in each case.
const char* format_local_time(double t) {
  thread_local char buf[100];
  if (t == 0) {
    strlcpy(buf, "---", sizeof buf);
    return buf;
  }
  // A time read from a damaged file may be NaN, infinite or far outside
  // time_t; converting such a double is undefined, so it shows as no time.
  const double limit = sizeof(time_t) >= 8 ? 9.2e18 : 2.1e9;
  // Written as a negated range test because comparisons with NaN are false, so NaN lands in this
  // branch too. The limits sit just inside what a signed time_t holds: about 9.22e18 for 64 bits
  // and 2147483647 for 32.
  if (!(t > -limit && t < limit)) {
    strlcpy(buf, "---", sizeof buf);
    return buf;
  }
  // The cast drops the fraction towards zero, so 1.9 becomes 1 and -0.5 becomes 0, which prints as
  // the epoch and not as "---".
  time_t secs = static_cast<time_t>(t);
  struct tm tm;
  // A value can pass the range test and still fail here: 9e18 seconds is a year in the hundreds of
  // billions, too large for the int in struct tm. When strftime() returns 0 the buffer contents
  // are unspecified, so they are replaced.
  if (!localtime_r(&secs, &tm) || !strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &tm)) {
    strlcpy(buf, "---", sizeof buf);
  }
  return buf;
}

// Tests only for finiteness, not for range: 1e300 passes here, yet format_local_time() would show
// it as "---".
bool is_finite(double x) { return std::isfinite(x); }

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (at least two bytes) that
// encodes neither a C1 control, a surrogate nor a value past U+10FFFF; 0
// when there is none.
size_t utf8_sequence_length(const std::string& s, size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned int cp;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  static const unsigned int kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp <= 0x9f) return 0;  // C1 controls
  return len;
}

}  // namespace

std::string escape_log_text(const std::string& text, bool keep_newlines) {
  std::string out;
  out.reserve(text.size());
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\t' || (c == '\n' && keep_newlines)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(text, i);
      if (len) {
        out.append(text, i, len);
        i += len;
        continue;
      }
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    ++i;
  }
  return out;
}
