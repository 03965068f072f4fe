// The shared segment through which the application and the ORVEX client
// exchange short text messages, and the calls that create, attach and remove
// it (a System V segment, or a file both sides map).
//
// The segment is a wire format shared with the client: eight one-message
// mailboxes of 1024 bytes each, in a fixed order, 8192 bytes in all. Each
// mailbox has one writer and one reader; its `full` byte is the whole
// handshake:
//
//   writer:  if (ch.post(text)) ...   // false while the reader has not taken
//   reader:  char buf[MSG_CHANNEL_SIZE];
//            if (ch.take(buf)) ...    // false while the channel is empty
//
// The writer copies the text before it raises `full` (release store) and the
// reader copies it before it clears `full`, so the text is never read torn.
// Nothing queues: a sender that finds the channel full retries later or drops
// the message.
//
// The client (or its stand-in) creates the segment with shmem_create or
// mmap_file_create, both with mode 0660 (owner and group only: a segment open
// to every local account would let any of them suspend, abort or impersonate
// the task). The runtime attaches with attach_shmem or mmap_file_attach and
// keeps the mapping until the process ends.
//
// Results are 0 or an ERR_... code; failures also print a perror line.
#ifndef TQ_RUNTIME_SHMEM_H
#define TQ_RUNTIME_SHMEM_H

#include <sys/types.h>

#include <cstddef>

constexpr int MSG_CHANNEL_SIZE = 1024;
// Largest text a channel carries, without its NUL.
constexpr int MSG_CHANNEL_MAX_TEXT = MSG_CHANNEL_SIZE - 2;

struct MESSAGE_CHANNEL {
  char full;  // 0: empty; anything else: a message is waiting
  char text[MSG_CHANNEL_SIZE - 1];

  // false (nothing written) while a message is waiting; else copies the text
  // (cut to MSG_CHANNEL_MAX_TEXT characters), then sets full.
  bool post(const char* msg);
  // As post, but replaces a waiting message.
  void overwrite(const char* msg);
  // false (buffer untouched) when empty; else copies the text into buf (at
  // least MSG_CHANNEL_SIZE - 1 bytes), then clears full.
  bool take(char* buf);
  bool is_full() const;
};

// Directions are seen from the application.
struct SHARED_CHANNELS {
  MESSAGE_CHANNEL control_in;         // suspend, resume, quit, abort, re-read, network
  MESSAGE_CHANNEL reserved_1;         // never used
  MESSAGE_CHANNEL reserved_2;         // never used
  MESSAGE_CHANNEL graphics_info_out;  // web graphics URL, remote desktop address
  MESSAGE_CHANNEL heartbeat_in;       // heartbeat, working-set sizes, network suspension
  MESSAGE_CHANNEL status_out;         // progress and status reports
  MESSAGE_CHANNEL trickle_up_out;     // new trickle-up / upload request notices
  MESSAGE_CHANNEL trickle_down_in;    // trickle-down / upload status notices

  // All 8192 bytes to 0: every channel empty.
  void clear_channels();
};

constexpr size_t SHARED_CHANNELS_SIZE = 8192;

// The layout is shared with another program: it must not depend on the ABI.
static_assert(sizeof(MESSAGE_CHANNEL) == MSG_CHANNEL_SIZE, "channel size");
static_assert(offsetof(MESSAGE_CHANNEL, text) == 1, "channel text offset");
static_assert(sizeof(SHARED_CHANNELS) == SHARED_CHANNELS_SIZE, "segment size");
static_assert(offsetof(SHARED_CHANNELS, control_in) == 0x0000, "control_in");
static_assert(offsetof(SHARED_CHANNELS, reserved_1) == 0x0400, "reserved_1");
static_assert(offsetof(SHARED_CHANNELS, reserved_2) == 0x0800, "reserved_2");
static_assert(offsetof(SHARED_CHANNELS, graphics_info_out) == 0x0C00, "graphics_info_out");
static_assert(offsetof(SHARED_CHANNELS, heartbeat_in) == 0x1000, "heartbeat_in");
static_assert(offsetof(SHARED_CHANNELS, status_out) == 0x1400, "status_out");
static_assert(offsetof(SHARED_CHANNELS, trickle_up_out) == 0x1800, "trickle_up_out");
static_assert(offsetof(SHARED_CHANNELS, trickle_down_in) == 0x1C00, "trickle_down_in");

// System V segments. attach_shmem maps an existing segment; with size_out it
// also reports the segment's size in bytes (callers refuse a segment too small
// for SHARED_CHANNELS). ERR_SHMGET or ERR_SHMAT.
int attach_shmem(int key, void** pp, size_t* size_out = nullptr);
// Creates (mode 0660, or 0600 as a fallback) and attaches; a non-zero gid
// becomes the segment's group. ERR_SHMGET or attach_shmem's result.
int shmem_create(int key, int size, gid_t gid, void** pp);
// Removes the segment; a missing one is fine. ERR_SHMCTL.
int shmem_destroy(int key);
// shmdt's result.
int shmem_detach(void* p);
// "shmem key: ..." line on standard error. ERR_SHMGET.
int shmem_print_info(int key);

// Mapped files. mmap_file_attach maps the whole of an existing file (an empty
// one is refused); size_out receives the mapped length. ERR_SHMGET.
int mmap_file_attach(const char* path, void** pp, size_t* size_out = nullptr);
// Creates the file if needed (mode 0660), extends it to size bytes when it is
// shorter, and maps size bytes. ERR_SHMGET.
int mmap_file_create(const char* path, size_t size, void** pp);
// munmap's result.
int mmap_file_detach(void* p, size_t size);
// Nothing to do: the client removes its file. Always 0.
int mmap_file_destroy(int key);

#endif  // TQ_RUNTIME_SHMEM_H
