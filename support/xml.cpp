// XML reading and writing primitives: IO_STREAM, XML_READER, the line
// parsers, entity conversion and MFILE.
#include "support/xml.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "support/error_numbers.h"
#include "support/filesys.h"
#include "support/proc_util.h"
#include "support/str_util.h"

namespace {

// Only ASCII whitespace counts; bytes 0x80 and up (negative when read as
// signed chars from memory) are ordinary characters.
inline bool is_ws(int c) { return c >= 0 && c < 0x80 && isspace(c); }

// NUL ends the input too, so a stray NUL byte in a file ends the document.
inline bool is_end(int c) { return c == -1 || c == 0; }

// token is "name/": the self-closing form of the element.
bool is_self_closing(const char* token, const char* name) {
  size_t n = strlen(name);
  return strncmp(token, name, n) == 0 && token[n] == '/' && token[n + 1] == 0;
}

// buf is "/name": the element's end tag.
bool is_end_tag(const char* buf, const char* name) {
  return buf[0] == '/' && strcmp(buf + 1, name) == 0;
}

[[noreturn]] void realloc_failed() { exit(1); }

const int kMfileInitial = 65536;
const int kMfileFormatMax = 100000;

}  // namespace

// ---------------------------------------------------------------- MFILE

MFILE::MFILE() : buf(static_cast<char*>(malloc(kMfileInitial))), len(0), f(nullptr) {
  if (buf) buf[0] = 0;
}

MFILE::~MFILE() { free(buf); }

bool MFILE::reserve(size_t n) {
  if (n > static_cast<size_t>(INT_MAX) - static_cast<size_t>(len) - 1) return false;
  size_t needed = static_cast<size_t>(len) + n + 1;
  if (!buf) {
    size_t size = needed > static_cast<size_t>(kMfileInitial) ? needed : kMfileInitial;
    buf = static_cast<char*>(malloc(size));
    if (!buf) return false;
    buf[0] = 0;
    return true;
  }
  char* p = static_cast<char*>(realloc(buf, needed));
  if (!p) return false;
  buf = p;
  return true;
}

int MFILE::open(const char* path, const char* mode) {
  if (f) {
    flush();
    fclose(f);
    f = nullptr;
  }
  f = orvex_fopen(path, mode);
  if (!f) return ERR_FOPEN;
  if (!buf) {
    buf = static_cast<char*>(malloc(kMfileInitial));
    if (!buf) realloc_failed();
    buf[0] = 0;
  }
  return 0;
}

int MFILE::vprintf(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int k = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (k < 0 || k >= kMfileFormatMax) {
    fprintf(stderr, "ERROR: buffer too small in MFILE::vprintf()\n");
    fprintf(stderr, "ERROR: format: %s\n", format);
    fprintf(stderr, "ERROR: k=%d, BUFSIZE=%d\n", k, kMfileFormatMax);
    return -1;
  }
  if (!reserve(static_cast<size_t>(k))) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::vprintf(); len %d n %d\n", len, k);
    realloc_failed();
  }
  vsnprintf(buf + len, static_cast<size_t>(k) + 1, format, args);
  len += k;
  return k;
}

int MFILE::printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vprintf(format, ap);
  va_end(ap);
  return n;
}

size_t MFILE::write(const void* ptr, size_t size, size_t count) {
  bool overflow = size && count > SIZE_MAX / size;
  size_t n = overflow ? 0 : size * count;
  if (overflow || !reserve(n)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::write(); len %d size %lu nitems %lu\n", len,
            static_cast<unsigned long>(size), static_cast<unsigned long>(count));
    realloc_failed();
  }
  if (n) memcpy(buf + len, ptr, n);
  len += static_cast<int>(n);
  buf[len] = 0;
  return count;
}

int MFILE::puts(const char* text) {
  size_t n = strlen(text);
  if (!reserve(n)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::puts() len %d n %d\n", len,
            static_cast<int>(n));
    realloc_failed();
  }
  memcpy(buf + len, text, n);
  len += static_cast<int>(n);
  buf[len] = 0;
  return static_cast<int>(n);
}

int MFILE::_putchar(char c) {
  if (!reserve(1)) {
    fprintf(stderr, "ERROR: realloc() failed in MFILE::_putchar(); len %d\n", len);
    realloc_failed();
  }
  buf[len++] = c;
  buf[len] = 0;
  return static_cast<unsigned char>(c);
}

int MFILE::flush() {
  if (!f) return ERR_NULL_POINTER;
  size_t n = len > 0 ? fwrite(buf, 1, static_cast<size_t>(len), f) : 0;
  bool short_write = n != static_cast<size_t>(len > 0 ? len : 0);
  len = 0;
  if (buf) buf[0] = 0;
  if (short_write) return ERR_FWRITE;
  if (fflush(f) != 0) return ERR_FFLUSH;
  // A pipe or terminal cannot be synced (EINVAL); nothing is lost then.
  if (fsync(fileno(f)) != 0 && errno != EINVAL) return ERR_FSYNC;
  return 0;
}

int MFILE::close() {
  if (f) {
    flush();
    fclose(f);
    f = nullptr;
  }
  free(buf);
  buf = nullptr;
  len = 0;
  return 0;
}

void MFILE::detach_buffer(char*& out, int& length) {
  out = buf;
  length = len;
  buf = nullptr;
  len = 0;
}

// ------------------------------------------------------------ IO_STREAM

void IO_STREAM::attach_file(FILE* file) {
  *this = IO_STREAM();
  f = file;
}

void IO_STREAM::attach_memory_file(MFILE* mfile) {
  *this = IO_STREAM();
  mf = mfile;
}

void IO_STREAM::attach_read_buffer(const char* text) {
  *this = IO_STREAM();
  rbuf = text;
  rbuf_start = text;
}

void IO_STREAM::attach_write_buffer(char* buf, int size) {
  *this = IO_STREAM();
  wbuf = buf;
  wsize = size;
  if (buf && size > 0) buf[0] = 0;
}

int IO_STREAM::printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n;
  if (mf) {
    n = mf->vprintf(format, ap);
  } else if (f) {
    n = vfprintf(f, format, ap);
  } else if (wbuf && wsize > 0) {
    size_t used = strnlen(wbuf, static_cast<size_t>(wsize));
    if (used >= static_cast<size_t>(wsize)) {
      n = vsnprintf(nullptr, 0, format, ap);  // no terminator left: nothing fits
    } else {
      n = vsnprintf(wbuf + used, static_cast<size_t>(wsize) - used, format, ap);
    }
  } else {
    n = -1;
  }
  va_end(ap);
  return n;
}

int IO_STREAM::getc() {
  if (f) return fgetc(f);
  if (!rbuf || *rbuf == 0) return -1;
  return static_cast<signed char>(*rbuf++);
}

void IO_STREAM::ungetc(int c) {
  if (f) {
    ::ungetc(c, f);
    return;
  }
  if (rbuf && rbuf > rbuf_start) rbuf--;
}

char* IO_STREAM::fgets(char* buf, int size) {
  if (f) return ::fgets(buf, size, f);
  if (!rbuf || size <= 0) return nullptr;
  const char* nl = strchr(rbuf, '\n');
  if (!nl) return nullptr;
  size_t line = static_cast<size_t>(nl - rbuf) + 1;
  size_t n = line < static_cast<size_t>(size - 1) ? line : static_cast<size_t>(size - 1);
  memcpy(buf, rbuf, n);
  buf[n] = 0;
  rbuf = nl + 1;
  return buf;
}

// ----------------------------------------------------------- XML_READER

namespace {

// A text run that starts with `c`, up to the next "<", which stays in the
// stream.
XML_READER::TokenOutcome read_text_run(IO_STREAM& in, int c, char* buf, int size) {
  if (size < 2) return XML_READER::TOKEN_OVERFLOW;
  int n = 0;
  buf[n++] = static_cast<char>(c);
  for (;;) {
    c = in.getc();
    if (is_end(c)) return XML_READER::TOKEN_END;
    if (c == '<') {
      in.ungetc(c);
      break;
    }
    if (n + 1 >= size) return XML_READER::TOKEN_OVERFLOW;
    buf[n++] = static_cast<char>(c);
  }
  buf[n] = 0;
  trim_whitespace(buf);
  return XML_READER::TOKEN_TEXT;
}

// The rest of a comment whose "<!--" was read. The last three bytes are
// watched for the terminator, so a comment of any length is skipped in
// constant space. False at the end of input.
bool skip_comment(IO_STREAM& in) {
  int prev1 = 0, prev2 = 0;
  for (;;) {
    int c = in.getc();
    if (is_end(c)) return false;
    if (c == '>' && prev1 == '-' && prev2 == '-') return true;
    prev2 = prev1;
    prev1 = c;
  }
}

// The rest of a CDATA section whose "<![CDATA[" was read: stored from the
// start of the buffer, at most size - 9 bytes (the room left after the
// marker, less one); the rest is read but not kept, so an oversized section
// never finds its terminator in the stored text and ends at the end of
// input.
XML_READER::TokenOutcome read_cdata(IO_STREAM& in, char* buf, int size) {
  int limit = size - 9;
  int m = 0;
  for (;;) {
    int c = in.getc();
    if (is_end(c)) return XML_READER::TOKEN_END;
    if (m < limit) {
      buf[m++] = static_cast<char>(c);
      // Checked after every stored ">", so the first "]]>" is always at
      // the end of the stored text.
      if (c == '>' && m >= 3 && memcmp(buf + m - 3, "]]>", 3) == 0) {
        buf[m - 3] = 0;
        break;
      }
    }
  }
  trim_whitespace(buf);
  return XML_READER::TOKEN_CDATA;
}

}  // namespace

XML_READER::XML_READER(IO_STREAM* s) : token_is_tag(false), stream(s) { token[0] = 0; }

XML_READER::TokenOutcome XML_READER::read_token(char* buf, int size, char* attr_buf,
                                                int attr_size) {
  if (size <= 0) return TOKEN_OVERFLOW;
  int c;
  // On every early exit the buffer is left as an empty text, so a caller
  // that looks at it after "the end" never reads an unterminated token.
  auto fail = [&](TokenOutcome o) {
    buf[0] = 0;
    return o;
  };
restart:
  if (attr_buf && attr_size > 0) attr_buf[0] = 0;
  do {
    c = stream->getc();
  } while (!is_end(c) && is_ws(c));
  if (is_end(c)) return fail(TOKEN_END);

  if (c != '<') {
    TokenOutcome o = read_text_run(*stream, c, buf, size);
    return o == TOKEN_TEXT ? o : fail(o);
  }

  int n = 0;
  int an = 0;
  bool in_attrs = false;
  auto store_attr = [&](int ch) {
    if (attr_buf && an + 1 < attr_size) {
      attr_buf[an++] = static_cast<char>(ch);
      attr_buf[an] = 0;
    }
  };
  // Only the first eight characters are looked at by position; the count
  // stops there, so a tag of gigabytes of attributes cannot overflow it.
  for (int i = 0;; i = i < 8 ? i + 1 : i) {
    c = stream->getc();
    if (is_end(c)) return fail(TOKEN_END);
    if (c == '>') break;
    if (is_ws(c)) {
      if (in_attrs) {
        store_attr(c);
      } else {
        in_attrs = true;  // ends the name; not copied
      }
    } else if (c == '/' || !in_attrs) {
      // A slash always belongs to the name, so "<x a='1'/>" reads as "x/".
      if (n + 1 >= size) return fail(TOKEN_OVERFLOW);
      buf[n++] = static_cast<char>(c);
    } else {
      store_attr(c);
    }
    if (i == 2 && n == 3 && memcmp(buf, "!--", 3) == 0) {
      if (!skip_comment(*stream)) return fail(TOKEN_END);
      goto restart;
    }
    if (i == 7 && n == 8 && memcmp(buf, "![CDATA[", 8) == 0) {
      TokenOutcome o = read_cdata(*stream, buf, size);
      return o == TOKEN_CDATA ? o : fail(o);
    }
  }
  buf[n] = 0;
  trim_whitespace(buf);
  return TOKEN_TAG;
}

bool XML_READER::read_tag(char* attr_buf, int attr_size) {
  TokenOutcome o = read_token(token, sizeof token, attr_buf, attr_size);
  token_is_tag = o == TOKEN_TAG;
  if (o == TOKEN_END || o == TOKEN_OVERFLOW) return true;
  if (strlen(token) > 246) token[246] = 0;
  return false;
}

bool XML_READER::match_tag(const char* name) { return strcmp(token, name) == 0; }

bool XML_READER::read_start_tag(const char* name) {
  char buf[256];
  if (read_token(buf, sizeof buf, nullptr, 0) != TOKEN_TAG) return false;
  if (strstr(buf, "?xml")) {
    if (read_token(buf, sizeof buf, nullptr, 0) != TOKEN_TAG) return false;
  }
  return strcmp(buf, name) == 0;
}

bool XML_READER::read_end_tag(const char* name) {
  char buf[256];
  TokenOutcome o = read_token(buf, sizeof buf, nullptr, 0);
  token_is_tag = o == TOKEN_TAG;
  return o == TOKEN_TAG && is_end_tag(buf, name);
}

// What every numeric parser does before converting: checks that the current
// tag is `name` and reads the element's text into buf, or sets empty for
// <n></n>, which each parser reads as 0. False when this is not the element
// or it is broken, so the caller tries its next field.
bool XML_READER::read_number_text(const char* name, char* buf, int size, bool& empty) {
  if (strcmp(token, name) != 0) return false;
  TokenOutcome o = read_token(buf, size, nullptr, 0);
  token_is_tag = o == TOKEN_TAG;
  if (o == TOKEN_END || o == TOKEN_OVERFLOW) return false;
  if (o == TOKEN_TAG) {
    if (!is_end_tag(buf, name)) return false;
    empty = true;
    return true;
  }
  empty = false;
  return true;
}

bool XML_READER::parse_int(const char* name, int& out) {
  char buf[256];
  bool empty;
  if (!read_number_text(name, buf, sizeof buf, empty)) return false;
  if (empty) {
    out = 0;
    return true;
  }
  errno = 0;
  char* end;
  long v = strtol(buf, &end, 0);
  // long is wider than int on 64-bit hosts; reject there what a 32-bit host
  // rejects through ERANGE.
  if (errno || end == buf || *end || v < INT_MIN || v > INT_MAX) return false;
  if (!read_end_tag(name)) return false;
  out = static_cast<int>(v);
  return true;
}

bool XML_READER::parse_ulong(const char* name, unsigned long& out) {
  char buf[256];
  bool empty;
  if (!read_number_text(name, buf, sizeof buf, empty)) return false;
  if (empty) {
    out = 0;
    return true;
  }
  errno = 0;
  char* end;
  unsigned long v = strtoul(buf, &end, 0);
  if (errno || end == buf || *end) return false;
  if (!read_end_tag(name)) return false;
  out = v;
  return true;
}

bool XML_READER::parse_ullong(const char* name, unsigned long long& out) {
  char buf[256];
  bool empty;
  if (!read_number_text(name, buf, sizeof buf, empty)) return false;
  if (empty) {
    out = 0;
    return true;
  }
  errno = 0;
  char* end;
  unsigned long long v = strtoull(buf, &end, 0);
  if (errno || end == buf || *end) return false;
  if (!read_end_tag(name)) return false;
  out = v;
  return true;
}

bool XML_READER::parse_double(const char* name, double& out) {
  char buf[256];
  bool empty;
  if (!read_number_text(name, buf, sizeof buf, empty)) return false;
  if (empty) {
    out = 0;
    return true;
  }
  errno = 0;
  char* end;
  double v = strtod(buf, &end);
  // Underflow (ERANGE with a subnormal or zero result) is a value all the
  // same: what "%.17g" writes of a subnormal must read back. Overflow is not.
  bool underflow = errno == ERANGE && std::fabs(v) < 1;
  if ((errno && !underflow) || end == buf || *end) return false;
  if (!read_end_tag(name)) return false;
  out = v;
  return true;
}

bool XML_READER::parse_bool(const char* name, bool& out) {
  if (is_self_closing(token, name)) {
    out = true;
    return true;
  }
  char buf[256];
  bool empty;
  if (!read_number_text(name, buf, sizeof buf, empty)) return false;
  if (empty) return false;
  char* end;
  long v = strtol(buf, &end, 0);
  if (end == buf || *end) return false;
  if (!read_end_tag(name)) return false;
  out = v != 0;
  return true;
}

bool XML_READER::parse_text(const char* name, char* buf, int size) {
  if (size <= 0) return false;
  if (is_self_closing(token, name)) {
    buf[0] = 0;
    return true;
  }
  if (strcmp(token, name) != 0) return false;
  TokenOutcome o = read_token(buf, size, nullptr, 0);
  token_is_tag = o == TOKEN_TAG;
  if (o == TOKEN_END || o == TOKEN_OVERFLOW) return false;
  if (o == TOKEN_TAG) {
    if (!is_end_tag(buf, name)) return false;
    buf[0] = 0;
    return true;
  }
  if (!read_end_tag(name)) return false;
  if (o == TOKEN_TEXT) unescape_xml(buf);
  trim_whitespace(buf);
  return true;
}

bool XML_READER::parse_string(const char* name, std::string& out) {
  if (strcmp(token, name) != 0 && !is_self_closing(token, name)) return false;
  const int kSize = 262144;
  std::unique_ptr<char[]> buf(new char[kSize]);
  if (!parse_text(name, buf.get(), kSize)) return false;
  out = buf.get();
  return true;
}

void XML_READER::skip_element(const char* name, bool verbose, const char* where) {
  if (verbose) {
    fprintf(stderr, "%s: Unrecognized XML tag '<%s>' in %s; skipping\n", format_local_time(dtime()),
            name, where ? where : "");
  }
  if (strchr(name, '/')) return;
  // The open elements, innermost last. Nested end tags that match nothing
  // open are ignored, as are self-closing tags. Kept on the heap rather than
  // by recursion: deeply nested input must not exhaust a small thread stack.
  std::vector<std::string> open(1, std::string(name));
  char buf[256];
  for (;;) {
    TokenOutcome o = read_token(buf, sizeof buf, nullptr, 0);
    if (o == TOKEN_END) return;
    if (o != TOKEN_TAG) continue;  // text, CDATA, or a tag too long to keep
    if (is_end_tag(buf, open.back().c_str())) {
      open.pop_back();
      if (open.empty()) return;
      continue;
    }
    if (strchr(buf, '/')) continue;
    open.emplace_back(buf);
  }
}

// ------------------------------------------------- line-oriented parsing

bool line_parse_text(const char* buf, const char* tag, char* out, int size) {
  if (size <= 0) return false;
  const char* p = strstr(buf, tag);
  if (!p) return false;
  p = strchr(p, '>');
  if (!p) return false;
  p++;
  const char* q = strchr(p, '<');
  if (!q) return false;
  size_t n = static_cast<size_t>(q - p);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(out, p, n);
  out[n] = 0;
  trim_whitespace(out);
  unescape_xml(out);
  return true;
}

bool line_parse_string(const char* buf, const char* tag, std::string& out) {
  char tmp[1024];
  if (!line_parse_text(buf, tag, tmp, sizeof tmp)) return false;
  out = tmp;
  return true;
}

bool line_parse_int(const char* buf, const char* tag, int& out) {
  const char* p = strstr(buf, tag);
  if (!p) return false;
  errno = 0;
  long v = strtol(p + strlen(tag), nullptr, 0);
  if (errno || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

bool line_parse_double(const char* buf, const char* tag, double& out) {
  const char* p = strstr(buf, tag);
  if (!p) return false;
  errno = 0;
  double v = strtod(p + strlen(tag), nullptr);
  if (errno || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool line_parse_bool(const char* buf, const char* name, bool& out) {
  if (!strstr(buf, name)) return false;
  std::string n(name);
  if (strstr(buf, ("<" + n + "/>").c_str()) || strstr(buf, ("<" + n + " />").c_str())) {
    out = true;
    return true;
  }
  std::string start = "<" + n + ">";
  const char* p = strstr(buf, start.c_str());
  if (!p) return false;
  errno = 0;
  long v = strtol(p + start.size(), nullptr, 0);
  if (errno) return false;
  out = v != 0;
  return true;
}

void line_parse_attr(const char* buf, const char* attr_name, char* out, int size) {
  if (size <= 0) return;
  out[0] = 0;
  const char* p = strstr(buf, attr_name);
  if (!p) return;
  const char* q = strchr(p, '"');
  if (!q) return;
  q++;
  const char* r = strchr(q, '"');
  if (!r) return;
  size_t n = static_cast<size_t>(r - q);
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  memcpy(out, q, n);
  out[n] = 0;
}

int append_to_buffer(char*& buf, const char* text) {
  size_t old = buf ? strlen(buf) : 0;
  size_t n = strlen(text);
  char* p = static_cast<char*>(realloc(buf, old + n + 1));
  if (!p) return ERR_MALLOC;
  memcpy(p + old, text, n + 1);
  buf = p;
  return 0;
}

int dup_element(FILE* f, const char* name, char** result) {
  std::string start = std::string("<") + name + ">\n";
  std::string end = std::string("</") + name + ">";
  char* buf = nullptr;
  int retval = append_to_buffer(buf, start.c_str());
  if (retval) return retval;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    if (strstr(line, end.c_str())) {
      retval = append_to_buffer(buf, (end + "\n").c_str());
      if (retval) break;
      *result = buf;
      return 0;
    }
    retval = append_to_buffer(buf, line);
    if (retval) break;
  }
  free(buf);
  return retval ? retval : ERR_XML_PARSE;
}

int copy_element_contents(IO_STREAM& in, const char* end_tag, std::string& out) {
  out.clear();
  char line[256];
  while (in.fgets(line, sizeof line)) {
    if (strstr(line, end_tag)) return 0;
    out += line;
  }
  fprintf(stderr, "copy_element_contents(): no end tag\n");
  return ERR_XML_PARSE;
}

int copy_element_contents(IO_STREAM& in, const char* end_tag, char* out, int size) {
  if (size <= 0) return ERR_XML_PARSE;
  out[0] = 0;
  size_t used = 0;
  char line[256];
  while (in.fgets(line, sizeof line)) {
    if (strstr(line, end_tag)) return 0;
    size_t n = strlen(line);
    if (used + n >= static_cast<size_t>(size)) return ERR_XML_PARSE;
    memcpy(out + used, line, n + 1);
    used += n;
  }
  return ERR_XML_PARSE;
}

// ---------------------------------------------------- entity conversion

void escape_xml(const char* in, char* out, int size) {
  if (size <= 0) return;
  int pos = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; p++) {
    // Keeps room for the longest replacement ("&#255;") and the NUL.
    if (pos > size - 8) break;
    unsigned c = *p;
    if (c == '<') {
      memcpy(out + pos, "&lt;", 4);
      pos += 4;
    } else if (c == '&') {
      memcpy(out + pos, "&amp;", 5);
      pos += 5;
    } else if (c >= 0x80 || c == 9 || c == 10 || c == 13) {
      pos += snprintf(out + pos, static_cast<size_t>(size - pos), "&#%u;", c);
    } else if (c > 0x1f) {
      out[pos++] = static_cast<char>(c);
    }
    // other control bytes are dropped
  }
  out[pos] = 0;
}

void unescape_xml(char* text) {
  static const struct {
    const char* entity;
    size_t len;
    char c;
  } kNamed[] = {{"&lt;", 4, '<'},
                {"&gt;", 4, '>'},
                {"&quot;", 6, '"'},
                {"&apos;", 6, '\''},
                {"&amp;", 5, '&'}};
  char* in = text;
  char* out = text;
  while (*in) {
    if (*in != '&') {
      *out++ = *in++;
      continue;
    }
    bool done = false;
    for (const auto& e : kNamed) {
      if (strncmp(in, e.entity, e.len) == 0) {
        *out++ = e.c;
        in += e.len;
        done = true;
        break;
      }
    }
    if (done) continue;
    if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
      char* end;
      long v = strtol(in + 2, &end, 10);  // overlong numbers saturate
      char c = static_cast<char>(v & 0xff);
      // A NUL cannot live inside the text: it would silently cut off the
      // rest, so it is dropped instead.
      if (c) *out++ = c;
      in = end;
      // Only a terminator right after the digits belongs to the reference;
      // text up to a later ";" is the caller's data.
      if (*in == ';') in++;
      continue;
    }
    *out++ = *in++;
  }
  *out = 0;
}
