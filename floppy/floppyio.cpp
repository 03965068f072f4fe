#include "floppy/floppyio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <vector>

#include "support/proc_util.h"

namespace FloppyIONS {

namespace {

constexpr int kImageSize = 28672;
constexpr double kSyncPollSeconds = 0.25;

const char kSendStreamError[] = "I/O Stream reported no-good state while sending!";
const char kReceiveStreamError[] = "I/O Stream reported no-good state while receiving!";
const char kSyncStreamError[] = "I/O Stream reported no-good state while waiting for sync!";
const char kSyncTimeout[] = "Timed-out while waiting for sync!";
const char kCreateError[] = "Error while creating floppy I/O file!";
const char kNoCreateError[] =
    "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
    "specified!";
const char kNotReady[] = "Stream is not ready!";

// Opens the image read-write and close-on-exec, so that VBoxManage and the VM
// processes never inherit it. Returns -1 on failure.
int open_image(const char* filename, bool truncate) {
  if (filename == nullptr) return -1;
  int oflags = O_RDWR | O_CLOEXEC;
  if (truncate) oflags |= O_CREAT | O_TRUNC;
  int fd;
  // The image carries the init data (and what the guest sends back): for
  // the task alone, also when an earlier run left it readable by others.
  do {
    fd = ::open(filename, oflags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0 && truncate) fchmod(fd, 0600);
  return fd;
}

}  // namespace

FloppyIOException::FloppyIOException(int code_, const std::string& message_)
    : code(code_), message(message_) {
  what_text = message + ". Error code = " + std::to_string(code);
}

FloppyIOException::~FloppyIOException() noexcept {}

const char* FloppyIOException::what() const noexcept { return what_text.c_str(); }

FloppyIO::FloppyIO(const char* filename, int flags)
    : in_offset(0),
      in_size(0),
      out_offset(0),
      out_size(0),
      in_ctrl_offset(0),
      out_ctrl_offset(0),
      synchronous(false),
      sync_timeout(5),
      error_code(0),
      use_exceptions((flags & F_THROW) != 0),
      image_size(kImageSize) {
  int fd = open_image(filename, (flags & F_NOCREATE) == 0);
  if (fd < 0 && (flags & F_NOCREATE) != 0) {
    // Missing image: create it after all, and initialise it whatever the
    // caller asked, since a fresh file has no contents worth keeping.
    fd = open_image(filename, true);
    if (fd < 0) {
      set_error(-3, kNoCreateError);
      return;
    }
    flags &= ~F_KEEP_CONTENTS;
  } else if (fd < 0) {
    set_error(-3, kCreateError);
    return;
  }

  // The buffer owns fd from here on and closes it with itself.
  auto* filebuf =
      new __gnu_cxx::stdio_filebuf<char>(fd, std::ios::in | std::ios::out | std::ios::binary);
  buffer.reset(filebuf);
  stream.reset(new std::iostream(filebuf));
  if (use_exceptions) stream->exceptions(std::ios::failbit | std::ios::badbit);

  const int area = image_size / 2 - 1;
  in_size = area;
  out_size = area;
  if (flags & F_PEER_LAYOUT) {
    in_offset = 0;
    out_offset = area;
    in_ctrl_offset = image_size - 2;
    out_ctrl_offset = image_size - 1;
  } else {
    in_offset = area;
    out_offset = 0;
    in_ctrl_offset = image_size - 1;
    out_ctrl_offset = image_size - 2;
  }
  synchronous = (flags & F_SYNC) != 0;
  sync_timeout = 5;

  if ((flags & F_KEEP_CONTENTS) == 0) reset();
}

FloppyIO::~FloppyIO() {
  // Release the stream before the buffer it reads through; the buffer's
  // destructor flushes and closes the descriptor.
  stream.reset();
  buffer.reset();
}

bool FloppyIO::ready() const { return error_code == 0 && stream && stream->good(); }

void FloppyIO::clear_error() {
  error_code = 0;
  error_text.clear();
  if (stream) stream->clear();
}

int FloppyIO::set_error(int code, const std::string& message) {
  error_code = code;
  if (error_text.empty()) {
    error_text = message;
  } else {
    error_text = message + " (" + error_text + ")";
  }
  if (use_exceptions) throw FloppyIOException(code, message);
  return code;
}

void FloppyIO::reset() {
  if (!ready()) {
    set_error(-4, kNotReady);
    return;
  }
  std::vector<char> zeros(static_cast<size_t>(image_size), '\0');
  stream->seekp(0);
  stream->write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  stream->flush();
}

int FloppyIO::send(const std::string& text) {
  if (!ready()) return set_error(-4, kNotReady);

  // Always leave at least one zero byte, so the reader finds the text's end.
  std::vector<char> area(static_cast<size_t>(out_size), '\0');
  size_t n = text.size();
  if (n > area.size() - 1) n = area.size() - 1;
  text.copy(area.data(), n);

  if (!stream->good()) return set_error(-1, kSendStreamError);
  stream->seekp(out_offset);
  stream->write(area.data(), static_cast<std::streamsize>(area.size()));
  if (!stream->good()) return set_error(-1, kSendStreamError);

  // The area goes out first (the seek flushes it), then the control byte:
  // the peer must never see the flag before the text.
  stream->seekp(out_ctrl_offset);
  stream->put('\x01');
  stream->flush();
  if (!stream->good()) return set_error(-1, kSendStreamError);

  if (synchronous) {
    int r = wait_sync(out_ctrl_offset, '\0', sync_timeout);
    if (r < 0) return r;
  }
  return static_cast<int>(n);
}

int FloppyIO::receive(std::string* out) {
  if (!ready()) return set_error(-4, kNotReady);

  if (synchronous) {
    int r = wait_sync(in_ctrl_offset, '\x01', sync_timeout);
    if (r < 0) return r;
  }

  if (!stream->good()) return set_error(-1, kReceiveStreamError);
  std::vector<char> area(static_cast<size_t>(in_size), '\0');
  stream->seekg(in_offset);
  stream->read(area.data(), static_cast<std::streamsize>(area.size()));
  // A short image (cut by someone else) is a stream failure, not a message.
  if (!stream->good()) return set_error(-1, kReceiveStreamError);

  stream->seekp(in_ctrl_offset);
  stream->put('\0');
  stream->flush();
  if (!stream->good()) return set_error(-1, kReceiveStreamError);

  size_t len = 0;
  while (len < area.size() && area[len] != '\0') ++len;
  if (out != nullptr) out->assign(area.data(), len);
  return static_cast<int>(len);
}

int FloppyIO::wait_sync(int offset, char value, int timeout) {
  const time_t deadline = time(nullptr) + timeout;
  for (;;) {
    if (timeout != 0 && time(nullptr) > deadline) return set_error(-2, kSyncTimeout);
    if (!stream || !stream->good()) return set_error(-1, kSyncStreamError);
    // Seeking drops the read buffer, so every pass sees the peer's latest byte.
    stream->seekg(offset);
    char c = 0;
    stream->read(&c, 1);
    if (stream->good() && c == value) return 0;
    orvex_sleep(kSyncPollSeconds);
  }
}

}  // namespace FloppyIONS
