// Tests of the error-code table and the string utilities.
#include "support/str_util.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "support/error_numbers.h"

namespace {

// Checks the error-code lookup and the string helpers by running tables of literal inputs and
// expected results through them. The error table serves two tests: one requires each listed code
// to give its own message, the other uses the listed numbers to know which probes must give the
// generic text instead. The bounded copy functions share one row type and one checker, which
// receives the function under test as a callable and also looks for writes past the given size.
// The remaining tests hold their own rows for trimming, local time, finiteness and log escaping,
// and the escaping tests also feed the output back in to show that a second pass changes nothing.
struct ErrorCase {
  // The value the header gives the name, kept apart from the literal number beside it so that
  // renumbering a constant makes the two disagree.
  int constant;
  int number;
  const char* message;
};

// Every assigned code: its named constant, the number it must have, and its
// message, exactly as volunteers see them in logs.
const ErrorCase kErrorTable[] = {
    {ORVEX_SUCCESS, 0, "Success"},
    {ERR_HTTP_NOT_FOUND, 404, "HTTP file not found"},
    {ERR_HTTP_PROXY_AUTH, 407, "HTTP proxy authentication failure"},
    {ERR_HTTP_RANGE, 416, "HTTP range request error"},
    {ERR_HTTP_EXPECTATION_FAILED, 417, "HTTP expectation failed"},
    {ERR_HTTP_INTERNAL_SERVER_ERROR, 500, "HTTP internal server error"},
    {ERR_HTTP_NOT_IMPLEMENTED, 501, "HTTP not implemented"},
    {ERR_HTTP_BAD_GATEWAY, 502, "HTTP bad gateway"},
    {ERR_HTTP_SERVICE_UNAVAILABLE, 503, "HTTP service unavailable"},
    {ERR_HTTP_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout"},
    {ERR_SELECT, -100, "select() failed"},
    {ERR_MALLOC, -101, "malloc() failed"},
    {ERR_READ, -102, "read() failed"},
    {ERR_WRITE, -103, "write() failed"},
    {ERR_FREAD, -104, "fread() failed"},
    {ERR_FWRITE, -105, "fwrite() failed"},
    {ERR_IO, -106, "system I/O error"},
    {ERR_CONNECT, -107, "connect() failed"},
    {ERR_FOPEN, -108, "fopen() failed"},
    {ERR_RENAME, -109, "rename() failed"},
    {ERR_UNLINK, -110, "unlink() failed"},
    {ERR_OPENDIR, -111, "opendir() failed"},
    {ERR_XML_PARSE, -112, "unexpected XML tag or syntax"},
    {ERR_GETHOSTBYNAME, -113, "can't resolve hostname"},
    {ERR_GIVEUP_DOWNLOAD, -114, "file download timed out"},
    {ERR_GIVEUP_UPLOAD, -115, "file upload timed out"},
    {ERR_NULL_POINTER, -116, "unexpected null pointer"},
    {ERR_NEG, -117, "unexpected negative value"},
    {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
    {ERR_MD5_FAILED, -119, "MD5 checksum failed for file"},
    {ERR_RSA_FAILED, -120, "RSA key check failed for file"},
    {ERR_OPEN, -121, "open() failed"},
    {ERR_DUP2, -122, "dup() failed"},
    {ERR_NO_SIGNATURE, -123, "no signature"},
    {ERR_THREAD, -124, "thread failure"},
    {ERR_SIGNAL_CATCH, -125, "caught signal"},
    {ERR_BAD_FORMAT, -126, "bad file format"},
    {ERR_UPLOAD_TRANSIENT, -127, "transient upload error"},
    {ERR_UPLOAD_PERMANENT, -128, "permanent upload error"},
    {ERR_IDLE_PERIOD, -129, "user preferences say can't start work"},
    {ERR_ALREADY_ATTACHED, -130, "already attached to project"},
    {ERR_FILE_TOO_BIG, -131, "file size too big"},
    {ERR_GETRUSAGE, -132, "getrusage() failed"},
    {ERR_BENCHMARK_FAILED, -133, "benchmark failed"},
    {ERR_BAD_HEX_FORMAT, -134, "hex format key data bad"},
    {ERR_GETADDRINFO, -135, "getaddrinfo() failed"},
    {ERR_DB_NOT_FOUND, -136, "no database rows found in lookup/enumerate"},
    {ERR_DB_NOT_UNIQUE, -137, "database lookup not unique"},
    {ERR_DB_CANT_CONNECT, -138, "can't connect to database"},
    {ERR_GETS, -139, "gets()/fgets() failedj"},
    {ERR_SCANF, -140, "scanf()/fscanf() failed"},
    {ERR_READDIR, -143, "readdir() failed"},
    {ERR_SHMGET, -144, "shmget() failed"},
    {ERR_SHMCTL, -145, "shmctl() failed"},
    {ERR_SHMAT, -146, "shmat() failed"},
    {ERR_FORK, -147, "fork() failed"},
    {ERR_EXEC, -148, "exec() failed"},
    {ERR_NOT_EXITED, -149, "process didn't exit"},
    {ERR_NOT_IMPLEMENTED, -150, "system call not implemented"},
    {ERR_GETHOSTNAME, -151, "gethostname() failed"},
    {ERR_NETOPEN, -152, "netopen() failed"},
    {ERR_SOCKET, -153, "socket() failed"},
    {ERR_FCNTL, -154, "fcntl() failed"},
    {ERR_AUTHENTICATOR, -155, "authentication error"},
    {ERR_SCHED_SHMEM, -156, "scheduler shared memory contents bad"},
    {ERR_ASYNCSELECT, -157, "async select() failed"},
    {ERR_BAD_RESULT_STATE, -158, "bad result state"},
    {ERR_DB_CANT_INIT, -159, "can't init database"},
    {ERR_NOT_UNIQUE, -160, "state files have redundant entries"},
    {ERR_NOT_FOUND, -161, "not found"},
    {ERR_NO_EXIT_STATUS, -162, "no exit status in scheduler request"},
    {ERR_FILE_MISSING, -163, "file missing"},
    {ERR_KILL, -164, "kill() or TerminateProcess() failed"},
    {ERR_SEMGET, -165, "semget() failed"},
    {ERR_SEMCTL, -166, "semctl() failed"},
    {ERR_SEMOP, -167, "semop() failed"},
    {ERR_FTOK, -168, "ftok() failed"},
    {ERR_SOCKS_UNKNOWN_FAILURE, -169, "SOCKS: unknown error"},
    {ERR_SOCKS_REQUEST_FAILED, -170, "SOCKS: request failed"},
    {ERR_SOCKS_BAD_USER_PASS, -171, "SOCKS: bad user password"},
    {ERR_SOCKS_UNKNOWN_SERVER_VERSION, -172, "SOCKS: unknown server version"},
    {ERR_SOCKS_UNSUPPORTED, -173, "SOCKS: unsupported"},
    {ERR_SOCKS_CANT_REACH_HOST, -174, "SOCKS: can't reach host"},
    {ERR_SOCKS_CONN_REFUSED, -175, "SOCKS: connection refused"},
    {ERR_TIMER_INIT, -176, "timer init"},
    {ERR_INVALID_PARAM, -178, "invalid parameter"},
    {ERR_SIGNAL_OP, -179, "signal op"},
    {ERR_BIND, -180, "bind() failed"},
    {ERR_LISTEN, -181, "listen() failed"},
    {ERR_TIMEOUT, -182, "timeout"},
    {ERR_PROJECT_DOWN, -183, "project down"},
    {ERR_HTTP_TRANSIENT, -184, "transient HTTP error"},
    {ERR_RESULT_START, -185, "result start failed"},
    {ERR_RESULT_DOWNLOAD, -186, "result download failed"},
    {ERR_RESULT_UPLOAD, -187, "result upload failed"},
    {ERR_INVALID_URL, -189, "invalid URL"},
    {ERR_MAJOR_VERSION, -190, "bad major version"},
    {ERR_NO_OPTION, -191, "no option"},
    {ERR_MKDIR, -192, "mkdir() failed"},
    {ERR_INVALID_EVENT, -193, "invalid event"},
    {ERR_ALREADY_RUNNING, -194, "already running"},
    {ERR_NO_APP_VERSION, -195, "no app version"},
    {ERR_WU_USER_RULE, -196, "user already did result for this workunit"},
    {ERR_ABORTED_VIA_GUI, -197, "result aborted via GUI"},
    {ERR_INSUFFICIENT_RESOURCE, -198, "insufficient resources"},
    {ERR_RETRY, -199, "retry"},
    {ERR_WRONG_SIZE, -200, "wrong size"},
    {ERR_USER_PERMISSION, -201, "user permission"},
    {ERR_SHMEM_NAME, -202, "can't get shared mem segment name"},
    {ERR_NO_NETWORK_CONNECTION, -203, "no available network connection"},
    {ERR_IN_PROGRESS, -204, "operation in progress"},
    {ERR_BAD_EMAIL_ADDR, -205, "bad email address"},
    {ERR_BAD_PASSWD, -206, "bad password"},
    {ERR_ACCT_CREATION_DISABLED, -208, "account creation disabled"},
    {ERR_ATTACH_FAIL_INIT, -209, "Couldn't start master page download"},
    {ERR_ATTACH_FAIL_DOWNLOAD, -210, "Couldn't download master page"},
    {ERR_ATTACH_FAIL_PARSE, -211, "Couldn't parse master page"},
    {ERR_ATTACH_FAIL_BAD_KEY, -212, "Invalid account key"},
    {ERR_ATTACH_FAIL_FILE_WRITE, -213, "Couldn't write account file"},
    {ERR_FFLUSH, -216, "fflush() failed"},
    {ERR_FSYNC, -217, "fsync() failed"},
    {ERR_TRUNCATE, -218, "truncate() failed"},
    {ERR_GETGRNAM, -222, "getgrnam() failed"},
    {ERR_CHOWN, -223, "chown() failed"},
    {ERR_HTTP_PERMANENT, -224, "permanent HTTP error"},
    {ERR_BAD_FILENAME, -225, "file name is empty or has '..'"},
    {ERR_TOO_MANY_EXITS, -226, "application exited too many times"},
    {ERR_RMDIR, -227, "rmdir() failed"},
    {ERR_SYMLINK, -229, "symlink() failed"},
    {ERR_DB_CONN_LOST, -230, "DB connection lost during enumeration"},
    {ERR_CRYPTO, -231, "encryption error"},
    {ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit"},
    {ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly"},
    {ERR_PIPE, -237, "pipe() failed"},
    {ERR_NEED_HTTPS, -238, "HTTPS needed"},
};

// The message is looked up by the literal number, not by the constant, so a renumbered constant
// fails the number check without also blurring which message is wrong.
TEST(ErrorStringTest, EveryCodeHasItsNumberAndMessage) {
  std::set<int> seen;
  for (const ErrorCase& c : kErrorTable) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.constant, c.number);
    EXPECT_STREQ(orvex_error_string(c.number), c.message);
    // insert() reports false in second when the value is already in the set, so two constants with
    // one value are caught even if their messages differ.
    EXPECT_TRUE(seen.insert(c.constant).second) << "two names share " << c.constant;
  }
}

// Complements the table test: a code that gains a message inside the probed range but no table row
// fails here, because its text is no longer the generic one.
TEST(ErrorStringTest, UnassignedNumbersGiveTheGenericText) {
  std::set<int> assigned;
  for (const ErrorCase& c : kErrorTable) assigned.insert(c.number);
  // The whole negative range and its neighbours, plus values that only look
  // like codes.
  std::set<int> probes = {1, 7, 200, 405, 999, -1, -99, -239, -1000, INT32_MIN, INT32_MAX};
  // The table's negative codes run from -100 to -238, so this range covers the gaps between them,
  // such as -141, -177 and -188, and two numbers beyond each end.
  for (int n = -240; n <= -98; n++) probes.insert(n);
  for (int n : probes) {
    // Skipping by the table rather than by a fixed list of gaps lets a new row take its number out
    // of the probes without a change here.
    if (assigned.count(n)) continue;
    SCOPED_TRACE(n);
    // Both sides are std::string, so the contents are compared and not the pointers; for -141 the
    // text must be "Error -141".
    EXPECT_EQ(std::string(orvex_error_string(n)), "Error " + std::to_string(n));
  }
}

// A thread's "Error %d" text must survive another thread formatting its own.
TEST(ErrorStringTest, GenericTextIsPerThread) {
  // 7 is unassigned, so this is formatted text. Only the pointer is kept: a copy would hide an
  // overwrite by the other thread.
  const char* mine = orvex_error_string(7);
  std::string theirs;
  // The text is copied into a string while the thread still runs, since storage belonging to a
  // thread ends with it.
  std::thread other([&] { theirs = orvex_error_string(-4242); });
  // The join must come before the checks: it makes sure the second call has happened before the
  // first pointer is read again, and makes reading the other thread's string free of a race.
  other.join();
  EXPECT_STREQ(mine, "Error 7");
  EXPECT_EQ(theirs, "Error -4242");
}

// One call of a bounded copy. Both dst with its NUL and size must fit the checker's 32-byte
// buffer. dst is loaded for strlcpy rows too, where "keep" with size 0 shows that the old contents
// stay.
struct CopyCase {
  const char* dst;  // initial contents (strlcat only)
  const char* src;
  size_t size;
  const char* want;  // contents afterwards
  // The length the result would have had without a limit, so a value of size or more means
  // truncation. strlcpy gives strlen(src). strlcat adds to that the destination's length, counted
  // no further than size: "abc" + "xyz" gives 3 + 3 = 6 with size 3, and "ab" + "xyz" gives 0 + 3
  // = 3 with size 0.
  size_t want_ret;
};

// Runs fn on a buffer whose bytes beyond `size` are guarded, and checks that
// nothing was written past the size it was given.
template <typename Fn>
void check_copy(const CopyCase& c, Fn fn) {
  char buf[32];
  // The fill must come before dst is copied in; it is the pattern by which a stray write is
  // recognised afterwards.
  memset(buf, '#', sizeof buf);
  memcpy(buf, c.dst, strlen(c.dst) + 1);
  size_t ret = fn(buf, c.src, c.size);
  EXPECT_EQ(ret, c.want_ret);
  // Reading up to a NUL is fine even for size 0, where the function writes none, because dst was
  // stored with its own.
  EXPECT_STREQ(buf, c.want);
  // The guard starts after whichever is longer, the initial string with its NUL or the size.
  // "keep" with size 0 gives 5, so bytes 5 to 31 must still be '#'; an empty dst with size 4 gives
  // 4. Bytes inside size but after the NUL are not checked.
  size_t used = strlen(c.dst) + 1 > c.size ? strlen(c.dst) + 1 : c.size;
  for (size_t i = used; i < sizeof buf; i++) ASSERT_EQ(buf[i], '#') << "byte " << i;
}

// The rows sit around the boundary: a source of size - 1 characters fits whole, one character more
// is cut, and the return value stays the full source length either way.
TEST(StrlcpyTest, TruncatesTerminatesAndReportsSourceLength) {
  const CopyCase cases[] = {
      {"", "abcdef", 4, "abc", 6},       // cut to size - 1
      {"", "abc", 4, "abc", 3},          // exactly fits
      {"", "ab", 4, "ab", 2},            // shorter
      {"", "", 4, "", 0},                // empty source
      {"", "abcdef", 1, "", 6},          // room for the NUL only
      {"keep", "abcdef", 0, "keep", 6},  // size 0 writes nothing
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " size " + std::to_string(c.size));
    check_copy(c, [](char* d, const char* s, size_t n) { return strlcpy(d, s, n); });
  }
}

// The room for appending is size minus the destination's length minus one for the NUL: "ab" with
// size 4 leaves 4 - 2 - 1 = 1, so only the x of "xyz" arrives.
TEST(StrlcatTest, AppendsWhatFitsAndReportsBothLengths) {
  const CopyCase cases[] = {
      {"ab", "xyz", 4, "abx", 5},    // partly appended
      {"ab", "x", 4, "abx", 3},      // exactly fits
      {"ab", "xyz", 8, "abxyz", 5},  // whole source
      {"abc", "xyz", 4, "abc", 6},   // destination already full
      {"abc", "xyz", 3, "abc", 6},   // destination longer than size
      {"", "xyz", 2, "x", 3},        // empty destination
      {"ab", "", 4, "ab", 2},        // empty source
      {"ab", "xyz", 0, "ab", 3},     // size 0 writes nothing
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(c.dst) + "+" + c.src + " size " + std::to_string(c.size));
    check_copy(c, [](char* d, const char* s, size_t n) { return strlcat(d, s, n); });
  }
}

// Bytes from 0x80 up must survive, whatever single-byte character sets make of them: 0xA0 is also
// the last byte of the UTF-8 form of some letters (C3 A0), which trimming it would cut in half.
TEST(TrimWhitespaceTest, BothFormsTrimOnlyAsciiWhitespace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\t a b\n", "a b"},
      {"   ", ""},
      {"", ""},
      {"x", "x"},
      {"\r\n\v\f x \f\v\n\r", "x"},
      {"inner  \t spaces", "inner  \t spaces"},
      {"\xA0x\xA0", "\xA0x\xA0"},                    // non-breaking space bytes stay
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},  // UTF-8 at both ends
      {"\x85 x", "\x85 x"},                          // 0x85 is no whitespace byte
      {" \xFF", "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Must stay larger than the longest input, or strlcpy would shorten the text before the trim
    // sees it.
    char buf[64];
    strlcpy(buf, c.in.c_str(), sizeof buf);
    trim_whitespace(buf);
    EXPECT_EQ(std::string(buf), c.want);
    // The string form also trims in place, so it works on a copy of the const row.
    std::string s = c.in;
    trim_whitespace(s);
    EXPECT_EQ(s, c.want);
  }
}

// The expected texts depend on the zone, so the test sets TZ itself instead of relying on the
// machine's. tzset() makes the C library take up the new value, as not every conversion function
// rereads TZ.
TEST(FormatLocalTimeTest, FormatsLocalTimeAndZeroAsDashes) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    double t;
    const char* want;
  } cases[] = {
      {0, "---"},
      {1700000000.9, "14-Nov-2023 22:13:20"},  // fraction truncated
      {4102444800.0, "01-Jan-2100 00:00:00"},  // after 2038, also on 32-bit builds
      // Values no clock gives, as a damaged file might hold them.
      {std::nan(""), "---"},
      {HUGE_VAL, "---"},
      {-HUGE_VAL, "---"},
      {1e300, "---"},
      {-1e300, "---"},
  };
  // Converting a NaN, an infinity or 1e300 to an integer time is undefined in C++, so these rows
  // require that such values end as dashes, just like zero.
  for (const Case& c : cases) EXPECT_STREQ(format_local_time(c.t), c.want) << c.t;
  // The same instant one hour later on the clock, as Berlin is at UTC+1 in November. This needs
  // the system's time zone data; without it glibc falls back to UTC and the hour would read 22.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_STREQ(format_local_time(1700000000), "14-Nov-2023 23:13:20");
}

// The finite rows go to the edges: DBL_MIN / 2 is subnormal and -DBL_MAX the largest negative
// magnitude, and both still count as finite.
TEST(IsFiniteTest, RejectsInfinitiesAndNan) {
  struct Case {
    double x;
    bool want;
  } cases[] = {
      {0.0, true},      {-0.0, true},      {1e308, true},      {DBL_MIN / 2, true},
      {-DBL_MAX, true}, {HUGE_VAL, false}, {-HUGE_VAL, false}, {std::nan(""), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_finite(c.x), c.want) << c.x;
}

}  // namespace

// Each byte of a bad sequence is escaped by itself, and a byte that is valid alone is kept: E2 82
// followed by z keeps the z. The rows cover three-byte forms of '/' (E0 80 AF) and of U+D800 (ED
// A0 80), and U+110000 (F4 90 80 80). C2 85 is well-formed UTF-8 but encodes the control U+0085,
// so it is escaped as well.
TEST(EscapeLogTextTest, ControlBytesAndInvalidUtf8BecomeEscapes) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, because one row contains a NUL; that row passes its
    // length of 4 explicitly, or the text would end after the a.
    std::string in;
    // Spares line feeds only: a carriage return is escaped with either setting.
    bool keep_newlines;
    std::string want;
  } cases[] = {
      {"plain text and tab", "work unit\tdone", false, "work unit\tdone"},
      {"terminal escape and bell", "\x1b[2J\x07red", false, "\\x1b[2J\\x07red"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), false, "a\\x00b\\x7f"},
      {"line breaks", "one\r\ntwo\n", false, "one\\r\\ntwo\\n"},
      {"line feeds kept", "one\r\ntwo\n", true, "one\\r\ntwo\n"},
      {"valid UTF-8 of two, three and four bytes", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", false,
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 control (next line)", "a\xc2\x85z", false, "a\\xc2\\x85z"},
      {"stray continuation and bytes no sequence starts with", "\x80\xc0\xc1\xf5\xff", false,
       "\\x80\\xc0\\xc1\\xf5\\xff"},
      {"overlong slash", "\xe0\x80\xaf", false, "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", false, "\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false, "\\xf4\\x90\\x80\\x80"},
      {"sequence cut by the end", "ok\xe2\x82", false, "ok\\xe2\\x82"},
      {"sequence cut by ASCII", "\xe2\x82z", false, "\\xe2\\x82z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = escape_log_text(c.in, c.keep_newlines);
    EXPECT_EQ(got, c.want);
    // Escaped text is left as it is: logging it again adds nothing.
    EXPECT_EQ(escape_log_text(got, c.keep_newlines), got);
  }
}

// Covers mixtures the hand-written rows miss; random bytes form both broken sequences and, now and
// then, valid ones.
TEST(EscapeLogTextTest, RandomBytesComeOutPrintable) {
  std::string in;
  // A fixed seed gives the same bytes on every run, so the byte index in a failure can be
  // reproduced.
  unsigned int x = 12345;
  for (int i = 0; i < 65536; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, which is well defined. The byte is taken from bits 16
    // to 23 because the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    in += static_cast<char>(x >> 16);
  }
  // Uses the default for line feeds, which must be to escape them: the check below rejects a bare
  // one, 0x0a being less than 0x20.
  std::string out = escape_log_text(in);
  for (size_t i = 0; i < out.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // comparison, though they are allowed here as parts of UTF-8 characters.
    unsigned char c = static_cast<unsigned char>(out[i]);
    // ASSERT stops at the first bad byte instead of reporting possibly thousands.
    ASSERT_TRUE((c >= 0x20 && c != 0x7f) || c == '\t')
        << "byte " << i << ": " << static_cast<int>(c);
  }
  // The loop accepts bytes from 0x80 up without asking whether they form valid characters; this
  // second pass covers that, as a stray one left in the output would now be escaped and change the
  // text.
  EXPECT_EQ(escape_log_text(out), out);
}
