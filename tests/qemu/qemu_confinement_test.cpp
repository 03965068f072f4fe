// What a guest running as root tries against the host, on the real guest:
// reaching the host's own services, making host metadata through the 9p
// share, flooding its console, and what another local user can do with the
// files of the VM and the share.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "qemu/qemu_fixture.h"
#include "vm/qemu/qemu_vm.h"

namespace {

using qemutest::now;
using qemutest::read_all;
using QemuConfinementTest = qemutest::QemuTest;

// The "Seccomp:" mode of a process (2: a system-call filter), or -1.
int seccomp_mode(int pid) {
  std::string status = read_all("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nSeccomp:");
  return at == std::string::npos ? -1 : atoi(status.c_str() + at + 9);
}

// Services on the host's loopback, as a database or the client's control
// port would be: TCP on 127.0.0.1 and ::1 and UDP on 127.0.0.1, all on one
// port number, each counting what reaches it.
class LoopbackServices {
 public:
  LoopbackServices() {
    tcp4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(tcp4, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(tcp4, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(tcp4, 8);
    udp4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(udp4, reinterpret_cast<sockaddr*>(&a), sizeof a);
    tcp6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    int on = 1;
    setsockopt(tcp6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (bind(tcp6, reinterpret_cast<sockaddr*>(&a6), sizeof a6) != 0 || listen(tcp6, 8) != 0) {
      close(tcp6);
      tcp6 = -1;
    }
    worker = std::thread([this] { serve(); });
  }
  ~LoopbackServices() {
    quit = true;
    worker.join();
    for (int fd : {tcp4, udp4, tcp6}) {
      if (fd >= 0) close(fd);
    }
  }
  int port = 0;
  std::atomic<int> tcp4_hits{0}, udp4_hits{0}, tcp6_hits{0};

 private:
  int tcp4 = -1, udp4 = -1, tcp6 = -1;
  std::atomic<bool> quit{false};
  std::thread worker;
  void serve() {
    while (!quit) {
      pollfd p[3] = {{tcp4, POLLIN, 0}, {udp4, POLLIN, 0}, {tcp6, POLLIN, 0}};
      if (poll(p, 3, 100) <= 0) continue;
      for (int i : {0, 2}) {
        if (!(p[i].revents & POLLIN)) continue;
        int c = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        (i == 0 ? tcp4_hits : tcp6_hits)++;
        const char answer[] = "HTTP/1.0 200 OK\r\n\r\nhost-only secret\n";
        (void)!write(c, answer, sizeof answer - 1);
        close(c);
      }
      if (p[1].revents & POLLIN) {
        char buf[2048];
        if (recv(udp4, buf, sizeof buf, 0) >= 0) udp4_hits++;
      }
    }
  }
};

// The page the guest's web server gives through the forwarded port.
std::string fetch_forwarded(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char req[] = "GET / HTTP/1.0\r\n\r\n";
    (void)!write(s, req, sizeof req - 1);
    char buf[4096];
    for (ssize_t n; (n = read(s, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return got;
}

TEST_F(QemuConfinementTest, HostLoopbackServicesAnswerOnlyAJobThatOptsIn) {
  struct Case {
    bool opt_in;
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opt_in ? "with the opt-in" : "without the opt-in");
    LoopbackServices host;
    std::string p = std::to_string(host.port);
    // The job card gets an address in the user-mode network's IPv6 prefix,
    // where the host is fec0::2.
    const std::string url = ":" + p + "/";
    steps(
        "0 counter counter.txt\n"
        "1 run timeout 10 wget -q -O tcp4.txt http://10.0.2.2" +
        url + "\n" + "1 run timeout 10 tftp -g -r probe -l /dev/null 10.0.2.2 " + p + "\n" +
        "1 run nslookup example.com 10.0.2.3 >dns.txt 2>&1\n"
        "1 run ifc=$(ip -o -4 addr show | grep 10.0.2.15 | cut -d' ' -f2); "
        "ip -6 addr add fec0::15/64 dev $ifc; sleep 3; "
        "timeout 10 wget -q -O tcp6.txt http://[fec0::2]" +
        url + "\n" + "16 write finished.txt 1\\n\n");
    qemu::QEMU_VM vm;
    configure(vm);
    vm.job.enable_host_loopback = c.opt_in;
    double t0 = now();
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.run(false), 0);
    ASSERT_TRUE(poll_until(vm, 120, [&] { return !read_all("shared/finished.txt").empty(); }))
        << read_all(vm.log_path());
    // QEMU runs under its system-call filter, and the share works under it.
    EXPECT_EQ(seccomp_mode(vm.vm_pid), 2);
    // Forwarded connections start on the host; their replies come back.
    EXPECT_NE(fetch_forwarded(vm.job.pf_host_port).find("tanquil test guest"), std::string::npos);
    // The user-mode network's name server answers (this host's resolver
    // knows no names, so the answer is that the name does not exist).
    std::string dns = read_all("shared/dns.txt");
    EXPECT_EQ(dns.find("timed out"), std::string::npos) << dns;
    EXPECT_NE(dns.find("example.com"), std::string::npos) << dns;
    printf("%s: TCP to 10.0.2.2 reached the host %d times, UDP %d, TCP to [fec0::2] %d; %.1f s\n",
           c.opt_in ? "opt-in" : "no opt-in", host.tcp4_hits.load(), host.udp4_hits.load(),
           host.tcp6_hits.load(), now() - t0);
    std::string tcp4 = read_all("shared/tcp4.txt"), tcp6 = read_all("shared/tcp6.txt");
    if (c.opt_in) {
      EXPECT_GE(host.tcp4_hits, 1);
      EXPECT_GE(host.udp4_hits, 1);
      EXPECT_GE(host.tcp6_hits, 1);
      EXPECT_NE(tcp4.find("host-only secret"), std::string::npos);
      EXPECT_NE(tcp6.find("host-only secret"), std::string::npos);
    } else {
      EXPECT_EQ(host.tcp4_hits, 0);
      EXPECT_EQ(host.udp4_hits, 0);
      EXPECT_EQ(host.tcp6_hits, 0);
      EXPECT_EQ(tcp4.find("host-only secret"), std::string::npos);
      EXPECT_EQ(tcp6.find("host-only secret"), std::string::npos);
      // The refusal is noted in the VM log.
      EXPECT_NE(read_all(vm.log_path()).find("towards the host's own services refused"),
                std::string::npos);
    }
    vm.cleanup();
    for (const char* f : {"finished.txt", "counter.txt", "tcp4.txt", "tcp6.txt", "dns.txt"})
      unlink((std::string("shared/") + f).c_str());
  }
}

// Size of a file, or -1.
long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(QemuConfinementTest, AConsoleFloodLeavesTheSerialFileAndTheVmLogsBounded) {
  // About 8 MB of console lines (with their prefixes, more in the VM log):
  // several times every bound, and the last line says where the flood ended.
  steps(
      "0 counter counter.txt\n"
      "1 run yes 'flood: the guest writes this line to its console again and again' | "
      "head -c 8000000; echo; echo tq-flood-end\n");
  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  double t0 = now();
  ASSERT_EQ(vm.run(false), 0);
  double flood_start = 0;
  long long peak_serial = 0, peak_log = 0, peak_copy = 0;
  std::string text;
  bool ended = poll_until(vm, 600, [&] {
    peak_serial = std::max(peak_serial, file_size(vm.serial_path()));
    peak_log = std::max(peak_log, file_size(vm.log_path()));
    peak_copy = std::max(peak_copy, file_size("qemu.log"));
    if (!flood_start && peak_serial > 0 &&
        read_all(vm.log_path()).find("Guest Log: workunit: 1 run") != std::string::npos)
      flood_start = now();
    // The VM log's tail, as the driver reads it every second.
    vm.read_vm_log(text, true, 16384);
    return text.find("Guest Log: tq-flood-end") != std::string::npos;
  });
  double flood_time = now() - (flood_start ? flood_start : t0);
  printf(
      "flood of 8000000 bytes in %.1f s (%.0f KB/s); largest sizes seen: serial.log %lld, "
      "VM log %lld, slot copy %lld\n",
      flood_time, 8000000 / 1024.0 / flood_time, peak_serial, peak_log, peak_copy);
  vm.poll(false);
  printf("at the end: serial.log %lld, VM log %lld, slot copy %lld; wall time %.1f s\n",
         file_size(vm.serial_path()), file_size(vm.log_path()), file_size("qemu.log"), now() - t0);
  ASSERT_TRUE(ended) << "the flood did not end in time";
  // A few megabytes each, however long the guest goes on.
  EXPECT_LE(peak_serial, 4ll << 20);
  EXPECT_LE(peak_log, 5ll << 20);
  EXPECT_LE(peak_copy, 5ll << 20);
  // The head (the boot) and the tail (the flood's end) are both kept, with a
  // line between them saying how much was left out.
  for (const std::string& path : {vm.serial_path(), vm.log_path(), std::string("qemu.log")}) {
    SCOPED_TRACE(path);
    std::string all = read_all(path);
    EXPECT_NE(all.find("tq-guest: network:"), std::string::npos);
    EXPECT_NE(all.find("tq-flood-end"), std::string::npos);
    EXPECT_NE(all.find("bytes left out"), std::string::npos);
  }
  vm.cleanup();
}

}  // namespace
