// The frame relay between two socket pairs: the test holds the far ends,
// plays QEMU on both sides, and checks what arrives, the counters and the
// rate.
#include "vm/qemu/net_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/scratch_dir.h"
#include "common/wait_until.h"
#include "support/error_numbers.h"

namespace {

using clock_type = std::chrono::steady_clock;
using qemu::NET_RELAY;

std::string frame_bytes(const std::string& payload) {
  uint32_t be = htonl(static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(&be), 4) + payload;
}

// A payload whose bytes tell its sequence number and position, so that a
// lost, duplicated or reordered byte shows.
std::string payload(size_t size, unsigned seq) {
  std::string p(size, '\0');
  for (size_t i = 0; i < size; i++) p[i] = static_cast<char>((seq * 131 + i * 7) & 0xff);
  return p;
}

// send(2) with MSG_NOSIGNAL rather than support's write_all: a peer that the
// test closes on purpose must give EPIPE, not kill the test with SIGPIPE.
bool send_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Reads exactly n bytes, waiting at most `timeout_s` in all.
bool read_exact(int fd, size_t n, std::string& out, double timeout_s = 10) {
  out.clear();
  auto deadline = clock_type::now() + std::chrono::duration<double>(timeout_s);
  char buf[65536];
  while (out.size() < n) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now())
            .count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) return false;
    out.append(buf, r);
  }
  return true;
}

bool read_frame(int fd, std::string& payload_out, double timeout_s = 10) {
  std::string hdr;
  if (!read_exact(fd, 4, hdr, timeout_s)) return false;
  uint32_t be;
  std::memcpy(&be, hdr.data(), 4);
  return read_exact(fd, ntohl(be), payload_out, timeout_s);
}

using tq_test::wait_until;

// The relay between two socket pairs; outside/guest are the test's ends.
struct RelayPair {
  NET_RELAY relay;
  int outside = -1, guest = -1;

  int start() {
    int a[2], b[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b) != 0)
      return -1;
    outside = a[0];
    guest = b[0];
    return relay.start(a[1], b[1]);
  }
  ~RelayPair() {
    relay.stop();
    if (outside >= 0) close(outside);
    if (guest >= 0) close(guest);
  }
};

TEST(NetRelay, ForwardsFramesIntactBothWaysAndCountsTheirBytes) {
  // Sizes around what matters: empty, a header's worth, a full Ethernet
  // frame, more than one read of the relay's, and the largest allowed.
  const std::vector<size_t> sizes = {0, 1, 4, 60, 1514, 9000, 65536, NET_RELAY::kMaxFrame};
  struct Way {
    const char* name;
    bool from_outside;
    size_t chunk;  // how the sender cuts its stream (0: all at once)
  };
  const Way ways[] = {{"to the guest, one write", true, 0},
                      {"to the guest, 3-byte writes", true, 3},
                      {"from the guest, one write", false, 0},
                      {"from the guest, 1000-byte writes", false, 1000}};
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    RelayPair rp;
    ASSERT_EQ(rp.start(), 0);
    int from = w.from_outside ? rp.outside : rp.guest;
    int to = w.from_outside ? rp.guest : rp.outside;
    std::string stream;
    uint64_t total = 0;
    for (unsigned i = 0; i < sizes.size(); i++) {
      stream += frame_bytes(payload(sizes[i], i));
      total += sizes[i];
    }
    std::thread sender([&] {
      if (w.chunk == 0) {
        send_all(from, stream);
        return;
      }
      for (size_t off = 0; off < stream.size(); off += w.chunk)
        send_all(from, stream.substr(off, w.chunk));
    });
    for (unsigned i = 0; i < sizes.size(); i++) {
      std::string got;
      ASSERT_TRUE(read_frame(to, got)) << "frame " << i;
      EXPECT_EQ(got, payload(sizes[i], i)) << "frame " << i;
    }
    sender.join();
    // Counted once written: both counters settle on the exact sums.
    uint64_t want_to = w.from_outside ? total : 0, want_from = w.from_outside ? 0 : total;
    EXPECT_TRUE(wait_until([&] {
      return rp.relay.bytes_to_guest() == want_to && rp.relay.bytes_from_guest() == want_from;
    })) << rp.relay.bytes_to_guest()
        << " / " << rp.relay.bytes_from_guest();
    EXPECT_TRUE(rp.relay.running());
  }
}

// Frames that come together leave together: one write carries all that
// are waiting, and the counters still settle on the exact frame bytes.
TEST(NetRelay, FramesThatArriveTogetherLeaveInFewWritesAndCountExactly) {
  RelayPair rp;
  ASSERT_EQ(rp.start(), 0);
  const unsigned frames = 500;
  std::string stream;
  uint64_t total = 0;
  for (unsigned i = 0; i < frames; i++) {
    size_t size = 60 + (i * 37) % 1455;  // 60 to 1514 bytes
    stream += frame_bytes(payload(size, i));
    total += size;
  }
  ASSERT_TRUE(send_all(rp.outside, stream));
  std::string got;
  ASSERT_TRUE(read_exact(rp.guest, stream.size(), got));
  EXPECT_EQ(got, stream);
  EXPECT_TRUE(wait_until([&] { return rp.relay.bytes_to_guest() == total; }))
      << rp.relay.bytes_to_guest() << " of " << total;
  // One per frame before; the stream arrives in a few reads.
  EXPECT_LT(rp.relay.write_calls(), frames / 10) << rp.relay.write_calls();
  EXPECT_EQ(rp.relay.bytes_from_guest(), 0u);
}

// A reader that stops taking frames leaves the relay with a batch written in
// part: only the frames written whole are counted, and the rest are counted
// as they go out once the reader goes on.
TEST(NetRelay, APartlyWrittenBatchCountsOnlyItsWholeFrames) {
  RelayPair rp;
  ASSERT_EQ(rp.start(), 0);
  int small = 4096;
  setsockopt(rp.guest, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::vector<uint64_t> ends = {0};  // frame bytes after each whole frame
  std::string stream;
  for (unsigned i = 0; i < 3000; i++) {
    size_t size = 60 + (i * 53) % 1455;
    stream += frame_bytes(payload(size, i));
    ends.push_back(ends.back() + size);
  }
  std::thread sender([&] { send_all(rp.outside, stream); });
  // Until the relay is stuck on the full socket: the count stops moving.
  uint64_t seen = ~uint64_t(0);
  for (int i = 0; i < 100 && rp.relay.bytes_to_guest() != seen; i++) {
    seen = rp.relay.bytes_to_guest();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(seen, ends.back()) << "the reader never held the relay up";
  EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), seen))
      << seen << " is not the sum of whole frames";
  std::string got;
  ASSERT_TRUE(read_exact(rp.guest, stream.size(), got, 30));
  sender.join();
  EXPECT_EQ(got, stream);
  EXPECT_TRUE(wait_until([&] { return rp.relay.bytes_to_guest() == ends.back(); }))
      << rp.relay.bytes_to_guest() << " of " << ends.back();
}

// Both directions at once for a few seconds, each with its own writer
// pushing 1514-byte frames as fast as the relay takes them; the rate is what
// reached the reader over the window. Generous bounds: the relay must never
// let more through than the limit (plus its twentieth-of-a-second bucket and
// a frame), and on a loaded machine still reach most of it.
TEST(NetRelay, HoldsEachLimitInBothDirections) {
  const double window_s = 3.0;
  for (uint64_t limit : {uint64_t(1) << 20, uint64_t(256) << 10}) {
    SCOPED_TRACE(std::to_string(limit) + " bytes/s");
    RelayPair rp;
    rp.relay.set_limits(limit, limit);
    ASSERT_EQ(rp.start(), 0);
    // Idle first: whatever the bucket saves up meanwhile counts in the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::atomic<bool> done{false};
    uint64_t sent[2] = {0, 0}, received[2] = {0, 0};
    bool intact[2] = {true, true};
    auto t0 = clock_type::now();
    auto writer = [&](int fd, int d) {
      for (unsigned seq = 0; !done.load(); seq++) {
        if (!send_all(fd, frame_bytes(payload(1514, seq)))) return;
        sent[d] += 1514;
      }
    };
    auto reader = [&](int fd, int d) {
      for (unsigned seq = 0;; seq++) {
        std::string got;
        if (!read_frame(fd, got, 2)) return;
        if (clock_type::now() - t0 > std::chrono::duration<double>(window_s)) return;
        if (got != payload(1514, seq)) intact[d] = false;
        received[d] += got.size();
      }
    };
    std::thread w0(writer, rp.outside, 0), w1(writer, rp.guest, 1);
    std::thread r0(reader, rp.guest, 0), r1(reader, rp.outside, 1);
    r0.join();
    r1.join();
    done = true;
    // The writers may be blocked on a full socket: ending the relay frees them.
    rp.relay.stop();
    shutdown(rp.outside, SHUT_RDWR);
    shutdown(rp.guest, SHUT_RDWR);
    w0.join();
    w1.join();
    for (int d = 0; d < 2; d++) {
      double rate = received[d] / window_s;
      std::printf("limit %llu B/s, %s: %.0f B/s (%.1f %%)\n", (unsigned long long)limit,
                  d == 0 ? "to the guest" : "from the guest", rate, 100 * rate / limit);
      EXPECT_TRUE(intact[d]);
      EXPECT_LE(rate, 1.05 * limit) << (d == 0 ? "to the guest" : "from the guest");
      EXPECT_GE(rate, 0.80 * limit) << (d == 0 ? "to the guest" : "from the guest");
    }
    // Counted bytes are what the relay wrote, which the readers saw at least.
    EXPECT_GE(rp.relay.bytes_to_guest(), received[0]);
    EXPECT_GE(rp.relay.bytes_from_guest(), received[1]);
    EXPECT_LE(rp.relay.bytes_to_guest(), sent[0]);
    EXPECT_LE(rp.relay.bytes_from_guest(), sent[1]);
  }
}

TEST(NetRelay, LiftingALimitReleasesFramesThatWait) {
  RelayPair rp;
  // 100 B/s: after the first frame, the next one waits 10 s for its tokens.
  rp.relay.set_limits(100, 100);
  ASSERT_EQ(rp.start(), 0);
  std::string stream;
  for (unsigned i = 0; i < 20; i++) stream += frame_bytes(payload(1000, i));
  ASSERT_TRUE(send_all(rp.outside, stream));
  std::string got;
  ASSERT_TRUE(read_frame(rp.guest, got, 5));
  EXPECT_EQ(got, payload(1000, 0));
  // The others are still held.
  EXPECT_LE(rp.relay.bytes_to_guest(), 1000u);
  rp.relay.set_limits(0, 0);
  for (unsigned i = 1; i < 20; i++) {
    ASSERT_TRUE(read_frame(rp.guest, got, 5)) << "frame " << i << " still held";
    EXPECT_EQ(got, payload(1000, i));
  }
  EXPECT_TRUE(wait_until([&] { return rp.relay.bytes_to_guest() == 20000u; }));
}

TEST(NetRelay, EndsWhenASideClosesOrSendsAFrameTooLong) {
  struct Case {
    const char* name;
    std::function<void(RelayPair&)> act;
    const char* error_has;
  };
  const Case cases[] = {
      {"outside closes",
       [](RelayPair& rp) {
         close(rp.outside);
         rp.outside = -1;
       },
       "outside side closed"},
      {"guest closes",
       [](RelayPair& rp) {
         close(rp.guest);
         rp.guest = -1;
       },
       "guest side closed"},
      {"frame too long from the guest",
       [](RelayPair& rp) {
         uint32_t be = htonl(NET_RELAY::kMaxFrame + 1);
         send_all(rp.guest, std::string(reinterpret_cast<const char*>(&be), 4));
       },
       "from the guest side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPair rp;
    ASSERT_EQ(rp.start(), 0);
    // One frame each way first: the counters must keep them.
    ASSERT_TRUE(send_all(rp.outside, frame_bytes(payload(100, 1))));
    ASSERT_TRUE(send_all(rp.guest, frame_bytes(payload(50, 2))));
    std::string got;
    ASSERT_TRUE(read_frame(rp.guest, got));
    ASSERT_TRUE(read_frame(rp.outside, got));
    ASSERT_TRUE(wait_until([&] { return rp.relay.bytes_from_guest() == 50u; }));
    c.act(rp);
    ASSERT_TRUE(wait_until([&] { return !rp.relay.running(); }));
    EXPECT_NE(rp.relay.last_error().find(c.error_has), std::string::npos) << rp.relay.last_error();
    EXPECT_EQ(rp.relay.bytes_to_guest(), 100u);
    EXPECT_EQ(rp.relay.bytes_from_guest(), 50u);
  }
}

// As with QEMU: the relay listens first, each side connects once.
TEST(NetRelay, AcceptsOneConnectionOnEachListener) {
  tq_test::ScratchDir dir("relay");
  ASSERT_TRUE(dir.ok());
  std::string out_path = dir.path() + "/outside.sock", guest_path = dir.path() + "/guest.sock";
  int port = 0;
  int out_l = NET_RELAY::listen_unix(out_path);
  int guest_l = NET_RELAY::listen_loopback_tcp(port);
  ASSERT_GE(out_l, 0);
  ASSERT_GE(guest_l, 0);
  ASSERT_GT(port, 0);
  struct stat st;
  ASSERT_EQ(stat(out_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(out_l, F_GETFD) & FD_CLOEXEC, 0);

  NET_RELAY relay;
  ASSERT_EQ(relay.start(out_l, guest_l), 0);
  // A second start while it runs is refused (and closes what it was given).
  int spare[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, spare), 0);
  EXPECT_EQ(relay.start(spare[0], spare[1]), ERR_THREAD);
  EXPECT_EQ(fcntl(spare[0], F_GETFD), -1);

  int o = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::strcpy(ua.sun_path, out_path.c_str());
  ASSERT_EQ(connect(o, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  int g = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ia{};
  ia.sin_family = AF_INET;
  ia.sin_port = htons(port);
  ia.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(g, reinterpret_cast<sockaddr*>(&ia), sizeof ia), 0);

  ASSERT_TRUE(send_all(o, frame_bytes("to guest")));
  ASSERT_TRUE(send_all(g, frame_bytes("from guest")));
  std::string got;
  ASSERT_TRUE(read_frame(g, got));
  EXPECT_EQ(got, "to guest");
  ASSERT_TRUE(read_frame(o, got));
  EXPECT_EQ(got, "from guest");
  relay.stop();
  close(o);
  close(g);

  // A relay still waiting for its connections stops at once.
  int l1 = NET_RELAY::listen_unix(out_path);  // replaces the stale socket
  int l2 = NET_RELAY::listen_unix(guest_path);
  ASSERT_GE(l1, 0);
  ASSERT_GE(l2, 0);
  ASSERT_EQ(relay.start(l1, l2), 0);
  auto t0 = clock_type::now();
  relay.stop();
  EXPECT_LT(clock_type::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(relay.running());

  // Never a file that is not a socket.
  std::string plain = dir.path() + "/plain";
  FILE* f = std::fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(NET_RELAY::listen_unix(plain), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(stat(plain.c_str(), &st), 0);
}

}  // namespace

namespace {

// An Ethernet frame from the guest: IPv4 or IPv6 to `dst` carrying a TCP
// header with `flags` or a UDP header, to port `dport`.
struct FrameSpec {
  int version = 4;
  std::vector<unsigned char> dst;
  int proto = 6;  // 6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6, 0 hop-by-hop
  uint16_t dport = 80;
  unsigned char flags = 0x02;  // SYN
  uint16_t frag = 0x4000;      // IPv4: don't fragment, offset 0
};

std::string guest_frame(const FrameSpec& f) {
  std::string l4(20, '\0');
  l4[2] = static_cast<char>(f.dport >> 8);
  l4[3] = static_cast<char>(f.dport & 0xff);
  if (f.proto == 6) l4[13] = static_cast<char>(f.flags);
  std::string ip;
  if (f.version == 4) {
    ip.assign(20, '\0');
    ip[0] = 0x45;
    ip[6] = static_cast<char>(f.frag >> 8);
    ip[7] = static_cast<char>(f.frag & 0xff);
    ip[8] = 64;
    ip[9] = static_cast<char>(f.proto);
    const unsigned char src[4] = {10, 0, 2, 15};
    ip.replace(12, 4, reinterpret_cast<const char*>(src), 4);
    ip.replace(16, 4, reinterpret_cast<const char*>(f.dst.data()), 4);
  } else {
    ip.assign(40, '\0');
    ip[0] = 0x60;
    ip[5] = 20;
    ip[6] = static_cast<char>(f.proto);
    ip[7] = 64;
    ip.replace(24, 16, reinterpret_cast<const char*>(f.dst.data()), 16);
  }
  std::string eth(12, '\x52');
  eth += f.version == 4 ? std::string("\x08\x00", 2) : std::string("\x86\xdd", 2);
  return eth + ip + l4;
}

std::vector<unsigned char> v6(std::initializer_list<unsigned char> head, unsigned char last) {
  std::vector<unsigned char> a(16, 0);
  std::copy(head.begin(), head.end(), a.begin());
  a[15] = last;
  return a;
}

}  // namespace

TEST(NetRelayHostFilter, WhatTheGuestStartsTowardsTheHostIsToldFromEverythingElse) {
  const std::vector<unsigned char> gateway = {10, 0, 2, 2}, dns = {10, 0, 2, 3},
                                   alias = {10, 0, 2, 77}, outside = {93, 184, 216, 34},
                                   loop = {127, 0, 0, 1};
  const auto gw6 = v6({0xfe, 0xc0}, 2), dns6 = v6({0xfe, 0xc0}, 3), loop6 = v6({}, 1),
             out6 = v6({0x20, 0x01, 0x0d, 0xb8}, 1), mapped = [] {
               auto a = v6({}, 1);
               a[10] = a[11] = 0xff;
               a[12] = 127;
               a[13] = a[14] = 0;
               return a;
             }();
  struct Case {
    const char* name;
    FrameSpec f;
    bool reaches_host;
  } cases[] = {
      {"TCP SYN to the gateway", {4, gateway, 6, 5432, 0x02}, true},
      {"TCP SYN with PSH to the gateway", {4, gateway, 6, 5432, 0x0a}, true},
      {"TCP SYN-ACK to the gateway: a forwarded connection's reply",
       {4, gateway, 6, 40000, 0x12},
       false},
      {"TCP ACK to the gateway", {4, gateway, 6, 40000, 0x10}, false},
      {"UDP to the gateway", {4, gateway, 17, 5353}, true},
      {"UDP to the gateway's DHCP server", {4, gateway, 17, 67}, false},
      {"UDP to the name server", {4, dns, 17, 53}, false},
      {"TCP SYN to the name server's port 53", {4, dns, 6, 53, 0x02}, false},
      {"TCP SYN to another port of the name server", {4, dns, 6, 22, 0x02}, true},
      {"UDP to another port of the name server", {4, dns, 17, 123}, true},
      {"UDP to another address of the subnet", {4, alias, 17, 9}, true},
      {"TCP SYN to the host's loopback itself", {4, loop, 6, 22, 0x02}, true},
      {"a fragment to the gateway", {4, gateway, 6, 80, 0x10, 0x2000}, true},
      {"a later fragment to the name server", {4, dns, 17, 53, 0, 0x0010}, true},
      {"ICMP to the gateway", {4, gateway, 1, 0}, false},
      {"TCP SYN to the outside world", {4, outside, 6, 443, 0x02}, false},
      {"UDP to the outside world", {4, outside, 17, 53}, false},
      {"IPv6 TCP SYN to the host's address in the prefix", {6, gw6, 6, 5432, 0x02}, true},
      {"IPv6 TCP SYN-ACK to it", {6, gw6, 6, 40000, 0x12}, false},
      {"IPv6 UDP to it", {6, gw6, 17, 5353}, true},
      {"IPv6 UDP to the name server", {6, dns6, 17, 53}, false},
      {"IPv6 TCP SYN to ::1", {6, loop6, 6, 22, 0x02}, true},
      {"IPv6 TCP SYN to a mapped 127.0.0.1", {6, mapped, 6, 22, 0x02}, true},
      {"IPv6 ICMPv6 to it (neighbour discovery)", {6, gw6, 58, 0}, false},
      {"IPv6 TCP SYN to the outside world", {6, out6, 6, 443, 0x02}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = guest_frame(c.f);
    EXPECT_EQ(qemu::frame_reaches_host_service(reinterpret_cast<const unsigned char*>(f.data()),
                                               f.size()),
              c.reaches_host);
  }
  // Frames too short for their headers never pass for such a start, nor
  // make the check read past them.
  std::string syn = guest_frame({4, gateway, 6, 5432, 0x02});
  for (size_t len = 0; len < 14 + 20; ++len) {
    EXPECT_FALSE(
        qemu::frame_reaches_host_service(reinterpret_cast<const unsigned char*>(syn.data()), len))
        << len;
  }
}

TEST(NetRelayHostFilter, TheRelayDropsSuchFramesUnlessTheHostIsAllowed) {
  const std::vector<unsigned char> gateway = {10, 0, 2, 2};
  const std::string syn = guest_frame({4, gateway, 6, 5432, 0x02});
  const std::string reply = guest_frame({4, gateway, 6, 40000, 0x12});
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "not allowed");
    RelayPair rp;
    rp.relay.set_host_loopback(allowed);
    ASSERT_EQ(rp.start(), 0);
    ASSERT_TRUE(send_all(rp.guest, frame_bytes(syn) + frame_bytes(reply)));
    std::string got;
    ASSERT_TRUE(read_frame(rp.outside, got));
    EXPECT_EQ(got, allowed ? syn : reply);
    if (allowed) {
      ASSERT_TRUE(read_frame(rp.outside, got));
      EXPECT_EQ(got, reply);
    }
    EXPECT_EQ(rp.relay.frames_refused(), allowed ? 0u : 1u);
    // A dropped frame is not counted as sent (the count follows the send).
    const uint64_t sent = allowed ? syn.size() + reply.size() : reply.size();
    EXPECT_TRUE(wait_until([&] { return rp.relay.bytes_from_guest() == sent; }))
        << rp.relay.bytes_from_guest();
    // The same frame towards the guest is never looked at.
    ASSERT_TRUE(send_all(rp.outside, frame_bytes(syn)));
    ASSERT_TRUE(read_frame(rp.guest, got));
    EXPECT_EQ(got, syn);
  }
}
