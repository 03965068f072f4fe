// A relay for the frames of a QEMU VM's job network, so that the network
// can be rate-limited and its bytes counted (user-mode networking does
// neither).
//
// The VM's network card sits on one stream netdev and the user-mode network
// on another (a hub joins it to the second); both connect to this relay,
// which forwards every frame from one to the other through a token bucket per
// direction and counts the bytes:
//
//   -netdev user,id=u0,hostfwd=... -netdev hubport,id=hpu,hubid=0,netdev=u0
//   -netdev stream,id=sa,server=off,addr.type=unix,addr.path=OUTSIDE
//   -netdev hubport,id=hps,hubid=0,netdev=sa
//   -netdev stream,id=sb,server=off,addr.type=unix,addr.path=GUEST
//   -device e1000,netdev=sb,id=nic0
//
//   qemu::NET_RELAY relay;
//   int outside = qemu::NET_RELAY::listen_unix(OUTSIDE), guest = ...(GUEST);
//   relay.start(outside, guest);     // before the VM starts: QEMU connects at once
//   relay.set_limits(1 << 20, 1 << 20);
//   ... relay.bytes_to_guest(), relay.bytes_from_guest() ...
//   relay.stop();
//
// On the wire each frame is a 4-byte big-endian length and that many bytes
// (the framing of QEMU's socket and stream netdevs); the counters and the
// limits are in frame bytes, without the length. `-netdev socket` speaks TCP
// only (listen_loopback_tcp); any local user could connect to such a port
// before QEMU does, so prefer Unix sockets in a private folder.
//
// User-mode networking makes the gateway's address, 10.0.2.2 (and every
// other address of its subnet and IPv6 prefix but the name server's), stand
// for the host's loopback: a guest could reach every service bound there.
// Unless set_host_loopback(true), the relay drops what the guest starts
// towards those addresses (a TCP SYN without ACK, any UDP, and any fragment,
// which could hide or rewrite either) and what it sends to the host's
// loopback or unspecified addresses directly; the name server's port 53, the
// user-mode DHCP server and the replies of connections the host started
// through a forwarded port pass.
//
// The relay runs in a thread of its own, started and joined by this object;
// set_limits, the counters, running() and last_error() may be called from
// any thread. It ends by itself when either side closes or sends a frame
// longer than kMaxFrame (QEMU's own limit); the counters keep their values.
#ifndef TQ_VM_NET_RELAY_H
#define TQ_VM_NET_RELAY_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/os_handles.h"

namespace qemu {

// Whether an Ethernet frame from the guest starts something the host itself
// would answer (see above).
bool frame_reaches_host_service(const unsigned char* frame, size_t len);

class NET_RELAY {
 public:
  static constexpr uint32_t kMaxFrame = 69632;

  NET_RELAY() = default;
  ~NET_RELAY();
  NET_RELAY(const NET_RELAY&) = delete;
  NET_RELAY& operator=(const NET_RELAY&) = delete;

  // Takes ownership of both descriptors (closed by stop(), also on failure).
  // Each is a connected stream socket, or a listening one whose first
  // connection the relay accepts (and then closes the listener). 0, or
  // ERR_THREAD when the thread cannot start or the relay already runs.
  int start(int outside_fd, int guest_fd);
  // Ends the thread and closes the descriptors; the counters stay.
  void stop();
  // Bytes per second towards the guest and from it; 0 is no limit. Takes
  // effect at once, also while a frame waits.
  void set_limits(uint64_t to_guest, uint64_t from_guest);
  // Whether the guest may start connections to the host's own services.
  void set_host_loopback(bool allowed) { host_loopback = allowed; }
  // Frames from the guest dropped because they started one.
  uint64_t frames_refused() const { return refused.load(); }

  uint64_t bytes_to_guest() const { return counted[kToGuest].load(); }
  uint64_t bytes_from_guest() const { return counted[kFromGuest].load(); }
  // Writes made so far, both directions: each carries every frame that was
  // waiting and allowed through, so a busy download takes far fewer writes
  // than frames.
  uint64_t write_calls() const { return writes.load(); }
  // True from start() until the relay has ended (a side closed, a bad
  // frame, stop()).
  bool running() const { return active.load(); }
  // Why the relay ended, in words ("" while it runs or after stop()).
  std::string last_error() const;

  // A listening Unix socket at `path` (replacing a stale socket there), mode
  // 0600, close-on-exec; -1 on failure (errno set).
  static int listen_unix(const std::string& path);
  // A listening TCP socket on 127.0.0.1 with a port the kernel picks, stored
  // in `port`; -1 on failure.
  static int listen_loopback_tcp(int& port);

 private:
  enum { kToGuest = 0, kFromGuest = 1 };
  std::thread worker;
  unique_fd sides[2];  // outside, guest
  // A self-pipe: stop() and set_limits() wake the thread with a byte.
  unique_fd wake_read, wake_write;
  std::atomic<bool> active{false};
  std::atomic<bool> quit{false};
  std::atomic<uint64_t> limit[2] = {{0}, {0}};
  std::atomic<uint64_t> counted[2] = {{0}, {0}};
  std::atomic<bool> host_loopback{false};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> writes{0};
  mutable std::mutex error_lock;
  std::string error;

  // One direction of the relay's traffic (defined with the thread's code).
  struct DIRECTION;

  void run();
  bool accept_sides();
  bool send_ready(int d, DIRECTION& x, bool& want_in, bool& want_out, int& timeout_ms);
  bool batch_frames(int d, DIRECTION& x, bool& held);
  bool receive(int d, DIRECTION& x);
  void drain_wake();
  void fail(const std::string& why);
  void poke();
};

}  // namespace qemu

#endif
