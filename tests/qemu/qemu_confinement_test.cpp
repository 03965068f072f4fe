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

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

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
        // Without duplicate address detection the address is usable at
        // once; with it, a slow emulated guest may still hold it tentative
        // when the fetch starts, and the fetch then fails for a reason
        // that has nothing to do with the relay.
        "1 run ifc=$(ip -o -4 addr show | grep 10.0.2.15 | cut -d' ' -f2); "
        "echo 0 >/proc/sys/net/ipv6/conf/$ifc/accept_dad; "
        "ip -6 addr add fec0::15/64 dev $ifc; sleep 1; "
        "timeout 10 wget -q -O tcp6.txt http://[fec0::2]" +
        url + "\n" + "12 run ip -6 route show >routes6.txt 2>&1\n" +
        "16 write finished.txt 1\\n\n");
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
    // IPv6 goes out through the job's card only: a route through the share's
    // card, whose network refuses everything but the share, would take the
    // guest's fetches wherever the kernel happens to prefer it.
    std::string log = read_all(vm.log_path());
    size_t at = log.find(" share=");
    ASSERT_NE(at, std::string::npos) << log;
    std::string share_card = log.substr(at + 7, log.find('\n', at) - at - 7);
    std::string routes6 = read_all("shared/routes6.txt");
    EXPECT_NE(routes6.find("fec0::/64"), std::string::npos) << routes6;
    for (const std::string& line : lines_of(routes6)) {
      bool link_local = line.rfind("fe80::", 0) == 0 || line.rfind("multicast", 0) == 0;
      if (!link_local) {
        EXPECT_EQ(line.find("dev " + share_card + " "), std::string::npos) << line;
      }
    }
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
    for (const char* f : {"finished.txt", "counter.txt", "tcp4.txt", "tcp6.txt", "dns.txt", "routes6.txt"})
      unlink((std::string("shared/") + f).c_str());
  }
}

// What the host sees of an entry the guest made in the share.
struct HostView {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
};

HostView host_view(const std::string& path) {
  HostView v;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return v;
  v.exists = true;
  v.mode = st.st_mode;
  v.uid = st.st_uid;
  return v;
}

TEST_F(QemuConfinementTest, RootInTheGuestMakesNoSetuidFileDeviceOrLinkOnTheHostThrough9p) {
  // Each attempt runs on its own, so one refused does not hide the next.
  steps(
      "0 counter counter.txt\n"
      "1 run cp /bin/busybox suid && chmod 6755 suid\n"
      "1 run cp /bin/busybox owned && chown 1234:1234 owned\n"
      "1 run mknod memory c 1 1\n"
      "1 run mknod disk b 8 0\n"
      "1 run mkfifo fifo\n"
      "1 run ln -s / root\n"
      "1 run ln -s /etc/shadow shadow\n"
      "1 run mkdir open && chmod 1777 open && touch open/f && chmod 0666 open/f\n"
      "6 run ls -ln >listing.txt; readlink root >>listing.txt\n"
      "8 write finished.txt 1\\n\n");
  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  vm.smbd_path.clear();  // as on a host without samba
  double t0 = now();
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(poll_until(vm, 120, [&] { return !read_all("shared/finished.txt").empty(); }))
      << read_all(vm.log_path());
  EXPECT_NE(read_all(vm.log_path()).find("Guest Log: tq-guest: share: 9p"), std::string::npos);
  // QEMU runs under its own system-call filter.
  EXPECT_EQ(seccomp_mode(vm.vm_pid), 2);
  std::string listing = read_all("shared/listing.txt");
  printf("the guest's own view:\n%s", listing.c_str());
  for (const char* name :
       {"suid", "owned", "memory", "disk", "fifo", "root", "shadow", "open", "open/f"}) {
    SCOPED_TRACE(name);
    HostView v = host_view(std::string("shared/") + name);
    printf("host: %-7s %s mode %06o uid %u\n", name, v.exists ? "exists" : "missing",
           static_cast<unsigned>(v.mode), static_cast<unsigned>(v.uid));
    // What the guest could not make at all is safe too; what it made is a
    // plain file or folder of the wrapper's user that only it can use.
    if (!v.exists) continue;
    EXPECT_TRUE(S_ISREG(v.mode) || S_ISDIR(v.mode));
    EXPECT_EQ(v.mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);
    EXPECT_EQ(v.mode & 077, 0u);
    EXPECT_EQ(v.uid, getuid());
  }
  // The guest still sees what it made: the modes, owners and links are its
  // data, kept beside the files.
  EXPECT_NE(listing.find("-rwsr-sr-x    1 0        0"), std::string::npos) << listing;
  EXPECT_NE(listing.find("1234     1234"), std::string::npos) << listing;
  EXPECT_NE(listing.find("crw"), std::string::npos) << listing;
  EXPECT_NE(listing.find("root -> /"), std::string::npos) << listing;
  printf("wall time %.1f s\n", now() - t0);
  vm.cleanup();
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

// Entries under `dir` (itself included), without following links.
void collect(const std::string& dir, std::vector<std::string>& out) {
  out.push_back(dir);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = dir + "/" + n;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect(path, out);
    } else {
      out.push_back(path);
    }
  }
  closedir(d);
}

// The paths another local user (nobody) may read or write, each with what
// it may do; runs the check in a child that has become that user.
std::vector<std::string> open_to_nobody(const std::vector<std::string>& paths) {
  int pfd[2];
  if (pipe(pfd) != 0) return {"<no pipe>"};
  pid_t pid = fork();
  if (pid == 0) {
    close(pfd[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    std::string out;
    for (const std::string& p : paths) {
      bool r = access(p.c_str(), R_OK) == 0, w = access(p.c_str(), W_OK) == 0;
      if (r || w) out += p + (r ? " readable" : "") + (w ? " writable" : "") + "\n";
    }
    (void)!write(pfd[1], out.data(), out.size());
    _exit(0);
  }
  close(pfd[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(pfd[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(pfd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"<could not become nobody>"};
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  return lines;
}

TEST_F(QemuConfinementTest, NoOtherUserCanReadOrWriteTheVmFilesOrTheGuestsShareFiles) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become another user";
  // A client's slot is open to look into; what is in it must not be.
  ASSERT_EQ(chmod(slot.path().c_str(), 0755), 0);
  steps(
      "0 counter counter.txt\n"
      "1 write result.txt the work unit's result\\n\n"
      "1 run mkdir -p out/sub && echo partial >out/sub/part.dat\n"
      "4 write finished.txt 1\\n\n");
  qemu::QEMU_VM vm;
  configure(vm);
  ASSERT_EQ(vm.initialize(), 0);
  ASSERT_FALSE(vm.smbd_path.empty()) << "the share over SMB needs smbd";
  double t0 = now();
  ASSERT_EQ(vm.run(false), 0);
  ASSERT_TRUE(poll_until(vm, 120, [&] { return !read_all("shared/finished.txt").empty(); }))
      << read_all(vm.log_path());
  // QEMU runs under its system-call filter, and the share works under it.
  EXPECT_EQ(seccomp_mode(vm.vm_pid), 2);
  // A checkpoint puts the guest's memory (and the init data in it) into the
  // disk image.
  ASSERT_EQ(vm.take_snapshot(10), 0);
  vm.poll(false);
  std::vector<std::string> paths;
  collect(vm.vm_dir(), paths);
  for (const char* f :
       {"shared/result.txt", "shared/out", "shared/out/sub", "shared/out/sub/part.dat",
        "shared/counter.txt", "vm_image.qcow2", "vm_floppy_0.img", "VBox.log"}) {
    paths.push_back(f);
  }
  for (std::string& p : paths) p = slot.path() + "/" + p;
  std::vector<std::string> open = open_to_nobody(paths);
  for (const std::string& o : open) printf("open to nobody: %s\n", o.c_str());
  EXPECT_TRUE(open.empty()) << open.size() << " of " << paths.size() << " entries";
  // The guest's files belong to the wrapper's user.
  for (const char* f : {"shared/result.txt", "shared/out/sub/part.dat"}) {
    struct stat st;
    ASSERT_EQ(lstat(f, &st), 0) << f;
    EXPECT_EQ(st.st_uid, getuid()) << f;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
  }
  struct stat st;
  ASSERT_EQ(lstat("shared/out/sub", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  printf("%zu entries checked; wall time %.1f s\n", paths.size(), now() - t0);
  vm.cleanup();
}

// The volunteer's client runs the wrapper as a user of its own, not root:
// smbd then runs as that user too and cannot change identity, and the
// guest must still make files and directories in the share, with the modes
// and the owner it has as root. The wrapper runs in a child that has become
// nobody, in a slot that nobody owns.
TEST_F(QemuConfinementTest, TheShareWorksForAWrapperThatIsNotRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to become an unprivileged user";
  const uid_t uid = 65534;
  const gid_t gid = 65534;
  steps(
      "0 counter counter.txt\n"
      "1 write result.txt the work unit's result\\n\n"
      "1 run mkdir -p out/sub && echo partial >out/sub/part.dat\n"
      "4 write finished.txt 1\n");
  std::string own = "chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " '" +
                    slot.path() + "' '" + bases.path() + "'";
  ASSERT_EQ(system(own.c_str()), 0);
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    setenv("HOME", slot.path().c_str(), 1);
    qemu::QEMU_VM vm;
    configure(vm);
    if (vm.initialize() != 0 || vm.smbd_path.empty() || vm.run(false) != 0) _exit(3);
    bool done = poll_until(vm, 120, [&] { return !read_all("shared/finished.txt").empty(); });
    if (!done) {
      fprintf(stderr, "%s\n%s\n", read_all(vm.log_path()).c_str(),
              read_all(vm.vm_dir() + "/smb/log.smbd").c_str());
    }
    vm.cleanup();
    _exit(done ? 0 : 4);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 2: could not become nobody, 3: the VM did not start, 4: the work unit
  // did not finish.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_all("shared/result.txt"), "the work unit's result\n");
  EXPECT_EQ(read_all("shared/out/sub/part.dat"), "partial\n");
  struct Entry {
    const char* path;
    mode_t mode;
  };
  for (const Entry& e : {Entry{"shared/result.txt", 0600}, Entry{"shared/counter.txt", 0600},
                         Entry{"shared/out/sub/part.dat", 0600}, Entry{"shared/out", 0700},
                         Entry{"shared/out/sub", 0700}}) {
    struct stat st;
    ASSERT_EQ(lstat(e.path, &st), 0) << e.path;
    EXPECT_EQ(st.st_uid, uid) << e.path;
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
  }
}

}  // namespace
