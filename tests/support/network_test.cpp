// Network helpers: free ports and close-on-exec sockets.
#include "support/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fd_probe.h"
#include "support/error_numbers.h"

namespace {

// Binds and listens on the port at the address; the listener's descriptor,
// or -1.
int listen_on(in_addr_t addr, int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = addr;
  if (bind(s, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 || listen(s, 1) != 0) {
    close(s);
    return -1;
  }
  return s;
}

TEST(OrvexGetPort, GivesAPortThatCanBeBoundAtOnce) {
  struct Case {
    bool is_remote;
    in_addr_t listen_addr;
  };
  for (const Case& c : {Case{false, htonl(INADDR_LOOPBACK)}, Case{true, htonl(INADDR_ANY)}}) {
    int port = -1;
    ASSERT_EQ(orvex_get_port(c.is_remote, port), 0);
    EXPECT_GE(port, 1024) << "remote " << c.is_remote;
    EXPECT_LE(port, 65535);
    int s = listen_on(c.listen_addr, port);
    EXPECT_GE(s, 0) << "port " << port << " was not free: " << strerror(errno);
    if (s >= 0) close(s);
  }
}

TEST(OrvexGetPort, ConsecutiveCallsNormallyDiffer) {
  // The kernel may hand out the same ephemeral port twice in a row now and
  // then; three pairs in a row would be a fault.
  bool differed = false;
  for (int attempt = 0; attempt < 3 && !differed; attempt++) {
    int a = -1, b = -1;
    ASSERT_EQ(orvex_get_port(false, a), 0);
    ASSERT_EQ(orvex_get_port(false, b), 0);
    differed = a != b;
  }
  EXPECT_TRUE(differed);
}

TEST(OpenStreamSocket, NotInheritedAcrossExec) {
  int plain = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  EXPECT_EQ(fd_inherited_across_exec(plain), 1) << "the probe must see an inheritable socket";
  close(plain);
  for (int family : {AF_INET, AF_INET6, AF_UNIX}) {
    int s = -1;
    int rc = open_stream_socket(s, family);
    if (family == AF_INET6 && rc == ERR_SOCKET) continue;  // host without IPv6
    ASSERT_EQ(rc, 0) << "family " << family;
    EXPECT_EQ(fd_inherited_across_exec(s), 0) << "family " << family;
    close(s);
  }
}

TEST(OpenStreamSocket, FailureIsReportedWithATimeStampedLine) {
  int s = 12345;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_stream_socket(s, -1), ERR_SOCKET);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s, 12345) << "no descriptor on failure";
  // "<time>: socket: <reason>"
  size_t at = err.find(": socket: ");
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_GT(at, 0u) << "the time comes first: " << err;
  EXPECT_EQ(err.back(), '\n');
}

}  // namespace
