// Floppy image I/O channel: a two-way text channel between the host and a
// program inside the guest, carried by a small file that the VM sees as a
// raw floppy disk.
//
// The 28672-byte image holds two data areas, one per direction, and two
// control bytes that say whether an area holds a message not yet taken:
//
//   bytes 0..14334      host -> guest area
//   bytes 14335..28669  guest -> host area
//   byte  28670         1 while the host -> guest area holds an untaken message
//   byte  28671         1 while the guest -> host area holds an untaken message
//
// The host end is built without F_PEER_LAYOUT; the guest (or a test playing
// it) builds its end on the same file with F_PEER_LAYOUT, which swaps the
// areas and control bytes. Typical use on the host:
//
//   FloppyIONS::FloppyIO floppy("vm_floppy.img");   // created and zeroed
//   if (!floppy.ready()) { report floppy.error_code, floppy.error_text }
//   floppy.send(init_data_text);
//
// Errors are negative results kept in error_code / error_text (the newest
// message first, earlier ones nested in parentheses); the first error leaves
// the channel not ready until clear_error(). With F_THROW every error also
// throws FloppyIOException. One channel object belongs to one thread; the two
// ends synchronise only through the control bytes.
#ifndef TQ_FLOPPY_FLOPPYIO_H
#define TQ_FLOPPY_FLOPPYIO_H

#include <exception>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <string>

namespace FloppyIONS {

// Construction flags (bits of an int).
constexpr int F_KEEP_CONTENTS = 0x01;  // do not zero the image after opening
constexpr int F_NOCREATE = 0x02;       // open an existing image untruncated; create only if missing
constexpr int F_SYNC = 0x04;         // send waits for the peer to take; receive waits for a message
constexpr int F_THROW = 0x08;        // every error also throws FloppyIOException
constexpr int F_PEER_LAYOUT = 0x10;  // use the guest's areas and control bytes

class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int code, const std::string& message);
  virtual ~FloppyIOException() noexcept;
  // message, then ". Error code = ", then code in decimal.
  virtual const char* what() const noexcept override;

  int code;
  std::string message;

 private:
  std::string what_text;
};

class FloppyIO {
 public:
  // Opens (and unless F_KEEP_CONTENTS, zeroes) the image; check ready().
  FloppyIO(const char* filename, int flags = 0);
  virtual ~FloppyIO();

  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // error_code is 0 and the stream is good.
  bool ready() const;
  // Forgets every error and clears the stream's state.
  void clear_error();
  // Fills the whole image with zeros.
  void reset();
  // Sends at most out_size - 1 bytes of text; returns the number sent or a
  // negative error code.
  int send(const std::string& text);
  // Takes the message in the incoming area; returns its length or a negative
  // error code.
  int receive(std::string* out);
  int receive(std::string& out) { return receive(&out); }
  // Waits until the byte at offset equals value; 0, or a negative error code.
  // A timeout of 0 waits without limit.
  int wait_sync(int offset, char value, int timeout);

  int in_offset;
  int in_size;
  int out_offset;
  int out_size;
  int in_ctrl_offset;
  int out_ctrl_offset;
  bool synchronous;
  int sync_timeout;  // seconds
  int error_code;
  std::string error_text;
  bool use_exceptions;
  // The stream's buffer owns the image's descriptor (opened close-on-exec).
  std::unique_ptr<std::streambuf> buffer;
  std::unique_ptr<std::iostream> stream;
  int image_size;

 protected:
  // Records the error (nesting earlier texts), throws when use_exceptions,
  // returns code.
  int set_error(int code, const std::string& message);
};

}  // namespace FloppyIONS

#endif  // TQ_FLOPPY_FLOPPYIO_H
