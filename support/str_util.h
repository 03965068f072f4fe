// Small string services every component leans on: the message of an error
// code, bounded copy and append into fixed buffers, whitespace trimming, the
// local-time stamp of diagnostic messages and a finiteness test for numbers
// read from files.
//
//   char name[256];
//   strlcpy(name, untrusted, sizeof name);   // always terminated, never overruns
//   fprintf(stderr, "failed: %s\n", orvex_error_string(rc));
//
// orvex_error_string() never returns null. For a code outside the table it
// formats "Error %d" into a buffer of the calling thread, valid until that
// thread's next such call; format_local_time() works the same way. So the
// timer thread and the main thread never overwrite each other's text.
#ifndef TQ_SUPPORT_STR_UTIL_H
#define TQ_SUPPORT_STR_UTIL_H

#include <cstddef>
#include <cstring>
#include <string>

const char* orvex_error_string(int code);

// The C library provides strlcpy/strlcat from glibc 2.38 on; below that (and
// on other C libraries without them) this library supplies its own, with the
// same C linkage so that both can never be linked together.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 38))
#define TQ_LIBC_HAS_STRLCPY 1
#else
extern "C" {
// Copies min(strlen(src), size - 1) bytes and a NUL; writes nothing when size
// is 0. Returns strlen(src), so a result >= size means truncation.
size_t strlcpy(char* dst, const char* src, size_t size);
// Appends as much of src as fits into a buffer of size bytes that already
// holds a terminated text. Returns strlen(dst) + strlen(src) as they were.
size_t strlcat(char* dst, const char* src, size_t size);
}
#endif

// Removes leading and trailing ASCII whitespace in place. Bytes of 0x80 and
// above are never whitespace, so UTF-8 text at either end is kept intact.
void trim_whitespace(char* str);
void trim_whitespace(std::string& str);

// "%d-%b-%Y %H:%M:%S" in local time (seconds truncated), or "---" for 0.
const char* format_local_time(double t);

// False for infinities and NaN.
bool is_finite(double x);

// Text the guest controls, made fit for a log line that goes back to the
// project: every byte of a control character (C0 but tab, DEL, C1) and every
// byte that is not part of well-formed UTF-8 becomes "\xHH"; a line feed
// becomes "\n" and a carriage return "\r" unless keep_newlines (then a line
// feed stays, so a multi-line text keeps its lines). Backslashes are kept as
// they are, so escaping escaped text changes nothing.
std::string escape_log_text(const std::string& text, bool keep_newlines = false);

#endif  // TQ_SUPPORT_STR_UTIL_H
