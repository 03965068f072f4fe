// Network helpers: close-on-exec stream sockets and free-port queries.
#include "support/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/error_numbers.h"
#include "support/proc_util.h"
#include "support/str_util.h"

// Opens close-on-exec stream sockets and uses one to learn a free port number. orvex_get_port
// builds on open_stream_socket and passes its error code through. Both set their output parameter
// only on success.
int open_stream_socket(int& sock, int family) {
  // SOCK_CLOEXEC closes the window in which another thread could fork and
  // exec VBoxManage with the socket still inheritable.
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    char buf[256];
    snprintf(buf, sizeof buf, "%s: socket", format_local_time(dtime()));
    perror(buf);
    return ERR_SOCKET;
  }
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  sock = fd;
  return 0;
}

int orvex_get_port(bool is_remote, int& port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose one at bind.
  addr.sin_port = htons(0);
  addr.sin_addr.s_addr = is_remote ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);

  int sock;
  int retval = open_stream_socket(sock, AF_INET);
  if (retval) return retval;
  if (bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(sock);
    return ERR_BIND;
  }
  struct sockaddr_in bound;
  memset(&bound, 0, sizeof bound);
  socklen_t len = sizeof bound;
  getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &len);
  // The port arrives in network byte order: without ntohs, 40000 (0x9C40) would read as 16540
  // (0x409C) on a little-endian host.
  port = ntohs(bound.sin_port);
  close(sock);
  return 0;
}
