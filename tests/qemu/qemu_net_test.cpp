// The job network through the backend's relay, on the real guest: the limit
// holds the rate both ways, and the byte counters agree with the guest's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "qemu/qemu_fixture.h"
#include "vm/qemu/qemu_vm.h"

namespace {

using qemutest::now;
using qemutest::read_all;

// A web server on the host's loopback (the guest reaches it as 10.0.2.2):
// every request gets "/<bytes>" zero bytes.
class HostServer {
 public:
  HostServer() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(fd, 4);
    worker = std::thread([this] { serve(); });
  }
  ~HostServer() {
    quit = true;
    shutdown(fd, SHUT_RDWR);
    close(fd);
    worker.join();
  }
  int port = 0;

 private:
  int fd = -1;
  std::atomic<bool> quit{false};
  std::thread worker;
  void serve() {
    while (!quit) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      char req[1024];
      ssize_t n = read(c, req, sizeof req - 1);
      req[n > 0 ? n : 0] = 0;
      long bytes = 0;
      if (const char* p = strstr(req, "GET /")) bytes = atol(p + 5);
      std::string head = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n";
      (void)!write(c, head.data(), head.size());
      std::string chunk(65536, '\0');
      for (long left = bytes; left > 0;) {
        ssize_t w = write(c, chunk.data(), std::min<long>(left, chunk.size()));
        if (w <= 0) break;
        left -= w;
      }
      close(c);
    }
  }
};

// Downloads http://127.0.0.1:port/path; the body's size, or -1.
long http_get(int port, const std::string& path) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  std::string req = "GET /" + path + " HTTP/1.0\r\n\r\n";
  (void)!write(s, req.data(), req.size());
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) got.append(buf, n);
  close(s);
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? -1 : static_cast<long>(got.size() - body - 4);
}

class QemuNetTest : public qemutest::QemuTest {
 protected:
  // The rate of `counter` (bytes) while it grows by `bytes`, over the middle
  // of the transfer (the first and last tenth left out: the bucket's burst,
  // TCP's start); 0 when it went too fast to sample (no limit), -1 when it
  // did not get through.
  template <class F>
  double middle_rate(qemu::QEMU_VM& vm, F counter, double start, double bytes, double timeout) {
    double t1 = 0, c1 = 0, end = now() + timeout;
    while (now() < end) {
      vm.poll(false);
      double c = counter() - start;
      if (!t1 && c >= bytes * 0.1) {
        t1 = now();
        c1 = c;
      }
      if (t1 && c >= bytes * 0.9) return c1 >= bytes * 0.9 ? 0 : (c - c1) / (now() - t1);
      usleep(20000);
    }
    return -1;
  }
};

TEST_F(QemuNetTest, TheLimitHoldsBothWaysAndTheCountersMatchTheGuests) {
  HostServer host;
  // Three rounds, one per limit: the guest downloads from the host, then
  // the host from the guest, then the guest writes its own counters.
  struct Round {
    int kilobytes;  // 0: no limit
    long bytes;
    int fetch_at, count_at;
  };
  const Round rounds[] = {{256, 1 << 20, 1, 16}, {1024, 4 << 20, 20, 36}, {0, 8 << 20, 40, 50}};
  std::string s = "0 counter counter.txt\n";
  for (const Round& r : rounds) {
    s += "0 serve r" + std::to_string(r.kilobytes) + " " + std::to_string(r.bytes) + "\n";
    s += std::to_string(r.fetch_at) + " fetch http://10.0.2.2:" + std::to_string(host.port) + "/" +
         std::to_string(r.bytes) + "\n";
    s += std::to_string(r.count_at) + " netcount net" + std::to_string(r.kilobytes) + ".txt\n";
  }
  steps(s);

  qemu::QEMU_VM vm;
  configure(vm);
  vm.job.enable_host_loopback = true;  // the guest downloads from a server on the host's loopback
  ASSERT_EQ(vm.initialize(), 0);
  vm.set_network_limit(rounds[0].kilobytes);
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(poll_until(vm, 60, [&] { return counter() >= 0; })) << read_all(vm.log_path());

  auto received = [&] {
    double b = 0;
    vm.query_network_bytes_received(b);
    return b;
  };
  auto sent = [&] {
    double b = 0;
    vm.query_network_bytes_sent(b);
    return b;
  };
  // Counted from before each download can start: the end of the round
  // before (whose last step came some seconds earlier), or the boot.
  double base_received = received();
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.kilobytes);
    vm.set_network_limit(r.kilobytes);
    double limit = r.kilobytes * 1024.0;
    double timeout = r.kilobytes ? 3.0 * r.bytes / limit + 20 : 60;
    double down = middle_rate(vm, received, base_received, r.bytes, timeout);
    ASSERT_GE(down, 0) << "the guest's download did not get through";
    // Let the download end before the upload starts.
    std::string log_line = "fetch http://10.0.2.2:" + std::to_string(host.port) + "/" +
                           std::to_string(r.bytes) + " ended: 0";
    ASSERT_TRUE(poll_until(
        vm, timeout, [&] { return read_all(vm.log_path()).find(log_line) != std::string::npos; }));

    double before = sent(), t0 = now();
    long got = -1;
    std::thread fetch(
        [&] { got = http_get(vm.job.pf_host_port, "r" + std::to_string(r.kilobytes)); });
    double up = middle_rate(vm, sent, before, r.bytes, timeout);
    fetch.join();
    double whole = r.bytes / (now() - t0);
    ASSERT_EQ(got, r.bytes);
    printf(
        "limit %4d KB/s: to the guest %.1f KB/s, from the guest %.1f KB/s (whole download %.1f "
        "KB/s)\n",
        r.kilobytes, down / 1024, up / 1024, whole / 1024);
    if (r.kilobytes) {
      // A limit that does not hold lets a loopback transfer run many times
      // faster (too fast to sample, even); a slow machine only makes the
      // rates lower.
      EXPECT_GT(down, 0);
      EXPECT_GT(up, 0);
      EXPECT_LT(down, limit * 1.05);
      EXPECT_LT(up, limit * 1.05);
    }

    std::string name = "shared/net" + std::to_string(r.kilobytes) + ".txt";
    ASSERT_TRUE(poll_until(vm, 30, [&] { return !read_all(name).empty(); }));
    double g_rx = 0, g_tx = 0;
    ASSERT_EQ(sscanf(read_all(name).c_str(), "%lf %lf", &g_rx, &g_tx), 2);
    double rx = received(), tx = sent();
    base_received = rx;
    printf("  counters: received %.0f (guest %.0f, %+.3f%%), sent %.0f (guest %.0f, %+.3f%%)\n", rx,
           g_rx, (rx - g_rx) / g_rx * 100, tx, g_tx, (tx - g_tx) / g_tx * 100);
    EXPECT_NEAR(rx, g_rx, g_rx * 0.01);
    EXPECT_NEAR(tx, g_tx, g_tx * 0.01);
  }
  vm.cleanup();
}

}  // namespace
