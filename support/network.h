// Network helpers: free host ports for the VM's port forwarding.
//
// orvex_get_port asks the kernel for an ephemeral port (bind to port 0, read
// it back, close). The port is only known to be free at that moment; the
// caller hands it to VirtualBox, which binds it later, so two tasks that ask
// at nearly the same time can still collide, just rarely.
//
//   int port;
//   if (orvex_get_port(false, port) == 0) { forward host port `port` }
//
// Every socket made here is close-on-exec, so VBoxManage and the VM process
// never inherit it.
#ifndef TQ_SUPPORT_NETWORK_H
#define TQ_SUPPORT_NETWORK_H

// A close-on-exec stream socket of the given family (AF_INET, ...) in sock.
// 0, or ERR_SOCKET with a time-stamped "socket" line (perror) on stderr.
int open_stream_socket(int& sock, int family);

// A port the kernel considers free: on 127.0.0.1 when is_remote is false, on
// every interface when true. 0, ERR_SOCKET or ERR_BIND.
int orvex_get_port(bool is_remote, int& port);

#endif  // TQ_SUPPORT_NETWORK_H
