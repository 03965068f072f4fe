// XML reading and writing primitives shared by every record of the system.
//
// The dialect is small: elements of the form <name>value</name>, no
// namespaces, no DTDs, no validation. Three layers:
//
//   IO_STREAM   a source (stdio file or NUL-terminated text in memory) or a
//               sink (stdio file, MFILE, or a fixed char buffer);
//   XML_READER  a pull reader over an IO_STREAM: read_tag() hands out one
//               token (a tag name or a text run) at a time, and the typed
//               parsers each consume one whole element;
//   MFILE       a growable memory file, composed in memory and written to
//               disk with one fwrite + fflush + fsync.
//
// A record parser is written like this:
//
//   IO_STREAM in; in.attach_file(f);          // or attach_read_buffer(text)
//   XML_READER xp(&in);
//   if (!xp.read_start_tag("vbox_checkpoint")) return ERR_XML_PARSE;
//   while (!xp.read_tag()) {                  // true means end of input
//     if (xp.match_tag("/vbox_checkpoint")) return 0;
//     if (xp.parse_double("elapsed_time", rec.elapsed_time)) continue;
//     if (xp.parse_int("webapi_port", rec.webapi_port)) continue;
//     xp.skip_element(xp.token, verbose, "vbox_checkpoint");
//   }
//   return ERR_XML_PARSE;
//
// Each typed parser returns false at once, consuming nothing, when the token
// just read is not its element; on success it has consumed the element
// through its end tag and written the output, on failure the output keeps its
// value (parse_text's buffer may hold a partial text).
//
// The reader allocates nothing (tokens live in the reader's 4096-byte buffer
// and small private buffers) and never reads or writes outside a buffer,
// whatever bytes it is given: NUL (and, in memory, 0xFF) ends the input,
// overlong tokens end the document, attribute texts are cut to their buffer.
//
// The line-oriented functions (line_parse_*) look for one element inside one
// line or message buffer by string search; they take the tag with its angle
// brackets ("<orvex_dir>"), except line_parse_bool, which takes the bare name.
//
// None of these types locks anything: one thread per object. The line
// functions and the entity functions are reentrant.
#ifndef TQ_SUPPORT_XML_H
#define TQ_SUPPORT_XML_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

// Growable memory output file. Construction allocates a 65536-byte buffer;
// appends grow it to exactly the size needed. A failed reallocation is fatal
// (message on stderr, exit status 1).
struct MFILE {
  char* buf;  // heap, NUL-terminated after the len bytes written so far
  int len;    // bytes written since the last flush
  FILE* f;    // where flush() writes; set by open()

  MFILE();
  ~MFILE();
  MFILE(const MFILE&) = delete;
  MFILE& operator=(const MFILE&) = delete;

  // f = orvex_fopen(path, mode); ERR_FOPEN when that fails, else 0.
  int open(const char* path, const char* mode);
  // Appends the formatted text; its length, or -1 (nothing appended, message
  // on stderr) when it needs 100000 bytes or more or formatting fails.
  int vprintf(const char* format, va_list args);
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends size * count bytes; returns count.
  size_t write(const void* ptr, size_t size, size_t count);
  // Appends the text without a newline; returns its length.
  int puts(const char* text);
  // Appends one byte; returns it.
  int _putchar(char c);
  // Writes the len bytes to f, then fflush + fsync. The bytes are discarded
  // in every case. 0, ERR_FWRITE, ERR_FFLUSH or ERR_FSYNC (ERR_NULL_POINTER
  // when no file is open; the bytes are kept then).
  int flush();
  // flush (result not reported) and fclose when a file is open, then frees
  // the buffer. Always 0.
  int close();
  // Hands the buffer (caller frees it with free()) and its length to the
  // caller; the MFILE is left empty.
  void detach_buffer(char*& out, int& length);

 private:
  // Makes room for n more bytes plus the NUL; false when that is impossible.
  bool reserve(size_t n);
};

// One source or sink; the caller owns it and whatever it is attached to.
// Attaching one source or sink detaches any other.
struct IO_STREAM {
  MFILE* mf = nullptr;         // output to this memory file when set
  char* wbuf = nullptr;        // fixed output buffer when neither mf nor f
  int wsize = 0;               // capacity of wbuf, NUL included
  const char* rbuf = nullptr;  // read cursor into NUL-terminated text
  FILE* f = nullptr;           // file for reading or writing

  void attach_file(FILE* file);
  void attach_memory_file(MFILE* mfile);
  void attach_read_buffer(const char* text);
  // Stores a NUL in buf[0]; later printf output is appended, truncated to
  // the size.
  void attach_write_buffer(char* buf, int size);

  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Next byte: fgetc for a file; for memory, the byte as a signed char (so
  // 0xFF reads as -1), or -1 without advancing at the terminating NUL.
  int getc();
  // Pushes back the byte just read (memory mode: steps back one byte, never
  // before the start of the attached text).
  void ungetc(int c);
  // The next line including its newline, cut to size - 1 bytes; in memory
  // the rest of an overlong line is skipped, and a last line without a
  // newline is never returned (null).
  char* fgets(char* buf, int size);

 private:
  const char* rbuf_start = nullptr;
};

// Pull reader over an IO_STREAM; holds no state but the last token, so it can
// be abandoned at any point. Every name argument is a bare element name.
struct XML_READER {
  char token[4096];   // last token: tag name ("/x" end, "x/" self-closing) or text
  bool token_is_tag;  // whether the last token read was a tag
  IO_STREAM* stream;  // input, not owned

  explicit XML_READER(IO_STREAM* s);

  // Reads the next token into token/token_is_tag; the attribute buffer, if
  // given, receives the text after the tag name (cut to attr_size - 1).
  // True at end of input or when a token does not fit: the end of the
  // document for the caller. Tokens are cut to 246 characters.
  bool read_tag(char* attr_buf = nullptr, int attr_size = 0);
  // token equals the name exactly ("/name" for the end tag).
  bool match_tag(const char* name);
  // Reads the document's first tag (after an "?xml" declaration) into a
  // private buffer; true when it equals the name.
  bool read_start_tag(const char* name);

  // Element text, unescaped (CDATA verbatim), trimmed; at most size - 1
  // bytes (longer text fails). The self-closing form gives "".
  bool parse_text(const char* name, char* buf, int size);
  bool parse_string(const char* name, std::string& out);
  // Numbers: the whole (trimmed) text must convert; integer bases as strtol
  // base 0 (0x10 and 017 work). An empty element gives 0; the self-closing
  // form fails. parse_int also fails for values outside int's range.
  bool parse_int(const char* name, int& out);
  bool parse_ulong(const char* name, unsigned long& out);
  bool parse_ullong(const char* name, unsigned long long& out);
  bool parse_double(const char* name, double& out);
  // The self-closing form gives true; a number gives number != 0; an empty
  // element fails.
  bool parse_bool(const char* name, bool& out);
  // Consumes the rest of the element whose start tag (name) was just read,
  // nested elements included; nothing to do for "/x" and "x/". Verbose
  // writes a time-stamped "Unrecognized XML tag" line to stderr naming where.
  void skip_element(const char* name, bool verbose, const char* where);

  // How a token read ended (internal, public for the fuzz target and tests).
  enum TokenOutcome { TOKEN_END, TOKEN_OVERFLOW, TOKEN_TAG, TOKEN_TEXT, TOKEN_CDATA };
  TokenOutcome read_token(char* buf, int size, char* attr_buf, int attr_size);

 private:
  bool read_end_tag(const char* name);
  bool read_number_text(const char* name, char* buf, int size, bool& empty);
};

// Line-oriented parse functions (tag with angle brackets, e.g. "<orvex_dir>").
bool line_parse_text(const char* buf, const char* tag, char* out, int size);
bool line_parse_string(const char* buf, const char* tag, std::string& out);
bool line_parse_int(const char* buf, const char* tag, int& out);
bool line_parse_double(const char* buf, const char* tag, double& out);
// Bare name: true (value true) for <x/> and <x />, else <x>number</x>.
bool line_parse_bool(const char* buf, const char* name, bool& out);
// The text between the two double quotes after the attribute name; "" when
// absent.
void line_parse_attr(const char* buf, const char* attr_name, char* out, int size);

// Appends text to a heap string (realloc; null starts a new one).
// ERR_MALLOC or 0.
int append_to_buffer(char*& buf, const char* text);
// Reads lines from f up to the one containing "</name>" into a new heap
// string "<name>\n...</name>\n" stored in *result (caller frees).
// ERR_XML_PARSE at end of file first.
int dup_element(FILE* f, const char* name, char** result);
// Lines up to (not including) the one containing end_tag. ERR_XML_PARSE at
// end of input ("copy_element_contents(): no end tag" on stderr for the
// string form) or, for the buffer form, when a line does not fit.
int copy_element_contents(IO_STREAM& in, const char* end_tag, std::string& out);
int copy_element_contents(IO_STREAM& in, const char* end_tag, char* out, int size);

// Escapes < and & and every byte >= 0x80 and tab/newline/CR as &#N;, drops
// other control bytes. Output is cut before it could exceed size and always
// NUL-terminated (size > 0).
void escape_xml(const char* in, char* out, int size);
// In place: &lt; &gt; &quot; &apos; &amp; and &#N; (decimal, low 8 bits).
void unescape_xml(char* text);

#endif  // TQ_SUPPORT_XML_H
