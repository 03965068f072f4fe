// The frame relay's thread: accepts both sides if needed, then moves frames
// between them through a token bucket per direction.
#include "vm/qemu/net_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/error_numbers.h"
#include "support/monotonic_clock.h"

namespace qemu {

namespace {

const char* const kSideName[2] = {"outside", "guest"};

bool is_listening(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes fd and returns -1 with the errno of the failure before the close.
int fail_keeping_errno(unique_fd& fd) {
  int e = errno;
  fd.reset();
  errno = e;
  return -1;
}

uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The user-mode network's own addresses: its whole IPv4 subnet and IPv6
// prefix, where every address but the name server's stands for the host,
// and the host's loopback and unspecified addresses themselves.
bool host_side_ipv4(const unsigned char* a) {
  return (a[0] == 10 && a[1] == 0 && a[2] == 2) || a[0] == 127 || a[0] == 0;
}

bool host_side_ipv6(const unsigned char* a) {
  static const unsigned char kPrefix[8] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0};
  static const unsigned char kZero[16] = {};
  if (memcmp(a, kPrefix, 8) == 0) return true;                               // fec0::/64
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                    // link-local
  if (memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // ::, ::1
  // An IPv4-mapped address of the above.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return memcmp(a, kMapped, 12) == 0 && host_side_ipv4(a + 12);
}

bool is_ipv4_host(const unsigned char* a, unsigned char last) {
  return a[0] == 10 && a[1] == 0 && a[2] == 2 && a[3] == last;
}
bool is_ipv6_name_server(const unsigned char* a) {
  static const unsigned char kNs[16] = {0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  return memcmp(a, kNs, 16) == 0;
}

// TCP (6) or UDP (17) at `l4` (length `len`) to a host-side address: whether
// it starts something the host would answer. Queries to the name server and
// to the DHCP server (which the user-mode network answers itself, at the
// gateway's address) pass.
bool starts_towards_host(int proto, const unsigned char* l4, size_t len, bool name_server,
                         bool dhcp_ok) {
  if (proto == 6) {
    if (len < 14) return true;  // too short to tell: no reply of a connection
    uint16_t dport = be16(l4 + 2);
    bool syn = l4[13] & 0x02, ack = l4[13] & 0x10;
    if (name_server && dport == 53) return false;
    return syn && !ack;
  }
  if (proto == 17) {
    if (len < 8) return true;
    uint16_t dport = be16(l4 + 2);
    if (name_server && dport == 53) return false;
    if (dhcp_ok && dport == 67) return false;
    return true;
  }
  return false;
}

}  // namespace

bool frame_reaches_host_service(const unsigned char* f, size_t len) {
  if (len < 14) return false;
  uint16_t type = be16(f + 12);
  const unsigned char* ip = f + 14;
  size_t iplen = len - 14;
  if (type == 0x0800) {
    if (iplen < 20 || (ip[0] >> 4) != 4) return false;
    size_t ihl = static_cast<size_t>(ip[0] & 15) * 4;
    if (ihl < 20 || iplen < ihl) return false;
    const unsigned char* dst = ip + 16;
    if (!host_side_ipv4(dst)) return false;
    int proto = ip[9];
    if (proto != 6 && proto != 17) return false;
    uint16_t frag = be16(ip + 6);
    // A fragment hides or can rewrite the header that tells: dropped, as
    // nothing of the network's own sends fragments towards it.
    if (frag & 0x3fff) return true;
    return starts_towards_host(proto, ip + ihl, iplen - ihl, is_ipv4_host(dst, 3),
                               is_ipv4_host(dst, 2));
  }
  if (type == 0x86dd) {
    if (iplen < 40 || (ip[0] >> 4) != 6) return false;
    const unsigned char* dst = ip + 24;
    if (!host_side_ipv6(dst)) return false;
    int next = ip[6];
    // The user-mode stack takes TCP and UDP only as the header right after
    // the fixed one; any other next header it drops.
    return starts_towards_host(next, ip + 40, iplen - 40, is_ipv6_name_server(dst), false);
  }
  return false;
}

// One direction: bytes read from its source wait in `buf` from `head` to
// `tail`; the first `pending` of them (the frames that have passed the
// bucket, or what is left of them) are being written to the destination in
// one call. `batch` holds the lengths of those frames from `batch_pos` on,
// the first of which has `front_sent` bytes written already: a frame counts
// once its last byte is written.
struct NET_RELAY::DIRECTION {
  int src = -1;
  int dst = -1;
  std::vector<char> buf = std::vector<char>(256 * 1024);
  size_t head = 0;
  size_t tail = 0;
  size_t pending = 0;
  std::vector<uint32_t> batch;
  size_t batch_pos = 0;
  size_t front_sent = 0;
  uint64_t rate = 0;
  double tokens = 0;
  double refilled = 0;  // on the monotonic clock

  // At most a twentieth of a second's worth saved up, so a limit holds
  // over short windows too; a frame may take the bucket below zero, and the
  // next one then waits until it is positive again.
  double burst() const { return std::max(static_cast<double>(rate) / 20, 1.0); }

  void set_rate(uint64_t r, double now) {
    if (r == rate) return;
    if (rate == 0) tokens = 0;  // from no limit: start with an empty bucket
    rate = r;
    tokens = std::min(tokens, burst());
    refilled = now;
  }

  void refill(double now) {
    if (rate == 0) return;
    double dt = now - refilled;
    refilled = now;
    tokens = std::min(burst(), tokens + dt * static_cast<double>(rate));
  }

  uint32_t len_at(size_t at) const {
    uint32_t be;
    std::memcpy(&be, &buf[at], 4);
    return ntohl(be);
  }

  // `n` more bytes of the batch were written: the frame bytes of the frames
  // they completed.
  uint64_t written(size_t n) {
    head += n;
    pending -= n;
    uint64_t done = 0;
    while (n > 0 && batch_pos < batch.size()) {
      size_t left = 4 + static_cast<size_t>(batch[batch_pos]) - front_sent;
      if (n < left) {
        front_sent += n;
        break;
      }
      n -= left;
      done += batch[batch_pos++];
      front_sent = 0;
    }
    if (batch_pos == batch.size()) {
      batch.clear();
      batch_pos = 0;
    }
    return done;
  }

  // Room to read into: moves the unsent bytes to the front when that helps.
  size_t make_room() {
    if (head > 0 && (head == tail || head > buf.size() / 2 || tail == buf.size())) {
      std::memmove(buf.data(), buf.data() + head, tail - head);
      tail -= head;
      head = 0;
    }
    return buf.size() - tail;
  }
};

NET_RELAY::~NET_RELAY() { stop(); }

int NET_RELAY::start(int outside_fd, int guest_fd) {
  unique_fd outside(outside_fd), guest(guest_fd);
  if (active.load()) return ERR_THREAD;
  stop();
  int p[2];
  if (!outside || !guest || pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return ERR_THREAD;
  wake_read.reset(p[0]);
  wake_write.reset(p[1]);
  sides[0] = std::move(outside);
  sides[1] = std::move(guest);
  quit = false;
  active = true;
  try {
    worker = std::thread(&NET_RELAY::run, this);
  } catch (const std::system_error&) {
    active = false;
    stop();
    return ERR_THREAD;
  }
  return 0;
}

void NET_RELAY::stop() {
  if (worker.joinable()) {
    quit = true;
    poke();
    worker.join();
  }
  active = false;
  for (unique_fd* fd : {&sides[0], &sides[1], &wake_read, &wake_write}) fd->reset();
  std::lock_guard<std::mutex> g(error_lock);
  error.clear();
}

void NET_RELAY::poke() {
  char b = 1;
  // A full pipe already holds a wake-up: nothing to do when the write fails.
  if (wake_write && ::write(wake_write.get(), &b, 1) < 0) return;
}

void NET_RELAY::set_limits(uint64_t to_guest, uint64_t from_guest) {
  limit[kToGuest] = to_guest;
  limit[kFromGuest] = from_guest;
  poke();
}

std::string NET_RELAY::last_error() const {
  std::lock_guard<std::mutex> g(error_lock);
  return error;
}

void NET_RELAY::fail(const std::string& why) {
  std::lock_guard<std::mutex> g(error_lock);
  error = why;
}

void NET_RELAY::drain_wake() {
  char drain[64];
  while (::read(wake_read.get(), drain, sizeof drain) > 0) {
  }
}

// A side given as a listener: waits for its one connection. False when the
// relay is to end first.
bool NET_RELAY::accept_sides() {
  for (;;) {
    pollfd p[3] = {{wake_read.get(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    bool waiting = false;
    for (int i = 0; i < 2; i++) {
      if (is_listening(sides[i].get())) {
        p[i + 1].fd = sides[i].get();
        waiting = true;
      }
    }
    if (!waiting) return true;
    if (poll(p, 3, -1) < 0 && errno != EINTR) {
      fail(std::string("poll: ") + std::strerror(errno));
      return false;
    }
    if (quit.load()) return false;
    if (p[0].revents) drain_wake();
    for (int i = 0; i < 2; i++) {
      if (p[i + 1].fd < 0 || !(p[i + 1].revents & POLLIN)) continue;
      int c = accept4(sides[i].get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;  // the connection went away again: keep listening
      sides[i].reset(c);
    }
  }
}

// Every whole frame in the buffer that the bucket lets through joins the
// batch, so that it goes out in one write: a read brings about ten frames of
// a download. Frames from the guest that would start something on the host
// are dropped. `held` tells that the bucket stopped it; false on a frame too
// long to be one.
bool NET_RELAY::batch_frames(int d, DIRECTION& x, bool& held) {
  size_t at = x.head;
  held = false;
  while (x.tail - at >= 4) {
    uint32_t len = x.len_at(at);
    if (len > kMaxFrame) {
      if (at > x.head) break;  // the frames before it go first
      fail(std::string("a frame of ") + std::to_string(len) + " bytes from the " +
           kSideName[d == kToGuest ? 0 : 1] + " side");
      return false;
    }
    if (x.tail - at < 4 + static_cast<size_t>(len)) break;
    if (d == kFromGuest && !host_loopback.load() &&
        frame_reaches_host_service(reinterpret_cast<const unsigned char*>(&x.buf[at + 4]), len)) {
      if (at > x.head) break;  // the frames before it go first
      x.head += 4 + static_cast<size_t>(len);
      at = x.head;
      refused++;
      continue;
    }
    if (x.rate != 0 && x.tokens <= 0) {
      held = true;
      break;
    }
    if (x.rate != 0) x.tokens -= len;
    x.batch.push_back(len);
    at += 4 + static_cast<size_t>(len);
  }
  x.pending = at - x.head;
  return true;
}

// Writes what direction d may send until its destination is full
// (want_out), its bucket is empty (timeout_ms: when it has refilled) or it
// has nothing left (want_in). False when the destination failed.
bool NET_RELAY::send_ready(int d, DIRECTION& x, bool& want_in, bool& want_out, int& timeout_ms) {
  for (;;) {
    if (x.pending > 0) {
      ssize_t n = send(x.dst, &x.buf[x.head], x.pending, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          want_out = true;
          return true;
        }
        if (errno == EINTR) continue;
        fail(std::string("writing to the ") + kSideName[d == kToGuest ? 1 : 0] +
             " side: " + std::strerror(errno));
        return false;
      }
      writes.fetch_add(1, std::memory_order_relaxed);
      counted[d] += x.written(static_cast<size_t>(n));
      continue;
    }
    bool held = false;
    if (!batch_frames(d, x, held)) return false;
    if (x.pending > 0) continue;
    if (held) {
      double wait = -x.tokens / static_cast<double>(x.rate);
      int ms = std::max(1, static_cast<int>(std::ceil(wait * 1000)));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    } else {
      want_in = true;
    }
    return true;
  }
}

// Reads what direction d's source has into its buffer. False when the
// source closed or failed.
bool NET_RELAY::receive(int d, DIRECTION& x) {
  size_t room = x.make_room();
  ssize_t n = ::read(x.src, &x.buf[x.tail], room);
  if (n > 0) {
    x.tail += n;
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    fail(std::string("the ") + kSideName[d == kToGuest ? 0 : 1] + " side " +
         (n == 0 ? "closed" : std::string("failed: ") + std::strerror(errno)));
    return false;
  }
  return true;
}

void NET_RELAY::run() {
  if (!accept_sides()) {
    active = false;
    return;
  }
  DIRECTION dir[2];
  const int outside = sides[0].get(), guest = sides[1].get();
  dir[kToGuest].src = outside;
  dir[kToGuest].dst = guest;
  dir[kFromGuest].src = guest;
  dir[kFromGuest].dst = outside;
  set_nonblocking(outside);
  set_nonblocking(guest);

  while (!quit.load()) {
    double now = monotonic_seconds();
    int timeout_ms = -1;
    bool want_in[2] = {false, false}, want_out[2] = {false, false};
    for (int d = 0; d < 2; d++) {
      dir[d].set_rate(limit[d].load(), now);
      dir[d].refill(now);
      if (!send_ready(d, dir[d], want_in[d], want_out[d], timeout_ms)) {
        active = false;
        return;
      }
    }

    // Each socket is the source of one direction and the destination of
    // the other.
    pollfd p[3] = {{wake_read.get(), POLLIN, 0}, {outside, 0, 0}, {guest, 0, 0}};
    for (int d = 0; d < 2; d++) {
      int src_slot = d == kToGuest ? 1 : 2, dst_slot = d == kToGuest ? 2 : 1;
      if (want_in[d]) p[src_slot].events |= POLLIN;
      if (want_out[d]) p[dst_slot].events |= POLLOUT;
    }
    if (poll(p, 3, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      fail(std::string("poll: ") + std::strerror(errno));
      break;
    }
    if (p[0].revents) drain_wake();
    for (int d = 0; d < 2; d++) {
      int src_slot = d == kToGuest ? 1 : 2;
      if (!want_in[d] || !(p[src_slot].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!receive(d, dir[d])) {
        active = false;
        return;
      }
    }
  }
  active = false;
}

int NET_RELAY::listen_unix(const std::string& path) {
  sockaddr_un a{};
  if (path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      errno = EEXIST;
      return -1;
    }
    unlink(path.c_str());
  }
  unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd.get(), 1) != 0)
    return fail_keeping_errno(fd);
  return fd.release();
}

int NET_RELAY::listen_loopback_tcp(int& port) {
  unique_fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.get(), 1) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail_keeping_errno(fd);
  port = ntohs(a.sin_port);
  return fd.release();
}

}  // namespace qemu
